// Goal detection from successive looks at the same matches, and the snapshot
// of pinned and live matches that the board sends to the widget window.
import { parseUtc } from '../core/time';
import { isLiveStatus, parseFullTimeScore, statusRank, type Match } from './match';
import type { OddsSnapshot } from './odds';

export interface GoalEvent {
  type: 'goal';
  matchId: string;
  side: 'home' | 'away';
  home: number;
  away: number;
  elapsed: number | null;
}

/** The payload of `goal://scored`: the goal with the display names of both teams. */
export interface ScoredGoal extends GoalEvent {
  homeName: string;
  awayName: string;
}

export interface StatusChangeEvent {
  type: 'statusChange';
  matchId: string;
  from: string;
  to: string;
}

export type MatchChangeEvent = GoalEvent | StatusChangeEvent;

export interface ScoreMemoEntry {
  score: { home: number; away: number } | null;
  status: string;
  elapsed: number | null;
  /**
   * The score text this entry was read from: a look that brings the same
   * text again is not read again (a poll brings hundreds of unchanged scores).
   */
  text?: string;
}

export type ScoreMemo = ReadonlyMap<string, ScoreMemoEntry>;

export interface WidgetMatch {
  id: string;
  homeTeamName: string;
  awayTeamName: string;
  homeTeamNameI18n: string | null;
  awayTeamNameI18n: string | null;
  status: string;
  statusShort: string | null;
  elapsed: number | null;
  score: string | null;
  kickoffTime: string;
}

export interface WidgetSnapshot {
  matches: WidgetMatch[];
  odds: Record<string, OddsSnapshot>;
  ts: number;
}

export const MAIN_ALIVE_MS = 25_000;
/**
 * More goals than this for one match between two looks is no run of play but
 * a garbled or corrected score: it is remembered without being announced, so
 * a reply of a million goals cannot build a million alerts.
 */
export const MAX_GOALS_PER_LOOK = 6;
export const LIVE_TICK_EVENT = 'live://tick';
export const LIVE_PINS_EVENT = 'live://pins';
export const GOAL_SCORED_EVENT = 'goal://scored';
export const WIDGET_SELECT_EVENT = 'widget://select';

function elapsedOf(m: Pick<Match, 'elapsed'>): number | null {
  return typeof m.elapsed === 'number' && Number.isFinite(m.elapsed) ? m.elapsed : null;
}

/** The score that `m` reads now, when its text is not the one the memo's entry holds; else null. */
function scoreRead(before: ScoreMemoEntry | undefined, m: Match) {
  return before && sameText(before, m.score) ? null : parseFullTimeScore(m.score);
}

const NO_GOALS = Object.freeze({ home: 0, away: 0 });

/**
 * The score goals are counted from: the entry's, or 0 : 0 for a match that
 * has kicked off since its entry saw it not started (every goal in it came
 * after that look), also while its first score cannot be read. A match first
 * seen in play, or in play with a score nobody could read, has none.
 */
function countedFrom(before: ScoreMemoEntry, m: Match): ScoreMemoEntry['score'] {
  if (before.score) return before.score;
  return before.status === 'NS' && (m.status ?? '') !== 'NS' ? NO_GOALS : null;
}

/** The goals from the memo's entry to the score `now` read (none when nothing was read). */
function pushGoals(
  events: { push(...goals: GoalEvent[]): number },
  matchId: string,
  before: ScoreMemoEntry,
  now: { home: number; away: number } | null,
  m: Match,
): void {
  const from = countedFrom(before, m);
  if (!from || !now) return;
  const elapsed = elapsedOf(m);
  const goal = (side: 'home' | 'away'): GoalEvent => ({
    type: 'goal',
    matchId,
    side,
    home: now.home,
    away: now.away,
    elapsed,
  });
  const dh = Math.max(0, now.home - from.home);
  const da = Math.max(0, now.away - from.away);
  if (dh + da > MAX_GOALS_PER_LOOK) return;
  for (let i = 0; i < dh; i++) events.push(goal('home'));
  for (let i = 0; i < da; i++) events.push(goal('away'));
}

/**
 * The memo's entry for `m`, given the score `read` from it (`scoreRead`): a
 * match whose score text, status and minute are as the memo has them keeps
 * its entry; a score that turned unreadable keeps the last readable one, and
 * a kickoff with no readable score yet counts as 0 : 0.
 */
function entryOf(
  before: ScoreMemoEntry | undefined,
  m: Match,
  read: ScoreMemoEntry['score'],
): ScoreMemoEntry {
  const status = m.status ?? '';
  const elapsed = elapsedOf(m);
  const same = before !== undefined && sameText(before, m.score);
  if (same && before.status === status && before.elapsed === elapsed) return before;
  return {
    score: (same ? before.score : read) ?? (before ? countedFrom(before, m) : null),
    status,
    elapsed,
    text: typeof m.score === 'string' ? m.score : undefined,
  };
}

/**
 * The goals and state changes since the memo was taken. A first look (empty
 * memo) or a match new to the memo only seeds; an unreadable or lower score,
 * or a jump of more than `MAX_GOALS_PER_LOOK` goals, announces nothing. A
 * match the memo knew as not started counts its first score from 0 : 0.
 */
export function detectGoals(memo: ScoreMemo, matches: readonly Match[]): MatchChangeEvent[] {
  const events: MatchChangeEvent[] = [];
  if (memo.size === 0) return events;
  for (const m of matches) {
    const matchId = String(m.id);
    const before = memo.get(matchId);
    if (!before) continue;
    // the same text as last time reads as the same score: no goal
    pushGoals(events, matchId, before, scoreRead(before, m), m);
    const status = m.status ?? '';
    if (before.status !== status)
      events.push({ type: 'statusChange', matchId, from: before.status, to: status });
  }
  return events;
}

function sameText(entry: ScoreMemoEntry, score: unknown): boolean {
  return entry.text !== undefined && entry.text === score;
}

/** A memo of exactly these matches (see `entryOf`). */
export function snapshotScores(memo: ScoreMemo, matches: readonly Match[]): Map<string, ScoreMemoEntry> {
  const next = new Map<string, ScoreMemoEntry>();
  for (const m of matches) {
    const matchId = String(m.id);
    const before = memo.get(matchId);
    next.set(matchId, entryOf(before, m, scoreRead(before, m)));
  }
  return next;
}

/**
 * The goals of these matches since the memo was taken, as `detectGoals` finds
 * them, while their entries of the memo are replaced in place, as
 * `snapshotScores` makes them: each score is read once, and the memo keeps
 * its other matches. For the few matches a feed message or a poll changed.
 */
export function takeGoals(memo: Map<string, ScoreMemoEntry>, matches: readonly Match[]): GoalEvent[] {
  const events: GoalEvent[] = [];
  const seeding = memo.size === 0;
  for (const m of matches) {
    const matchId = String(m.id);
    const before = memo.get(matchId);
    const read = scoreRead(before, m);
    if (before && !seeding) pushGoals(events, matchId, before, read, m);
    memo.set(matchId, entryOf(before, m, read));
  }
  return events;
}

export function isMainWindowStale(
  lastTick: number | null | undefined,
  now: number,
  window = MAIN_ALIVE_MS,
): boolean {
  return typeof lastTick !== 'number' || now - lastTick > window;
}

// How each field of a widget row is read from a match: one table for
// building a row and for telling whether a row still matches its match.
const WIDGET_FIELDS: { readonly [K in keyof WidgetMatch]: (m: Match) => WidgetMatch[K] } = {
  id: (m) => String(m.id),
  homeTeamName: (m) => m.homeTeamName ?? '',
  awayTeamName: (m) => m.awayTeamName ?? '',
  homeTeamNameI18n: (m) => m.homeTeamNameI18n ?? null,
  awayTeamNameI18n: (m) => m.awayTeamNameI18n ?? null,
  status: (m) => m.status ?? '',
  statusShort: (m) => m.statusShort ?? null,
  elapsed: elapsedOf,
  score: (m) => m.score ?? null,
  kickoffTime: (m) => m.kickoffTime ?? '',
};
const WIDGET_KEYS = Object.keys(WIDGET_FIELDS) as Array<keyof WidgetMatch>;

export function toWidgetMatch(m: Match): WidgetMatch {
  const row = {} as Record<keyof WidgetMatch, unknown>;
  for (const key of WIDGET_KEYS) row[key] = WIDGET_FIELDS[key](m);
  return row as unknown as WidgetMatch;
}

/** Whether `row` is what `toWidgetMatch(m)` would build now, without building it. */
export function isWidgetMatchOf(row: WidgetMatch, m: Match): boolean {
  for (const key of WIDGET_KEYS) if (row[key] !== WIDGET_FIELDS[key](m)) return false;
  return true;
}

function idSet(ids: Iterable<string> | readonly string[]): Set<string> {
  return ids instanceof Set ? (ids as Set<string>) : new Set(Array.from(ids, String));
}

const kickoffMs = (kickoff: unknown) => parseUtc(kickoff as string).getTime();

/** Pinned first, then live, not started, the rest; then by kickoff. The sort is stable. */
export function compareWidgetOrder(
  a: Pick<Match, 'id' | 'status' | 'kickoffTime'>,
  b: Pick<Match, 'id' | 'status' | 'kickoffTime'>,
  pinned: ReadonlySet<string>,
  timeOf: (kickoff: unknown) => number = kickoffMs,
): number {
  const pin = Number(pinned.has(String(b.id))) - Number(pinned.has(String(a.id)));
  if (pin) return pin;
  const rank = statusRank(a.status) - statusRank(b.status);
  if (rank) return rank;
  const ta = timeOf(a.kickoffTime);
  const tb = timeOf(b.kickoffTime);
  return Number.isNaN(ta) || Number.isNaN(tb) ? 0 : ta - tb;
}

// Kickoff texts read once each: both windows sort the widget's order again at
// every tick, over the same few hundred kickoffs, and the board looks for the
// kickoffs that have come every few seconds. Emptied when full.
const KICKOFF_TIMES_MAX = 4096;
const kickoffTimes = new Map<unknown, number>();

/** The time of a kickoff text (`parseUtc`), NaN when unreadable. */
export function rememberedKickoff(kickoff: unknown): number {
  let t = kickoffTimes.get(kickoff);
  if (t === undefined) {
    if (kickoffTimes.size >= KICKOFF_TIMES_MAX) kickoffTimes.clear();
    kickoffTimes.set(kickoff, (t = kickoffMs(kickoff)));
  }
  return t;
}

/** Sorts `list` in place in widget order, reading each kickoff text once. */
export function sortInWidgetOrder<T extends Pick<Match, 'id' | 'status' | 'kickoffTime'>>(
  list: T[],
  pinned: ReadonlySet<string>,
): T[] {
  return list.sort((a, b) => compareWidgetOrder(a, b, pinned, rememberedKickoff));
}

/** The matches the widget lists: pinned and live ones, in widget order. */
export function widgetMatches(matches: readonly Match[], pinnedIds: Iterable<string>): Match[] {
  const pinned = idSet(pinnedIds);
  return sortInWidgetOrder(
    matches.filter((m) => pinned.has(String(m.id)) || isLiveStatus(m.status)),
    pinned,
  );
}

export function buildWidgetSnapshot(
  matches: readonly Match[],
  pinnedIds: Iterable<string>,
  odds: ReadonlyMap<string, OddsSnapshot> | Readonly<Record<string, OddsSnapshot>>,
  ts: number,
): WidgetSnapshot {
  const kept = widgetMatches(matches, pinnedIds);
  const lookup = (id: string): OddsSnapshot | undefined =>
    odds instanceof Map
      ? odds.get(id)
      : Object.prototype.hasOwnProperty.call(odds, id)
        ? (odds as Record<string, OddsSnapshot>)[id]
        : undefined;
  const oddsOut: Record<string, OddsSnapshot> = {};
  for (const m of kept) {
    const entry = lookup(String(m.id));
    if (entry) oddsOut[String(m.id)] = entry;
  }
  return { matches: kept.map(toWidgetMatch), odds: oddsOut, ts };
}
