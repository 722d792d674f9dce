import { describe, expect, it } from 'vitest';
import { overLineProbability, scoreMatrix } from './poisson';
import { gridSum, poissonPmf } from './testing';

const LH = 1.84;
const LA = 1.045;

describe('scoreMatrix', () => {
  const p = scoreMatrix(LH, LA);

  it('holds the product of the two Poisson laws in every cell', () => {
    expect(p.matrix).toHaveLength(11);
    expect(p.matrix[0]).toHaveLength(11);
    for (const [i, j] of [
      [0, 0],
      [1, 0],
      [2, 3],
      [10, 10],
      [7, 1],
    ]) {
      expect(p.matrix[i][j]).toBeCloseTo(poissonPmf(LH, i) * poissonPmf(LA, j), 12);
    }
  });

  it('sums the outcome markets over the grid', () => {
    const cases: Array<[number, (i: number, j: number) => boolean]> = [
      [p.pHome, (i, j) => i > j],
      [p.pDraw, (i, j) => i === j],
      [p.pAway, (i, j) => i < j],
      [p.pOver25, (i, j) => i + j >= 3],
      [p.pUnder25, (i, j) => i + j <= 2],
      [p.pBTTS, (i, j) => i >= 1 && j >= 1],
    ];
    for (const [value, keep] of cases) expect(value).toBeCloseTo(gridSum(LH, LA, keep), 12);
    expect(p.totals).toHaveLength(21);
    expect(p.totals[3]).toBeCloseTo(
      gridSum(LH, LA, (i, j) => i + j === 3),
      12,
    );
    expect(p.totals[20]).toBeCloseTo(poissonPmf(LH, 10) * poissonPmf(LA, 10), 15);
  });

  it('does not renormalise the mass beyond the grid', () => {
    const small = scoreMatrix(3, 3, 2);
    expect(small.pHome + small.pDraw + small.pAway).toBeCloseTo(
      gridSum(3, 3, () => true, 2),
      12,
    );
    expect(small.pHome + small.pDraw + small.pAway).toBeLessThan(0.3);
  });

  it.each([
    [25, 21],
    [20.9, 21],
    [0, 11],
    [Number.NaN, 11],
    [3.7, 4],
  ])('grid size for maxGoals %s has %s rows', (maxGoals, rows) => {
    expect(scoreMatrix(1, 1, maxGoals).matrix).toHaveLength(rows);
  });

  it('reads a rate that is not a positive number as no goals', () => {
    const p0 = scoreMatrix(-1, Number.NaN);
    expect(p0.matrix[0][0]).toBe(1);
    expect(p0.pDraw).toBe(1);
    expect(p0.pUnder25).toBe(1);
  });
});

describe('overLineProbability', () => {
  const { totals } = scoreMatrix(LH, LA);
  const over = (k: number) => gridSum(LH, LA, (i, j) => i + j >= k);

  it.each([
    [2.5, over(3)],
    [2, over(3)],
    [3, over(4)],
    [0.5, over(1)],
    [2.25, (over(3) + over(3)) / 2],
    [2.75, (over(3) + over(4)) / 2],
    [3.25, (over(4) + over(4)) / 2],
    [1.75, (over(2) + over(3)) / 2],
  ])('line %s', (line, expected) => {
    expect(overLineProbability(totals, line)).toBeCloseTo(expected, 12);
  });

  it('answers 0 without totals or a line', () => {
    expect(overLineProbability(null, 2.5)).toBe(0);
    expect(overLineProbability(totals, Number.NaN)).toBe(0);
  });
});
