import { describe, expect, it } from 'vitest';
import { setTimeZone } from '../core/time';
import type { WidgetMatch } from './goals';
import { widgetOddsText, widgetScoreText, widgetStatusText } from './widgetDisplay';

const row = (over: Partial<WidgetMatch>): WidgetMatch => ({
  id: '1',
  homeTeamName: 'H',
  awayTeamName: 'A',
  homeTeamNameI18n: null,
  awayTeamNameI18n: null,
  status: 'IN_PLAY',
  statusShort: null,
  elapsed: null,
  score: null,
  kickoffTime: '',
  ...over,
});

describe('widget row texts', () => {
  it.each([
    [{ status: 'PAUSED' }, '中场'],
    [{ status: 'IN_PLAY', statusShort: 'HT', elapsed: 45 }, '中场'],
    [{ elapsed: 67, statusShort: '2H' }, "67'"],
    [{ statusShort: '2H' }, '2H'],
    [{}, '进行中'],
    [{ status: 'NS', kickoffTime: '2024-05-01 11:05:00' }, '19:05'],
    [{ status: 'NS', kickoffTime: 'soon' }, '未开赛'],
    [{ status: 'FINISHED', statusShort: 'FT' }, '完'],
    [{ status: 'POSTPONED', statusShort: 'PST' }, 'PST'],
    [{ status: 'CANCELLED' }, 'CANCELLED'],
  ])('status of %j is %s', (over, text) => {
    setTimeZone('Asia/Shanghai');
    expect(widgetStatusText(row(over))).toBe(text);
  });

  it('shows the full-time score or a dash', () => {
    expect(widgetScoreText(row({ score: '{"fulltime":{"home":2,"away":1}}' }))).toBe('2 : 1');
    expect(widgetScoreText(row({ score: '{"fulltime":{"home":"2","away":1}}' }))).toBe('-');
  });

  it('writes the handicap and over/under lines', () => {
    const ah = { label: '-0.5', homeOdd: '0.90', awayOdd: '1.00', line: -0.5, homeLets: true };
    const ou = { label: '2.5', overOdd: '0.95', underOdd: '0.85', line: 2.5 };
    expect(widgetOddsText({ ah, ou })).toBe('亚 -0.5 0.90/1.00 · 大 2.5 0.95/0.85');
    expect(widgetOddsText({ ah, ou: null })).toBe('亚 -0.5 0.90/1.00');
    expect(widgetOddsText({ ah: null, ou })).toBe('大 2.5 0.95/0.85');
    // A served price of null, as the feed and the odds requests may carry it.
    const noHome = { ...ah, homeOdd: null as unknown as string };
    expect(widgetOddsText({ ah: noHome, ou: { ...ou, underOdd: '' } })).toBe(
      '亚 -0.5 —/1.00 · 大 2.5 0.95/—',
    );
  });
});
