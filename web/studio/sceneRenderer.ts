// The studio's own picture: a scoreboard of the selected matches, repainted in
// full from one record on every output frame. Nothing is cached between
// frames, so a frame never shows a stale row after the selection changes.
import type { AhQuote, OuQuote } from '../live/odds';

export const CANVAS_WIDTH = 1280;
export const CANVAS_HEIGHT = 720;
export const HEADER_HEIGHT = 84;
export const FOOTER_HEIGHT = 36;
export const ROW_MAX_HEIGHT = 120;
export const ROW_MIN_HEIGHT = 48;
const ROW_AREA = CANVAS_HEIGHT - HEADER_HEIGHT - FOOTER_HEIGHT;
// Below this row height an odds line would collide with the team names.
const ODDS_MIN_ROW_HEIGHT = 72;
const ODDS_LEFT = 216;
const ODDS_MAX_WIDTH = 1000;

export const SCENE_COLORS = {
  bg: '#0f172a',
  panel: '#1e293b',
  border: '#334155',
  text: '#e2e8f0',
  muted: '#94a3b8',
  brand: '#38bdf8',
  live: '#fbbf24',
  dot: '#f87171',
} as const;

export const FONT_STACK =
  "-apple-system, BlinkMacSystemFont, 'Segoe UI', 'PingFang SC', 'Microsoft YaHei', sans-serif";

export const FOOTER_NOTE = '数据仅供预测/分析参考 · 请确认有权分发所选数据';
export const EMPTY_SCENE_TEXT = '当前没有进行中的比赛';
export const SCORE_PLACEHOLDER = '– : –';

export interface SceneRow {
  league: string;
  home: string;
  away: string;
  score: string;
  elapsed: number | null;
  statusShort: string | null;
  ah: string | null;
  ou: string | null;
}

export interface BoardScene {
  title: string;
  ts: number;
  showOdds: boolean;
  rows: SceneRow[];
}

export interface RowLayout {
  top: number;
  rowH: number;
  maxRows: number;
}

/** The subset of the 2D context the studio draws with. */
export type SceneContext = Pick<
  CanvasRenderingContext2D,
  | 'save'
  | 'restore'
  | 'fillRect'
  | 'fillText'
  | 'measureText'
  | 'beginPath'
  | 'moveTo'
  | 'lineTo'
  | 'arc'
  | 'fill'
  | 'stroke'
  | 'fillStyle'
  | 'strokeStyle'
  | 'lineWidth'
  | 'font'
  | 'textAlign'
  | 'textBaseline'
>;

export function font(weight: number, size: number): string {
  return `${weight} ${size}px ${FONT_STACK}`;
}

const ODDS_FONT = font(400, 15);

export function pad2(n: number): string {
  return String(n).padStart(2, '0');
}

export function clockText(ts: number): string {
  const d = new Date(ts);
  return `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

export function minuteText(elapsed: unknown, statusShort: string | null | undefined): string {
  if (typeof elapsed === 'number' && Number.isFinite(elapsed) && elapsed > 0)
    return `${Math.trunc(elapsed)}'`;
  return statusShort == null ? '' : String(statusShort).trim();
}

export function formatAhLine(quote: AhQuote | null | undefined): string | null {
  return quote ? `让球 ${quote.label} · ${quote.homeOdd}/${quote.awayOdd}` : null;
}

export function formatOuLine(quote: OuQuote | null | undefined): string | null {
  return quote ? `大小 ${quote.label} · ${quote.overOdd}/${quote.underOdd}` : null;
}

export function boardLayout(rowCount: number): RowLayout {
  const n = Math.max(0, Math.floor(Number.isFinite(rowCount) ? rowCount : 0));
  if (n === 0) return { top: HEADER_HEIGHT, rowH: 0, maxRows: 0 };
  const rowH = Math.min(ROW_MAX_HEIGHT, Math.max(ROW_MIN_HEIGHT, Math.floor(ROW_AREA / n)));
  return { top: HEADER_HEIGHT, rowH, maxRows: Math.floor(ROW_AREA / rowH) };
}

export function ellipsize(ctx: Pick<SceneContext, 'measureText'>, text: string, maxWidth: number): string {
  if (ctx.measureText(text).width <= maxWidth) return text;
  // Whole code points, so a name is never cut inside a surrogate pair.
  const chars = Array.from(text);
  chars.pop();
  while (chars.length > 1 && ctx.measureText(`${chars.join('')}…`).width > maxWidth) chars.pop();
  return `${chars.join('')}…`;
}

function text(
  ctx: SceneContext,
  value: string,
  x: number,
  y: number,
  align: CanvasTextAlign,
  fontText: string,
  color: string,
  maxWidth?: number,
): void {
  ctx.font = fontText;
  ctx.textAlign = align;
  ctx.fillStyle = color;
  ctx.fillText(maxWidth === undefined ? value : ellipsize(ctx, value, maxWidth), x, y);
}

function oddsText(row: SceneRow): string {
  return [row.ah, row.ou].filter((t): t is string => typeof t === 'string' && t !== '').join('    ');
}

function drawRow(
  ctx: SceneContext,
  row: SceneRow,
  y: number,
  rowH: number,
  index: number,
  showOdds: boolean,
): void {
  if (index % 2 === 0) {
    ctx.fillStyle = SCENE_COLORS.panel;
    ctx.fillRect(0, y, CANVAS_WIDTH, rowH);
  }
  ctx.strokeStyle = SCENE_COLORS.border;
  ctx.lineWidth = 1;
  ctx.beginPath();
  ctx.moveTo(0, y + rowH - 0.5);
  ctx.lineTo(CANVAS_WIDTH, y + rowH - 0.5);
  ctx.stroke();

  const odds = showOdds && rowH >= ODDS_MIN_ROW_HEIGHT ? oddsText(row) : '';
  const cy = y + rowH / 2 - (odds ? 12 : 0);

  text(ctx, row.league, 32, cy, 'left', font(400, 15), SCENE_COLORS.muted, 176);
  text(ctx, row.home, 560, cy, 'right', font(600, 26), SCENE_COLORS.text, 330);
  const score = row.score || SCORE_PLACEHOLDER;
  ctx.font = font(700, 46);
  const scoreFont = ctx.measureText(score).width > 152 ? font(700, 36) : font(700, 46);
  text(ctx, score, 640, cy, 'center', scoreFont, SCENE_COLORS.brand);
  text(ctx, row.away, 720, cy, 'left', font(600, 26), SCENE_COLORS.text, 330);
  text(ctx, minuteText(row.elapsed, row.statusShort), 1248, cy, 'right', font(600, 24), SCENE_COLORS.live);
  if (odds) text(ctx, odds, ODDS_LEFT, y + rowH - 20, 'left', ODDS_FONT, SCENE_COLORS.muted, ODDS_MAX_WIDTH);
}

/** Where the odds line of the scene's lowest drawn row lies (its middle and right end), or null without one. */
export function lowestOddsLine(ctx: SceneContext, scene: BoardScene): { y: number; right: number } | null {
  const rows = Array.isArray(scene.rows) ? scene.rows : [];
  const layout = boardLayout(rows.length);
  const drawn = Math.min(rows.length, layout.maxRows);
  if (drawn === 0 || !scene.showOdds || layout.rowH < ODDS_MIN_ROW_HEIGHT) return null;
  const odds = oddsText(rows[drawn - 1]);
  if (!odds) return null;
  ctx.save();
  ctx.font = ODDS_FONT;
  const width = ctx.measureText(ellipsize(ctx, odds, ODDS_MAX_WIDTH)).width;
  ctx.restore();
  return { y: layout.top + drawn * layout.rowH - 20, right: ODDS_LEFT + width };
}

export function drawBoardScene(ctx: SceneContext, scene: BoardScene): void {
  ctx.save();
  ctx.textBaseline = 'middle';
  ctx.fillStyle = SCENE_COLORS.bg;
  ctx.fillRect(0, 0, CANVAS_WIDTH, CANVAS_HEIGHT);

  ctx.fillStyle = SCENE_COLORS.panel;
  ctx.fillRect(0, 0, CANVAS_WIDTH, HEADER_HEIGHT);
  ctx.fillStyle = SCENE_COLORS.brand;
  ctx.fillRect(0, HEADER_HEIGHT - 3, CANVAS_WIDTH, 3);

  const headerY = HEADER_HEIGHT / 2 - 2;
  text(ctx, scene.title, 32, headerY, 'left', font(700, 30), SCENE_COLORS.text, 900);
  ctx.fillStyle = SCENE_COLORS.dot;
  ctx.beginPath();
  ctx.arc(1058, headerY, 6, 0, Math.PI * 2);
  ctx.fill();
  text(ctx, 'LIVE', 1072, headerY, 'left', font(700, 18), SCENE_COLORS.dot);
  text(ctx, clockText(scene.ts), CANVAS_WIDTH - 32, headerY, 'right', font(500, 24), SCENE_COLORS.muted);

  const rows = Array.isArray(scene.rows) ? scene.rows : [];
  const layout = boardLayout(rows.length);
  const drawn = Math.min(rows.length, layout.maxRows);
  for (let i = 0; i < drawn; i++) {
    drawRow(ctx, rows[i], layout.top + i * layout.rowH, layout.rowH, i, scene.showOdds);
  }
  if (drawn === 0) {
    text(
      ctx,
      EMPTY_SCENE_TEXT,
      CANVAS_WIDTH / 2,
      CANVAS_HEIGHT / 2,
      'center',
      font(500, 28),
      SCENE_COLORS.muted,
    );
  }

  ctx.fillStyle = SCENE_COLORS.panel;
  ctx.fillRect(0, CANVAS_HEIGHT - FOOTER_HEIGHT, CANVAS_WIDTH, FOOTER_HEIGHT);
  text(
    ctx,
    FOOTER_NOTE,
    CANVAS_WIDTH / 2,
    CANVAS_HEIGHT - FOOTER_HEIGHT / 2,
    'center',
    font(400, 14),
    SCENE_COLORS.muted,
  );
  ctx.restore();
}
