// The odds markets an article talks about and the reading of one market's
// quote as the writer shows it: one bookmaker (Bet365 when it quotes), its
// first entry, its items as served.
import type { BookmakerOdds, MatchOdds, OddsItem, OddsMarket } from '../live/odds';

export const ARTICLE_MARKET_LABELS: Readonly<Record<string, string>> = {
  'Match Winner': '胜平负',
  'Asian Handicap': '让球',
  'Goal Line': '大小球',
  'Over/Under': '大小球',
  'Asian Handicap Half': '半场让球',
  'Goal Line Half': '半场大小',
  'Corner Line': '角球大小',
  'Corner Asian Handicap': '角球让球',
  'Corner Line Half': '半场角球',
  'Card Line': '黄牌大小',
  'Card Asian Handicap': '牌让球',
  BTTS: '双方进球',
  // the odds feed names this market in full; the board's panels already read it so
  'Both Teams Score': '双方进球',
};

const PREFERRED = 'Bet365';

export function articleMarketLabel(market: string): string {
  return Object.prototype.hasOwnProperty.call(ARTICLE_MARKET_LABELS, market)
    ? ARTICLE_MARKET_LABELS[market]
    : market;
}

export function isAsianHandicapMarket(market: string): boolean {
  return market.includes('Asian Handicap');
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function marketsOf(reply: MatchOdds | null | undefined): OddsMarket[] {
  if (!isObject(reply) || !Array.isArray(reply.markets)) return [];
  return reply.markets.filter((m): m is OddsMarket => isObject(m) && typeof m.market === 'string');
}

/** Markets by name; a later market of the same name replaces an earlier one. */
export function indexMarkets(reply: MatchOdds | null | undefined): Map<string, OddsMarket> {
  const index = new Map<string, OddsMarket>();
  for (const m of marketsOf(reply)) index.set(m.market, m);
  return index;
}

function entries(market: OddsMarket | null | undefined): BookmakerOdds[] {
  if (!market || !Array.isArray(market.bookmakers)) return [];
  return market.bookmakers.filter((b): b is BookmakerOdds => isObject(b));
}

/** The market's first Bet365 entry, else its first entry. */
export function articleEntry(market: OddsMarket | null | undefined): BookmakerOdds | null {
  const list = entries(market);
  return list.find((b) => b.bookmaker === PREFERRED) ?? list[0] ?? null;
}

export function entryOf(market: OddsMarket | null | undefined, bookmaker: string): BookmakerOdds | null {
  return entries(market).find((b) => b.bookmaker === bookmaker) ?? null;
}

/** The entry's quote list; null when it cannot be read. */
export function quoteItems(entry: BookmakerOdds | null | undefined): OddsItem[] | null {
  if (!entry || typeof entry.odds !== 'string') return null;
  let list: unknown;
  try {
    list = JSON.parse(entry.odds);
  } catch {
    return null;
  }
  if (!Array.isArray(list)) return null;
  return list
    .filter((x) => isObject(x) && typeof x.value === 'string')
    .map((x) => ({
      value: x.value as string,
      odd: x.odd === undefined || x.odd === null ? '' : String(x.odd),
    }));
}
