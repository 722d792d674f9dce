import { describe, expect, it } from 'vitest';
import type { LiveStats } from '../live/match';
import { computeForm, expectedGoals } from './form';
import { form } from './testing';

const entry = (home: unknown, away: unknown, homeTeamId: number | string = 1) => ({
  homeTeamId,
  score: JSON.stringify({ fulltime: { home, away } }),
});

describe('computeForm', () => {
  it('counts results from the side the team played on', () => {
    const f = computeForm([entry(2, 0, 1), entry(1, 3, 9), entry(1, 1, 9), entry(0, 1, 1)], 1);
    // 2-0 win at home, 3-1 win away, 1-1 draw away, 0-1 loss at home.
    expect(f).toEqual({
      played: 4,
      win: 2,
      draw: 1,
      loss: 1,
      gf: 6,
      ga: 3,
      points: 7,
      gfAvg: 1.5,
      gaAvg: 0.75,
    });
  });

  it('reads only the first ten entries, skipped ones included', () => {
    const broken = [
      {},
      { homeTeamId: 1, score: 'x' },
      { homeTeamId: 1, score: '{"halftime":{}}' },
      entry('1', 0),
    ];
    const entries = [
      ...broken,
      ...Array.from({ length: 6 }, () => entry(1, 0)),
      ...Array.from({ length: 5 }, () => entry(5, 0)),
    ];
    expect(computeForm(entries, 1)).toMatchObject({ played: 6, gf: 6, ga: 0, win: 6 });
  });

  it('compares team ids strictly', () => {
    expect(computeForm([entry(3, 0, '1')], 1)).toMatchObject({ gf: 0, ga: 3, loss: 1 });
  });

  it.each([
    [[], 1],
    [[null, entry(null, 1)], 1],
    ['not a list', 1],
    [[entry(1, 0)], null],
    [[entry(1, 0)], ''],
  ])('is null for %j and team %j', (entries, teamId) => {
    expect(computeForm(entries, teamId)).toBeNull();
  });
});

describe('expectedGoals', () => {
  const home = form(1.8, 1.0);
  const away = form(1.2, 1.4);
  const lh = ((1.8 + 1.4) / 2) * 1.15;
  const la = ((1.2 + 1.0) / 2) * 0.95;
  const stats = (s: LiveStats) => s;

  // [case, stats, elapsed, home λ, away λ, blended]
  const cases: Array<[string, LiveStats | null, number | null, number, number, boolean]> = [
    ['from form alone', null, null, 1.84, 1.045, false],
    ['not before minute 31', stats({ homeXg: 2, awayXg: 2 }), 30, lh, la, false],
    [
      'xG for home, shots-on-target proxy for away',
      stats({ homeXg: 1.2, awayShotsOnTarget: 3, awayXg: null }),
      31,
      0.5 * lh + 0.5 * ((1.2 / 31) * 90),
      0.5 * la + 0.5 * ((0.9 / 31) * 90),
      true,
    ],
    [
      'xG wins over shots',
      stats({ homeXg: 0.5, homeShotsOnTarget: 9, awayXg: 0 }),
      45,
      0.5 * lh + 0.5 * 1,
      0.5 * la,
      true,
    ],
    ['one side without live data', stats({ homeXg: 1 }), 60, lh, la, false],
    ['negative live value', stats({ homeXg: -1, awayXg: 1 }), 60, lh, la, false],
    [
      'live value of the wrong kind',
      stats({ homeXg: '1' as unknown as number, awayXg: 1 }),
      60,
      lh,
      la,
      false,
    ],
  ];
  it.each(cases)('%s', (_name, live, elapsed, expectedHome, expectedAway, blended) => {
    const g = expectedGoals(home, away, live, elapsed);
    expect(g?.home).toBeCloseTo(expectedHome, 9);
    expect(g?.away).toBeCloseTo(expectedAway, 9);
    expect(g?.blended).toBe(blended);
  });

  it('clamps each rate to [0.2, 4]', () => {
    expect(expectedGoals(form(0.1, 0), form(0, 0.1), null, null)).toEqual({
      home: 0.2,
      away: 0.2,
      blended: false,
    });
    expect(expectedGoals(form(5, 4.4), form(5, 4.4), null, null)).toMatchObject({ home: 4, away: 4 });
    // A live rate of 20 goals a match is cut after the blend.
    expect(expectedGoals(home, away, { homeXg: 14, awayXg: 0 }, 45)?.home).toBe(4);
  });

  it('needs both forms', () => {
    expect(expectedGoals(home, null, null, null)).toBeNull();
    expect(expectedGoals(undefined, away, null, null)).toBeNull();
  });
});
