import { setFlagsFromString } from 'node:v8';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { effect, isReactive, reactive, toRaw } from 'vue';
import type { Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';
import {
  appendRadarHistory,
  applyInPlayPoll,
  boardRecord,
  fetchMatchPages,
  mergeReload,
  oddsCandidates,
  oddsChangeKey,
  sortBoardOrder,
  takeRotation,
  wantedIds,
} from './boardData';

const apiMock = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (orig) => ({ ...(await orig<object>()), api: apiMock }));

const page = (from: number, n: number, total?: number) => ({
  records: Array.from({ length: n }, (_, i) => ({ id: from + i })),
  ...(total === undefined ? {} : { total }),
});

describe('fetchMatchPages', () => {
  beforeEach(() => apiMock.mockReset());

  it('ends after the first page without a total', async () => {
    apiMock.mockResolvedValueOnce(page(1, 100));
    const list = await fetchMatchPages('/matches?status=NS', 't');
    expect(list).toHaveLength(100);
    expect(list[0].id).toBe('1');
    expect(apiMock).toHaveBeenCalledTimes(1);
    expect(apiMock.mock.calls[0][1]).toBe('/matches?status=NS&pageSize=100&pageNum=1');
  });

  it('follows the total to pages 2 and 3 and drops repeats', async () => {
    apiMock
      .mockResolvedValueOnce(page(1, 100, 250))
      .mockResolvedValueOnce(page(101, 100, 250))
      .mockResolvedValueOnce({ records: [{ id: 1 }, ...page(201, 50).records], total: 250 });
    const list = await fetchMatchPages('/matches', 't');
    expect(apiMock).toHaveBeenCalledTimes(3);
    expect(apiMock.mock.calls[2][1]).toBe('/matches?pageSize=100&pageNum=3');
    expect(list).toHaveLength(250);
  });

  it('stops at an empty page and at the limit', async () => {
    apiMock.mockResolvedValueOnce(page(1, 100, 1000)).mockResolvedValueOnce({ records: [], total: 1000 });
    expect(await fetchMatchPages('/m', null)).toHaveLength(100);
    apiMock.mockReset();
    apiMock
      .mockResolvedValueOnce(page(1000, 100, 5000))
      .mockResolvedValueOnce(page(2000, 100, 5000))
      .mockResolvedValueOnce(page(3000, 100, 5000));
    expect(await fetchMatchPages('/m', null, 300)).toHaveLength(300);
    expect(apiMock).toHaveBeenCalledTimes(3);
  });
});

describe('merging reloads', () => {
  it('keeps the record object and the known score, short status and minute', () => {
    const old: Match = { id: '1', score: '{"fulltime":{"home":1,"away":0}}', statusShort: '2H', elapsed: 70 };
    const [merged] = mergeReload(new Map([['1', old]]), [{ id: '1', status: 'IN_PLAY', leagueName: 'X' }]);
    expect(merged).toBe(old);
    expect(merged).toMatchObject({ score: old.score, statusShort: '2H', elapsed: 70, leagueName: 'X' });
  });

  it('takes score and short status from a poll even when missing, never the minute', () => {
    const m: Match = { id: '1', status: 'IN_PLAY', score: 's', statusShort: '1H', elapsed: 44 };
    expect(applyInPlayPoll([m], [{ id: '1', status: 'PAUSED' }])).toEqual([m]);
    expect(m).toMatchObject({ status: 'PAUSED', score: undefined, statusShort: undefined, elapsed: 44 });
    expect(applyInPlayPoll([m], [{ id: '2' }])).toEqual([]);
  });

  it("changes a reactive list's records where the poll moved them, and hands back plain records", () => {
    const list = reactive<Match[]>([
      { id: '1', status: 'IN_PLAY', score: 'a', elapsed: 10 },
      { id: '2', status: 'IN_PLAY', score: 'b', elapsed: 20 },
    ]);
    const runs = [0, 0];
    list.forEach((_, i) =>
      effect(() => {
        void [list[i].score, list[i].status, list[i].statusShort, list[i].elapsed];
        runs[i]++;
      }),
    );
    const polled = applyInPlayPoll(list, [
      { id: '1', status: 'IN_PLAY', score: 'a', elapsed: 10 },
      { id: '2', status: 'IN_PLAY', score: 'c', elapsed: 21 },
    ]);
    expect(runs[0]).toBe(1);
    expect(runs[1]).toBeGreaterThan(1);
    expect(list[1]).toMatchObject({ score: 'c', elapsed: 21 });
    expect(polled.map((m) => isReactive(m))).toEqual([false, false]);
    expect(polled[1]).toBe(toRaw(list[1]));
  });

  it('orders live, upcoming, then the rest with finished latest first', () => {
    const list: Match[] = [
      { id: 'f1', status: 'FINISHED', kickoffTime: '2024-05-01T10:00:00Z' },
      { id: 'ns', status: 'NS', kickoffTime: '2024-05-01T20:00:00Z' },
      { id: 'f2', status: 'FINISHED', kickoffTime: '2024-05-01T12:00:00Z' },
      { id: 'p', status: 'PAUSED', kickoffTime: '2024-05-01T13:00:00Z' },
      { id: 'l', status: 'IN_PLAY', kickoffTime: '2024-05-01T12:30:00Z' },
    ];
    expect(sortBoardOrder(list).map((m) => m.id)).toEqual(['l', 'p', 'ns', 'f2', 'f1']);
  });
});

describe('rotations and candidates', () => {
  it('walks 25 live matches twenty at a time', () => {
    const ids = Array.from({ length: 25 }, (_, i) => i + 1);
    let cursor = 0;
    const passes: number[][] = [];
    for (let i = 0; i < 3; i++) {
      const r = takeRotation(ids, cursor, 20);
      passes.push([r.taken[0], r.taken[r.taken.length - 1]]);
      cursor = r.next;
    }
    expect(passes).toEqual([
      [1, 20],
      [21, 15],
      [16, 10],
    ]);
  });

  it('retries a quoteless snapshot only after a minute', () => {
    const now = 1_000_000;
    const list: Match[] = [{ id: 'a' }, { id: 'b' }, { id: 'c', status: 'FINISHED' }, { id: 'd' }];
    const odds = new Map<string, OddsSnapshot>([
      ['a', { ah: null, ou: null, failedAt: now - 30_000 }],
      ['b', { ah: null, ou: null, failedAt: now - 61_000 }],
    ]);
    expect(oddsCandidates(list, odds, now).map((m) => m.id)).toEqual(['b', 'd']);
  });

  it('wants the live selection, live pins, then shown live matches, once each', () => {
    const live = (id: string): Match => ({ id, status: 'IN_PLAY' });
    const list = [live('a'), live('b'), { id: 'c', status: 'NS' }, live('d')];
    expect(
      wantedIds(new Map(list.map((m) => [m.id, m])), [live('a'), list[2], live('d')], live('d'), [
        'c',
        'b',
        'x',
      ]),
    ).toEqual(['d', 'b', 'a']);
  });
});

describe('radar history', () => {
  const snap = (homeOdd: string): OddsSnapshot => ({
    ah: { homeOdd, awayOdd: '1.9', line: -0.5, homeLets: true, label: '半球' },
    ou: null,
  });

  it('records the replaced snapshot and keeps fifteen minutes', () => {
    const first = appendRadarHistory(undefined, snap('2'), 0);
    const pts = appendRadarHistory(first, snap('1.95'), 900_001);
    expect(pts).toBe(first);
    expect(pts.points()).toEqual([{ at: 900_001, ahLine: -0.5, homeOdd: 1.95, ouLine: null }]);
    expect(oddsChangeKey(snap('1.95'))).toBe('1.95|半球||');
  });

  it('stays within fifteen minutes of readings however long the feed runs', () => {
    let h = appendRadarHistory(undefined, snap('1.80'), 0);
    for (let at = 400; at <= 3_600_000; at += 400) {
      h = appendRadarHistory(h, snap((1.8 + (at % 2000) / 100_000).toFixed(3)), at);
      expect(h.length).toBeLessThanOrEqual(900_000 / 400 + 1);
    }
    expect(h.length).toBe(900_000 / 400 + 1);
    expect(h.at(0)).toBe(3_600_000 - 900_000);
    // Readings that left are given back: at most twice the kept ones stay allocated.
    expect(h.footprint).toBeLessThanOrEqual(2 * 5 * h.length);
  });
});

describe('boardRecord', () => {
  // The engine's own view of a function: whether its optimised code is in
  // force. Each case builds records of a shape no other code has seen (its
  // first field is new), so that nothing else has changed their fields yet.
  setFlagsFromString('--allow-natives-syntax');
  const OPTIMISED = 16;
  let shape = 0;

  it.each([
    ['status', 'IN_PLAY'],
    ['elapsed', 47],
    ['score', '{"home":1,"away":0}'],
    ['kickoffTime', '2026-12-17T12:15:00Z'],
  ])('changed in place (%s), leaves the code compiled against the records in force', (field, value) => {
    const first = `shape${++shape}`;
    const raw = JSON.parse(
      JSON.stringify(
        Array.from({ length: 50 }, (_, i) => ({
          [first]: 1,
          id: i,
          status: 'NS',
          elapsed: null,
          score: '',
          kickoffTime: '2026-12-17T12:00:00Z',
        })),
      ),
    ) as Match[];
    const records = raw.map(boardRecord);
    expect(records[3]).toEqual({ ...raw[3], id: '3' });
    const read = new Function(
      'list',
      `let n = 0;
       for (let i = 0; i < list.length; i++) {
         const m = list[i];
         n += String(m.${field}).length + (m.id === '' ? 1 : 0);
       }
       return n;`,
    ) as (list: Match[]) => number;
    const optimise = new Function(
      'f',
      'list',
      '%PrepareFunctionForOptimization(f); f(list); f(list); %OptimizeFunctionOnNextCall(f); f(list);' +
        'return %GetOptimizationStatus(f);',
    ) as (f: unknown, list: Match[]) => number;
    const status = new Function('f', 'return %GetOptimizationStatus(f);') as (f: unknown) => number;
    expect(optimise(read, records) & OPTIMISED).toBe(OPTIMISED);
    (records[7] as unknown as Record<string, unknown>)[field] = value;
    expect(status(read) & OPTIMISED).toBe(OPTIMISED);
  });
});
