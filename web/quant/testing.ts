// Independent references for the model's tests: the Poisson law written out
// directly, not through the model's recurrence.
import type { TeamForm } from './form';

export function poissonPmf(lambda: number, k: number): number {
  let factorial = 1;
  for (let i = 2; i <= k; i++) factorial *= i;
  return (Math.pow(lambda, k) * Math.exp(-lambda)) / factorial;
}

/** Sum of P(home = i) P(away = j) over the 0..n grid cells that pass `keep`. */
export function gridSum(lh: number, la: number, keep: (i: number, j: number) => boolean, n = 10): number {
  let p = 0;
  for (let i = 0; i <= n; i++) {
    for (let j = 0; j <= n; j++) if (keep(i, j)) p += poissonPmf(lh, i) * poissonPmf(la, j);
  }
  return p;
}

export function form(gfAvg: number, gaAvg: number, played = 10): TeamForm {
  return {
    played,
    win: 0,
    draw: 0,
    loss: 0,
    gf: gfAvg * played,
    ga: gaAvg * played,
    points: 0,
    gfAvg,
    gaAvg,
  };
}
