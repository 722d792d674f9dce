// Independent Poisson goals for each side on a score grid of 0..N.

export const DEFAULT_MAX_GOALS = 10;
export const MAX_GRID_GOALS = 20;

export interface ScoreProbabilities {
  matrix: number[][];
  totals: number[];
  pHome: number;
  pDraw: number;
  pAway: number;
  pOver25: number;
  pUnder25: number;
  pBTTS: number;
}

function poissonRow(lambda: number, n: number): number[] {
  const row = [Math.exp(-lambda)];
  for (let k = 1; k <= n; k++) row.push((row[k - 1] * lambda) / k);
  return row;
}

/** The grid is not renormalised: mass beyond N goals is simply missing. */
export function scoreMatrix(
  lambdaHome: number,
  lambdaAway: number,
  maxGoals = DEFAULT_MAX_GOALS,
): ScoreProbabilities {
  const lh = Number.isFinite(lambdaHome) && lambdaHome > 0 ? lambdaHome : 0;
  const la = Number.isFinite(lambdaAway) && lambdaAway > 0 ? lambdaAway : 0;
  let n = Number.isFinite(maxGoals) && maxGoals >= 1 ? Math.floor(maxGoals) : DEFAULT_MAX_GOALS;
  if (n > MAX_GRID_GOALS) n = MAX_GRID_GOALS;
  const ph = poissonRow(lh, n);
  const pa = poissonRow(la, n);
  const out: ScoreProbabilities = {
    matrix: [],
    totals: new Array<number>(2 * n + 1).fill(0),
    pHome: 0,
    pDraw: 0,
    pAway: 0,
    pOver25: 0,
    pUnder25: 0,
    pBTTS: 0,
  };
  for (let i = 0; i <= n; i++) {
    const row: number[] = [];
    for (let j = 0; j <= n; j++) {
      const p = ph[i] * pa[j];
      row.push(p);
      out.totals[i + j] += p;
      if (i > j) out.pHome += p;
      else if (i === j) out.pDraw += p;
      else out.pAway += p;
      if (i + j >= 3) out.pOver25 += p;
      else out.pUnder25 += p;
      if (i >= 1 && j >= 1) out.pBTTS += p;
    }
    out.matrix.push(row);
  }
  return out;
}

/**
 * Probability that the total goals exceed the line. A whole line counts its
 * push as a loss (2 and 2.5 read alike); a quarter line splits the stake over
 * its two neighbours.
 */
export function overLineProbability(totals: readonly number[] | null | undefined, line: number): number {
  if (!Array.isArray(totals) || !Number.isFinite(line)) return 0;
  const quarters = line * 4;
  if (Number.isInteger(quarters) && Math.abs(quarters) % 2 === 1) {
    return (overLineProbability(totals, line - 0.25) + overLineProbability(totals, line + 0.25)) / 2;
  }
  let p = 0;
  for (let k = Math.max(0, Math.floor(line) + 1); k < totals.length; k++) p += totals[k];
  return p;
}
