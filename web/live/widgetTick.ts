// The board's ticks to the widget window, sent as what changed. A busy
// evening has hundreds of live matches, and a whole snapshot every second is
// hundreds of kilobytes to write, carry between the windows and read on both
// sides; between two ticks only the matches the feed touched differ. The
// widget starts from a whole snapshot (asked for when it opens, and whenever
// it holds no base a change can apply to) and takes the changes onto it.
import {
  isWidgetMatchOf,
  snapshotScores,
  toWidgetMatch,
  widgetMatches,
  type ScoreMemo,
  type ScoreMemoEntry,
  type WidgetMatch,
  type WidgetSnapshot,
} from './goals';
import type { Match } from './match';
import type { OddsSnapshot } from './odds';
import { widgetQuotes, type WidgetQuotes } from './widgetDisplay';

/** The widget asks the board for a whole snapshot (payload: none). */
export const LIVE_RESYNC_EVENT = 'live://resync';

/** The whole snapshot as a tick carries it: of each match's odds, the quotes a row shows. */
export interface WidgetTickWhole extends Omit<WidgetSnapshot, 'odds'> {
  odds: Record<string, WidgetQuotes>;
}

/**
 * A tick after a whole snapshot: every id in the widget's order, and only the
 * matches and quotes that changed since the previous tick (a quote of null
 * left). A match listed in `ids` and not in `matches` is as it was.
 */
export interface WidgetTickChanges {
  ids: string[];
  matches: WidgetMatch[];
  odds: Record<string, WidgetQuotes | null>;
  ts: number;
}

/**
 * Set on a tick while the board cannot reach the server (its last poll
 * failed): the numbers are the last it had, not live ones.
 */
export interface WidgetTickState {
  offline?: boolean;
}

export type WidgetTick = (WidgetTickWhole | WidgetTickChanges) & WidgetTickState;

/** What the widget holds after the last tick sent: the next tick is built against it. */
export interface SentTick {
  matches: Map<string, WidgetMatch>;
  odds: Map<string, OddsSnapshot>;
}

/**
 * The tick to send: the whole snapshot when there is no `sent` base, else
 * the changes against it; with the base the widget holds once it has taken
 * the tick. Odds records are compared by identity: the board replaces a
 * match's record when its quotes change. A row that did not change is the
 * base's own: a tick builds rows for the changed matches only.
 */
export function buildWidgetTick(
  sent: SentTick | null,
  matches: readonly Match[],
  pinnedIds: Iterable<string>,
  odds: ReadonlyMap<string, OddsSnapshot>,
  ts: number,
): { tick: WidgetTick; sent: SentTick } {
  const next: SentTick = { matches: new Map(), odds: new Map() };
  const ids: string[] = [];
  const changed: WidgetMatch[] = [];
  const quotes: Record<string, WidgetQuotes | null> = {};
  for (const m of widgetMatches(matches, pinnedIds)) {
    const id = String(m.id);
    const before = sent?.matches.get(id);
    const same = before !== undefined && isWidgetMatchOf(before, m);
    const row = same ? before : toWidgetMatch(m);
    ids.push(id);
    next.matches.set(id, row);
    if (!same) changed.push(row);
    const snapshot = odds.get(id);
    if (snapshot) next.odds.set(id, snapshot);
    if (!sent ? snapshot : snapshot !== sent.odds.get(id))
      quotes[id] = snapshot ? widgetQuotes(snapshot) : null;
  }
  if (!sent)
    return { tick: { matches: changed, odds: quotes as Record<string, WidgetQuotes>, ts }, sent: next };
  return { tick: { ids, matches: changed, odds: quotes, ts }, sent: next };
}

export function isTickChanges(tick: object): tick is WidgetTickChanges {
  return Array.isArray((tick as Partial<WidgetTickChanges>).ids);
}

/**
 * The widget's list after a tick of changes, or null when the tick lists a
 * match the widget does not hold (it missed the whole snapshot): the widget
 * then asks for one.
 */
export function applyTickChanges(
  held: ReadonlyMap<string, WidgetMatch>,
  heldOdds: Readonly<Record<string, unknown>>,
  tick: WidgetTickChanges,
): { matches: WidgetMatch[]; odds: Record<string, unknown> } | null {
  const fresh = new Map<string, WidgetMatch>();
  for (const m of tick.matches) fresh.set(m.id, m);
  const matches: WidgetMatch[] = [];
  const odds: Record<string, unknown> = {};
  const changedOdds = tick.odds;
  for (const raw of tick.ids) {
    const id = String(raw);
    const m = fresh.get(id) ?? held.get(id);
    if (!m) return null;
    matches.push(m);
    const quotes = Object.prototype.hasOwnProperty.call(changedOdds, id) ? changedOdds[id] : heldOdds[id];
    if (quotes) odds[id] = quotes;
  }
  return { matches, odds };
}

/**
 * The score memory after a tick of changes: the entries of matches that did
 * not change are kept as they are, so a tick costs the changed ones only.
 */
export function memoAfterChanges(
  memo: ScoreMemo,
  matches: readonly WidgetMatch[],
  changed: ReadonlySet<string>,
): Map<string, ScoreMemoEntry> {
  const next = new Map<string, ScoreMemoEntry>();
  const fresh: WidgetMatch[] = [];
  for (const m of matches) {
    const entry = memo.get(m.id);
    if (entry && !changed.has(m.id)) next.set(m.id, entry);
    else fresh.push(m);
  }
  for (const [id, entry] of snapshotScores(memo, fresh as Match[])) next.set(id, entry);
  return next;
}
