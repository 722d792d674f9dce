import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setTimeZone } from '../core/time';
import {
  asianHandicapQuote,
  buildOddsSeries,
  buildOddsSnapshot,
  distinctMarkets,
  isOddsStale,
  latestByBookmaker,
  latestCapturedAt,
  mergeOddsMessage,
  overUnderQuote,
  parseCapturedAt,
  parseOddsItems,
  preferredBookmaker,
  preferredOddsItems,
  type BookmakerOdds,
  type OddsMarket,
  type OddsMessage,
  type OddsSnapshot,
  type SnapshotPoint,
} from './odds';

beforeAll(() => setTimeZone('Asia/Shanghai'));
afterAll(() => setTimeZone(''));

const items = (...pairs: Array<[string, string]>) =>
  JSON.stringify(pairs.map(([value, odd]) => ({ value, odd })));
const capture = (bookmaker: string, capturedAt: string, odds: string): BookmakerOdds => ({
  bookmaker,
  capturedAt,
  handicapLine: null,
  odds,
});

describe('odds items and quotes', () => {
  it('keeps only items with a text value and odd', () => {
    const text = JSON.stringify([
      { value: 'Home', odd: '1.9' },
      { value: 'Away', odd: 1.9 },
      null,
      'x',
      { odd: '2' },
    ]);
    expect(parseOddsItems(text)).toEqual([{ value: 'Home', odd: '1.9' }]);
    expect(parseOddsItems('{"value":"Home"}')).toEqual([]);
    expect(parseOddsItems('not json')).toEqual([]);
    expect(parseOddsItems(null)).toEqual([]);
  });

  it.each([
    [
      [
        ['Home -0.5', '1.90'],
        ['Away', '1.95'],
      ],
      { homeOdd: '1.90', awayOdd: '1.95', line: -0.5, homeLets: true, label: '-0.5' },
    ],
    [
      [
        ['Home +0.25', '2.0'],
        ['Away -0.25', '1.8'],
      ],
      { homeOdd: '2.0', awayOdd: '1.8', line: 0.25, homeLets: false, label: '+0.25' },
    ],
    [
      [
        ['Home 0', '1.9'],
        ['Away 0', '1.9'],
      ],
      { homeOdd: '1.9', awayOdd: '1.9', line: 0, homeLets: false, label: '0' },
    ],
    [
      [
        ['Away -1.75', '1.9'],
        ['Home 1.75', '1.9'],
      ],
      { homeOdd: '1.9', awayOdd: '1.9', line: 1.75, homeLets: false, label: '+1.75' },
    ],
    [[['Home -0.5', '1.90']], null],
    [
      [
        ['Home', '1.90'],
        ['Away', '1.95'],
      ],
      null,
    ],
  ])('handicap quote of %j', (pairs, quote) => {
    expect(asianHandicapQuote(parseOddsItems(items(...(pairs as Array<[string, string]>))))).toEqual(quote);
  });

  it.each([
    [
      [
        ['Over 2.5', '1.85'],
        ['Under 2.5', '2.05'],
      ],
      { overOdd: '1.85', underOdd: '2.05', line: 2.5, label: '2.5' },
    ],
    [
      [
        ['Under 3', '2.0'],
        ['Over 3', '1.8'],
      ],
      { overOdd: '1.8', underOdd: '2.0', line: 3, label: '3' },
    ],
    [
      [
        ['Over 2.75', '1.9'],
        ['Under 2.75', '1.9'],
      ],
      { overOdd: '1.9', underOdd: '1.9', line: 2.75, label: '2.75' },
    ],
    [[['Over 2.5', '1.85']], null],
  ])('over/under quote of %j', (pairs, quote) => {
    expect(overUnderQuote(parseOddsItems(items(...(pairs as Array<[string, string]>))))).toEqual(quote);
  });
});

describe('preferred bookmaker', () => {
  const market = (name: string, ...entries: BookmakerOdds[]): OddsMarket => ({
    market: name,
    bookmakers: entries,
  });
  const ah = (odd: string) => items(['Home -0.5', odd], ['Away 0.5', '1.9']);

  it.each([
    [['Pinnacle', 'Crown', 'SBO'], 'Crown'],
    [['SBO', 'Pinnacle', 'Bet365'], 'Bet365'],
    [['SBO', '188Bet'], 'SBO'],
    [[], null],
  ])('among %j is %j', (names, expected) => {
    const markets = [
      market('Asian Handicap', ...names.map((n) => capture(n, '2024-05-01 10:00:00', ah('1.9')))),
    ];
    expect(preferredBookmaker(markets, 'Asian Handicap')).toBe(expected);
  });

  it('passes over captures whose odds are unreadable', () => {
    const markets = [
      market(
        'Asian Handicap',
        capture('Bet365', '2024-05-01 10:00:00', 'oops'),
        capture('Crown', '2024-05-01 10:00:00', ah('2.0')),
      ),
    ];
    expect(preferredBookmaker(markets, 'Asian Handicap')).toBe('Crown');
    expect(preferredBookmaker(markets, 'Goal Line')).toBeNull();
    expect(preferredBookmaker(null, 'Asian Handicap')).toBeNull();
  });

  it('takes each bookmaker latest capture, the first on equal times', () => {
    const m = market(
      'Asian Handicap',
      capture('Crown', '2024-05-01 10:00:00', ah('1.80')),
      capture('Crown', '2024-05-01 10:05:00', ah('1.85')),
      capture('Crown', '2024-05-01 10:05:00', ah('1.99')),
      capture('Crown', '2024-05-01 09:00:00', ah('1.70')),
    );
    expect(latestByBookmaker(m).get('Crown')?.capturedAt).toBe('2024-05-01 10:05:00');
    expect(preferredOddsItems([m], 'Asian Handicap')?.[0]).toEqual({ value: 'Home -0.5', odd: '1.85' });
  });
});

describe('capture times', () => {
  it.each([
    ['2024-05-01 12:30:00', Date.UTC(2024, 4, 1, 12, 30)],
    ['2024-05-01T12:30:00Z', Date.UTC(2024, 4, 1, 12, 30)],
    ['2024-05-01T12:30:00+08:00', Date.UTC(2024, 4, 1, 4, 30)],
    ['2024-05-01T12:30:00+0800', Date.UTC(2024, 4, 1, 4, 30)],
    ['', undefined],
    ['yesterday', undefined],
    [null, undefined],
  ])('%j', (text, ms) => {
    expect(parseCapturedAt(text)).toBe(ms);
  });

  it('finds the latest capture over all markets', () => {
    const markets: OddsMarket[] = [
      { market: 'A', bookmakers: [capture('x', '2024-05-01 10:00:00', '[]'), capture('y', 'bad', '[]')] },
      { market: 'B', bookmakers: [capture('x', '2024-05-01 11:00:00', '[]')] },
    ];
    expect(latestCapturedAt(markets)).toBe(Date.UTC(2024, 4, 1, 11));
    expect(latestCapturedAt([])).toBeUndefined();
  });
});

describe('snapshots', () => {
  const T0 = Date.UTC(2024, 5, 1, 12, 0, 0);
  const iso = (ms: number) => new Date(ms).toISOString();
  const msg = (fields: Partial<OddsMessage>): OddsMessage => ({
    matchId: '1',
    market: 'Asian Handicap',
    bookmaker: 'Crown',
    handicapLine: null,
    odds: items(['Home -0.25', '1.90'], ['Away 0.25', '1.95']),
    capturedAt: iso(T0),
    ...fields,
  });
  const base: OddsSnapshot = { ah: null, ou: null, at: T0, bmAh: 'Crown', bmOu: 'Bet365' };

  it('builds the board snapshot from the preferred bookmakers', () => {
    const snapshot = buildOddsSnapshot(
      {
        markets: [
          {
            market: 'Asian Handicap',
            bookmakers: [
              capture('Pinnacle', '2024-05-01 10:00:00', items(['Home -1', '1.9'], ['Away 1', '1.9'])),
            ],
          },
          {
            market: 'Over/Under',
            bookmakers: [
              capture('Crown', '2024-05-01 11:00:00', items(['Over 3', '1.8'], ['Under 3', '2.0'])),
            ],
          },
        ],
      },
      5,
    );
    expect(snapshot).toMatchObject({
      bmAh: 'Pinnacle',
      bmOu: 'Crown',
      at: Date.UTC(2024, 4, 1, 11),
      fetchedAt: 5,
    });
    expect(snapshot.ah?.label).toBe('-1');
    expect(snapshot.ou?.line).toBe(3);
    expect(snapshot.failedAt).toBeUndefined();
    expect(buildOddsSnapshot(null, 5)).toMatchObject({ ah: null, ou: null, failedAt: 5 });
  });

  it.each([
    ['90 s older than the snapshot is applied', -90_000, true],
    ['121 s older is ignored', -121_000, false],
    ['exactly 120 s older is applied', -120_000, true],
  ])('a message %s', (_name, offset, applied) => {
    const next = mergeOddsMessage(base, msg({ capturedAt: iso(T0 + offset) }), 42);
    expect(next.fetchedAt).toBe(42);
    expect(next.ah?.line ?? null).toBe(applied ? -0.25 : null);
    expect(next.at).toBe(applied ? T0 + offset : T0);
  });

  it.each([
    ['Bet365', true],
    ['Crown', true],
    ['Pinnacle', false],
    ['SBO', false],
  ])('a snapshot held by Crown takes a %s handicap: %s', (bookmaker, taken) => {
    const next = mergeOddsMessage(base, msg({ bookmaker }), 1);
    expect(next.ah !== null).toBe(taken);
    expect(next.bmAh).toBe(taken ? bookmaker : 'Crown');
  });

  it('lets any bookmaker fill an empty snapshot and unlisted ones replace each other', () => {
    const first = mergeOddsMessage(null, msg({ bookmaker: 'SBO' }), 1);
    expect(first.bmAh).toBe('SBO');
    const second = mergeOddsMessage(
      first,
      msg({ bookmaker: '188Bet', odds: items(['Home -1', '2'], ['Away 1', '2']) }),
      2,
    );
    expect(second).toMatchObject({ bmAh: '188Bet', fetchedAt: 2 });
    expect(second.ah?.line).toBe(-1);
  });

  it('ranks a message without a bookmaker last and keeps the held name', () => {
    expect(mergeOddsMessage(base, msg({ bookmaker: null }), 1).ah).toBeNull();
    const next = mergeOddsMessage({ ah: null, ou: null, bmAh: null }, msg({ bookmaker: null }), 1);
    expect(next.ah?.label).toBe('-0.25');
    expect(next.bmAh).toBeNull();
  });

  it('takes the line from handicapLine when the selections carry none', () => {
    const next = mergeOddsMessage(
      base,
      msg({ odds: items(['Home', '1.9'], ['Away', '1.9']), handicapLine: -0.25 }),
      1,
    );
    expect(next.ah).toEqual({ homeOdd: '1.9', awayOdd: '1.9', line: -0.25, homeLets: true, label: '-0.25' });
    const none = mergeOddsMessage(base, msg({ odds: items(['Home', '1.9'], ['Away', '1.9']) }), 1);
    expect(none.ah).toBeNull();
  });

  it('routes each market to its quote', () => {
    const ou = items(['Over 2.5', '1.9'], ['Under 2.5', '1.9']);
    const ahItems = items(['Home -0.5', '1.9'], ['Away 0.5', '1.9']);
    expect(mergeOddsMessage(base, msg({ market: 'Goal Line', bookmaker: 'Bet365', odds: ou })).ou?.line).toBe(
      2.5,
    );
    expect(mergeOddsMessage(base, msg({ market: 'Over/Under', bookmaker: 'Crown', odds: ou })).ou).toBeNull();
    const half = mergeOddsMessage(
      base,
      msg({ market: 'Asian Handicap Half', bookmaker: 'SBO', odds: ahItems }),
    );
    expect(half).toMatchObject({ ahHalf: { line: -0.5 }, bmAh: 'Crown', ah: null });
    expect(
      mergeOddsMessage(base, msg({ market: 'Goal Line Half', bookmaker: null, odds: ou })).ouHalf?.label,
    ).toBe('2.5');
    expect(mergeOddsMessage(base, msg({ market: 'Corners', odds: ou }), 3)).toEqual({
      ...base,
      fetchedAt: 3,
    });
  });

  it('leaves the capture time alone when the message time does not parse', () => {
    const next = mergeOddsMessage(base, msg({ capturedAt: 'later' }), 1);
    expect(next.at).toBe(T0);
    expect(next.ah).not.toBeNull();
  });

  it.each([
    [T0 - 600_000, true, false],
    [T0 - 600_001, true, true],
    [T0 - 10_000_000, false, false],
    [null, true, false],
  ])('fetched at %s, live %s: stale %s', (last, live, stale) => {
    expect(isOddsStale(last, T0, live)).toBe(stale);
  });
});

describe('odds series', () => {
  const point = (fields: Partial<SnapshotPoint>): SnapshotPoint => ({
    capturedAt: '2024-05-01 10:00:00',
    bookmaker: 'Crown',
    market: 'Asian Handicap',
    handicapLine: -0.5,
    odds: '[]',
    ...fields,
  });
  const ahAt = (capturedAt: string, home: string, away = '1.90') =>
    point({ capturedAt, odds: items(['Home -0.5', home], ['Away 0.5', away]) });

  it('keeps distinct prices in time order with their directions', () => {
    const history = [
      ahAt('2024-05-01 10:10:00', '1.95'),
      ahAt('2024-05-01 10:00:00', '1.90'),
      ahAt('2024-05-01 10:05:00', '1.90'),
      ahAt('2024-05-01 10:20:00', '1.9'),
    ];
    const [home, away] = buildOddsSeries(history, null, null);
    expect(home.value).toBe('Home -0.5');
    expect(home.history.map((p) => [p.odd, p.dir, p.at])).toEqual([
      ['1.9', 'down', '18:20'],
      ['1.95', 'up', '18:10'],
      ['1.90', 'flat', '18:00'],
    ]);
    expect(home).toMatchObject({ net: 0, changed: true, opening: { odd: '1.90' }, current: { odd: '1.9' } });
    expect(away).toMatchObject({ value: 'Away 0.5', changed: false, net: 0 });
    expect(away.history).toHaveLength(1);
  });

  it('filters by market, skips unreadable captures and prices that are not numbers', () => {
    const history = [
      ahAt('2024-05-01 10:00:00', '1.90'),
      point({ market: 'Goal Line', odds: items(['Over 2.5', '1.8']) }),
      point({ odds: 'broken' }),
      point({ odds: items(['Home -0.5', '-']) }),
    ];
    expect(buildOddsSeries(history, 'Goal Line').map((s) => s.value)).toEqual(['Over 2.5']);
    expect(buildOddsSeries(history, 'Asian Handicap').map((s) => s.current.odd)).toEqual(['1.90', '1.90']);
    expect(buildOddsSeries(null)).toEqual([]);
  });

  it('keeps markets that share a selection name apart when no market is chosen', () => {
    const history = [
      point({ market: 'Goal Line', odds: items(['Over 0.5', '1.30']) }),
      point({
        market: 'Goal Line Half',
        capturedAt: '2024-05-01 10:01:00',
        odds: items(['Over 0.5', '1.80']),
      }),
      point({ market: 'Goal Line', capturedAt: '2024-05-01 10:02:00', odds: items(['Over 0.5', '1.30']) }),
    ];
    const series = buildOddsSeries(history, null);
    expect(series.map((s) => [s.market, s.changed, s.current.odd])).toEqual([
      ['Goal Line', false, '1.30'],
      ['Goal Line Half', false, '1.80'],
    ]);
  });

  it('orders changed series first, then by bookmaker and selection', () => {
    const history = [
      point({ bookmaker: 'Pinnacle', odds: items(['Home -0.5', '1.9'], ['Away 0.5', '1.9']) }),
      point({ bookmaker: 'Crown', odds: items(['Home -0.5', '1.9']) }),
      point({ bookmaker: 'Pinnacle', capturedAt: '2024-05-01 11:00:00', odds: items(['Away 0.5', '2.0']) }),
    ];
    expect(buildOddsSeries(history).map((s) => `${s.bookmaker} ${s.value}`)).toEqual([
      'Pinnacle Away 0.5',
      'Crown Home -0.5',
      'Pinnacle Home -0.5',
    ]);
  });

  it('takes the half-time point from the latest matching half-time capture', () => {
    const history = [
      ahAt('2024-05-01 10:00:00', '1.90'),
      point({ market: 'Over/Under', odds: items(['Over 2.5', '1.8']) }),
    ];
    const ht = [
      point({
        capturedAt: '2024-05-01 11:00:00',
        odds: items(['Home -0.25', '1.70']),
        htSource: 'pre_ht_last_tick',
      }),
      point({
        capturedAt: '2024-05-01 11:00:00',
        odds: items(['Home -0.25', '1.75']),
        htSource: 'current_snapshot',
      }),
      point({ capturedAt: '2024-05-01 12:00:00', bookmaker: 'Bet365', odds: items(['Home -0.25', '9.9']) }),
      point({ capturedAt: '2024-05-01 12:00:00', market: 'Goal Line', odds: items(['Over 1.5', '2.1']) }),
    ];
    const series = buildOddsSeries(history, null, ht);
    const home = series.find((s) => s.value === 'Home -0.5');
    const away = series.find((s) => s.value === 'Away 0.5');
    const over = series.find((s) => s.value === 'Over 2.5');
    expect(home?.ht).toEqual({ odd: '1.75', at: '19:00', dir: 'flat', source: 'current_snapshot' });
    expect(away?.ht).toBeUndefined();
    expect(over?.ht).toEqual({ odd: '2.1', at: '20:00', dir: 'flat', source: null });
  });

  it('lists markets in order of first appearance', () => {
    const history = [point({ market: 'B' }), point({ market: 'A' }), point({ market: 'B' })];
    expect(distinctMarkets(history)).toEqual(['B', 'A']);
  });
});
