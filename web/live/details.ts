// A match's history as the hover tip, the data tabs and the quant panel read
// it: head-to-head, odds history, opening and half-time snapshots, and the
// live bundle. Small per-match caches sit above the API client's own short
// cache so that a user hovering over rows, or a panel re-polling, does not
// repeat requests. Failed requests are never cached.
import { api, apiPath } from '../core/api';
import { countFirstHalfCorners, type LiveStats, type MatchEvent } from './match';
import { PREFERRED_BOOKMAKERS, type SnapshotPoint } from './odds';

export interface H2hRow {
  id: string;
  matchKickoffTime: string;
  homeTeamName: string;
  homeTeamNameI18n?: string | null;
  awayTeamName: string;
  awayTeamNameI18n?: string | null;
  homeScore: number | null;
  awayScore: number | null;
  winner: 'HOME' | 'AWAY' | 'DRAW' | string;
  referenceTeamIsHome: boolean;
}

export interface H2hStats {
  n: number;
  win: number;
  draw: number;
  loss: number;
  over: number;
  odd: number;
}

export type HalfTimeReason = 'not_paused_yet' | 'paused_passed' | 'no_paused_record';

export interface HalfTimeSnapshot {
  points: SnapshotPoint[];
  reason: HalfTimeReason | string | null;
}

export interface OddsHistoryReply {
  points: SnapshotPoint[];
  [key: string]: unknown;
}

export interface TipLine {
  line: number;
  label: string;
  a: string;
  b: string;
}

export interface TipLines {
  ah: TipLine | null;
  ou: TipLine | null;
  htAh: TipLine | null;
  htOu: TipLine | null;
}

export interface GoalTimingSegment {
  seg: string;
  scoredPct: number;
  concededPct: number;
}

export interface GoalTiming {
  home: GoalTimingSegment[];
  away: GoalTimingSegment[];
}

export interface TipLiveBundle {
  timing: GoalTiming | null;
  /** The latest events only, for the chips. */
  events: MatchEvent[];
  stats: LiveStats | null;
  /** First-half corners home and away, counted over every event; null without events. */
  firstHalfCorners: [number, number] | null;
}

const H2H_FRESH_MS = 300_000;
const HISTORY_FRESH_MS = 60_000;
const OPENING_FRESH_MS = 60_000;
const TIP_LINES_FOUND_FRESH_MS = 300_000;
const TIP_LINES_EMPTY_FRESH_MS = 30_000;
const TIP_LIVE_FRESH_MS = 30_000;
const LARGE_CACHE_LIMIT = 200;
const SMALL_CACHE_LIMIT = 40;
export const SNAPSHOT_RETRY_DELAY_MS = 1500;
const TIP_EVENT_COUNT = 8;

const AH = 'Asian Handicap';
const OU = 'Over/Under';
const GOAL_LINE = 'Goal Line';

/**
 * A per-match memo. Re-storing an id keeps its first insertion position (a
 * Map's own rule), which is the order the pruned caches drop ids in.
 */
class MatchCache<V> {
  private readonly entries = new Map<string, { at: number; value: V }>();

  constructor(
    private readonly overflow: 'clear' | 'prune',
    private readonly limit: number,
  ) {}

  fresh(id: string, maxAge: (value: V) => number, now = Date.now()): V | undefined {
    const entry = this.entries.get(id);
    return entry && now - entry.at < maxAge(entry.value) ? entry.value : undefined;
  }

  store(id: string, value: V): void {
    this.entries.set(id, { at: Date.now(), value });
    if (this.entries.size <= this.limit) return;
    if (this.overflow === 'clear') {
      this.entries.clear();
      return;
    }
    for (const key of this.entries.keys()) {
      if (this.entries.size <= this.limit) break;
      this.entries.delete(key);
    }
  }

  clear(): void {
    this.entries.clear();
  }
}

const h2hCache = new MatchCache<H2hRow[]>('clear', LARGE_CACHE_LIMIT);
const historyCache = new MatchCache<OddsHistoryReply>('prune', SMALL_CACHE_LIMIT);
const openingCache = new MatchCache<SnapshotPoint[]>('prune', SMALL_CACHE_LIMIT);
const tipLinesCache = new MatchCache<TipLines>('clear', LARGE_CACHE_LIMIT);
const tipLiveCache = new MatchCache<TipLiveBundle>('clear', LARGE_CACHE_LIMIT);

/** Empties every cache; for tests, which share one module instance. */
export function clearDetailCaches(): void {
  for (const cache of [h2hCache, historyCache, openingCache, tipLinesCache, tipLiveCache]) cache.clear();
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function fetchH2h(matchId: string, token: string | null): Promise<H2hRow[]> {
  const hit = h2hCache.fresh(matchId, () => H2H_FRESH_MS);
  if (hit !== undefined) return hit;
  const reply = await api<unknown>('GET', apiPath`/matches/${matchId}/h2h`, { token });
  const rows = Array.isArray(reply) ? (reply as H2hRow[]) : [];
  h2hCache.store(matchId, rows);
  return rows;
}

function isScore(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function h2hStats(rows: readonly H2hRow[]): H2hStats {
  const stats: H2hStats = { n: 0, win: 0, draw: 0, loss: 0, over: 0, odd: 0 };
  for (const row of rows) {
    if (!isObject(row) || !isScore(row.homeScore) || !isScore(row.awayScore)) continue;
    stats.n += 1;
    if (row.winner === 'DRAW') stats.draw += 1;
    else if ((row.winner === 'HOME') === row.referenceTeamIsHome) stats.win += 1;
    else stats.loss += 1;
    const total = row.homeScore + row.awayScore;
    if (total > 2.5) stats.over += 1;
    if (total % 2 !== 0) stats.odd += 1;
  }
  return stats;
}

export function formatPercent(count: number, total: number): string {
  if (!total) return '0%';
  return `${((count / total) * 100).toFixed(1)}%`;
}

function flattenMarkets(reply: unknown, withHtSource: boolean): SnapshotPoint[] {
  const markets = isObject(reply) && Array.isArray(reply.markets) ? reply.markets : [];
  const points: SnapshotPoint[] = [];
  for (const market of markets) {
    if (!isObject(market) || !Array.isArray(market.bookmakers)) continue;
    for (const entry of market.bookmakers) {
      if (!isObject(entry)) continue;
      const point: SnapshotPoint = {
        capturedAt: entry.capturedAt as string,
        bookmaker: entry.bookmaker as string,
        market: market.market as string,
        handicapLine: entry.handicapLine as number | null,
        odds: entry.odds as string,
      };
      if (withHtSource) point.htSource = typeof entry.htSource === 'string' ? entry.htSource : null;
      points.push(point);
    }
  }
  return points;
}

export async function fetchHalfTimeSnapshot(
  matchId: string,
  token: string | null,
): Promise<HalfTimeSnapshot> {
  const reply = await api<unknown>('GET', apiPath`/matches/${matchId}/ht-snapshot`, { token });
  const reason = isObject(reply) && typeof reply.reason === 'string' ? reply.reason : null;
  return { points: flattenMarkets(reply, true), reason };
}

export async function fetchOddsHistory(matchId: string, token: string | null): Promise<OddsHistoryReply> {
  const hit = historyCache.fresh(matchId, () => HISTORY_FRESH_MS);
  if (hit !== undefined) return hit;
  const raw = await api<unknown>('GET', apiPath`/matches/${matchId}/odds-history?limit=100&mainOnly=true`, {
    token,
  });
  // Callers read `points` as a list: a reply without one must not reach them as null.
  const reply: OddsHistoryReply = isObject(raw)
    ? Array.isArray(raw.points)
      ? (raw as OddsHistoryReply)
      : { ...raw, points: [] }
    : { points: [] };
  historyCache.store(matchId, reply);
  return reply;
}

export async function fetchOpeningSnapshot(matchId: string, token: string | null): Promise<SnapshotPoint[]> {
  const hit = openingCache.fresh(matchId, () => OPENING_FRESH_MS);
  if (hit !== undefined) return hit;
  const reply = await api<unknown>('GET', apiPath`/matches/${matchId}/opening-snapshot`, { token });
  const points = flattenMarkets(reply, false);
  openingCache.store(matchId, points);
  return points;
}

async function withOneRetry<T>(load: () => Promise<T>, none: T): Promise<T> {
  try {
    return await load();
  } catch {
    await sleep(SNAPSHOT_RETRY_DELAY_MS);
    try {
      return await load();
    } catch {
      return none;
    }
  }
}

type TipMarket = typeof AH | typeof OU;

function candidates(points: readonly SnapshotPoint[], market: TipMarket): SnapshotPoint[] {
  return points.filter(
    (p) => isObject(p) && (p.market === market || (market === OU && p.market === GOAL_LINE)),
  );
}

function parseItems(text: unknown): Array<Record<string, unknown>> | null {
  if (typeof text !== 'string') return null;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value.filter(isObject) : null;
  } catch {
    return null;
  }
}

function priceOf(items: Array<Record<string, unknown>>, word: string): string {
  const item = items.find(
    (x) => typeof x.value === 'string' && (x.value === word || x.value.startsWith(`${word} `)),
  );
  const odd = item?.odd;
  return odd === null || odd === undefined || odd === '' ? '—' : String(odd);
}

function tipLine(point: SnapshotPoint | undefined, market: TipMarket): TipLine | null {
  if (!point) return null;
  const items = parseItems(point.odds);
  if (!items) return null;
  const [first, second] = market === AH ? ['Home', 'Away'] : ['Over', 'Under'];
  const prefix = `${first} `;
  const lineItem = items.find((x) => typeof x.value === 'string' && x.value.startsWith(prefix));
  let line: number | null = null;
  if (lineItem) {
    const rest = (lineItem.value as string).slice(prefix.length).trim();
    const n = rest === '' ? Number.NaN : Number(rest);
    if (Number.isFinite(n)) line = n;
  }
  if (line === null) line = isScore(point.handicapLine) ? point.handicapLine : 0;
  const label = market === AH && line > 0 ? `+${line}` : String(line);
  return { line, label, a: priceOf(items, first), b: priceOf(items, second) };
}

function openingPoint(points: readonly SnapshotPoint[], market: TipMarket): SnapshotPoint | undefined {
  const list = candidates(points, market);
  if (!list.length) return undefined;
  const bookmaker =
    PREFERRED_BOOKMAKERS.find((b) => list.some((p) => p.bookmaker === b)) ?? list[0].bookmaker;
  let best: SnapshotPoint | undefined;
  for (const p of list) {
    if (p.bookmaker !== bookmaker) continue;
    if (!best || String(p.capturedAt ?? '') < String(best.capturedAt ?? '')) best = p;
  }
  return best;
}

function halfTimePoint(points: readonly SnapshotPoint[], market: TipMarket): SnapshotPoint | undefined {
  const list = candidates(points, market);
  return list.find((p) => p.bookmaker === 'Bet365') ?? list[0];
}

export async function fetchTipLines(matchId: string, token: string | null): Promise<TipLines> {
  const hit = tipLinesCache.fresh(matchId, (v) =>
    v.ah || v.ou ? TIP_LINES_FOUND_FRESH_MS : TIP_LINES_EMPTY_FRESH_MS,
  );
  if (hit !== undefined) return hit;
  const opening = await withOneRetry(() => fetchOpeningSnapshot(matchId, token), [] as SnapshotPoint[]);
  const halfTime = await withOneRetry(
    async () => (await fetchHalfTimeSnapshot(matchId, token)).points,
    [] as SnapshotPoint[],
  );
  const value: TipLines = {
    ah: tipLine(openingPoint(opening, AH), AH),
    ou: tipLine(openingPoint(opening, OU), OU),
    htAh: tipLine(halfTimePoint(halfTime, AH), AH),
    htOu: tipLine(halfTimePoint(halfTime, OU), OU),
  };
  tipLinesCache.store(matchId, value);
  return value;
}

export async function fetchTipLiveBundle(matchId: string, token: string | null): Promise<TipLiveBundle> {
  const hit = tipLiveCache.fresh(matchId, () => TIP_LIVE_FRESH_MS);
  if (hit !== undefined) return hit;
  const options = { token, bg: true };
  const get = async (path: () => string): Promise<unknown> => {
    try {
      return await api<unknown>('GET', path(), options);
    } catch {
      return undefined;
    }
  };
  const [timing, events, stats] = await Promise.all([
    get(() => apiPath`/matches/${matchId}/goal-timing?window=30`),
    get(() => apiPath`/matches/${matchId}/events`),
    get(() => apiPath`/matches/${matchId}/live-stats`),
  ]);
  const all = Array.isArray(events) ? (events as MatchEvent[]) : [];
  const bundle: TipLiveBundle = {
    timing: isObject(timing) && Array.isArray(timing.home) ? (timing as unknown as GoalTiming) : null,
    events: all.slice(-TIP_EVENT_COUNT),
    stats: isObject(stats) ? (stats as LiveStats) : null,
    firstHalfCorners: countFirstHalfCorners(all),
  };
  tipLiveCache.store(matchId, bundle);
  return bundle;
}
