// How the official AI rows read in the two panels that show them: the quant
// panel's compact lines and the analysis tab's cards use different wording.
import type { LeagueHitRate, OfficialPrediction } from './official';

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

function present(value: unknown): value is string {
  return typeof value === 'string' && value !== '';
}

const QUANT_MARKETS: Readonly<Record<string, string>> = { HANDICAP: '让球', TOTAL_GOALS: '大小球' };
const CARD_MARKETS: Readonly<Record<string, string>> = { HANDICAP: '亚盘胜负', TOTAL_GOALS: '大小球' };
const QUANT_SELECTIONS: Readonly<Record<string, string>> = {
  HOME: '主',
  AWAY: '客',
  OVER: '大',
  UNDER: '小',
  DRAW: '平',
};
const CARD_SELECTIONS: Readonly<Record<string, string>> = {
  HOME: '主胜',
  AWAY: '客胜',
  OVER: '大',
  UNDER: '小',
};
const QUANT_SETTLED: Readonly<Record<string, string>> = { HIT: '命中', MISS: '未中', PUSH: '走水' };
const CARD_SETTLED: Readonly<Record<string, string>> = { HIT: '命中', MISS: '未中', PUSH: '走盘' };

function from(table: Readonly<Record<string, string>>, value: unknown): string | null {
  return present(value) && Object.prototype.hasOwnProperty.call(table, value) ? table[value] : null;
}

export function quantMarketLabel(value: unknown): string {
  return from(QUANT_MARKETS, value) ?? (present(value) ? value : '—');
}

export function cardMarketLabel(value: unknown): string {
  return from(CARD_MARKETS, value) ?? (present(value) ? value : '—');
}

export function quantSelectionLabel(value: unknown): string {
  return from(QUANT_SELECTIONS, value) ?? (present(value) ? value : '—');
}

export function cardSelectionLabel(value: unknown): string {
  return from(CARD_SELECTIONS, value) ?? '—';
}

export function quantSettledLabel(value: unknown): string | null {
  return from(QUANT_SETTLED, value);
}

export function cardSettledLabel(value: unknown): string | null {
  return from(CARD_SETTLED, value);
}

/** One decimal: the quant panel's percent. */
export function percent1(value: unknown): string {
  return finite(value) ? `${(value * 100).toFixed(1)}%` : '—';
}

/** Whole percent: the analysis tab's cards. */
export function percent0(value: unknown): string {
  return finite(value) ? `${Math.round(value * 100)}%` : '—';
}

/** The line as the side backs it: a handicap taken on the away side is the home line negated. */
export function officialLineText(row: OfficialPrediction): string {
  const line = row.handicapLine;
  if (!finite(line)) return '';
  const sided = row.market === 'HANDICAP' && row.selection === 'AWAY' ? -line : line;
  if (sided === 0) return '0';
  return sided > 0 ? `+${sided}` : String(sided);
}

export function valueEdgeText(value: unknown): string {
  if (!finite(value)) return '—';
  return `${value >= 0 ? '+' : ''}${(value * 100).toFixed(1)}pp`;
}

export function quantHitRateText(rate: LeagueHitRate | null | undefined): string | null {
  if (!rate) return null;
  const n = (x: unknown) => (finite(x) ? x : 0);
  const total = n(rate.hit) + n(rate.miss) + n(rate.push);
  if (total <= 0) return null;
  const pct = Math.round((n(rate.hit) / total) * 100);
  return `本联赛官方 AI 命中：${n(rate.hit)}/${total}（${pct}%）（仅供参考，不承诺收益）`;
}

export function cardHitRateText(rate: LeagueHitRate): string {
  return finite(rate.rate) ? `${(rate.rate * 100).toFixed(1)}%` : '—';
}

export function hasValueBias(row: OfficialPrediction): boolean {
  return finite(row.valueEdge) && row.valueEdge > 0;
}
