// Paged fetch of one day's matches, and the reading of a page of matches
// that every list of the board shares.
import { api, apiPath, ApiError, MALFORMED_REPLY_MESSAGE } from '../core/api';
import type { Match } from './match';

export const MATCH_PAGE_SIZE = 100;
export const MAX_MATCH_PAGES = 6;
export const DEFAULT_MATCH_LIMIT = 500;

/**
 * Whether a record can stand on a board: every per-match map is keyed by the
 * id as text, and a record without one could not be selected, pinned or updated.
 */
export function hasMatchId(m: unknown): m is Match {
  if (m === null || typeof m !== 'object') return false;
  const id = (m as Match).id;
  return id !== null && id !== undefined && String(id) !== '';
}

/**
 * A page of matches as the server sends it. A reply without a list of
 * records, or whose records are none of them matches, is a failure: read as
 * an empty page it would empty the board and the board's cache with it. An
 * empty list is an empty page. The records are answered as they came.
 */
export function readMatchPage(page: unknown): { records: unknown[]; total: number | null } {
  const records = page !== null && typeof page === 'object' ? (page as { records?: unknown }).records : null;
  if (!Array.isArray(records) || (records.length > 0 && !records.some(hasMatchId))) {
    throw new ApiError(0, MALFORMED_REPLY_MESSAGE, 0);
  }
  const total = (page as { total?: unknown }).total;
  return { records, total: typeof total === 'number' ? total : null };
}

export async function fetchMatchesPage(
  date: string,
  token: string | null | undefined,
  pageSize = MATCH_PAGE_SIZE,
  pageNum = 1,
  onRetry?: () => void,
): Promise<unknown[]> {
  const path = apiPath`/matches?date=${date}&pageSize=${pageSize}&pageNum=${pageNum}`;
  return readMatchPage(await api<unknown>('GET', path, { token, onRetry })).records;
}

/**
 * Up to six pages of a day, each match once at its first position. The page
 * that reaches `limit` is kept whole so that a board never shows half a page;
 * any failed page fails the call, since a partial day would look complete.
 */
export async function fetchMatchesByDate(
  date: string,
  token: string | null | undefined,
  limit = DEFAULT_MATCH_LIMIT,
  onRetry?: () => void,
): Promise<Match[]> {
  const seen = new Set<string>();
  const collected: Match[] = [];
  for (let pageNum = 1; pageNum <= MAX_MATCH_PAGES; pageNum++) {
    const records = await fetchMatchesPage(date, token, MATCH_PAGE_SIZE, pageNum, onRetry);
    for (const m of records) {
      if (!hasMatchId(m)) continue;
      const id = String(m.id);
      if (seen.has(id)) continue;
      seen.add(id);
      collected.push(m);
    }
    if (records.length < MATCH_PAGE_SIZE || collected.length >= limit) break;
  }
  return collected;
}
