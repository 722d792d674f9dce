import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  boardLayout,
  clockText,
  drawBoardScene,
  ellipsize,
  EMPTY_SCENE_TEXT,
  font,
  FOOTER_NOTE,
  formatAhLine,
  formatOuLine,
  minuteText,
  SCENE_COLORS,
  type BoardScene,
  type SceneRow,
} from './sceneRenderer';
import { RecordingContext } from './testing/recordingContext';

function row(over: Partial<SceneRow> = {}): SceneRow {
  return {
    league: '英超',
    home: '主队',
    away: '客队',
    score: '1 : 0',
    elapsed: 55,
    statusShort: '2H',
    ah: null,
    ou: null,
    ...over,
  };
}

function scene(rows: SceneRow[], over: Partial<BoardScene> = {}): BoardScene {
  return { title: '实时看盘', ts: Date.UTC(2026, 0, 1, 12, 0, 0), showOdds: false, rows, ...over };
}

function draw(s: BoardScene): RecordingContext {
  const ctx = new RecordingContext();
  drawBoardScene(ctx.asContext(), s);
  return ctx;
}

// Row bands are the full-width fills between the header and the footer.
function rowBands(ctx: RecordingContext): unknown[][] {
  return ctx
    .of('fillRect')
    .map((o) => o.args)
    .filter((a) => a[1] !== 0 && a[1] !== 81 && a[1] !== 684);
}

afterEach(() => vi.unstubAllEnvs());

describe('boardLayout', () => {
  it.each([
    [0, 0, 0],
    [-3, 0, 0],
    [1, 120, 5],
    [5, 120, 5],
    [6, 100, 6],
    [7, 85, 7],
    [8, 75, 8],
    [9, 66, 9],
    [12, 50, 12],
    [13, 48, 12],
    [40, 48, 12],
    [2.7, 120, 5],
  ])('%s rows → height %s, %s fit', (n, rowH, maxRows) => {
    expect(boardLayout(n)).toEqual({ top: 84, rowH, maxRows });
  });
});

describe('texts of a row', () => {
  it.each([
    [45.9, '2H', "45'"],
    [0, ' HT ', 'HT'],
    [-3, 'HT', 'HT'],
    [null, 'FT', 'FT'],
    [Number.NaN, null, ''],
    ['12', null, ''],
  ])('minuteText(%s, %s) = %s', (elapsed, status, expected) => {
    expect(minuteText(elapsed, status as string | null)).toBe(expected);
  });

  it('formats quotes as the odds data gives them, and null as null', () => {
    expect(
      formatAhLine({ label: '-0.5', homeOdd: '0.95', awayOdd: '0.90', line: -0.5, homeLets: true }),
    ).toBe('让球 -0.5 · 0.95/0.90');
    expect(formatOuLine({ label: '2.5', overOdd: '1.00', underOdd: '0.85', line: 2.5 })).toBe(
      '大小 2.5 · 1.00/0.85',
    );
    expect(formatAhLine(null)).toBeNull();
    expect(formatOuLine(null)).toBeNull();
  });

  it('shows the local wall clock', () => {
    const ts = new Date(2026, 5, 1, 7, 5, 9).getTime();
    expect(clockText(ts)).toBe('07:05:09');
  });
});

describe('ellipsize', () => {
  const ctx = new RecordingContext();
  ctx.font = font(400, 10); // 5 px a character

  it('keeps a text that fits, cuts one that does not, and keeps at least one character', () => {
    expect(ellipsize(ctx, 'abcd', 20)).toBe('abcd');
    expect(ellipsize(ctx, 'abcdef', 20)).toBe('abc…');
    expect(ellipsize(ctx, 'abcdef', 1)).toBe('a…');
  });
});

describe('drawBoardScene', () => {
  it('draws the header with LIVE and the footer, and the empty message when there are no rows', () => {
    const ctx = draw(scene([]));
    expect(ctx.texts()).toEqual(['实时看盘', 'LIVE', clockText(scene([]).ts), EMPTY_SCENE_TEXT, FOOTER_NOTE]);
    expect(ctx.of('arc')[0].args.slice(0, 3)).toEqual([1058, 40, 6]);
    expect(ctx.textOp(EMPTY_SCENE_TEXT)?.args.slice(1)).toEqual([640, 360]);
    expect(rowBands(ctx)).toEqual([]);
    expect(ctx.of('stroke')).toHaveLength(0);
  });

  it('alternates row bands from a filled first row and draws at most 12 rows', () => {
    const rows = Array.from({ length: 13 }, (_, i) => row({ home: `H${i}` }));
    const ctx = draw(scene(rows));
    expect(rowBands(ctx).map((a) => a[1])).toEqual([84, 180, 276, 372, 468, 564]);
    expect(ctx.texts()).toContain('H11');
    expect(ctx.texts()).not.toContain('H12');
    expect(ctx.of('stroke')).toHaveLength(12);
  });

  it('places row texts on the centre line with their fonts and colours', () => {
    const ctx = draw(scene([row({ score: '' })]));
    const score = ctx.textOp('– : –')!;
    expect(score.args.slice(1)).toEqual([640, 144]);
    expect(score.fillStyle).toBe(SCENE_COLORS.brand);
    expect(score.font).toBe(font(700, 46));
    expect(ctx.textOp("55'")).toMatchObject({ textAlign: 'right', fillStyle: SCENE_COLORS.live });
    expect(ctx.textOp('主队')?.args.slice(1)).toEqual([560, 144]);
  });

  it('shrinks a wide score to 36 px without cutting it', () => {
    const ctx = draw(scene([row({ score: '10 : 10 (5)' })]));
    expect(ctx.textOp('10 : 10 (5)')?.font).toBe(font(700, 36));
  });

  it('cuts title, team and league names to their limits but never the minute', () => {
    const long = '很'.repeat(80);
    const ctx = draw(
      scene([row({ home: long, league: long, statusShort: long, elapsed: null })], { title: long }),
    );
    const texts = ctx.texts();
    expect(texts[0].endsWith('…')).toBe(true);
    expect(Array.from(texts[0]).length).toBe(60); // 59 × 15 px + "…" fits 900 px
    expect(texts).toContain(long);
    expect(texts.filter((t) => t.endsWith('…'))).toHaveLength(3);
  });

  it.each([
    [8, true],
    [9, false],
  ])('with %s rows an odds line is drawn: %s', (n, drawn) => {
    const rows = Array.from({ length: n }, () => row({ ah: '让球 0 · 0.9/0.9', ou: '大小 2.5 · 1/1' }));
    const ctx = draw(scene(rows, { showOdds: true }));
    expect(ctx.texts().includes('让球 0 · 0.9/0.9    大小 2.5 · 1/1')).toBe(drawn);
  });

  it('moves texts up only for a row with an odds line, which skips missing quotes', () => {
    const ctx = draw(
      scene([row({ home: 'A', ou: '大小 2.5 · 1/1' }), row({ home: 'B', ah: '' })], { showOdds: true }),
    );
    expect(ctx.textOp('大小 2.5 · 1/1')?.args.slice(1)).toEqual([216, 84 + 120 - 20]);
    expect(ctx.textOp('A')?.args[2]).toBe(84 + 60 - 12);
    expect(ctx.textOp('B')?.args[2]).toBe(204 + 60);
  });

  it('leaves the context state as it found it', () => {
    const ctx = new RecordingContext();
    ctx.font = '9px serif';
    ctx.fillStyle = '#123456';
    const before = ctx.state();
    drawBoardScene(ctx.asContext(), scene([row()], { showOdds: true }));
    expect(ctx.state()).toEqual(before);
  });
});
