import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type TimeModule = typeof import('./time');

async function load(): Promise<TimeModule> {
  vi.resetModules();
  return import('./time');
}

function withoutSystemZone(language: string) {
  const real = Intl.DateTimeFormat.prototype.resolvedOptions;
  vi.spyOn(Intl.DateTimeFormat.prototype, 'resolvedOptions').mockImplementation(function (
    this: Intl.DateTimeFormat,
  ) {
    return { ...real.call(this), timeZone: undefined as unknown as string };
  });
  vi.spyOn(navigator, 'language', 'get').mockReturnValue(language);
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('zone resolution', () => {
  it('moves a zone from the older key', async () => {
    localStorage.setItem('desktop.tz', 'Asia/Tokyo');
    const t = await load();
    expect(t.resolveTimeZone()).toEqual({ zone: 'Asia/Tokyo', source: 'manual' });
    expect(t.currentTimeZone()).toBe('Asia/Tokyo');
    expect(localStorage.getItem('kavelt.tz')).toBe('Asia/Tokyo');
  });

  it('passes over a stored zone the formatter rejects', async () => {
    localStorage.setItem('kavelt.tz', 'Mars/Olympus');
    const t = await load();
    const system = new Intl.DateTimeFormat().resolvedOptions().timeZone;
    expect(t.resolveTimeZone()).toEqual({ zone: system, source: 'system' });
  });

  it.each([
    ['pt-BR', 'America/Sao_Paulo', 'language'],
    ['ZH-tw', 'Asia/Shanghai', 'language'],
    ['es-MX', 'America/Mexico_City', 'language'],
    ['fr-FR', 'Asia/Shanghai', 'fallback'],
    ['', 'Asia/Shanghai', 'language'],
  ])('without a system zone, language %j gives %s (%s)', async (language, zone, source) => {
    withoutSystemZone(language);
    const t = await load();
    expect(t.resolveTimeZone()).toEqual({ zone, source });
  });

  it('stores a manual choice, announces it, and forgets both keys for automatic', async () => {
    localStorage.setItem('desktop.tz', 'Asia/Tokyo');
    const t = await load();
    const announced = vi.fn();
    window.addEventListener(t.TZ_CHANGED_EVENT, announced);

    t.setTimeZone('America/New_York');
    expect(localStorage.getItem('kavelt.tz')).toBe('America/New_York');
    expect(t.timeZoneState).toMatchObject({ zone: 'America/New_York', rev: 1 });
    expect(t.timeZoneRevision.value).toBe(1);

    t.setTimeZone('');
    expect(localStorage.getItem('kavelt.tz')).toBeNull();
    expect(localStorage.getItem('desktop.tz')).toBeNull();
    expect(t.resolveTimeZone().source).toBe('system');
    expect(announced).toHaveBeenCalledTimes(2);
    window.removeEventListener(t.TZ_CHANGED_EVENT, announced);
  });

  it('keeps the manual choice in memory when storage cannot be read', async () => {
    const t = await load();
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    t.setTimeZone('Asia/Bangkok');
    expect(t.currentTimeZone()).toBe('Asia/Bangkok');
  });

  it('labels zones of the list and names the others by id', async () => {
    const t = await load();
    expect(t.TIME_ZONE_OPTIONS).toHaveLength(12);
    expect(t.timeZoneLabel('Asia/Tokyo')).toBe('日本 (UTC+9)');
    expect(t.timeZoneLabel('Europe/Paris')).toBe('Europe/Paris');
  });
});

describe('formatting', () => {
  let t: TimeModule;
  beforeEach(async () => {
    t = await load();
  });

  it.each([
    // value, semantic, zone, minute text
    ['2024-05-01 12:30:00.123456', 'utc', 'Asia/Shanghai', '2024-05-01 20:30'],
    ['2024-05-01 12:30:00', 'utc', 'Asia/Tokyo', '2024-05-01 21:30'],
    ['2024-05-01 12:30:00', 'utc', 'America/New_York', '2024-05-01 08:30'],
    ['2024-05-01 12:30:00', 'business', 'Asia/Shanghai', '2024-05-01 12:30'],
    ['2024-05-01 12:30:00', 'business', 'Asia/Tokyo', '2024-05-01 13:30'],
    ['2024-05-01 02:30:00', 'business', 'America/New_York', '2024-04-30 14:30'],
    ['2024-01-15T12:00:00', 'utc', 'America/New_York', '2024-01-15 07:00'],
    ['2024-05-01T12:30:00Z', 'business', 'Asia/Shanghai', '2024-05-01 20:30'],
    ['2024-05-01T12:30:00+08:00', 'utc', 'Asia/Shanghai', '2024-05-01 12:30'],
    ['2024-05-01T12:30:00+0900', 'utc', 'Asia/Shanghai', '2024-05-01 11:30'],
    ['2024-05-01T16:00:00Z', 'utc', 'Asia/Shanghai', '2024-05-02 00:00'],
    ['2024-02-29 12:30:00', 'utc', 'Asia/Shanghai', '2024-02-29 20:30'],
  ] as const)('%s (%s) in %s is %s', (value, semantic, zone, text) => {
    t.setTimeZone(zone);
    expect(t.formatServerTime(value, { semantic })).toBe(text);
  });

  it('formats dates, times and month-day texts in the zone in force', () => {
    t.setTimeZone('Asia/Shanghai');
    const value = '2024-05-01 12:30:00.123456';
    expect(t.formatServerTime(value, { precision: 'date' })).toBe('2024-05-01');
    expect(t.formatServerTime(value, { precision: 'time' })).toBe('20:30');
    expect(t.formatServerTime(value, { zone: 'Asia/Tokyo' })).toBe('2024-05-01 21:30');
    expect(t.formatServerTime(value, { zone: 'Nowhere/Land' })).toBe('2024-05-01 20:30');
    expect(t.formatDate(value)).toBe('2024-05-01');
    expect(t.formatMonthDayTime(value)).toBe('05-01 20:30');
    expect(t.formatBusinessTime('2024-05-01 12:30:00')).toBe('2024-05-01 12:30');
    expect(t.formatInZone(value, 'UTC', { precision: 'time' })).toBe('12:30');
  });

  it.each([
    [undefined],
    [null],
    [''],
    ['   '],
    ['not a time'],
    ['2024-13-45 99:00'],
    ['2024-02-30 10:00:00'],
    ['2023-02-29 10:00:00'],
    ['2024-04-31T10:00:00Z'],
  ])('shows %j as missing', (value) => {
    expect(t.formatServerTime(value)).toBe('—');
    expect(t.formatDate(value)).toBe('—');
    expect(t.formatMonthDayTime(value)).toBe('—');
    expect(t.formatBusinessTime(value)).toBe('—');
    expect(t.formatInZone(value)).toBe('');
  });

  it('gives the empty text for an invalid zone in formatInZone', () => {
    expect(t.formatInZone('2024-05-01 12:30:00', 'Nowhere/Land')).toBe('');
    expect(Number.isNaN(t.parseUtc('').getTime())).toBe(true);
  });
});
