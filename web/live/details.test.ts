import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../core/api';
import {
  clearDetailCaches,
  fetchH2h,
  fetchHalfTimeSnapshot,
  fetchOddsHistory,
  fetchOpeningSnapshot,
  fetchTipLines,
  fetchTipLiveBundle,
  formatPercent,
  h2hStats,
  type H2hRow,
} from './details';

const api = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  api,
}));

/** Serves replies by path (without query); a function may throw. */
function serve(routes: Record<string, unknown>) {
  api.mockImplementation(async (_m: string, path: string) => {
    const key = path.split('?')[0];
    if (!(key in routes)) throw new ApiError(404, 'missing', 404);
    const r = routes[key];
    return typeof r === 'function' ? r(path) : r;
  });
}

const fail = () => {
  throw new ApiError(500, '服务器错误', 500);
};

const pathsAsked = () => api.mock.calls.map((c) => c[1] as string);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_000_000_000);
  api.mockReset();
  clearDetailCaches();
});
afterEach(() => vi.useRealTimers());

describe('head-to-head', () => {
  it('reads a non-list reply as no rows and caches it for 5 minutes', async () => {
    serve({ '/matches/m1/h2h': { rows: [] } });
    expect(await fetchH2h('m1', 't')).toEqual([]);
    vi.advanceTimersByTime(299_999);
    await fetchH2h('m1', 't');
    expect(api).toHaveBeenCalledTimes(1);
    expect(api).toHaveBeenCalledWith('GET', '/matches/m1/h2h', { token: 't' });
    vi.advanceTimersByTime(1);
    await fetchH2h('m1', 't');
    expect(api).toHaveBeenCalledTimes(2);
  });

  it('empties the cache at the 201st match, and never caches a failure', async () => {
    api.mockResolvedValue([]);
    for (let i = 0; i <= 200; i++) await fetchH2h(`m${i}`, 't');
    await fetchH2h('m200', 't');
    await fetchH2h('m0', 't');
    expect(api).toHaveBeenCalledTimes(203);

    api.mockRejectedValueOnce(new ApiError(500, 'x', 500));
    await expect(fetchH2h('z', 't')).rejects.toThrow('x');
    await fetchH2h('z', 't');
    expect(api).toHaveBeenCalledTimes(205);
  });

  it('encodes the id into its path segment', async () => {
    api.mockResolvedValue([]);
    await fetchH2h('a/../b', 't');
    expect(pathsAsked()).toEqual(['/matches/a%2F..%2Fb/h2h']);
  });

  it('counts results from the reference team and goals over 2.5 and odd', () => {
    const row = (over: Partial<H2hRow>): H2hRow =>
      ({ homeScore: 1, awayScore: 1, winner: 'DRAW', referenceTeamIsHome: true, ...over }) as H2hRow;
    const stats = h2hStats([
      row({}),
      row({ homeScore: 2, awayScore: 1, winner: 'HOME', referenceTeamIsHome: true }),
      row({ homeScore: 3, awayScore: 0, winner: 'HOME', referenceTeamIsHome: false }),
      row({ homeScore: null }),
    ]);
    expect(stats).toEqual({ n: 3, draw: 1, win: 1, loss: 1, over: 2, odd: 2 });
  });

  it.each([
    [0, 0, '0%'],
    [2, 3, '66.7%'],
    [1, 3, '33.3%'],
    [4, 4, '100.0%'],
  ])('formatPercent(%i, %i) is %s', (count, total, text) => {
    expect(formatPercent(count, total)).toBe(text);
  });
});

const point = (bookmaker: string, capturedAt: string, odds: unknown, handicapLine: number | null = null) => ({
  bookmaker,
  capturedAt,
  handicapLine,
  odds: typeof odds === 'string' ? odds : JSON.stringify(odds),
});

describe('snapshots and history', () => {
  it('flattens markets in order, with htSource only at half-time', async () => {
    const markets = [
      {
        market: 'Asian Handicap',
        bookmakers: [point('Crown', 'a', []), { ...point('Bet365', 'b', []), htSource: 'x' }],
      },
      { market: 'Goal Line', bookmakers: [point('Crown', 'c', [])] },
    ];
    serve({
      '/matches/1/ht-snapshot': { markets, reason: 'paused_passed' },
      '/matches/1/opening-snapshot': { markets },
    });
    const ht = await fetchHalfTimeSnapshot('1', 't');
    expect(ht.reason).toBe('paused_passed');
    expect(ht.points.map((p) => [p.market, p.bookmaker, p.htSource])).toEqual([
      ['Asian Handicap', 'Crown', null],
      ['Asian Handicap', 'Bet365', 'x'],
      ['Goal Line', 'Crown', null],
    ]);
    const opening = await fetchOpeningSnapshot('1', 't');
    expect(opening).toHaveLength(3);
    expect('htSource' in opening[0]).toBe(false);
    serve({ '/matches/2/ht-snapshot': { reason: 'not_paused_yet' } });
    expect(await fetchHalfTimeSnapshot('2', 't')).toEqual({ points: [], reason: 'not_paused_yet' });
  });

  it.each([
    [null, { points: [] }],
    [
      { points: null, bookmakers: ['Crown'] },
      { points: [], bookmakers: ['Crown'] },
    ],
  ])('reads an odds history of %j as %j', async (reply, expected) => {
    serve({ '/matches/3/odds-history': reply });
    expect(await fetchOddsHistory('3', 't')).toEqual(expected);
  });

  it('keeps at most 40 histories, dropping the first inserted even when re-stored', async () => {
    api.mockImplementation(async (_m: string, path: string) => ({ points: [], path }));
    await fetchOddsHistory('0', 't');
    expect(pathsAsked()[0]).toBe('/matches/0/odds-history?limit=100&mainOnly=true');
    for (let i = 1; i < 40; i++) await fetchOddsHistory(String(i), 't');
    vi.advanceTimersByTime(60_000);
    await fetchOddsHistory('0', 't'); // stale: asked again, keeps its first position
    await fetchOddsHistory('40', 't'); // the 41st id drops "0"
    api.mockClear();
    await fetchOddsHistory('1', 't');
    expect(api).toHaveBeenCalledTimes(1); // "1" was stale, not dropped; asked again
    await fetchOddsHistory('40', 't');
    await fetchOddsHistory('0', 't');
    expect(pathsAsked()).toEqual([
      '/matches/1/odds-history?limit=100&mainOnly=true',
      '/matches/0/odds-history?limit=100&mainOnly=true',
    ]);
  });
});

describe('fetchTipLines', () => {
  const ahOdds = (home: string, hOdd = '0.90', aOdd = '1.00') => [
    { value: home, odd: hOdd },
    { value: 'Away', odd: aOdd },
  ];

  it('takes the earliest capture of the preferred bookmaker and reads its line', async () => {
    serve({
      '/matches/1/opening-snapshot': {
        markets: [
          {
            market: 'Asian Handicap',
            bookmakers: [
              point('SBO', '2024-01-01 08:00:00', ahOdds('Home -1')),
              point('Crown', '2024-01-01 10:00:00', ahOdds('Home -0.5')),
              point('Crown', '2024-01-01 09:00:00', ahOdds('Home +0.25', '0.85')),
            ],
          },
          {
            market: 'Goal Line',
            bookmakers: [
              point(
                'Pinnacle',
                'x',
                [
                  { value: 'Over', odd: 1.9 },
                  { value: 'Under 2.5', odd: '1.95' },
                ],
                2.75,
              ),
            ],
          },
        ],
      },
      '/matches/1/ht-snapshot': {
        markets: [
          {
            market: 'Asian Handicap',
            bookmakers: [point('Crown', 'a', ahOdds('Home 0')), point('Bet365', 'b', ahOdds('Home -0.5'))],
          },
          { market: 'Over/Under', bookmakers: [point('Crown', 'a', 'not json')] },
        ],
      },
    });
    expect(await fetchTipLines('1', 't')).toEqual({
      ah: { line: 0.25, label: '+0.25', a: '0.85', b: '1.00' },
      ou: { line: 2.75, label: '2.75', a: '1.9', b: '1.95' },
      htAh: { line: -0.5, label: '-0.5', a: '0.90', b: '1.00' },
      htOu: null,
    });
  });

  it('falls back to the handicapLine, then to 0, and shows missing prices as —', async () => {
    serve({
      '/matches/1/opening-snapshot': {
        markets: [
          {
            market: 'Asian Handicap',
            bookmakers: [point('Crown', 'a', [{ value: 'Home', odd: '0.9' }], -0.75)],
          },
        ],
      },
      '/matches/2/opening-snapshot': {
        markets: [{ market: 'Asian Handicap', bookmakers: [point('Crown', 'a', [{ value: 'Home x' }])] }],
      },
      '/matches/1/ht-snapshot': {},
      '/matches/2/ht-snapshot': {},
    });
    expect((await fetchTipLines('1', 't')).ah).toEqual({ line: -0.75, label: '-0.75', a: '0.9', b: '—' });
    expect((await fetchTipLines('2', 't')).ah).toEqual({ line: 0, label: '0', a: '—', b: '—' });
  });

  it('retries each snapshot once after 1.5 s, then caches "no lines" for only 30 s', async () => {
    serve({ '/matches/1/opening-snapshot': fail, '/matches/1/ht-snapshot': fail });
    const pending = fetchTipLines('1', 't');
    await vi.advanceTimersByTimeAsync(3000);
    expect(await pending).toEqual({ ah: null, ou: null, htAh: null, htOu: null });
    expect(api).toHaveBeenCalledTimes(4);
    vi.advanceTimersByTime(29_999);
    await fetchTipLines('1', 't');
    expect(api).toHaveBeenCalledTimes(4);
    vi.advanceTimersByTime(1);
    const again = fetchTipLines('1', 't');
    await vi.advanceTimersByTimeAsync(3000);
    await again;
    expect(api).toHaveBeenCalledTimes(8);
  });

  it('keeps found opening lines for 5 minutes', async () => {
    let calls = 0;
    serve({
      '/matches/1/opening-snapshot': () => {
        calls++;
        return {
          markets: [{ market: 'Asian Handicap', bookmakers: [point('Crown', 'a', ahOdds('Home -1'))] }],
        };
      },
      '/matches/1/ht-snapshot': {},
    });
    await fetchTipLines('1', 't');
    vi.advanceTimersByTime(299_999);
    await fetchTipLines('1', 't');
    expect(calls).toBe(1);
  });
});

describe('fetchTipLiveBundle', () => {
  it('asks three background requests and degrades each failure to no data', async () => {
    // four first-half corners among the first events, two after the break:
    // the chips show the last eight, the count covers all of them
    const events = Array.from({ length: 20 }, (_, i) => ({
      id: i,
      type: i < 6 ? 'CORNER' : 'SUBSTITUTION',
      minute: i < 4 ? 10 + i : 60 + i,
      side: i % 2 === 0 || i >= 4 ? 'home' : 'away',
    }));
    serve({
      '/matches/1/goal-timing': { home: [], away: [] },
      '/matches/1/events': events,
      '/matches/1/live-stats': fail,
    });
    const bundle = await fetchTipLiveBundle('1', 't');
    expect(bundle.timing).toEqual({ home: [], away: [] });
    expect(bundle.events.map((e) => e.id)).toEqual([12, 13, 14, 15, 16, 17, 18, 19]);
    expect(bundle.firstHalfCorners).toEqual([2, 2]);
    expect(bundle.stats).toBeNull();
    expect(api.mock.calls.map((c) => [c[1], c[2]])).toEqual([
      ['/matches/1/goal-timing?window=30', { token: 't', bg: true }],
      ['/matches/1/events', { token: 't', bg: true }],
      ['/matches/1/live-stats', { token: 't', bg: true }],
    ]);
    await fetchTipLiveBundle('1', 't');
    expect(api).toHaveBeenCalledTimes(3);

    serve({
      '/matches/2/goal-timing': { home: 'x' },
      '/matches/2/events': {},
      '/matches/2/live-stats': { homeShots: 3 },
    });
    expect(await fetchTipLiveBundle('2', 't')).toEqual({
      timing: null,
      events: [],
      stats: { homeShots: 3 },
      firstHalfCorners: null,
    });
  });
});
