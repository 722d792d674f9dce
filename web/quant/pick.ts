// The model's top pick, and the stored hand-over of a pick to the article
// writer (one pick at a time, for whatever match was carried last).
import { SMALL_SAMPLE } from './form';
import type { EdgeRow } from './market';
import { BLEND_CAVEAT, type QuantResult } from './model';
import { movementReason } from './movement';
import { percentText, readLine } from './text';

export type PickMarket = 'WIN_DRAW_WIN' | 'TOTAL_GOALS';
export type PickSelection = 'HOME' | 'DRAW' | 'AWAY' | 'OVER' | 'UNDER';

export interface TopPick {
  kind: 'value' | 'probability';
  market: PickMarket;
  value: string;
  label: string;
  selection: PickSelection;
  handicapLine: number | null;
  edge: number;
  model: number;
  fair: number;
  reasons: string[];
}

export interface QuantPick {
  matchId: string;
  market: string;
  selection: string;
  handicapLine: number | null;
  reasonsText: string;
  ts: number;
}

export const QUANT_PICK_KEY = 'mrv-quant-pick';
export const QUANT_PICK_EVENT = 'mrv-quant-pick';

function classify(value: string): { market: PickMarket; selection: PickSelection } | null {
  if (value === 'Home') return { market: 'WIN_DRAW_WIN', selection: 'HOME' };
  if (value === 'Draw') return { market: 'WIN_DRAW_WIN', selection: 'DRAW' };
  if (value === 'Away') return { market: 'WIN_DRAW_WIN', selection: 'AWAY' };
  if (value.startsWith('Over')) return { market: 'TOTAL_GOALS', selection: 'OVER' };
  if (value.startsWith('Under')) return { market: 'TOTAL_GOALS', selection: 'UNDER' };
  return null;
}

function choose(edges: readonly EdgeRow[]): { row: EdgeRow; kind: TopPick['kind'] } {
  let best: EdgeRow | null = null;
  // Strict comparisons keep the first of equal rows (1X2 before totals).
  for (const row of edges) {
    if (row.valueRef && row.edge > 0 && (!best || row.edge > best.edge)) best = row;
  }
  if (best) return { row: best, kind: 'value' };
  let top = edges[0];
  for (const row of edges) if (row.model > top.model) top = row;
  return { row: top, kind: 'probability' };
}

export function pickTopSelection(result: QuantResult | null | undefined): TopPick | null {
  if (!result || !Array.isArray(result.edges) || result.edges.length === 0) return null;
  const { row, kind } = choose(result.edges);
  const cls = classify(row.value);
  if (!cls) return null;
  const handicapLine = cls.market === 'TOTAL_GOALS' ? readLine(row.value) : null;

  const reasons: string[] = [];
  reasons.push(
    kind === 'value'
      ? `价值首选：${row.label} 为模型与市场分歧最大的价值方向。`
      : `模型概率首选（无显著价值差）：${row.label} 为模型概率最高方向。`,
  );
  const sign = row.edge >= 0 ? '+' : '';
  reasons.push(
    `${row.label}：模型 ${percentText(row.model)} vs 市场公平 ${percentText(row.fair)}，差 ${sign}${(row.edge * 100).toFixed(1)} 个百分点。`,
  );
  if (result.lambdas) {
    reasons.push(`预期进球 λ：主 ${result.lambdas.home.toFixed(2)} / 客 ${result.lambdas.away.toFixed(2)}。`);
  }
  const known: string[] = [];
  if (result.homePlayed !== null && result.homePlayed !== undefined) known.push(`主 ${result.homePlayed} 场`);
  if (result.awayPlayed !== null && result.awayPlayed !== undefined) known.push(`客 ${result.awayPlayed} 场`);
  if (known.length > 0) reasons.push(`近况样本：${known.join(' / ')}。`);
  const small = [result.homePlayed, result.awayPlayed].some((n) => typeof n === 'number' && n < SMALL_SAMPLE);
  if (small) reasons.push('样本不足 6 场，预测可靠性下降，请谨慎参考。');
  const summary = (result.movement ?? []).find((s) =>
    cls.market === 'WIN_DRAW_WIN'
      ? s.market === 'Match Winner'
      : s.market === 'Goal Line' || s.market === 'Over/Under',
  );
  reasons.push(movementReason(row.value, summary));
  if (result.lambdas?.blended) reasons.push(BLEND_CAVEAT);
  reasons.push('启发式估算，仅供分析参考。');

  return {
    kind,
    market: cls.market,
    value: row.value,
    label: row.label,
    selection: cls.selection,
    handicapLine,
    edge: row.edge,
    model: row.model,
    fair: row.fair,
    reasons,
  };
}

/** Stores the pick for the writer and tells this window's root view about it. */
export function carryQuantPick(matchId: string, pick: TopPick, now = Date.now()): QuantPick {
  const stored: QuantPick = {
    matchId,
    market: pick.market,
    selection: pick.selection,
    handicapLine: pick.handicapLine,
    reasonsText: pick.reasons.join('\n'),
    ts: now,
  };
  localStorage.setItem(QUANT_PICK_KEY, JSON.stringify(stored));
  window.dispatchEvent(new CustomEvent(QUANT_PICK_EVENT));
  return stored;
}

export function readQuantPick(): QuantPick | null {
  try {
    const text = localStorage.getItem(QUANT_PICK_KEY);
    if (!text) return null;
    const value: unknown = JSON.parse(text);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return null;
    const v = value as Record<string, unknown>;
    if (typeof v.matchId !== 'string' || v.matchId === '' || typeof v.reasonsText !== 'string') return null;
    return {
      matchId: v.matchId,
      market: typeof v.market === 'string' ? v.market : '',
      selection: typeof v.selection === 'string' ? v.selection : '',
      handicapLine:
        typeof v.handicapLine === 'number' && Number.isFinite(v.handicapLine) ? v.handicapLine : null,
      reasonsText: v.reasonsText,
      ts: typeof v.ts === 'number' && Number.isFinite(v.ts) ? v.ts : 0,
    };
  } catch {
    return null;
  }
}
