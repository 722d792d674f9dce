// The writer form's own rules: markets and selections, the labels and line
// sent to the agent, the odds reference box, the picker's candidates and the
// preview text.
import { formatInZone } from '../core/time';
import { awayTeamDisplayName, homeTeamDisplayName, leagueDisplayName, type Match } from '../live/match';
import {
  asianHandicapQuote,
  overUnderQuote,
  preferredOddsItems,
  type AhQuote,
  type MatchOdds,
  type OuQuote,
} from '../live/odds';
import {
  ARTICLE_MARKET_LABELS,
  articleEntry,
  entryOf,
  indexMarkets,
  isAsianHandicapMarket,
  marketsOf,
  quoteItems,
} from './articleMarkets';
import { filterMatches, type StyleTemplate } from './services';

export interface WriteMarket {
  key: string;
  label: string;
  selections: ReadonlyArray<{ value: string; label: string }>;
}

export const WRITE_MARKETS: readonly WriteMarket[] = [
  {
    key: 'WIN_DRAW_WIN',
    label: '胜平负',
    selections: [
      { value: 'HOME', label: '主胜' },
      { value: 'DRAW', label: '平' },
      { value: 'AWAY', label: '客胜' },
    ],
  },
  {
    key: 'HANDICAP',
    label: '让胜负',
    selections: [
      { value: 'HOME', label: '主队' },
      { value: 'AWAY', label: '客队' },
    ],
  },
  {
    key: 'TOTAL_GOALS',
    label: '大小球',
    selections: [
      { value: 'OVER', label: '大' },
      { value: 'UNDER', label: '小' },
    ],
  },
];

export const PRICE_CENTS = 900;
export const TEMPLATE_ID_KEY = 'mrv-template-id';
export const OPENING_LINE_KEY = 'mrv-opening-line';
export const DEFAULT_TEMPLATE_ID = 'veteran';

export interface OddsReferenceRow {
  value: string;
  opening: string;
  current: string;
  changed: boolean;
}

export interface OddsReferenceMarket {
  label: string;
  bookmaker: string;
  ah: boolean;
  rows: OddsReferenceRow[];
}

export function findMarket(key: string): WriteMarket | undefined {
  return WRITE_MARKETS.find((m) => m.key === key);
}

export function selectionsOf(key: string): WriteMarket['selections'] {
  return findMarket(key)?.selections ?? [];
}

export function needsLine(market: string): boolean {
  return market === 'HANDICAP' || market === 'TOTAL_GOALS';
}

export function marketLabel(market: string): string {
  return findMarket(market)?.label ?? market;
}

export function selectionLabel(market: string, selection: string, line: number | null): string {
  const label = selectionsOf(market).find((s) => s.value === selection)?.label ?? selection;
  return market === 'TOTAL_GOALS' && line !== null ? `${label} ${line}` : label;
}

export function lineFor(market: string, ah: AhQuote | null, ou: OuQuote | null): number | null {
  if (market === 'HANDICAP') return ah?.line ?? null;
  if (market === 'TOTAL_GOALS') return ou?.line ?? null;
  return null;
}

/** "（盘口 +0.5）" from the picked side's view; empty when no line applies. */
export function lineNote(market: string, selection: string, line: number | null): string {
  if (!needsLine(market) || line === null) return '';
  // The served handicap is the home side's; the away side's line is its negation.
  const own = market === 'HANDICAP' && selection === 'AWAY' ? -line : line;
  return `（盘口 ${own > 0 ? '+' : ''}${own}）`;
}

export function shortTitle(m: Match): string {
  return `${homeTeamDisplayName(m)} vs ${awayTeamDisplayName(m)}`;
}

export interface PreviewInput {
  match: Match | null;
  market: string;
  selection: string;
  line: number | null;
  article: string;
}

export function previewText({ match, market, selection, line, article }: PreviewInput): string {
  if (!match) return '';
  return [
    `【比赛】${shortTitle(match)}（${leagueDisplayName(match)}）`,
    `【时间】${formatInZone(match.kickoffTime)}`,
    `【推荐】${marketLabel(market)} · ${selectionLabel(market, selection, line)}${lineNote(market, selection, line)}`,
    '',
    article || '（分析正文待写 / 点「一键生成文章」）',
  ].join('\n');
}

/** The chosen template at start: the stored choice, else the first own template, else the built-in one. */
export function initialTemplateId(stored: string | null, templates: readonly StyleTemplate[]): string {
  if (stored) return stored;
  return templates.find((t) => !t.builtin)?.id ?? DEFAULT_TEMPLATE_ID;
}

export interface CandidateInput {
  query: string;
  upcoming: readonly Match[];
  hot: readonly Match[];
  server: readonly Match[];
  written: (matchId: string) => boolean;
}

export function pickerCandidates({ query, upcoming, hot, server, written }: CandidateInput): Match[] {
  if (query.trim() === '') return hot.filter((m) => !written(m.id));
  const seen = new Set<string>();
  const out: Match[] = [];
  for (const m of [...filterMatches([...upcoming], query), ...filterMatches([...hot], query)]) {
    if (seen.has(m.id) || written(m.id)) continue;
    seen.add(m.id);
    out.push(m);
  }
  for (const m of server) {
    if (seen.has(m.id)) continue;
    seen.add(m.id);
    out.push(m);
  }
  return out;
}

/** The handicap and goal-line quotes of the preferred bookmaker. */
export function currentQuotes(current: MatchOdds | null | undefined): {
  ah: AhQuote | null;
  ou: OuQuote | null;
} {
  const markets = marketsOf(current);
  if (markets.length === 0) return { ah: null, ou: null };
  return {
    ah: asianHandicapQuote(preferredOddsItems(markets, 'Asian Handicap')),
    ou:
      overUnderQuote(preferredOddsItems(markets, 'Goal Line')) ??
      overUnderQuote(preferredOddsItems(markets, 'Over/Under')),
  };
}

/** One line per article market that quotes, opening beside current, in the table's order. */
export function buildOddsReference(
  current: MatchOdds | null | undefined,
  opening: MatchOdds | null | undefined,
): OddsReferenceMarket[] {
  const currentMarkets = marketsOf(current);
  const openingIndex = indexMarkets(opening);
  const out: OddsReferenceMarket[] = [];
  const labelled = new Set<string>();
  for (const [name, tableLabel] of Object.entries(ARTICLE_MARKET_LABELS)) {
    const label = name === 'Asian Handicap' ? '亚盘' : tableLabel;
    if (labelled.has(label)) continue;
    const entry = articleEntry(currentMarkets.find((m) => m.market === name));
    const items = quoteItems(entry);
    if (!entry || !items || items.length === 0) continue;
    const openingItems = quoteItems(entryOf(openingIndex.get(name), entry.bookmaker)) ?? [];
    const rows = items.map((it) => {
      const before = openingItems.find((o) => o.value === it.value);
      return {
        value: it.value,
        opening: before ? before.odd : it.odd,
        current: it.odd,
        changed: before !== undefined && before.odd !== it.odd,
      };
    });
    labelled.add(label);
    out.push({ label, bookmaker: String(entry.bookmaker ?? ''), ah: isAsianHandicapMarket(name), rows });
  }
  return out;
}
