// The page-wide cache of quant results, shared by every quant panel of the
// window, so that switching back to a recently viewed match shows its result
// at once while a refresh runs.
import type { LeagueHitRate, OfficialPrediction } from './official';
import type { QuantResult } from './model';

export const QUANT_CACHE_MAX = 30;
export const QUANT_CACHE_FRESH_MS = 60_000;

export interface QuantCacheEntry {
  at: number;
  result: QuantResult;
  official: OfficialPrediction[];
  hitRate: LeagueHitRate | null;
}

// Map order is insertion order; re-storing a match keeps its place, so a
// refresh does not make an entry younger.
const cache = new Map<string, QuantCacheEntry>();

export function readQuantCache(matchId: string): QuantCacheEntry | null {
  return cache.get(matchId) ?? null;
}

export function isQuantCacheFresh(entry: QuantCacheEntry, now = Date.now()): boolean {
  return now - entry.at < QUANT_CACHE_FRESH_MS;
}

export function storeQuantCache(matchId: string, entry: QuantCacheEntry): void {
  cache.set(matchId, entry);
  for (const key of cache.keys()) {
    if (cache.size <= QUANT_CACHE_MAX) break;
    cache.delete(key);
  }
}

/** Sign-out and account switches call this: results are per user. */
export function clearQuantCache(): void {
  cache.clear();
}
