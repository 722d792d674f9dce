import { describe, expect, it } from 'vitest';
import { effect, reactive } from 'vue';
import type { LiveStats, Match } from '../live/match';
import { filterBoard, leagueChoices, type BoardFilters, type FilterContext } from './boardFilters';

const base: BoardFilters = {
  status: 'all',
  quickView: '',
  range: 'today',
  customDate: '',
  league: '',
  lottery: '',
  bookmaker: '',
};
const ctx = (over: Partial<FilterContext> = {}): FilterContext => ({
  stats: new Map(),
  lastOddsMove: new Map(),
  bookmakers: new Map(),
  pinnedIds: [],
  now: 10_000_000,
  ...over,
});
const ids = (list: Match[]) => list.map((m) => m.id);

describe('quick views', () => {
  const live = (id: string): Match => ({ id, status: 'IN_PLAY' });
  const stats = new Map<string, LiveStats>([
    ['a', { homeDangerousAttacks: 30, awayDangerousAttacks: 29, homeShotsOnTarget: 3, awayShotsOnTarget: 3 }],
    ['b', { homeDangerousAttacks: 59 }],
    ['c', { homeDangerousAttacks: 60 }],
  ]);

  it('hot needs live statistics over a threshold', () => {
    const list = [live('a'), live('b'), live('c'), live('d'), { id: 'e', status: 'NS' }];
    stats.set('e', { homeDangerousAttacks: 99 });
    expect(ids(filterBoard(list, { ...base, quickView: 'hot' }, ctx({ stats })))).toEqual(['a', 'c']);
  });

  it('move keeps a match for ten minutes after its last quoted change', () => {
    const now = 10_000_000;
    const lastOddsMove = new Map([
      ['a', now - 599_999],
      ['b', now - 600_000],
    ]);
    const list = [live('a'), live('b'), live('c')];
    expect(ids(filterBoard(list, { ...base, quickView: 'move' }, ctx({ lastOddsMove, now })))).toEqual(['a']);
  });

  it('main and signal read the league and the prediction count', () => {
    const list: Match[] = [
      { id: 'a', leagueName: 'Premier League', leagueNameI18n: '英超' },
      { id: 'b', leagueName: 'Local Cup', predictionCount: 2 },
    ];
    expect(ids(filterBoard(list, { ...base, quickView: 'main' }, ctx()))).toEqual(['a']);
    expect(ids(filterBoard(list, { ...base, quickView: 'signal' }, ctx()))).toEqual(['b']);
  });
});

describe('filters and pins', () => {
  const list: Match[] = [
    { id: 'a', status: 'IN_PLAY', leagueName: 'L1' },
    { id: 'b', status: 'NS', leagueName: 'L2', leagueNameI18n: '乙' },
    { id: 'c', status: 'PAUSED', leagueName: 'L1', jingcaiNumber: '周一001' },
    { id: 'd', status: 'FINISHED', leagueName: 'L1' },
  ];

  it.each<[Partial<BoardFilters>, string[]]>([
    [{ status: 'live' }, ['a', 'c']],
    [{ status: 'upcoming' }, ['b']],
    [{ status: 'finished' }, ['d']],
    [{ league: '乙' }, ['b']],
    [{ lottery: 'jc' }, ['c']],
    [{ bookmaker: 'Crown' }, ['a']],
  ])('%j keeps %j', (f, expected) => {
    const bookmakers = new Map([
      ['a', ['Crown', 'Bet365']],
      ['b', ['Bet365']],
    ]);
    expect(ids(filterBoard(list, { ...base, ...f }, ctx({ bookmakers })))).toEqual(expected);
  });

  it('puts pinned matches first, but only those the filters keep', () => {
    expect(ids(filterBoard(list, { ...base, status: 'live' }, ctx({ pinnedIds: ['d', 'c'] })))).toEqual([
      'c',
      'a',
    ]);
  });

  it('lists leagues by code unit', () => {
    expect(leagueChoices(list)).toEqual(['L1', '乙']);
  });
});

describe("the board's reactive filters", () => {
  it('are read once per pass, not once per match', () => {
    const list: Match[] = Array.from({ length: 100 }, (_, i) => ({
      id: `m${i}`,
      status: 'NS',
      predictionCount: i % 2,
    }));
    const filters = reactive({ ...base, status: 'upcoming' as const, quickView: 'signal' as const });
    let reads = 0;
    let kept: Match[] = [];
    effect(() => (kept = filterBoard(list, filters, ctx())), { onTrack: () => reads++ });
    expect(kept).toHaveLength(50);
    expect(reads).toBeLessThanOrEqual(Object.keys(base).length);
  });
});
