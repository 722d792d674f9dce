// Pure pieces of the board's live data: paging, ordering, merging reloads
// into the records the views already hold, rotations and the odds history
// the radar reads. The composable wires these to timers; of Vue only
// `toRaw` is used here, to read and return the records plainly.
import { toRaw } from 'vue';
import { api } from '../core/api';
import { parseUtc } from '../core/time';
import { isLiveStatus, statusRank, type Match } from '../live/match';
import { hasMatchId, readMatchPage } from '../live/matchList';
import type { OddsMarket, OddsSnapshot } from '../live/odds';
import { RADAR_HISTORY_KEEP_MS, RadarHistory, type RadarHistoryPoint } from '../quant/radar';

export const PAGE_SIZE = 100;
export const MAX_PAGES = 6;
export const STATUS_LIST_LIMIT = 600;
export const FINISHED_LIST_LIMIT = 300;
export const DATE_LIST_LIMIT = 400;

export { RADAR_HISTORY_KEEP_MS, RadarHistory, type RadarHistoryPoint };

/** A reload that lacks the minute never erases a known one. */
export function mergeElapsed(
  oldValue: number | null | undefined,
  newValue: number | null | undefined,
): number | null {
  if (newValue !== null && newValue !== undefined) return newValue;
  if (oldValue !== null && oldValue !== undefined) return oldValue;
  return null;
}

// Written into each field of a new record and at once taken back out.
const NOT_YET = Object.freeze({});

/**
 * A record as the board keeps it: a copy of the server's, its id as text.
 *
 * The board changes its records in place (the feed, the in-play poll, a
 * reload's merge). The script engine treats a field that still holds the
 * value it was created with as a constant, and the first change to it, on
 * any record of the same shape, throws away every optimised function that
 * read it: the radar's walk, the filters, the goal check, all at once, to be
 * compiled again in the tasks that follow. Each field is changed once here,
 * while the record is new and nothing has been compiled against it.
 */
export function boardRecord(raw: Match): Match {
  const m = { ...raw, id: String(raw.id) } as unknown as Record<string, unknown>;
  for (const key of Object.keys(m)) {
    const value = m[key];
    m[key] = NOT_YET;
    m[key] = value;
  }
  return m as unknown as Match;
}

/** Up to six pages of a status list, each match once at its first position. */
export async function fetchMatchPages(
  path: string,
  token: string | null | undefined,
  limit = STATUS_LIST_LIMIT,
  onRetry?: () => void,
): Promise<Match[]> {
  const seen = new Set<string>();
  const collected: Match[] = [];
  const joiner = path.includes('?') ? '&' : '?';
  for (let pageNum = 1; pageNum <= MAX_PAGES; pageNum++) {
    const { records, total } = readMatchPage(
      await api<unknown>('GET', `${path}${joiner}pageSize=${PAGE_SIZE}&pageNum=${pageNum}`, {
        token,
        onRetry,
      }),
    );
    if (records.length === 0) break;
    for (const r of records) {
      if (!hasMatchId(r)) continue;
      // Every map of the board is keyed by the id as text.
      const m = boardRecord(r);
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      collected.push(m);
    }
    if (total === null || collected.length >= total || collected.length >= limit) break;
  }
  return collected.slice(0, limit);
}

function kickoffMs(m: Match): number {
  const t = parseUtc(m.kickoffTime).getTime();
  return Number.isNaN(t) ? Number.POSITIVE_INFINITY : t;
}

function compareBoardOrder(a: Match, b: Match, kickoffOf: (m: Match) => number): number {
  const rank = statusRank(a.status) - statusRank(b.status);
  if (rank !== 0) return rank;
  const ka = kickoffOf(a);
  const kb = kickoffOf(b);
  if (ka === kb) return 0;
  const bothFinished = a.status === 'FINISHED' && b.status === 'FINISHED';
  const asc = ka < kb ? -1 : 1;
  return bothFinished ? -asc : asc;
}

/** Live first, then not started, then the rest; finished latest first. */
export function sortBoardOrder(list: Match[]): Match[] {
  // Each match's kickoff is read once, not at every comparison of the sort.
  const kickoffs = new Map(list.map((m) => [m, kickoffMs(m)]));
  return list.sort((a, b) => compareBoardOrder(a, b, (m) => kickoffs.get(m)!));
}

/**
 * A list in board order but for the records in `moved`, whose status has
 * changed, in board order again: each of them taken out and put back where
 * the order now places it. A status change between loads moves its row (a
 * finished match leaves the live ones) without a sort of the whole list.
 */
export function replaceInBoardOrder(list: readonly Match[], moved: ReadonlySet<Match>): Match[] {
  const rest = list.filter((m) => !moved.has(m));
  for (const m of moved) {
    let lo = 0;
    let hi = rest.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (compareBoardOrder(rest[mid], m, kickoffMs) <= 0) lo = mid + 1;
      else hi = mid;
    }
    rest.splice(lo, 0, m);
  }
  return rest;
}

/**
 * A today load merged into the known records: a known match keeps its record
 * object (views and maps hold it) and takes the new fields, except that a
 * missing score, short status or minute leaves the known one, and so does
 * the score of a match in `heldScores` (the feed has spoken since the reply
 * may have been read).
 */
export function mergeReload(
  known: ReadonlyMap<string, Match>,
  fresh: readonly Match[],
  heldScores: ReadonlySet<string> = new Set(),
): Match[] {
  return fresh.map((next) => mergeRecord(known, next, heldScores));
}

/** One record of a today load, merged as `mergeReload` merges each. */
export function mergeRecord(
  known: ReadonlyMap<string, Match>,
  next: Match,
  heldScores: ReadonlySet<string>,
): Match {
  const old = known.get(next.id);
  if (!old) return next;
  assignReload(old, next, heldScores.has(next.id));
  // Stored plainly: every pass that reads the list without rendering it,
  // the radar and the widget tick, would otherwise pay for each field.
  return toRaw(old);
}

/** Writes `value` into the record when it differs from what `plain` (the record's raw object) holds. */
function writeChanged(
  into: Record<string, unknown>,
  plain: Record<string, unknown>,
  key: string,
  value: unknown,
) {
  if (!Object.is(plain[key], value)) into[key] = value;
}

/**
 * A reloaded match's fields into its known record, writing only what
 * differs: the known records are the list's reactive ones, and a reload of
 * 2,000 matches would otherwise go through the reactive setter for every
 * field of every match. Read in place, with no copy of the reply's record:
 * the reload is one task of the board's thread.
 */
function assignReload(old: Match, next: Match, held: boolean): void {
  const plain = toRaw(old) as unknown as Record<string, unknown>;
  const into = old as unknown as Record<string, unknown>;
  const fresh = next as unknown as Record<string, unknown>;
  for (const key in fresh) {
    if (key === 'score' || key === 'statusShort' || key === 'elapsed') continue;
    writeChanged(into, plain, key, fresh[key]);
  }
  writeChanged(into, plain, 'score', held ? plain.score : (next.score ?? plain.score));
  writeChanged(into, plain, 'statusShort', next.statusShort ?? plain.statusShort);
  writeChanged(
    into,
    plain,
    'elapsed',
    mergeElapsed(plain.elapsed as number | null | undefined, next.elapsed),
  );
}

/**
 * A poll of the in-play list: score and short status come from the reply as
 * they are (a half-time reply may lack them on purpose); only the minute is
 * never erased, and the scores in `heldScores` stay. Returns the matches of
 * the list the reply held (plain), the only ones it can have changed.
 *
 * A reactive list is read plain and written through its proxy only where a
 * field changes: a poll of several hundred matches changes a few of them,
 * and every read and write through a proxy costs its trap.
 */
export function applyInPlayPoll(
  list: readonly Match[],
  reply: readonly Match[],
  heldScores: ReadonlySet<string> = new Set(),
): Match[] {
  const byId = new Map(reply.map((m) => [m.id, m]));
  const updated: Match[] = [];
  const plainList = toRaw(list);
  for (let i = 0; i < plainList.length; i++) {
    const plain = toRaw(plainList[i]);
    const next = byId.get(plain.id);
    if (!next) continue;
    const score = heldScores.has(plain.id) ? plain.score : next.score;
    const elapsed = mergeElapsed(plain.elapsed, next.elapsed);
    if (
      plain.score !== score ||
      plain.status !== next.status ||
      plain.statusShort !== next.statusShort ||
      plain.elapsed !== elapsed
    ) {
      const m = list[i];
      m.score = score;
      m.status = next.status;
      m.statusShort = next.statusShort;
      m.elapsed = elapsed;
    }
    updated.push(plain);
  }
  return updated;
}

/** `count` items from `cursor`, wrapping; and the cursor for next time. */
export function takeRotation<T>(
  items: readonly T[],
  cursor: number,
  count: number,
): { taken: T[]; next: number } {
  if (items.length <= count) return { taken: [...items], next: 0 };
  const start = cursor % items.length;
  const taken: T[] = [];
  for (let i = 0; i < count; i++) taken.push(items[(start + i) % items.length]);
  return { taken, next: (start + count) % items.length };
}

/** What a row or a batch compares to tell a quoted move from a repeat. */
// Snapshots are replaced, never changed: each one's key is worked out once.
// The table compares every match's key on each odds batch, and all but the
// batch's few hundred are the snapshots it saw last time.
const changeKeys = new WeakMap<OddsSnapshot, string>();

export function oddsChangeKey(s: OddsSnapshot | null | undefined): string {
  const known = s ? changeKeys.get(s) : undefined;
  if (known !== undefined) return known;
  const key = [s?.ah?.homeOdd ?? '', s?.ah?.label ?? '', s?.ou?.overOdd ?? '', s?.ou?.label ?? ''].join('|');
  if (s) changeKeys.set(s, key);
  return key;
}

function finiteOrNull(value: unknown): number | null {
  if (value === null || value === undefined || value === '') return null;
  const n = Number(value);
  return Number.isFinite(n) ? n : null;
}

/** Records the snapshot a batch replaced; the history drops what is older than fifteen minutes. */
export function appendRadarHistory(
  history: RadarHistory | undefined,
  from: OddsSnapshot,
  now: number,
): RadarHistory {
  const kept = history ?? new RadarHistory();
  kept.append({
    at: now,
    ahLine: from.ah ? finiteOrNull(from.ah.line) : null,
    homeOdd: from.ah ? finiteOrNull(from.ah.homeOdd) : null,
    ouLine: from.ou ? finiteOrNull(from.ou.line) : null,
  });
  return kept;
}

/** Distinct bookmakers quoting the match in any market. */
export function bookmakerNames(markets: readonly OddsMarket[] | null | undefined): string[] {
  const names = new Set<string>();
  for (const market of Array.isArray(markets) ? markets : []) {
    for (const b of Array.isArray(market?.bookmakers) ? market.bookmakers : []) {
      if (b && typeof b.bookmaker === 'string' && b.bookmaker) names.add(b.bookmaker);
    }
  }
  return [...names];
}

/** Initial odds pass candidates: no usable snapshot, and not retried within a minute. */
export function oddsCandidates(
  list: readonly Match[],
  odds: ReadonlyMap<string, OddsSnapshot>,
  now: number,
  max = 12,
): Match[] {
  return list
    .filter((m) => {
      if (m.status === 'FINISHED') return false;
      const s = odds.get(m.id);
      if (!s) return true;
      return !s.ah && !s.ou && now - (s.failedAt ?? 0) > 60_000;
    })
    .slice(0, max);
}

/**
 * Ids the feed should carry: the live selection, live pins, then shown live
 * matches. `byId` is the board's index of its list, built once per list: a
 * map made here on each call would read every match again. `carried` says
 * which matches count as live here (the board adds those whose kickoff time
 * has come).
 */
export function wantedIds(
  byId: ReadonlyMap<string, Match>,
  shown: readonly Match[],
  selected: Match | null,
  pinnedIds: readonly string[],
  carried: (m: Match) => boolean = (m) => isLiveStatus(m.status),
): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  const add = (id: string) => {
    if (seen.has(id)) return;
    seen.add(id);
    out.push(id);
  };
  if (selected && carried(selected)) add(selected.id);
  for (const id of pinnedIds) {
    const m = byId.get(id);
    if (m && carried(m)) add(id);
  }
  for (const m of shown) if (carried(m)) add(m.id);
  return out;
}

/** Device wall-clock time without zone, as the finished list expects. */
export function localWallClock(ms: number): string {
  const d = new Date(ms);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}
