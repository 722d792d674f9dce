// Calendar-date keys (YYYY-MM-DD) in the display time zone, used to ask the
// server for one day's matches and to tell which day a kickoff belongs to.
import { formatServerTime } from '../core/time';
import type { DateRangeKey, Match } from './match';

const DATE_KEY = /^(\d{4})-(\d{2})-(\d{2})$/;

export function localDateKey(instant: Date | number = Date.now()): string {
  const date = new Date(instant);
  if (Number.isNaN(date.getTime())) return '';
  return formatServerTime(date.toISOString(), { precision: 'date' });
}

/**
 * The key `days` calendar days after `key` (negative: before). Days are
 * counted on the calendar, not as 24-hour steps: in a zone with daylight
 * saving a day lasts 23 or 25 hours, and a fixed step lands on the same day
 * or skips one.
 */
export function shiftDateKey(key: string, days: number): string {
  const m = DATE_KEY.exec(key);
  if (!m) return '';
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3]) + days));
  const year = String(d.getUTCFullYear()).padStart(4, '0');
  const month = String(d.getUTCMonth() + 1).padStart(2, '0');
  const day = String(d.getUTCDate()).padStart(2, '0');
  return `${year}-${month}-${day}`;
}

function daysBack(today: string, count: number): string[] {
  const keys: string[] = [];
  for (let i = 0; i < count; i++) keys.push(shiftDateKey(today, -i));
  return keys;
}

/** Date keys of a board range, newest first. */
export function datesForRange(
  range: DateRangeKey | string,
  customDate?: string | null,
  now: Date | number = Date.now(),
): string[] {
  if (range === 'custom' && customDate) return [customDate];
  const today = localDateKey(now);
  if (!DATE_KEY.test(today)) return [];
  switch (range) {
    case 'custom':
    case 'today':
      return [today];
    case 'yesterday':
      return [shiftDateKey(today, -1)];
    case '3d':
      return daysBack(today, 3);
    default:
      return daysBack(today, 7);
  }
}

export function kickoffInDates(match: Pick<Match, 'kickoffTime'>, keys: readonly string[]): boolean {
  if (!keys || keys.length === 0 || !match?.kickoffTime) return false;
  const key = formatServerTime(match.kickoffTime, { precision: 'date', semantic: 'utc' });
  return DATE_KEY.test(key) && keys.includes(key);
}
