// Matches for the live tests: in play at 30 minutes, 0 : 0, unless told.
import type { Match } from '../match';

export const score = (home: number, away: number) => JSON.stringify({ fulltime: { home, away } });

export const match = (id: string, over: Partial<Match> = {}): Match => ({
  id,
  homeTeamName: `H${id}`,
  awayTeamName: `A${id}`,
  status: 'IN_PLAY',
  elapsed: 30,
  score: score(0, 0),
  kickoffTime: '2024-05-01 10:00:00',
  ...over,
});
