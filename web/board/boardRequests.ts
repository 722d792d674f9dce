// The per-match requests of the board's live data, and the two-worker queue
// that spaces the background ones.
import { api, apiPath } from '../core/api';
import { getAccessToken } from '../core/session';
import type { LiveStats } from '../live/match';
import type { MatchOdds } from '../live/odds';

export async function fetchMatchOdds(
  id: string,
  opts: { bg?: boolean; fresh?: boolean },
): Promise<MatchOdds> {
  const token = (await getAccessToken()) ?? null;
  return api<MatchOdds>('GET', apiPath`/matches/${id}/odds?scope=all`, { token, ...opts });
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
