// The per-match requests of the board's live data, and the two-worker queue
// that spaces the background ones.
import { api, apiPath, ApiError, MALFORMED_REPLY_MESSAGE } from '../core/api';
import { getAccessToken } from '../core/session';
import type { LiveStats } from '../live/match';
import type { MatchOdds } from '../live/odds';

export async function fetchMatchOdds(
  id: string,
  opts: { bg?: boolean; fresh?: boolean; onRetry?: () => void },
): Promise<MatchOdds> {
  const token = (await getAccessToken()) ?? null;
  const reply = await api<unknown>('GET', apiPath`/matches/${id}/odds?scope=all`, { token, ...opts });
  // A reply that is not a list of markets, or whose markets are none of them
  // records, fails: read as "no odds" it would blank the prices shown.
  const markets =
    reply !== null && typeof reply === 'object' ? (reply as { markets?: unknown }).markets : null;
  if (
    !Array.isArray(markets) ||
    (markets.length > 0 && !markets.some((x) => x !== null && typeof x === 'object'))
  ) {
    throw new ApiError(0, MALFORMED_REPLY_MESSAGE, 0);
  }
  return reply as MatchOdds;
}

export async function fetchLiveStats(id: string, bg: boolean): Promise<LiveStats | null> {
  const token = (await getAccessToken()) ?? null;
  const reply = await api<LiveStats | null>('GET', apiPath`/matches/${id}/live-stats`, { token, bg });
  return reply && typeof reply === 'object' ? reply : null;
}

/** Workers share one cursor and take the jobs in order; a failed job is skipped. */
export async function runWorkers(
  jobs: Array<() => Promise<void>>,
  stopped: () => boolean,
  workers = 2,
): Promise<void> {
  let cursor = 0;
  const worker = async () => {
    while (cursor < jobs.length && !stopped()) {
      const job = jobs[cursor++];
      await job().catch(() => undefined);
    }
  };
  await Promise.all(Array.from({ length: workers }, worker));
}
