import { describe, expect, it } from 'vitest';
import type { BookmakerOdds, OddsMarket } from '../live/odds';
import { bookmakerConsensus, fairProbabilities, marketEdges, type FairBook } from './market';
import { scoreMatrix, type ScoreProbabilities } from './poisson';
import { gridSum } from './testing';

const items = (...pairs: Array<[string, string | number]>) => pairs.map(([value, odd]) => ({ value, odd }));

describe('fairProbabilities', () => {
  it('removes the margin in proportion', () => {
    const book = fairProbabilities(items(['Home', '2.00'], ['Draw', '3.40'], ['Away', '3.80']))!;
    const implied = [1 / 2, 1 / 3.4, 1 / 3.8];
    const sum = implied[0] + implied[1] + implied[2];
    expect(book.overround).toBeCloseTo(sum - 1, 12);
    expect(book.overround).toBeCloseTo(0.0573, 4);
    expect(book.items.map((x) => x.value)).toEqual(['Home', 'Draw', 'Away']);
    book.items.forEach((x, i) => {
      expect(x.implied).toBeCloseTo(implied[i], 12);
      expect(x.fair).toBeCloseTo(implied[i] / sum, 12);
    });
    expect(book.items.map((x) => Number(x.fair.toFixed(4)))).toEqual([0.4729, 0.2782, 0.2489]);
  });

  it('ignores odds of 1 or less, prices that are not numbers and unnamed items', () => {
    const book = fairProbabilities([
      ...items(['Home', '1'], ['Draw', 'x'], ['Away', ''], ['', '2'], ['Over', 0.5]),
      null,
      { value: 'Under' },
      ...items(['Home', 2]),
    ]);
    expect(book?.items).toEqual([{ value: 'Home', odd: 2, implied: 0.5, fair: 1 }]);
  });

  it.each([[items(['Home', '1.0'], ['Away', 'n/a'])], [[]], [null], ['Home']])('is null for %j', (list) => {
    expect(fairProbabilities(list)).toBeNull();
  });
});

describe('marketEdges', () => {
  const probs = { pHome: 0.3, pDraw: 0.3, pAway: 0.2, totals: [] } as unknown as ScoreProbabilities;
  const book = (...rows: Array<[string, number]>): FairBook => ({
    items: rows.map(([value, fair]) => ({ value, odd: 1 / fair, implied: fair, fair })),
    overround: 0,
  });

  it('compares the 1X2 probabilities with a threshold that tolerates rounding', () => {
    // 0.3 - 0.25 computes to 0.04999999999999999: still a value reference.
    const rows = marketEdges(probs, book(['Home', 0.25], ['Draw', 0.29], ['Away', 0.26], ['1:0', 0.2]));
    expect(rows.map((r) => [r.value, r.label, r.valueRef])).toEqual([
      ['Home', '主胜', true],
      ['Draw', '平局', false],
      ['Away', '客胜', true],
    ]);
    expect(rows[0].edge).toBeCloseTo(0.05, 12);
    expect(rows.map((r) => r.text)).toEqual([
      '主胜：模型 30.0% vs 市场公平 25.0%，差 +5.0%（价值参考）',
      '平局：模型 30.0% vs 市场公平 29.0%，差 +1.0%',
      '客胜：模型 20.0% vs 市场公平 26.0%，差 -6.0%（价值参考）',
    ]);
  });

  it('prices totals rows from the score grid, quarter lines included', () => {
    const p = scoreMatrix(1.84, 1.045);
    const over = (k: number) => gridSum(1.84, 1.045, (i, j) => i + j >= k);
    const rows = marketEdges(
      p,
      book(['Over 2.5', 0.5], ['Under 2.5', 0.5], ['Over 2.75', 0.5], ['Under', 0.5]),
    );
    expect(rows.map((r) => r.label)).toEqual(['大 2.5', '小 2.5', '大 2.75']);
    expect(rows[0].model).toBeCloseTo(over(3), 12);
    expect(rows[1].model).toBeCloseTo(1 - over(3), 12);
    expect(rows[2].model).toBeCloseTo((over(3) + over(4)) / 2, 12);
    expect(rows[1].edge).toBeCloseTo(1 - over(3) - 0.5, 12);
  });

  it('is empty without probabilities or prices', () => {
    expect(marketEdges(null, book(['Home', 0.5]))).toEqual([]);
    expect(marketEdges(probs, null)).toEqual([]);
    expect(marketEdges(probs, { items: [], overround: 0 })).toEqual([]);
  });
});

describe('bookmakerConsensus', () => {
  const capture = (bookmaker: string, home: number, capturedAt = '2024-05-01 10:00:00'): BookmakerOdds => ({
    bookmaker,
    capturedAt,
    handicapLine: null,
    // Two-way prices without a margin: the fair home probability is `home`.
    odds: JSON.stringify(items(['Home -0.5', String(1 / home)], ['Away 0.5', String(1 / (1 - home))])),
  });
  const markets = (...bookmakers: BookmakerOdds[]): OddsMarket[] => [
    { market: 'Asian Handicap', bookmakers },
  ];

  it.each([
    [0.549, 'converged', '共识强'],
    [0.55, 'mixed', '略有分歧'],
    [0.619, 'mixed', '略有分歧'],
    [0.62, 'split', '分歧较大'],
  ])('spread from 0.5 to %s is %s', (home, level, label) => {
    const c = bookmakerConsensus(markets(capture('Crown', 0.5), capture('Bet365', home)), 'Asian Handicap')!;
    expect(c.level).toBe(level);
    expect(c.books).toBe(2);
    expect(c.mean).toBeCloseTo((0.5 + home) / 2, 12);
    expect(c.spread).toBeCloseTo(home - 0.5, 12);
    expect(c.text).toBe(
      `Asian Handicap：2 家书商公平概率均值 ${(((0.5 + home) / 2) * 100).toFixed(1)}%，极差 ${((home - 0.5) * 100).toFixed(1)}%（${label}）`,
    );
  });

  it('counts only the latest capture of each bookmaker', () => {
    const c = bookmakerConsensus(
      markets(capture('Crown', 0.9, '2024-05-01 09:00:00'), capture('Crown', 0.5), capture('Bet365', 0.52)),
      'Asian Handicap',
    );
    expect(c).toMatchObject({ books: 2, level: 'converged' });
  });

  it('matches a selection by its word, not its prefix', () => {
    const ou = JSON.stringify(items(['Overtime', '2'], ['Over 2.5', '2'], ['Under 2.5', '2']));
    const c = bookmakerConsensus(
      [
        {
          market: 'Goal Line',
          bookmakers: [{ bookmaker: 'A', capturedAt: '', handicapLine: 2.5, odds: ou }],
        },
      ],
      'Goal Line',
      'Over',
    );
    expect(c?.mean).toBeCloseTo(1 / 3, 12);
  });

  it.each([
    ['no markets', null],
    ['market absent', [{ market: 'Match Winner', bookmakers: [capture('A', 0.5)] }]],
    ['no bookmakers', markets()],
    ['unreadable odds only', markets({ ...capture('A', 0.5), odds: 'x' })],
    [
      'selection absent',
      [
        {
          market: 'Asian Handicap',
          bookmakers: [{ ...capture('A', 0.5), odds: '[{"value":"Draw","odd":"3"}]' }],
        },
      ],
    ],
  ])('is null with %s', (_name, m) => {
    expect(bookmakerConsensus(m as OddsMarket[] | null, 'Asian Handicap')).toBeNull();
  });
});
