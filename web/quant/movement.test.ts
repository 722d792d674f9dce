import { describe, expect, it } from 'vitest';
import type { SnapshotPoint } from '../live/odds';
import { movementReason, movementSummary, type MovementSummary } from './movement';

const capture = (
  bookmaker: string,
  capturedAt: string,
  pairs: Array<[string, string]>,
  market = 'Match Winner',
  handicapLine: number | null = null,
): SnapshotPoint => ({
  bookmaker,
  capturedAt: `2024-05-01 ${capturedAt}`,
  market,
  handicapLine,
  odds: JSON.stringify(pairs.map(([value, odd]) => ({ value, odd }))),
});

/** One bookmaker's home price moving from `from` to `to`, away price fixed. */
const homeMove = (bookmaker: string, from: string, to: string) => [
  capture(bookmaker, '10:00:00', [
    ['Home', from],
    ['Away', '3.0'],
  ]),
  capture(bookmaker, '11:00:00', [
    ['Home', to],
    ['Away', '3.0'],
  ]),
];

describe('movementSummary', () => {
  it.each([
    [
      'up',
      [...homeMove('A', '2.0', '2.1'), ...homeMove('B', '2.0', '2.2')],
      2,
      0,
      '，2 项水位有变动，主选项水位多数上调（2 家同向）',
    ],
    [
      'down',
      [...homeMove('A', '2.0', '1.9'), ...homeMove('B', '2.0', '2.0')],
      0,
      1,
      '，1 项水位有变动，主选项水位多数下调（1 家同向）',
    ],
    [
      'mixed',
      [...homeMove('A', '2.0', '1.9'), ...homeMove('B', '2.0', '2.1')],
      1,
      1,
      '，2 项水位有变动，方向分歧（上调 1 家 / 下调 1 家）',
    ],
    [
      'flat',
      [
        ...homeMove('A', '2.0', '2.1'),
        capture('A', '12:00:00', [
          ['Home', '2.0'],
          ['Away', '3.0'],
        ]),
      ],
      0,
      0,
      '，1 项水位有变动，净变动归零（往返波动）',
    ],
    ['flat', [...homeMove('A', '2.0', '2.0')], 0, 0, '，开盘至今水位无变动'],
  ])('direction %s', (direction, history, up, down, tail) => {
    const s = movementSummary(history, 'Match Winner');
    expect(s).toMatchObject({
      market: 'Match Winner',
      direction,
      upBooks: up,
      downBooks: down,
      consensus: Math.max(up, down),
    });
    expect(s.text).toBe(`胜平负：${new Set(history.map((h) => h.bookmaker)).size} 家公司覆盖${tail}`);
  });

  it('picks a representative series per bookmaker: home, then over, then a changed one', () => {
    const history = [
      capture('A', '10:00:00', [
        ['Draw', '3.0'],
        ['Away', '3.0'],
      ]),
      capture('A', '11:00:00', [
        ['Draw', '3.0'],
        ['Away', '2.5'],
      ]),
      capture('B', '10:00:00', [
        ['Under 2.5', '2.0'],
        ['Over 2.5', '1.8'],
      ]),
      capture('B', '11:00:00', [
        ['Under 2.5', '1.7'],
        ['Over 2.5', '2.1'],
      ]),
    ];
    expect(movementSummary(history, null)).toMatchObject({
      market: null,
      bookmakers: 2,
      changed: 3,
      downBooks: 1,
      upBooks: 1,
      direction: 'mixed',
    });
    expect(movementSummary(history, null).text.startsWith('全部盘口：2 家公司覆盖')).toBe(true);
  });

  it('lists handicap line moves between first and last capture', () => {
    const ah = (bm: string, at: string, line: number | null) =>
      capture(
        bm,
        at,
        [
          [`Home ${line ?? ''}`.trim(), '1.9'],
          ['Away', '1.9'],
        ],
        'Asian Handicap',
        line,
      );
    const history = [
      ah('Crown', '11:00:00', -0.75),
      ah('Crown', '10:00:00', -0.5),
      ah('Bet365', '10:00:00', -0.5),
      ah('Bet365', '11:00:00', -0.5),
      ah('SBO', '10:00:00', -0.5),
      ah('SBO', '11:00:00', null),
      capture('Crown', '12:00:00', [['Home', '2']], 'Match Winner', 3),
    ];
    const s = movementSummary(history, 'Asian Handicap');
    expect(s.lineMoves).toEqual([{ bookmaker: 'Crown', from: -0.5, to: -0.75 }]);
    expect(s.text).toBe('亚洲让球：3 家公司覆盖，开盘至今水位无变动；盘口线 Crown -0.5→-0.75');
  });

  it.each([
    [[], 'Goal Line', '大小球：暂无盘口历史'],
    [null, 'Both Teams Score', '双方进球：暂无盘口历史'],
    [homeMove('A', '2', '2.1'), 'Corners', 'Corners：暂无盘口历史'],
    [[], '', '全部盘口：暂无盘口历史'],
  ])('has nothing to say for %j in %s', (history, market, text) => {
    expect(movementSummary(history, market)).toMatchObject({
      bookmakers: 0,
      direction: 'flat',
      lineMoves: [],
      text,
    });
  });
});

describe('movementReason', () => {
  const summary = (direction: MovementSummary['direction'], bookmakers = 2): MovementSummary => ({
    market: 'Match Winner',
    bookmakers,
    changed: 1,
    upBooks: 0,
    downBooks: 0,
    consensus: 0,
    direction,
    lineMoves: [],
    text: 'T',
  });

  it.each([
    ['Home', 'down', '盘口变动：T，变动与首选方向同向。'],
    ['Home', 'up', '盘口变动：T，变动与首选方向反向。'],
    ['Over 2.5', 'down', '盘口变动：T，变动与首选方向同向。'],
    ['Away', 'down', '盘口变动：T，变动与首选方向反向。'],
    ['Under 2.5', 'up', '盘口变动：T，变动与首选方向同向。'],
    ['Draw', 'down', '盘口变动：T。'],
    ['Home', 'mixed', '盘口变动：T。'],
    ['Home', 'flat', '盘口变动：T。'],
  ] as const)('%s with prices %s', (value, direction, text) => {
    expect(movementReason(value, summary(direction))).toBe(text);
  });

  it('says when there is no history', () => {
    const none = '该玩法暂无盘口历史，无法对比开盘→即时变动。';
    expect(movementReason('Home', undefined)).toBe(none);
    expect(movementReason('Home', summary('up', 0))).toBe(none);
  });
});
