// The display time zone of this window and the formatting of the API
// server's timestamps in it. Dates go through the web view's Intl formatter
// only; there is no zone table of our own.

import { isCalendarDate } from './calendar';
import { reactive, ref } from 'vue';
import { persistInBackground } from './userData';

export type TimeZoneSource = 'manual' | 'system' | 'language' | 'fallback';
export type TimeSemantic = 'utc' | 'business';
export type TimePrecision = 'minute' | 'date' | 'time';

const TZ_KEY = 'kavelt.tz';
const LEGACY_TZ_KEY = 'desktop.tz';
const FALLBACK_ZONE = 'Asia/Shanghai';
export const TZ_CHANGED_EVENT = 'kavelt:tz-changed';
const MISSING = '—';

export const TIME_ZONE_OPTIONS: ReadonlyArray<{ value: string; label: string }> = [
  { value: '', label: '自动（跟随系统）' },
  { value: 'Asia/Shanghai', label: '中国 (UTC+8)' },
  { value: 'Asia/Tokyo', label: '日本 (UTC+9)' },
  { value: 'Asia/Bangkok', label: '泰国 (UTC+7)' },
  { value: 'Asia/Ho_Chi_Minh', label: '越南 (UTC+7)' },
  { value: 'Asia/Jakarta', label: '印尼西部 (UTC+7)' },
  { value: 'Europe/London', label: '英国 (UTC+0/+1)' },
  { value: 'America/New_York', label: '美国东部 (UTC-5/-4)' },
  { value: 'America/Los_Angeles', label: '美国西部 (UTC-8/-7)' },
  { value: 'America/Sao_Paulo', label: '巴西 (UTC-3)' },
  { value: 'America/Mexico_City', label: '墨西哥 (UTC-6)' },
  { value: 'UTC', label: 'UTC' },
];

const LANGUAGE_ZONES: ReadonlyArray<[string, string]> = [
  ['zh', 'Asia/Shanghai'],
  ['th', 'Asia/Bangkok'],
  ['vi', 'Asia/Ho_Chi_Minh'],
  ['id', 'Asia/Jakarta'],
  ['pt', 'America/Sao_Paulo'],
  ['es', 'America/Mexico_City'],
];

/** The zone in force and a revision that changes with it; read it to re-render on a change. */
export const timeZoneState = reactive({ zone: FALLBACK_ZONE, rev: 0 });
/** Increases together with `timeZoneState.rev`, for views that format with their own code. */
export const timeZoneRevision = ref(0);

// Used when local storage cannot be read at all.
let lastManualChoice: string | null = null;

const formatters = new Map<string, Intl.DateTimeFormat>();

function formatter(zone: string, precision: TimePrecision): Intl.DateTimeFormat {
  const key = `${zone}|${precision}`;
  let f = formatters.get(key);
  if (!f) {
    f = new Intl.DateTimeFormat('en-CA', {
      timeZone: zone,
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      ...(precision === 'date' ? {} : { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }),
    });
    formatters.set(key, f);
  }
  return f;
}

// Whether the engine knows a zone does not change while it runs, and finding
// out builds a formatter: far too slow (and too much native memory) to repeat
// for every time shown in a table.
const zoneValidity = new Map<string, boolean>();

export function isValidTimeZone(id: unknown): boolean {
  if (typeof id !== 'string' || id === '') return false;
  let valid = zoneValidity.get(id);
  if (valid === undefined) {
    try {
      new Intl.DateTimeFormat('en-CA', { timeZone: id });
      valid = true;
    } catch {
      valid = false;
    }
    zoneValidity.set(id, valid);
  }
  return valid;
}

function manualZone(): string | null {
  let stored: string | null;
  try {
    stored = localStorage.getItem(TZ_KEY);
  } catch {
    return isValidTimeZone(lastManualChoice) ? lastManualChoice : null;
  }
  if (isValidTimeZone(stored)) return stored;
  let legacy: string | null = null;
  try {
    legacy = localStorage.getItem(LEGACY_TZ_KEY);
  } catch {
    return null;
  }
  if (!isValidTimeZone(legacy)) return null;
  try {
    localStorage.setItem(TZ_KEY, legacy as string);
    persistInBackground(TZ_KEY, legacy);
  } catch {
    // The zone is still used; the copy is retried at the next resolution.
  }
  return legacy;
}

function systemZone(): string | null {
  try {
    const zone = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    return isValidTimeZone(zone) ? zone : null;
  } catch {
    return null;
  }
}

function languageZone(): string | null {
  const language = (typeof navigator !== 'undefined' && navigator.language) || 'zh-CN';
  const lower = language.toLowerCase();
  return LANGUAGE_ZONES.find(([prefix]) => lower.startsWith(prefix))?.[1] ?? null;
}

export function resolveTimeZone(): { zone: string; source: TimeZoneSource } {
  const manual = manualZone();
  if (manual) return { zone: manual, source: 'manual' };
  const system = systemZone();
  if (system) return { zone: system, source: 'system' };
  const language = languageZone();
  if (language) return { zone: language, source: 'language' };
  return { zone: FALLBACK_ZONE, source: 'fallback' };
}

export function timeZoneLabel(zone: string): string {
  return TIME_ZONE_OPTIONS.find((o) => o.value === zone)?.label ?? zone;
}

export function currentTimeZone(): string {
  return timeZoneState.zone;
}

/** Stores the user's choice (the empty text: automatic) and announces the change in this window. */
export function setTimeZone(zone: string): void {
  lastManualChoice = zone === '' ? null : zone;
  try {
    if (zone === '') {
      localStorage.removeItem(TZ_KEY);
      localStorage.removeItem(LEGACY_TZ_KEY);
      persistInBackground(TZ_KEY, null);
      persistInBackground(LEGACY_TZ_KEY, null);
    } else {
      localStorage.setItem(TZ_KEY, zone);
      persistInBackground(TZ_KEY, zone);
    }
  } catch {
    // The in-memory choice still applies to this window.
  }
  timeZoneState.zone = resolveTimeZone().zone;
  timeZoneState.rev++;
  timeZoneRevision.value++;
  try {
    window.dispatchEvent(new Event(TZ_CHANGED_EVENT));
  } catch {
    // Nobody to tell.
  }
}

/**
 * The instant of a server timestamp. Timestamps without an offset are UTC,
 * or UTC+8 for "business" times; absent or empty values give an invalid date.
 */
export function parseServerTime(value: unknown, semantic: TimeSemantic = 'utc'): Date {
  if (value === null || value === undefined) return new Date(Number.NaN);
  let text = String(value).trim();
  if (text === '') return new Date(Number.NaN);
  text = text.replace(' ', 'T').replace(/(\.\d{3})\d+/, '$1');
  // The date parser rolls impossible days over to the next month; such a
  // timestamp is unreadable, not a real moment.
  const ymd = /^(\d{4})-(\d{2})-(\d{2})/.exec(text);
  if (ymd && !isCalendarDate(Number(ymd[1]), Number(ymd[2]), Number(ymd[3]))) return new Date(Number.NaN);
  const offset = /(?:[zZ]|([+-]\d{2}):?(\d{2}))$/.exec(text);
  if (!offset) text += semantic === 'business' ? '+08:00' : 'Z';
  // Date parsing is only guaranteed for the colon form of an offset.
  else if (offset[1]) text = `${text.slice(0, offset.index)}${offset[1]}:${offset[2]}`;
  return new Date(text);
}

export function parseUtc(value: unknown): Date {
  return parseServerTime(value, 'utc');
}

export interface FormatOptions {
  precision?: TimePrecision;
  semantic?: TimeSemantic;
  /** A zone other than the one in force; ignored when invalid. */
  zone?: string;
}

export function formatServerTime(value: unknown, options: FormatOptions = {}): string {
  // Read first so that views showing this text follow a change of zone.
  const inForce = timeZoneState.zone;
  void timeZoneState.rev;
  if (value === null || value === undefined) return MISSING;
  const instant = parseServerTime(value, options.semantic ?? 'utc');
  if (Number.isNaN(instant.getTime())) return MISSING;
  const zone = options.zone && isValidTimeZone(options.zone) ? options.zone : inForce;
  const precision = options.precision ?? 'minute';
  const parts: Record<string, string> = {};
  for (const p of formatter(zone, precision).formatToParts(instant)) parts[p.type] = p.value;
  const date = `${parts.year}-${parts.month}-${parts.day}`;
  if (precision === 'date') return date;
  const time = `${parts.hour === '24' ? '00' : parts.hour}:${parts.minute}`;
  return precision === 'time' ? time : `${date} ${time}`;
}

/** Like `formatServerTime` for UTC timestamps, but the empty text where that shows "—". */
export function formatInZone(
  value: unknown,
  zone: string = currentTimeZone(),
  options: { precision?: TimePrecision } = {},
): string {
  if (value === null || value === undefined) return '';
  if (Number.isNaN(parseUtc(value).getTime()) || !isValidTimeZone(zone)) return '';
  const text = formatServerTime(value, { precision: options.precision ?? 'minute', zone });
  return text === MISSING ? '' : text;
}

/** YYYY-MM-DD in the zone in force. */
export function formatDate(value: unknown): string {
  return formatInZone(value, currentTimeZone(), { precision: 'date' }) || MISSING;
}

/** MM-DD HH:mm in the zone in force. */
export function formatMonthDayTime(value: unknown): string {
  const text = formatInZone(value, currentTimeZone());
  return text ? text.replace(/^\d+-/, '') : MISSING;
}

/** A business (UTC+8) timestamp in the zone in force. */
export function formatBusinessTime(value: unknown): string {
  return formatServerTime(value, { precision: 'minute', semantic: 'business' });
}

/** Resolves the zone again, for a storage that was restored under this window. */
export function refreshTimeZone(): void {
  const zone = resolveTimeZone().zone;
  if (zone === timeZoneState.zone) return;
  timeZoneState.zone = zone;
  timeZoneState.rev++;
  timeZoneRevision.value++;
}

timeZoneState.zone = resolveTimeZone().zone;
