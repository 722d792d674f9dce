// How the odds moved from opening to now, per market, in one line of text.
import { buildOddsSeries, type OddsSeries, type SnapshotPoint } from '../live/odds';
import { movementMarketLabel } from './text';

export type MovementDirection = 'flat' | 'up' | 'down' | 'mixed';

export interface LineMove {
  bookmaker: string;
  from: number;
  to: number;
}

export interface MovementSummary {
  market: string | null;
  bookmakers: number;
  changed: number;
  upBooks: number;
  downBooks: number;
  consensus: number;
  direction: MovementDirection;
  lineMoves: LineMove[];
  text: string;
}

function representative(series: OddsSeries[]): OddsSeries {
  return (
    series.find((s) => s.value.startsWith('Home')) ??
    series.find((s) => s.value.startsWith('Over')) ??
    series.find((s) => s.changed) ??
    series[0]
  );
}

function lineMoves(history: readonly SnapshotPoint[], market: string | null): LineMove[] {
  const byBookmaker = new Map<string, Array<{ capturedAt: string; line: unknown }>>();
  for (const p of history) {
    if (!p || (market && p.market !== market)) continue;
    const bookmaker = String(p.bookmaker ?? '');
    const list = byBookmaker.get(bookmaker) ?? [];
    list.push({ capturedAt: String(p.capturedAt ?? ''), line: p.handicapLine });
    byBookmaker.set(bookmaker, list);
  }
  const moves: LineMove[] = [];
  for (const [bookmaker, list] of byBookmaker) {
    list.sort((a, b) => (a.capturedAt < b.capturedAt ? -1 : a.capturedAt > b.capturedAt ? 1 : 0));
    const from = list[0].line;
    const to = list[list.length - 1].line;
    if (typeof from === 'number' && typeof to === 'number' && Number.isFinite(from) && Number.isFinite(to)) {
      if (from !== to) moves.push({ bookmaker, from, to });
    }
  }
  return moves;
}

function directionText(direction: MovementDirection, up: number, down: number): string {
  switch (direction) {
    case 'up':
      return `，主选项水位多数上调（${up} 家同向）`;
    case 'down':
      return `，主选项水位多数下调（${down} 家同向）`;
    case 'mixed':
      return `，方向分歧（上调 ${up} 家 / 下调 ${down} 家）`;
    default:
      return '，净变动归零（往返波动）';
  }
}

export function movementSummary(
  history: readonly SnapshotPoint[] | null | undefined,
  marketName: string | null | undefined,
): MovementSummary {
  const market = marketName || null;
  const label = movementMarketLabel(market);
  const series = Array.isArray(history) && history.length > 0 ? buildOddsSeries(history, market) : [];
  if (series.length === 0) {
    return {
      market,
      bookmakers: 0,
      changed: 0,
      upBooks: 0,
      downBooks: 0,
      consensus: 0,
      direction: 'flat',
      lineMoves: [],
      text: `${label}：暂无盘口历史`,
    };
  }

  const byBookmaker = new Map<string, OddsSeries[]>();
  for (const s of series) {
    const list = byBookmaker.get(s.bookmaker);
    if (list) list.push(s);
    else byBookmaker.set(s.bookmaker, [s]);
  }
  let up = 0;
  let down = 0;
  for (const list of byBookmaker.values()) {
    const net = representative(list).net;
    if (net > 0) up++;
    else if (net < 0) down++;
  }
  const changed = series.filter((s) => s.changed).length;
  const direction: MovementDirection =
    up === 0 && down === 0 ? 'flat' : up > down ? 'up' : down > up ? 'down' : 'mixed';
  const moves = lineMoves(history as SnapshotPoint[], market);

  let text = `${label}：${byBookmaker.size} 家公司覆盖`;
  text +=
    changed > 0 ? `，${changed} 项水位有变动${directionText(direction, up, down)}` : '，开盘至今水位无变动';
  if (moves.length > 0) {
    text += `；盘口线 ${moves.map((m) => `${m.bookmaker} ${m.from}→${m.to}`).join('、')}`;
  }
  return {
    market,
    bookmakers: byBookmaker.size,
    changed,
    upBooks: up,
    downBooks: down,
    consensus: Math.max(up, down),
    direction,
    lineMoves: moves,
    text,
  };
}

export function movementReason(value: string, summary: MovementSummary | null | undefined): string {
  if (!summary || summary.bookmakers === 0) return '该玩法暂无盘口历史，无法对比开盘→即时变动。';
  let suffix = '';
  if (value !== 'Draw' && (summary.direction === 'up' || summary.direction === 'down')) {
    // Falling prices on a side mean money on it: for a home or over pick a
    // fall agrees with the pick, for an away or under pick it disagrees.
    const primary = value.startsWith('Home') || value.startsWith('Over');
    const agrees = (summary.direction === 'down') === primary;
    suffix = agrees ? '，变动与首选方向同向' : '，变动与首选方向反向';
  }
  return `盘口变动：${summary.text}${suffix}。`;
}
