import { afterAll, describe, expect, it } from 'vitest';
import { setTimeZone } from '../core/time';
import { datesForRange, kickoffInDates, localDateKey, shiftDateKey } from './matchDates';

afterAll(() => setTimeZone(''));

const at = (iso: string) => new Date(iso).getTime();

describe('date ranges', () => {
  // [zone, now (UTC), range, custom date, expected keys]
  const cases: Array<[string, string, string, string | null, string[]]> = [
    ['Asia/Shanghai', '2024-05-01T16:30:00Z', 'today', null, ['2024-05-02']],
    ['Asia/Shanghai', '2024-05-01T16:30:00Z', 'yesterday', null, ['2024-05-01']],
    ['Asia/Shanghai', '2024-05-01T15:59:00Z', 'yesterday', null, ['2024-04-30']],
    ['Asia/Shanghai', '2024-05-01T16:30:00Z', '3d', null, ['2024-05-02', '2024-05-01', '2024-04-30']],
    [
      'Asia/Shanghai',
      '2024-03-02T02:00:00Z',
      '7d',
      null,
      ['2024-03-02', '2024-03-01', '2024-02-29', '2024-02-28', '2024-02-27', '2024-02-26', '2024-02-25'],
    ],
    ['Asia/Shanghai', '2024-05-01T16:30:00Z', 'custom', '2024-04-20', ['2024-04-20']],
    ['Asia/Shanghai', '2024-05-01T16:30:00Z', 'custom', null, ['2024-05-02']],
    [
      'Asia/Shanghai',
      '2024-05-01T16:30:00Z',
      'anything else',
      null,
      ['2024-05-02', '2024-05-01', '2024-04-30', '2024-04-29', '2024-04-28', '2024-04-27', '2024-04-26'],
    ],
    // 23:30 on the 25-hour day that ends daylight saving: a 24-hour step back
    // would still be on the same day.
    ['America/New_York', '2025-11-03T04:30:00Z', 'yesterday', null, ['2025-11-01']],
    ['America/New_York', '2025-11-03T04:30:00Z', 'today', null, ['2025-11-02']],
    // 00:30 after the 23-hour day that starts it: a 24-hour step would skip a day.
    ['America/New_York', '2025-03-10T04:30:00Z', 'yesterday', null, ['2025-03-09']],
    ['America/New_York', '2025-03-10T04:30:00Z', '3d', null, ['2025-03-10', '2025-03-09', '2025-03-08']],
    [
      'America/New_York',
      '2025-03-10T04:30:00Z',
      '7d',
      null,
      ['2025-03-10', '2025-03-09', '2025-03-08', '2025-03-07', '2025-03-06', '2025-03-05', '2025-03-04'],
    ],
  ];
  it.each(cases)('%s at %s, %s %s', (zone, now, range, custom, expected) => {
    setTimeZone(zone);
    expect(datesForRange(range, custom, at(now))).toEqual(expected);
  });

  it('steps over month, year and leap-day boundaries on the calendar', () => {
    expect(shiftDateKey('2024-01-01', -1)).toBe('2023-12-31');
    expect(shiftDateKey('2024-03-01', -1)).toBe('2024-02-29');
    expect(shiftDateKey('2023-03-01', -1)).toBe('2023-02-28');
    expect(shiftDateKey('2024-12-31', 1)).toBe('2025-01-01');
    expect(shiftDateKey('not a date', -1)).toBe('');
  });

  it('gives no keys for an instant that is not a time', () => {
    setTimeZone('Asia/Shanghai');
    expect(localDateKey(Number.NaN)).toBe('');
    expect(datesForRange('3d', null, Number.NaN)).toEqual([]);
  });
});

describe('kickoffInDates', () => {
  it('places a UTC kickoff on the display zone date', () => {
    const match = { kickoffTime: '2025-11-02 03:30:00' };
    setTimeZone('America/New_York');
    expect(kickoffInDates(match, ['2025-11-01'])).toBe(true);
    expect(kickoffInDates(match, ['2025-11-02'])).toBe(false);
    setTimeZone('Asia/Shanghai');
    expect(kickoffInDates(match, ['2025-11-02', '2025-11-01'])).toBe(true);
  });

  it.each([
    [{ kickoffTime: '2025-11-02 03:30:00' }, []],
    [{ kickoffTime: 'soon' }, ['2025-11-02']],
    [{ kickoffTime: '' }, ['2025-11-02']],
    [{}, ['2025-11-02']],
  ])('is false for %j in %j', (match, keys) => {
    expect(kickoffInDates(match, keys)).toBe(false);
  });
});
