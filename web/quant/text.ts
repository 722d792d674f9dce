// Number and label texts shared by the quant model's summaries.
import { readLine } from '../live/odds';

export { readLine };

/** A fraction as a percent with one decimal: 0.4523 gives "45.2%". */
export function percentText(p: number): string {
  return `${(p * 100).toFixed(1)}%`;
}

/** A line in its shortest decimal form: 2.5, 3, 2.25. */
export function lineText(line: number): string {
  return String(line);
}

export function selectionLabel(value: string): string {
  if (value === 'Home') return '主胜';
  if (value === 'Draw') return '平局';
  if (value === 'Away') return '客胜';
  const line = readLine(value);
  const lineShown = line === null ? '' : lineText(line);
  if (value.startsWith('Over')) return `大 ${lineShown}`;
  if (value.startsWith('Under')) return `小 ${lineShown}`;
  return value;
}

export const MOVEMENT_MARKET_LABELS: Readonly<Record<string, string>> = {
  'Match Winner': '胜平负',
  'Asian Handicap': '亚洲让球',
  'Goal Line': '大小球',
  'Over/Under': '大小球',
  'Both Teams Score': '双方进球',
};

export function movementMarketLabel(market: string | null | undefined): string {
  if (!market) return '全部盘口';
  return Object.prototype.hasOwnProperty.call(MOVEMENT_MARKET_LABELS, market)
    ? MOVEMENT_MARKET_LABELS[market]
    : market;
}
