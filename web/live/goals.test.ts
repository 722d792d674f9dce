import { describe, expect, it, vi } from 'vitest';
import type { Match } from './match';
import {
  buildWidgetSnapshot,
  detectGoals,
  isMainWindowStale,
  snapshotScores,
  takeGoals,
  type ScoreMemo,
  type ScoreMemoEntry,
} from './goals';

const score = (home: number | string, away: number | string) => JSON.stringify({ fulltime: { home, away } });
const m = (id: string, over: Partial<Match> = {}): Match => ({ id, status: 'IN_PLAY', ...over });

/**
 * Runs a sequence of looks at one match through detect-then-snapshot, as
 * callers do, and through the in-place `takeGoals` beside it, which must find
 * the same goals and keep the same memo.
 */
function watch(...looks: Array<Partial<Match>>) {
  let memo: ScoreMemo = new Map();
  // another match from the start: a match new to the memo only seeds it all the same
  const inPlace = new Map<string, ScoreMemoEntry>([['other', { score: null, status: 'NS', elapsed: null }]]);
  return looks.map((look) => {
    const list = [m('1', look)];
    const events = detectGoals(memo, list);
    memo = snapshotScores(memo, list);
    const taken = takeGoals(inPlace, list);
    expect(taken).toEqual(events.filter((e) => e.type === 'goal'));
    expect(inPlace.get('1')).toEqual(memo.get('1'));
    expect(inPlace.get('other')).toEqual({ score: null, status: 'NS', elapsed: null });
    return events;
  });
}

describe('goal detection', () => {
  it('reports every goal of a jump, home first, each with the new score', () => {
    const [, events] = watch({ score: score(1, 0), elapsed: 30 }, { score: score(3, 1), elapsed: 52 });
    expect(events).toEqual([
      { type: 'goal', matchId: '1', side: 'home', home: 3, away: 1, elapsed: 52 },
      { type: 'goal', matchId: '1', side: 'home', home: 3, away: 1, elapsed: 52 },
      { type: 'goal', matchId: '1', side: 'away', home: 3, away: 1, elapsed: 52 },
    ]);
  });

  it('remembers a goal taken back so the next one is announced again', () => {
    const [, back, again] = watch({ score: score(1, 0) }, { score: score(0, 0) }, { score: score(1, 0) });
    expect(back).toEqual([]);
    expect(again).toEqual([{ type: 'goal', matchId: '1', side: 'home', home: 1, away: 0, elapsed: null }]);
  });

  it('takes an absurd jump as a correction, announcing nothing and remembering it', () => {
    const [, six, absurd, next] = watch(
      { score: score(0, 0) },
      { score: score(4, 2) },
      { score: score(1_000_000, 2) },
      { score: score(1_000_001, 2) },
    );
    expect(six).toHaveLength(6);
    expect(absurd).toEqual([]);
    expect(next).toHaveLength(1);
  });

  it('never invents or loses a goal across an unreadable score', () => {
    const results = watch(
      { score: null },
      { score: score(1, 0) },
      { score: score('2', 0) },
      { score: 'garbage' },
      { score: score(2, 0) },
    );
    expect(results.map((e) => e.length)).toEqual([0, 0, 0, 0, 1]);
  });

  const goalsOf = (events: ReturnType<typeof detectGoals>) => events.filter((e) => e.type === 'goal').length;
  it.each<[string, Array<Partial<Match>>, number[]]>([
    [
      'seen not started, then in play at 2 : 1',
      [{ status: 'NS', score: null }, { score: score(2, 1) }],
      [0, 3],
    ],
    [
      'kicked off with no readable score yet',
      [{ status: 'NS', score: null }, { score: null }, { score: 'garbage' }, { score: score(1, 0) }],
      [0, 0, 0, 1],
    ],
    ['not started at 0 : 0', [{ status: 'NS', score: score(0, 0) }, { score: score(1, 0) }], [0, 1]],
    ['first seen in play at 2 : 1', [{ score: score(2, 1) }, { score: score(2, 1) }], [0, 0]],
    ['first seen in play, unreadable', [{ score: 'garbage' }, { score: score(2, 1) }], [0, 0]],
    [
      'still not started',
      [
        { status: 'NS', score: null },
        { status: 'NS', score: score(1, 0) },
      ],
      [0, 0],
    ],
  ])('counts the goals of a match %s', (_, looks, goals) => {
    expect(watch(...looks).map(goalsOf)).toEqual(goals);
  });

  it('reads only the scores that changed since the last look', () => {
    const list = Array.from({ length: 50 }, (_, i) => m(String(i), { score: score(i % 3, 0), elapsed: 10 }));
    const memo = snapshotScores(new Map(), list);
    const parse = vi.spyOn(JSON, 'parse');
    try {
      const again = list.map((x) => (x.id === '7' ? { ...x, score: score(5, 0) } : { ...x }));
      expect(detectGoals(memo, again)).toHaveLength(4);
      const next = snapshotScores(memo, again);
      // the changed match read once by each: the 49 others not at all
      expect(parse).toHaveBeenCalledTimes(2);
      expect(next.get('3')).toBe(memo.get('3'));
      expect(next.get('7')?.score).toEqual({ home: 5, away: 0 });
      // in place, the changed score is read once for both
      parse.mockClear();
      const inPlace = new Map(memo);
      expect(takeGoals(inPlace, again)).toHaveLength(4);
      expect(parse).toHaveBeenCalledTimes(1);
      expect(inPlace).toEqual(next);
      expect(inPlace.get('3')).toBe(memo.get('3'));
    } finally {
      parse.mockRestore();
    }
  });

  it('reports state changes after the goals, but not for first looks', () => {
    let memo: ScoreMemo = new Map();
    expect(detectGoals(memo, [m('1', { status: 'NS' })])).toEqual([]);
    memo = snapshotScores(memo, [m('1', { status: 'NS', score: score(0, 0) })]);
    expect(detectGoals(memo, [m('1', { status: 'IN_PLAY', score: score(1, 0) }), m('2')])).toEqual([
      { type: 'goal', matchId: '1', side: 'home', home: 1, away: 0, elapsed: null },
      { type: 'statusChange', matchId: '1', from: 'NS', to: 'IN_PLAY' },
    ]);
    expect([...snapshotScores(memo, [m('2')]).keys()]).toEqual(['2']);
  });

  it.each([
    [null, 0, true],
    [0, 25_000, false],
    [0, 25_001, true],
  ])('isMainWindowStale(%j, %i) is %j', (tick, now, stale) => {
    expect(isMainWindowStale(tick, now)).toBe(stale);
  });
});

describe('buildWidgetSnapshot', () => {
  it('keeps pinned and live matches, pinned first, then by state and kickoff', () => {
    const matches = [
      m('live', { kickoffTime: '2024-05-01 10:00:00' }),
      m('done', { status: 'FINISHED', kickoffTime: '2024-05-01 08:00:00' }),
      m('other', { status: 'NS' }),
      m('soon', { status: 'NS', kickoffTime: '2024-05-01 20:00:00' }),
      m('early', { status: 'PAUSED', kickoffTime: '2024-05-01 09:00:00', homeTeamNameI18n: '甲' }),
    ];
    const odds = {
      live: { ah: null, ou: null },
      done: { ah: null, ou: null },
      other: { ah: null, ou: null },
    };
    const snap = buildWidgetSnapshot(matches, ['done', 'soon'], odds, 123);
    expect(snap.matches.map((x) => x.id)).toEqual(['soon', 'done', 'early', 'live']);
    expect(Object.keys(snap.odds).sort()).toEqual(['done', 'live']);
    expect(snap.ts).toBe(123);
    expect(snap.matches[2]).toEqual({
      id: 'early',
      homeTeamName: '',
      awayTeamName: '',
      homeTeamNameI18n: '甲',
      awayTeamNameI18n: null,
      status: 'PAUSED',
      statusShort: null,
      elapsed: null,
      score: null,
      kickoffTime: '2024-05-01 09:00:00',
    });
  });

  it('reads the odds from a Map as well, and ignores inherited keys', () => {
    const snap = buildWidgetSnapshot([m('toString')], new Set<string>(), {}, 1);
    expect(snap.odds).toEqual({});
    const fromMap = buildWidgetSnapshot([m('1')], [], new Map([['1', { ah: null, ou: null }]]), 1);
    expect(fromMap.odds).toEqual({ 1: { ah: null, ou: null } });
  });
});
