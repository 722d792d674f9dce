// The server's official AI predictions of a match and the league's hit rate.
import { api, apiPath } from '../core/api';
import { getAccessToken } from '../core/session';

export interface OfficialPrediction {
  id?: string | number;
  market?: 'HANDICAP' | 'TOTAL_GOALS' | string;
  selection?: 'HOME' | 'AWAY' | 'OVER' | 'UNDER' | 'DRAW' | string;
  handicapLine?: number | null;
  modelProb?: number | null;
  marketProb?: number | null;
  valueEdge?: number | null;
  settledResult?: 'HIT' | 'MISS' | 'PUSH' | string | null;
  reason?: string | null;
}

export interface LeagueHitRate {
  hit: number;
  miss: number;
  push: number;
  rate: number;
}

async function tokenOr(token: string | null | undefined): Promise<string | null | undefined> {
  return token === undefined ? getAccessToken() : token;
}

/** Failures reach the caller as `ApiError`; a reply that is not a list is none. */
export async function fetchOfficialPredictions(
  matchId: string,
  token?: string | null,
): Promise<OfficialPrediction[]> {
  const path = apiPath`/official-ai/matches/${matchId}/predictions`;
  const rows = await api<unknown>('GET', path, { token: await tokenOr(token) });
  // Rows are rendered field by field; anything but an object has none.
  return Array.isArray(rows)
    ? rows.filter((r): r is OfficialPrediction => r !== null && typeof r === 'object')
    : [];
}

/** The hit rate is an extra: any failure answers null. */
export async function fetchLeagueHitRate(
  leagueId: string | number | null | undefined,
  token?: string | null,
): Promise<LeagueHitRate | null> {
  // A match served without its league would otherwise ask for the league
  // "undefined" or "null".
  if (typeof leagueId !== 'string' && !(typeof leagueId === 'number' && Number.isFinite(leagueId)))
    return null;
  try {
    const path = apiPath`/official-ai/leagues/${String(leagueId)}/hit-rate`;
    const reply = await api<unknown>('GET', path, { token: await tokenOr(token) });
    return reply !== null && typeof reply === 'object' && !Array.isArray(reply)
      ? (reply as LeagueHitRate)
      : null;
  } catch {
    return null;
  }
}
