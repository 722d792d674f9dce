// The market side of the model: fair probabilities with the bookmaker margin
// removed, the model's edge against them, and how far bookmakers agree.
import { parseJsonList, type OddsMarket } from '../live/odds';
import { overLineProbability, type ScoreProbabilities } from './poisson';
import { percentText, readLine, selectionLabel } from './text';

export const VALUE_EDGE_THRESHOLD = 0.05;
export const OVERROUND_CAVEAT = 0.08;
export const CONSENSUS_CONVERGED = 0.05;
export const CONSENSUS_MIXED = 0.12;
// Thresholds meet computed differences; without a little slack an edge or a
// spread of exactly 5 % on paper can compute to 4.9999999 % and miss.
const EPSILON = 1e-9;

export interface FairItem {
  value: string;
  odd: number;
  implied: number;
  fair: number;
}

export interface FairBook {
  items: FairItem[];
  overround: number;
}

export interface EdgeRow {
  value: string;
  label: string;
  model: number;
  fair: number;
  edge: number;
  valueRef: boolean;
  text: string;
}

export type ConsensusLevel = 'converged' | 'mixed' | 'split';

export interface ConsensusSummary {
  market: string;
  books: number;
  mean: number;
  spread: number;
  level: ConsensusLevel;
  text: string;
}

export const CONSENSUS_LABELS: Readonly<Record<ConsensusLevel, string>> = {
  converged: '共识强',
  mixed: '略有分歧',
  split: '分歧较大',
};

export function fairProbabilities(items: unknown): FairBook | null {
  if (!Array.isArray(items)) return null;
  const kept: Array<{ value: string; odd: number }> = [];
  for (const item of items) {
    if (!item || typeof item !== 'object') continue;
    const { value, odd } = item as { value?: unknown; odd?: unknown };
    if (typeof value !== 'string' || value === '') continue;
    const n = typeof odd === 'string' && odd.trim() === '' ? NaN : Number(odd);
    if (!Number.isFinite(n) || n <= 1) continue;
    kept.push({ value, odd: n });
  }
  if (kept.length === 0) return null;
  const sum = kept.reduce((s, x) => s + 1 / x.odd, 0);
  return {
    items: kept.map((x) => ({ value: x.value, odd: x.odd, implied: 1 / x.odd, fair: 1 / x.odd / sum })),
    overround: sum - 1,
  };
}

export function isValueEdge(edge: number): boolean {
  return Math.abs(edge) >= VALUE_EDGE_THRESHOLD - EPSILON;
}

function edgeRow(value: string, label: string, model: number, fair: number): EdgeRow {
  const edge = model - fair;
  const valueRef = isValueEdge(edge);
  const sign = edge >= 0 ? '+' : '';
  const text =
    `${label}：模型 ${percentText(model)} vs 市场公平 ${percentText(fair)}，差 ${sign}${percentText(edge)}` +
    (valueRef ? '（价值参考）' : '');
  return { value, label, model, fair, edge, valueRef, text };
}

const WIN_DRAW_WIN = ['Home', 'Draw', 'Away'];

export function marketEdges(
  probabilities: ScoreProbabilities | null | undefined,
  book: FairBook | null | undefined,
): EdgeRow[] {
  if (!probabilities || !book || book.items.length === 0) return [];
  const is1x2 = book.items.some((x) => WIN_DRAW_WIN.includes(x.value));
  const isTotals = book.items.some((x) => x.value.startsWith('Over') || x.value.startsWith('Under'));
  const rows: EdgeRow[] = [];
  for (const item of book.items) {
    let model: number | null = null;
    if (is1x2) {
      if (item.value === 'Home') model = probabilities.pHome;
      else if (item.value === 'Draw') model = probabilities.pDraw;
      else if (item.value === 'Away') model = probabilities.pAway;
    } else if (isTotals) {
      const line = readLine(item.value);
      if (line === null) continue;
      const over = overLineProbability(probabilities.totals, line);
      if (item.value.startsWith('Over')) model = over;
      else if (item.value.startsWith('Under')) model = 1 - over;
    }
    if (model !== null) rows.push(edgeRow(item.value, selectionLabel(item.value), model, item.fair));
  }
  return rows;
}

function consensusLevel(spread: number): ConsensusLevel {
  if (spread < CONSENSUS_CONVERGED - EPSILON) return 'converged';
  if (spread < CONSENSUS_MIXED - EPSILON) return 'mixed';
  return 'split';
}

export function bookmakerConsensus(
  markets: readonly OddsMarket[] | null | undefined,
  marketName: string,
  selection = 'Home',
): ConsensusSummary | null {
  if (!Array.isArray(markets)) return null;
  const market = markets.find((m) => m && m.market === marketName);
  if (!market || !Array.isArray(market.bookmakers) || market.bookmakers.length === 0) return null;

  const latest = new Map<string, { capturedAt: string; odds: unknown }>();
  for (const entry of market.bookmakers) {
    if (!entry || typeof entry !== 'object') continue;
    const capturedAt = typeof entry.capturedAt === 'string' ? entry.capturedAt : '';
    const key = String(entry.bookmaker ?? '');
    const held = latest.get(key);
    if (!held || capturedAt > held.capturedAt) latest.set(key, { capturedAt, odds: entry.odds });
  }

  const samples: number[] = [];
  for (const { odds } of latest.values()) {
    const book = fairProbabilities(parseJsonList(odds));
    const item = book?.items.find((x) => x.value === selection || x.value.startsWith(`${selection} `));
    if (item) samples.push(item.fair);
  }
  if (samples.length === 0) return null;

  const mean = samples.reduce((s, x) => s + x, 0) / samples.length;
  const spread = Math.max(...samples) - Math.min(...samples);
  const level = consensusLevel(spread);
  const text =
    `${marketName}：${samples.length} 家书商公平概率均值 ${percentText(mean)}，` +
    `极差 ${percentText(spread)}（${CONSENSUS_LABELS[level]}）`;
  return { market: marketName, books: samples.length, mean, spread, level, text };
}
