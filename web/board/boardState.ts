// The state one mounted board works on, shared by its view, its live-data
// side and its alerts. Per-match maps are shallow: their values are replaced,
// never changed in place, so a set is what the views react to.
import { reactive, ref, shallowReactive, shallowRef, toRaw, type Ref } from 'vue';
import { persistInBackground } from '../core/userData';
import { datesForRange } from '../live/matchDates';
import type { DateRangeKey, LiveStats, Match } from '../live/match';
import type { MatchOdds, OddsSnapshot } from '../live/odds';
import type { RadarFire, RadarHit } from '../quant/radar';
import { boardRecord, type RadarHistory } from './boardData';
import type { BoardFilters, FilterContext } from './boardFilters';

export const PINS_KEY = 'mrv-pinned-matches';
export const BOARD_CACHE_KEY = 'mrv-board-cache';
export const BOARD_CACHE_MAX = 120;
export const BOARD_CACHE_FRESH_MS = 600_000;

export type DetailTab =
  | 'odds'
  | 'odds-history'
  | 'stats'
  | 'quant'
  | 'recent-form'
  | 'h2h'
  | 'lineups'
  | 'intel-brief'
  | 'analysis';

export const DETAIL_TABS: ReadonlyArray<{ key: DetailTab; label: string }> = [
  { key: 'odds', label: '盘口' },
  { key: 'odds-history', label: '变动' },
  { key: 'stats', label: '数据' },
  { key: 'quant', label: '量化' },
  { key: 'recent-form', label: '近况' },
  { key: 'h2h', label: '交锋' },
  { key: 'lineups', label: '阵容' },
  { key: 'intel-brief', label: '情报' },
  { key: 'analysis', label: '分析' },
];

export interface GoalBanner {
  key: number;
  matchId: string;
  side: 'home' | 'away';
  home: number;
  away: number;
  homeName: string;
  awayName: string;
  elapsed: number | null;
}

export interface BoardState {
  matches: Ref<Match[]>;
  /**
   * Advances when a listed match's record changes in place (a feed message,
   * a poll, a reload merged into the known records). What reads the whole
   * list from its plain records, the filters, follows the records by it.
   */
  matchesRev: Ref<number>;
  filters: BoardFilters;
  bookmakers: Map<string, string[]>;
  odds: Map<string, OddsSnapshot>;
  stats: Map<string, LiveStats>;
  pendingOdds: Map<string, OddsSnapshot>;
  lastOddsMove: Map<string, number>;
  radarHistory: Map<string, RadarHistory>;
  radarHits: Ref<RadarHit[]>;
  radarCards: Ref<RadarFire[]>;
  goalBanners: Ref<GoalBanner[]>;
  goalFlashIds: Set<string>;
  pinnedIds: Ref<string[]>;
  selected: Ref<Match | null>;
  tab: Ref<DetailTab>;
  selectedOdds: Ref<MatchOdds | null>;
  oddsLoadedAt: Ref<number | null>;
  listError: Ref<string>;
  oddsError: Ref<string>;
  /** The list / the selected odds are being tried again after a network failure. */
  listRetrying: Ref<boolean>;
  oddsRetrying: Ref<boolean>;
  connected: Ref<boolean>;
  lastFeedAt: Ref<number>;
  pollingFallback: Ref<boolean>;
  /** The last fallback poll got nothing at all: neither the list nor any match's odds. */
  pollFailed: Ref<boolean>;
  idle: Ref<boolean>;
  collapsed: Ref<boolean>;
  foldedTones: Set<string>;
  rangeLoading: Ref<boolean>;
  /** Advances with the board's own clock, for the time-bound quick view. */
  now: Ref<number>;
}

/** Storage may be full, absent or hold anything; none of that may break the board. */
export function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

export function writeText(key: string, text: string): void {
  try {
    localStorage.setItem(key, text);
    persistInBackground(key, text);
  } catch {
    // Quota or a disabled storage: the board goes on without it.
  }
}

export function readPins(): string[] {
  const value = readJson(PINS_KEY);
  if (!Array.isArray(value)) return [];
  const ids: string[] = [];
  for (const v of value) {
    if ((typeof v === 'string' || typeof v === 'number') && !ids.includes(String(v))) ids.push(String(v));
  }
  return ids;
}

/** The start cache, when it is recent and holds matches. */
export function readBoardCache(now: number): Match[] | null {
  const value = readJson(BOARD_CACHE_KEY) as { ts?: unknown; matches?: unknown } | null;
  if (!value || typeof value !== 'object' || typeof value.ts !== 'number') return null;
  if (!Array.isArray(value.matches) || value.matches.length === 0) return null;
  if (!(now - value.ts < BOARD_CACHE_FRESH_MS)) return null;
  return value.matches
    .filter((m): m is Match => m !== null && typeof m === 'object' && (m as Match).id != null)
    .map(boardRecord);
}

export function writeBoardCache(matches: readonly Match[], now: number): void {
  writeText(BOARD_CACHE_KEY, JSON.stringify({ ts: now, matches: matches.slice(0, BOARD_CACHE_MAX) }));
}

/**
 * The list's plain records, for a pass over every match that renders none
 * of them (the filters): read through their reactive proxies, the reads of
 * 2,000 matches cost a filter change more than the rest of its script. It
 * still follows a record changed in place, by `matchesRev`.
 */
export function plainList(state: BoardState): readonly Match[] {
  void state.matchesRev.value;
  return toRaw(state.matches.value);
}

/** Marks a change made in place to listed records, for what reads `plainList`. */
export function noteMatchesChanged(state: BoardState): void {
  state.matchesRev.value++;
}

/** What the filters read besides the matches, at `now`. */
export function filterContext(state: BoardState, now: number): FilterContext {
  return {
    stats: state.stats,
    lastOddsMove: state.lastOddsMove,
    bookmakers: state.bookmakers,
    pinnedIds: state.pinnedIds.value,
    now,
  };
}

export function createBoardState(now = Date.now()): BoardState {
  return {
    matches: ref<Match[]>([]),
    matchesRev: shallowRef(0),
    filters: reactive<BoardFilters>({
      status: 'all',
      quickView: 'main',
      range: 'today' as DateRangeKey,
      customDate: datesForRange('today', null, now)[0] ?? '',
      league: '',
      lottery: '',
      bookmaker: '',
    }),
    bookmakers: shallowReactive(new Map()),
    odds: shallowReactive(new Map()),
    stats: shallowReactive(new Map()),
    pendingOdds: new Map(),
    lastOddsMove: shallowReactive(new Map()),
    radarHistory: shallowReactive(new Map()),
    radarHits: shallowRef([]),
    radarCards: shallowRef([]),
    goalBanners: shallowRef([]),
    goalFlashIds: shallowReactive(new Set()),
    pinnedIds: ref(readPins()),
    selected: shallowRef(null),
    tab: ref<DetailTab>('odds'),
    selectedOdds: shallowRef(null),
    oddsLoadedAt: ref(null),
    listError: ref(''),
    oddsError: ref(''),
    listRetrying: ref(false),
    oddsRetrying: ref(false),
    connected: ref(false),
    lastFeedAt: ref(0),
    pollingFallback: ref(false),
    pollFailed: ref(false),
    idle: ref(false),
    collapsed: ref(false),
    foldedTones: shallowReactive(new Set()),
    rangeLoading: ref(false),
    now: ref(now),
  };
}
