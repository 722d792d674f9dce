// The studio's choice of matches: which are offered, which are selected at
// first, and the board scene's rows for the selection. Pure: the composable
// around it (useStudioMatchFeed) owns the timers, the feed and the requests.
import { formatScore, isLiveStatus, type Match } from '../live/match';
import {
  asianHandicapQuote,
  overUnderQuote,
  preferredOddsItems,
  type AhQuote,
  type OuQuote,
} from '../live/odds';
import type { MatchOdds } from '../live/odds';
import { formatAhLine, formatOuLine, SCORE_PLACEHOLDER, type SceneRow } from './sceneRenderer';

export const MAX_SELECTED = 8;
export const DEFAULT_SELECTED = 5;
export const STUDIO_PAGE_SIZE = 100;
export const MATCH_REFRESH_MS = 60_000;
export const PINNED_MATCHES_KEY = 'mrv-pinned-matches';
export const LIMIT_MESSAGE = `最多同时转播 ${MAX_SELECTED} 场`;

export interface StudioQuote {
  ah: AhQuote | null;
  ou: OuQuote | null;
}

export interface OddsTexts {
  ah: string | null;
  ou: string | null;
}

/** The pinned match ids of the board; anything unreadable counts as none. */
export function readPinnedIds(storage: Pick<Storage, 'getItem'> | null | undefined): string[] {
  try {
    const value: unknown = JSON.parse(storage?.getItem(PINNED_MATCHES_KEY) ?? 'null');
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

/** In-play records then paused ones, each match once (the first occurrence wins). */
export function mergeMatchPages(...pages: ReadonlyArray<readonly Match[] | null | undefined>): Match[] {
  const seen = new Set<string>();
  const out: Match[] = [];
  for (const page of pages) {
    for (const m of page ?? []) {
      if (!m || seen.has(String(m.id))) continue;
      seen.add(String(m.id));
      out.push(m);
    }
  }
  return out;
}

/** The first selection of a view: the pinned matches on the list, else the first five. */
export function defaultSelection(list: readonly Match[], pinned: readonly string[]): string[] {
  const onList = new Set(list.map((m) => String(m.id)));
  const pinnedOnList = pinned.filter((id) => onList.has(id));
  const ids =
    pinnedOnList.length > 0 ? pinnedOnList : list.slice(0, DEFAULT_SELECTED).map((m) => String(m.id));
  return [...new Set(ids)].slice(0, MAX_SELECTED);
}

/** Selected ids of live matches, in list order: what the feed should watch. */
export function liveSelectedIds(
  list: readonly Match[],
  selected: ReadonlySet<string>,
  max: number,
): string[] {
  return list
    .filter((m) => selected.has(String(m.id)) && isLiveStatus(m.status))
    .map((m) => String(m.id))
    .slice(0, max);
}

export function quoteFromOdds(odds: MatchOdds | null | undefined): StudioQuote {
  const markets = Array.isArray(odds?.markets) ? odds.markets : [];
  return {
    ah: asianHandicapQuote(preferredOddsItems(markets, 'Asian Handicap') ?? []),
    ou: overUnderQuote(
      preferredOddsItems(markets, 'Goal Line') ?? preferredOddsItems(markets, 'Over/Under') ?? [],
    ),
  };
}

export function oddsTextsOf(quote: StudioQuote | null | undefined): OddsTexts {
  return { ah: formatAhLine(quote?.ah ?? null), ou: formatOuLine(quote?.ou ?? null) };
}

export function sceneRowOf(m: Match, texts: OddsTexts | undefined): SceneRow {
  return {
    league: m.leagueNameI18n || m.leagueName || '',
    home: m.homeTeamNameI18n || m.homeTeamName || '',
    away: m.awayTeamNameI18n || m.awayTeamName || '',
    score: formatScore(m.score) || SCORE_PLACEHOLDER,
    elapsed: typeof m.elapsed === 'number' ? m.elapsed : null,
    statusShort: m.statusShort ?? null,
    ah: texts?.ah ?? null,
    ou: texts?.ou ?? null,
  };
}

export function sceneRows(
  list: readonly Match[],
  selected: ReadonlySet<string>,
  texts: ReadonlyMap<string, OddsTexts>,
): SceneRow[] {
  return list.filter((m) => selected.has(String(m.id))).map((m) => sceneRowOf(m, texts.get(String(m.id))));
}

/** The meta line of a picker item: the minute, else the short status. */
export function matchMinuteText(m: Match): string {
  if (typeof m.elapsed === 'number' && m.elapsed !== 0) return `${m.elapsed}'`;
  return m.statusShort ?? '';
}
