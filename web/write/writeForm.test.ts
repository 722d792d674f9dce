import { afterEach, describe, expect, it } from 'vitest';
import { setTimeZone } from '../core/time';
import type { Match } from '../live/match';
import type { MatchOdds } from '../live/odds';
import {
  buildOddsReference,
  currentQuotes,
  initialTemplateId,
  lineNote,
  pickerCandidates,
  previewText,
  selectionLabel,
} from './writeForm';

function market(name: string, ...entries: Array<[string, Array<[string, string]>]>) {
  return {
    market: name,
    bookmakers: entries.map(([bookmaker, items]) => ({
      bookmaker,
      capturedAt: '2026-02-01T10:00:00',
      handicapLine: null,
      odds: JSON.stringify(items.map(([value, odd]) => ({ value, odd }))),
    })),
  };
}

const m = (id: string, extra: Partial<Match> = {}): Match => ({
  id,
  homeTeamName: `H${id}`,
  awayTeamName: `A${id}`,
  ...extra,
});

afterEach(() => setTimeZone(''));

describe('labels and the line', () => {
  it.each([
    ['HANDICAP', 'AWAY', -0.5, '（盘口 +0.5）'],
    ['HANDICAP', 'HOME', -0.5, '（盘口 -0.5）'],
    ['HANDICAP', 'AWAY', 0, '（盘口 0）'],
    ['TOTAL_GOALS', 'OVER', 2.5, '（盘口 +2.5）'],
    ['TOTAL_GOALS', 'OVER', null, ''],
    ['WIN_DRAW_WIN', 'HOME', 1, ''],
  ])('%s %s with line %s notes %j', (mk, sel, line, note) => {
    expect(lineNote(mk, sel, line)).toBe(note);
  });

  it('adds the goal line to a total-goals selection only when known', () => {
    expect(selectionLabel('TOTAL_GOALS', 'OVER', 2.5)).toBe('大 2.5');
    expect(selectionLabel('TOTAL_GOALS', 'UNDER', null)).toBe('小');
    expect(selectionLabel('HANDICAP', 'AWAY', -0.5)).toBe('客队');
    expect(selectionLabel('ODD', 'X', null)).toBe('X');
  });
});

describe('preview', () => {
  it('is five lines in the display zone and empty without a match', () => {
    setTimeZone('Asia/Shanghai');
    const match = m('1', {
      homeTeamNameI18n: '阿森纳',
      leagueName: 'EPL',
      leagueNameI18n: '英超',
      kickoffTime: '2026-02-01T12:00:00Z',
    });
    const input = { match, market: 'HANDICAP', selection: 'AWAY', line: -0.5, article: '' };
    expect(previewText(input)).toBe(
      '【比赛】阿森纳 vs A1（英超）\n【时间】2026-02-01 20:00\n【推荐】让胜负 · 客队（盘口 +0.5）\n\n（分析正文待写 / 点「一键生成文章」）',
    );
    setTimeZone('Europe/London');
    expect(
      previewText({ ...input, article: '正文' })
        .split('\n')
        .slice(1),
    ).toEqual(['【时间】2026-02-01 12:00', '【推荐】让胜负 · 客队（盘口 +0.5）', '', '正文']);
    expect(previewText({ ...input, match: null })).toBe('');
  });
});

describe('picker candidates', () => {
  const both = m('both', { leagueName: '英超' });
  const upcoming = [m('u1', { leagueName: '英超' }), both, m('w', { leagueName: '英超' })];
  const hot = [both, m('h1', { leagueName: '英超' }), m('w', { leagueName: '英超' })];
  const written = (id: string) => id === 'w';

  it('lists the hot matches not written yet for an empty query', () => {
    expect(pickerCandidates({ query: ' ', upcoming, hot, server: [], written }).map((x) => x.id)).toEqual([
      'both',
      'h1',
    ]);
  });

  it('filters upcoming then hot once each, then appends new server results even when written', () => {
    // "w" is left out of the local results but still offered as a server result.
    const server = [m('s1'), both, m('w2'), m('w')];
    const got = pickerCandidates({
      query: '英超',
      upcoming,
      hot,
      server,
      written: (id) => id === 'w' || id === 'w2',
    });
    expect(got.map((x) => x.id)).toEqual(['u1', 'both', 'h1', 's1', 'w2', 'w']);
  });
});

describe('odds reference', () => {
  it('walks the article markets in table order, one line per label, opening beside current', () => {
    const current = {
      markets: [
        market('Over/Under', ['Bet365', [['Over 3', '2.00']]]),
        market('Goal Line', [
          'Bet365',
          [
            ['Over 2.5', '1.90'],
            ['Under 2.5', '1.95'],
          ],
        ]),
        market('Asian Handicap', [
          'Crown',
          [
            ['Home -0.5', '1.95'],
            ['Away -0.5', '1.85'],
          ],
        ]),
        market('Match Winner', ['Crown', []]),
      ],
    } as unknown as MatchOdds;
    const opening = {
      markets: [
        market('Asian Handicap', [
          'Crown',
          [
            ['Home -0.5', '2.00'],
            ['Away -0.5', '1.85'],
          ],
        ]),
        market('Goal Line', ['Crown', [['Over 2.5', '1.50']]]),
      ],
    } as unknown as MatchOdds;
    expect(buildOddsReference(current, opening)).toEqual([
      {
        label: '亚盘',
        bookmaker: 'Crown',
        ah: true,
        rows: [
          { value: 'Home -0.5', opening: '2.00', current: '1.95', changed: true },
          { value: 'Away -0.5', opening: '1.85', current: '1.85', changed: false },
        ],
      },
      {
        label: '大小球',
        bookmaker: 'Bet365',
        ah: false,
        rows: [
          { value: 'Over 2.5', opening: '1.90', current: '1.90', changed: false },
          { value: 'Under 2.5', opening: '1.95', current: '1.95', changed: false },
        ],
      },
    ]);
    expect(buildOddsReference(null, opening)).toEqual([]);
  });

  it('takes the goal line from "Over/Under" when "Goal Line" gives none', () => {
    const current = {
      markets: [
        market(
          'Asian Handicap',
          [
            'Pinnacle',
            [
              ['Home +0.25', '1.9'],
              ['Away +0.25', '1.9'],
            ],
          ],
          [
            'Bet365',
            [
              ['Home -1', '2.1'],
              ['Away -1', '1.7'],
            ],
          ],
        ),
        market('Over/Under', [
          'Bet365',
          [
            ['Over 2.75', '1.8'],
            ['Under 2.75', '2.0'],
          ],
        ]),
      ],
    } as unknown as MatchOdds;
    const { ah, ou } = currentQuotes(current);
    expect([ah?.line, ou?.line]).toEqual([-1, 2.75]);
    expect(currentQuotes(null)).toEqual({ ah: null, ou: null });
  });
});

describe('initial template', () => {
  const templates = [
    { id: 'veteran', name: '默认', style: '', builtin: true },
    { id: 'custom-a', name: '我的模版', style: 's' },
  ];
  it.each([
    ['custom-z', templates, 'custom-z'],
    [null, templates, 'custom-a'],
    [null, templates.slice(0, 1), 'veteran'],
  ])('stored %j gives %j', (stored, list, id) => {
    expect(initialTemplateId(stored, list)).toBe(id);
  });
});
