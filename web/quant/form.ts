// Expected goals from the two teams' recent results, corrected in play by the
// live expected-goals rate.
import type { LiveStats, Match, TeamId } from '../live/match';

export const FORM_WINDOW = 10;
export const SMALL_SAMPLE = 6;
export const HOME_FACTOR = 1.15;
export const AWAY_FACTOR = 0.95;
export const LIVE_BLEND_START = 30;
export const SHOTS_ON_TARGET_XG = 0.3;
export const LIVE_BLEND_WEIGHT = 0.5;
export const LAMBDA_MIN = 0.2;
export const LAMBDA_MAX = 4;

/** The counts of a run of results, seen from one team. */
export interface ResultTally {
  played: number;
  win: number;
  draw: number;
  loss: number;
  gf: number;
  ga: number;
  points: number;
}

export interface TeamForm extends ResultTally {
  gfAvg: number;
  gaAvg: number;
}

/** Adds one result with the team's goals for and against (3 points a win, 1 a draw). */
export function addResult(tally: ResultTally, gf: number, ga: number): void {
  tally.played++;
  tally.gf += gf;
  tally.ga += ga;
  if (gf > ga) {
    tally.win++;
    tally.points += 3;
  } else if (gf === ga) {
    tally.draw++;
    tally.points += 1;
  } else {
    tally.loss++;
  }
}

export interface GoalRates {
  home: number;
  away: number;
  blended: boolean;
}

function fullTime(entry: unknown): { home: number; away: number } | null {
  if (!entry || typeof entry !== 'object') return null;
  const score = (entry as Match).score;
  if (typeof score !== 'string') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(score);
  } catch {
    return null;
  }
  const full = parsed && typeof parsed === 'object' ? (parsed as { fulltime?: unknown }).fulltime : null;
  if (!full || typeof full !== 'object') return null;
  const { home, away } = full as { home?: unknown; away?: unknown };
  if (typeof home !== 'number' || typeof away !== 'number') return null;
  return Number.isFinite(home) && Number.isFinite(away) ? { home, away } : null;
}

export function computeForm(entries: unknown, teamId: TeamId | null | undefined): TeamForm | null {
  if (!Array.isArray(entries) || teamId === null || teamId === undefined || teamId === '') return null;
  const form: ResultTally = { played: 0, win: 0, draw: 0, loss: 0, gf: 0, ga: 0, points: 0 };
  // The window is the ten most recent entries whatever they hold: reaching
  // further back for scores would mix in older, less relevant matches.
  for (const entry of entries.slice(0, FORM_WINDOW)) {
    const score = fullTime(entry);
    if (!score) continue;
    const atHome = (entry as Match).homeTeamId === teamId;
    const gf = atHome ? score.home : score.away;
    const ga = atHome ? score.away : score.home;
    addResult(form, gf, ga);
  }
  if (form.played === 0) return null;
  return { ...form, gfAvg: form.gf / form.played, gaAvg: form.ga / form.played };
}

function clamp(lambda: number): number {
  return Math.min(LAMBDA_MAX, Math.max(LAMBDA_MIN, lambda));
}

function liveValue(xg: unknown, shotsOnTarget: unknown): number {
  if (xg !== null && xg !== undefined) return typeof xg === 'number' ? xg : NaN;
  if (shotsOnTarget !== null && shotsOnTarget !== undefined) {
    return typeof shotsOnTarget === 'number' ? shotsOnTarget * SHOTS_ON_TARGET_XG : NaN;
  }
  return NaN;
}

export function expectedGoals(
  homeForm: TeamForm | null | undefined,
  awayForm: TeamForm | null | undefined,
  stats: LiveStats | null | undefined,
  elapsed: number | null | undefined,
): GoalRates | null {
  if (!homeForm || !awayForm) return null;
  let home = ((homeForm.gfAvg + awayForm.gaAvg) / 2) * HOME_FACTOR;
  let away = ((awayForm.gfAvg + homeForm.gaAvg) / 2) * AWAY_FACTOR;
  let blended = false;
  if (stats && typeof elapsed === 'number' && Number.isFinite(elapsed) && elapsed > LIVE_BLEND_START) {
    const liveHome = liveValue(stats.homeXg, stats.homeShotsOnTarget);
    const liveAway = liveValue(stats.awayXg, stats.awayShotsOnTarget);
    if (Number.isFinite(liveHome) && Number.isFinite(liveAway) && liveHome >= 0 && liveAway >= 0) {
      const w = LIVE_BLEND_WEIGHT;
      home = (1 - w) * home + w * ((liveHome / elapsed) * 90);
      away = (1 - w) * away + w * ((liveAway / elapsed) * 90);
      blended = true;
    }
  }
  return { home: clamp(home), away: clamp(away), blended };
}
