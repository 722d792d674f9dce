// Paged fetch of one day's matches.
import { api, apiPath } from '../core/api';
import type { Match, MatchPage } from './match';

export const MATCH_PAGE_SIZE = 100;
export const MAX_MATCH_PAGES = 6;
export const DEFAULT_MATCH_LIMIT = 500;

export async function fetchMatchesPage(
  date: string,
  token: string | null | undefined,
  pageSize = MATCH_PAGE_SIZE,
  pageNum = 1,
): Promise<Match[]> {
  const path = apiPath`/matches?date=${date}&pageSize=${pageSize}&pageNum=${pageNum}`;
  const page = await api<Partial<MatchPage> | null>('GET', path, { token });
  return Array.isArray(page?.records) ? page.records : [];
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
): Promise<Match[]> {
  const seen = new Set<string>();
  const collected: Match[] = [];
  for (let pageNum = 1; pageNum <= MAX_MATCH_PAGES; pageNum++) {
    const records = await fetchMatchesPage(date, token, MATCH_PAGE_SIZE, pageNum);
    for (const m of records) {
      // Every per-match map is keyed by the id as text; a record without one
      // could not be selected, pinned or updated.
      if (m === null || typeof m !== 'object' || m.id === null || m.id === undefined || m.id === '') continue;
      const id = String(m.id);
      if (seen.has(id)) continue;
      seen.add(id);
      collected.push(m);
    }
    if (records.length < MATCH_PAGE_SIZE || collected.length >= limit) break;
  }
  return collected;
}
