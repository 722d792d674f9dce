// The board's filtered list: which matches the left column shows and in what
// order. Pure, so the same rules drive the table, goal alerts and the feed's
// wanted ids.
import { datesForRange, kickoffInDates } from '../live/matchDates';
import {
  isLiveStatus,
  isMajorLeague,
  matchesLotteryFilter,
  type DateRangeKey,
  type LiveStats,
  type Match,
} from '../live/match';

export type StatusFilter = 'all' | 'live' | 'upcoming' | 'finished';
export type QuickView = 'main' | 'signal' | 'hot' | 'move' | '';
export type BookmakerFilter = '' | 'Crown' | 'Bet365';
export type LotteryFilter = '' | 'any' | 'jc' | 'bd' | 'cz';

export const ODDS_MOVE_WINDOW_MS = 600_000;
export const HOT_DANGEROUS_ATTACKS = 60;
export const HOT_SHOTS_ON_TARGET = 6;

export interface BoardFilters {
  status: StatusFilter;
  quickView: QuickView;
  range: DateRangeKey;
  customDate: string;
  league: string;
  lottery: LotteryFilter;
  bookmaker: BookmakerFilter;
}

export interface FilterContext {
  stats: ReadonlyMap<string, LiveStats>;
  lastOddsMove: ReadonlyMap<string, number>;
  bookmakers: ReadonlyMap<string, readonly string[]>;
  pinnedIds: readonly string[];
  now: number;
}

export function boardLeagueName(m: Match): string {
  return m.leagueNameI18n || m.leagueName || '';
}

function count(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) ? value : 0;
}

export function isHotMatch(m: Match, stats: LiveStats | undefined): boolean {
  if (!isLiveStatus(m.status) || !stats) return false;
  const dangerous = count(stats.homeDangerousAttacks) + count(stats.awayDangerousAttacks);
  const onTarget = count(stats.homeShotsOnTarget) + count(stats.awayShotsOnTarget);
  return dangerous >= HOT_DANGEROUS_ATTACKS || onTarget >= HOT_SHOTS_ON_TARGET;
}

function passesStatus(m: Match, status: StatusFilter): boolean {
  switch (status) {
    case 'live':
      return isLiveStatus(m.status);
    case 'upcoming':
      return m.status === 'NS';
    case 'finished':
      return m.status === 'FINISHED';
    default:
      return true;
  }
}

function passesQuickView(m: Match, view: QuickView, ctx: FilterContext): boolean {
  switch (view) {
    case 'main':
      return isMajorLeague(boardLeagueName(m));
    case 'signal':
      return count(m.predictionCount) > 0;
    case 'hot':
      return isHotMatch(m, ctx.stats.get(m.id));
    case 'move': {
      const at = ctx.lastOddsMove.get(m.id);
      return at !== undefined && ctx.now - at < ODDS_MOVE_WINDOW_MS;
    }
    default:
      return true;
  }
}

export function filterBoard(matches: readonly Match[], f: BoardFilters, ctx: FilterContext): Match[] {
  // Read once: the board's filters are reactive, and a read per match would
  // be tracked 2,000 times over.
  const { status, quickView, range, customDate, league, lottery, bookmaker } = f;
  const dateKeys = range === 'today' ? null : datesForRange(range, customDate, ctx.now);
  const kept = matches.filter((m) => {
    if (!passesStatus(m, status)) return false;
    if (!passesQuickView(m, quickView, ctx)) return false;
    if (dateKeys && !kickoffInDates(m, dateKeys)) return false;
    if (league && boardLeagueName(m) !== league) return false;
    if (!matchesLotteryFilter(m, lottery)) return false;
    if (bookmaker && !(ctx.bookmakers.get(m.id) ?? []).includes(bookmaker)) return false;
    return true;
  });
  if (ctx.pinnedIds.length === 0) return kept;
  const pinned = new Set(ctx.pinnedIds);
  return [...kept.filter((m) => pinned.has(m.id)), ...kept.filter((m) => !pinned.has(m.id))];
}

/** Whether the filtered list changes with the clock (the move view's window, the date ranges). */
export function filterNeedsClock(f: BoardFilters): boolean {
  return f.quickView === 'move' || f.range !== 'today';
}

export function sameMatches(a: readonly Match[], b: readonly Match[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

export function leagueChoices(matches: readonly Match[]): string[] {
  const names = new Set<string>();
  for (const m of matches) {
    const name = boardLeagueName(m);
    if (name) names.add(name);
  }
  // Code-unit order, as the select has always listed them.
  return [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

/** Narrowing decides whether a goal elsewhere still concerns the user. */
export function isNarrowed(f: BoardFilters, pinnedCount: number): boolean {
  return f.status !== 'all' || !!f.league || !!f.lottery || !!f.bookmaker || pinnedCount > 0;
}
