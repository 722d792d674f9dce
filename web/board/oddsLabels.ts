// Chinese names of bookmakers and markets in the odds views, and the rows of
// the all-markets panel.
import { parseUtc } from '../core/time';
import { translateSelection, type Match } from '../live/match';
import type { MatchOdds, OddsItem } from '../live/odds';

const BOOKMAKER_NAMES: Readonly<Record<string, string>> = {
  Bet365: '365',
  Crown: '皇冠',
  Macauslot: '澳门',
  Pinnacle: '平博',
  '12bet': '12bet',
  '1xBet': '1xBet',
  '18Bet': '18Bet',
  Ladbrokes: '立博',
  Bwin: '必赢',
  '10BET': '10BET',
  Interwetten: 'Interwetten',
  'William Hill': '威廉希尔',
  Vcbet: '伟德',
  Easybets: '易胜博',
  Coral: '珊瑚',
  Betano: 'Betano',
  Betsson: 'Betsson',
  Superbet: 'Superbet',
  Betfair: 'Betfair',
  HKJC: '香港马会',
  'Bet-at-home': 'Bet-at-home',
  SNAI: 'SNAI',
  'China Sports Lottery': '中国体彩',
};

const PANEL_MARKETS: Readonly<Record<string, string>> = {
  'Match Winner': '胜平负',
  'Asian Handicap': '亚洲让球',
  'Over/Under': '大小球',
  'Goal Line': '大小球',
  'Both Teams Score': '双方进球',
  'Double Chance': '双重机会',
  'Corner Line': '角球盘',
  'Card Line': '牌盘',
  'Goal Line Half': '半场大小',
  'Asian Handicap Half': '半场让球',
  BTTS: '双方进球',
  'Corner Asian Handicap': '角球让球',
  'Card Asian Handicap': '牌让球',
  'Corner Line Half': '半场角球',
};

const HISTORY_MARKETS: Readonly<Record<string, string>> = {
  'Match Winner': '胜平负',
  'Asian Handicap': '亚洲让球',
  'Over/Under': '大小球',
  'Goal Line': '大小球',
  'Both Teams Score': '双方进球',
  'Corner Asian Handicap': '角球让球',
  'Card Asian Handicap': '牌让球',
  'Corner Line Half': '半场角球',
};

function own(table: Readonly<Record<string, string>>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function bookmakerLabel(name: string): string {
  return own(BOOKMAKER_NAMES, name) ?? name;
}

export function panelMarketLabel(market: string): string {
  return own(PANEL_MARKETS, market) ?? market;
}

export function historyMarketLabel(market: string): string {
  return own(HISTORY_MARKETS, market) ?? market;
}

export function selectionText(market: string, value: string): string {
  return translateSelection(value, market.includes('Asian Handicap'));
}

export interface OddsRow {
  market: string;
  bookmaker: string;
  value: string;
  odd: string;
  capturedAt: string;
  phase: 'live' | 'pre';
}

export function oddsRowKey(r: Pick<OddsRow, 'market' | 'bookmaker' | 'value'>): string {
  return `${r.market}|${r.bookmaker}|${r.value}`;
}

function parseItems(text: unknown): OddsItem[] | null {
  if (typeof text !== 'string') return null;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? (value as OddsItem[]) : null;
  } catch {
    return null;
  }
}

/** Latest capture per bookmaker and market, one row per priced selection. */
export function flattenOdds(odds: MatchOdds | null | undefined, match: Match | null | undefined): OddsRow[] {
  const kickoff = match ? parseUtc(match.kickoffTime).getTime() : Number.NaN;
  const rows: OddsRow[] = [];
  for (const market of Array.isArray(odds?.markets) ? odds.markets : []) {
    const latest = new Map<string, { capturedAt: string; items: OddsItem[] }>();
    for (const entry of Array.isArray(market?.bookmakers) ? market.bookmakers : []) {
      const items = parseItems(entry?.odds);
      if (!items) continue;
      const capturedAt = String(entry.capturedAt ?? '');
      const held = latest.get(entry.bookmaker);
      if (!held || capturedAt > held.capturedAt) latest.set(entry.bookmaker, { capturedAt, items });
    }
    for (const [bookmaker, { capturedAt, items }] of latest) {
      const at = parseUtc(capturedAt).getTime();
      const phase = match && !Number.isNaN(kickoff) && at >= kickoff ? 'live' : 'pre';
      for (const item of items) {
        if (!item || typeof item !== 'object') continue;
        rows.push({
          market: market.market,
          bookmaker,
          value: String(item.value ?? ''),
          odd: String(item.odd ?? ''),
          capturedAt,
          phase,
        });
      }
    }
  }
  return rows;
}

/** Rows grouped by market in order of first appearance. */
export function groupByMarket(rows: readonly OddsRow[]): Array<{ market: string; rows: OddsRow[] }> {
  const groups = new Map<string, OddsRow[]>();
  for (const r of rows) {
    const list = groups.get(r.market);
    if (list) list.push(r);
    else groups.set(r.market, [r]);
  }
  return [...groups].map(([market, list]) => ({ market, rows: list }));
}

export type FlashDir = 'up' | 'down';

/**
 * Compares rows with the baseline: moved rows get a direction; the returned
 * baseline holds exactly the current rows.
 */
export function diffPrices(
  baseline: ReadonlyMap<string, string>,
  rows: readonly OddsRow[],
): { flashes: Map<string, FlashDir>; baseline: Map<string, string> } {
  const flashes = new Map<string, FlashDir>();
  const next = new Map<string, string>();
  for (const r of rows) {
    const key = oddsRowKey(r);
    const old = baseline.get(key);
    if (old !== undefined && old !== r.odd) flashes.set(key, Number(r.odd) > Number(old) ? 'up' : 'down');
    next.set(key, r.odd);
  }
  return { flashes, baseline: next };
}
