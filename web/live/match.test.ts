import { describe, expect, it } from 'vitest';
import {
  awayTeamDisplayName,
  countFirstHalfCorners,
  formatOdd,
  formatScore,
  formatScoreOrHalfTime,
  halfTimeScoreText,
  homeTeamDisplayName,
  isEmptyStats,
  isMajorLeague,
  leagueDisplayName,
  leagueShortName,
  lotteryIssueSuffix,
  lotteryNumbers,
  matchesLotteryFilter,
  parseFirstHalfStats,
  parseFullTimeScore,
  parseHalfTimeScore,
  statusRank,
  translateSelection,
  type Match,
  type MatchEvent,
} from './match';

const score = (v: unknown) => JSON.stringify(v);

describe('score readers', () => {
  // [case, score text, formatScore, formatScoreOrHalfTime, halfTimeScoreText, parseFullTimeScore, parseHalfTimeScore]
  const cases: Array<[string, string | null, string, string, string, unknown, unknown]> = [
    [
      'full and half time',
      score({ fulltime: { home: 2, away: 1 }, halftime: { home: 1, away: 0 } }),
      '2 : 1',
      '2 : 1',
      '1 - 0',
      { home: 2, away: 1 },
      [1, 0],
    ],
    ['flat older form', score({ home: 1, away: 1 }), '1 : 1', '1 : 1', '—', null, null],
    ['goals as text', score({ fulltime: { home: '1', away: '0' } }), '1 : 0', '1 : 0', '—', null, null],
    ['half time only', score({ halftime: { home: 0, away: 0 } }), '', '0 : 0', '0 - 0', null, [0, 0]],
    ['null parts', score({ fulltime: { home: null, away: 1 }, halftime: null }), '', '', '—', null, null],
    ['empty text', '', '', '', '—', null, null],
    ['null', null, '', '', '—', null, null],
    ['not JSON', '{2:1', '', '', '—', null, null],
    ['JSON but not an object', '3', '', '', '—', null, null],
    ['values of an unexpected kind', score({ fulltime: { home: {}, away: true } }), '', '', '—', null, null],
  ];
  it.each(cases)('%s', (_name, text, full, fullOrHalf, htText, parsedFull, parsedHalf) => {
    expect(formatScore(text)).toBe(full);
    expect(formatScoreOrHalfTime(text)).toBe(fullOrHalf);
    expect(halfTimeScoreText({ score: text })).toBe(htText);
    expect(parseFullTimeScore(text)).toEqual(parsedFull);
    expect(parseHalfTimeScore(text)).toEqual(parsedHalf);
  });
});

describe('first-half statistics', () => {
  it('splits each pair into the two sides and leaves missing values null', () => {
    const stats = parseFirstHalfStats(
      score({ possession: { home: 55, away: 45 }, shots_on_target: { home: 2 }, attacks: 'x' }),
    );
    expect(stats).toEqual({
      home: { possession: 55, shots_on_target: 2, attacks: null, dangerous_attacks: null },
      away: { possession: 45, shots_on_target: null, attacks: null, dangerous_attacks: null },
    });
    expect(isEmptyStats(stats)).toBe(false);
  });

  it.each([
    ['', null],
    ['nope', null],
  ])('reads %j as nothing', (text, expected) => {
    expect(parseFirstHalfStats(text)).toBe(expected);
    expect(isEmptyStats(parseFirstHalfStats(text))).toBe(true);
  });

  it('counts all-zero statistics as empty', () => {
    expect(isEmptyStats(parseFirstHalfStats(score({ possession: { home: 0, away: 0 } })))).toBe(true);
  });

  it('counts first-half corners by side', () => {
    const events: MatchEvent[] = [
      { type: 'CORNER', minute: 3, side: 'home' },
      { type: 'corner_kick', minute: 45, side: 'away' },
      { type: 'Corner', minute: 40, side: 'home' },
      { type: 'CORNER', minute: 46, side: 'home' },
      { type: 'CORNER', side: 'away' },
      { type: 'GOAL', minute: 10, side: 'home' },
    ];
    expect(countFirstHalfCorners(events)).toEqual([2, 1]);
    expect(countFirstHalfCorners([{ type: 'GOAL', minute: 1, side: 'home' }])).toEqual([0, 0]);
    expect(countFirstHalfCorners([])).toBeNull();
    expect(countFirstHalfCorners(null)).toBeNull();
  });
});

describe('lottery', () => {
  const m = (fields: Partial<Match>): Match => ({ id: '1', ...fields });
  const jcAndCz = m({ jingcaiNumber: '周三001', traditionalNumber: '5', beidanNumber: '' });

  it('lists the present numbers in programme order', () => {
    expect(lotteryNumbers(jcAndCz)).toEqual([
      { k: 'jc', t: '竞彩', n: '周三001' },
      { k: 'cz', t: '传足', n: '5' },
    ]);
  });

  it.each([
    ['', jcAndCz, true],
    ['', m({}), true],
    ['any', jcAndCz, true],
    ['any', m({}), false],
    ['jc', jcAndCz, true],
    ['bd', jcAndCz, false],
    ['cz', jcAndCz, true],
  ])('filter %j', (filter, match, passes) => {
    expect(matchesLotteryFilter(match, filter)).toBe(passes);
  });

  it('writes the issue suffix with a leading blank', () => {
    expect(lotteryIssueSuffix('24051')).toBe(' 24051期');
    expect(lotteryIssueSuffix('')).toBe('');
  });
});

describe('selections', () => {
  it.each([
    ['Away -0.5', true, '客 +0.5'],
    ['Away -0.5', false, '客 -0.5'],
    ['Away +0.25', true, '客 -0.25'],
    ['Away 0.5', true, '客 0.5'],
    ['Home 0', true, '主 0'],
    ['Home 0', false, '主 0'],
    ['Home -1', true, '主 -1'],
    ['Over 2.5', false, '大 2.5'],
    ['Under 3', false, '小 3'],
    ['Draw', false, '平'],
    ['1:0', false, '1:0'],
  ])('%j (handicap %s) reads %j', (selection, ah, expected) => {
    expect(translateSelection(selection, ah)).toBe(expected);
  });
});

describe('leagues', () => {
  it.each([
    ['英格兰超级联赛', true, '英超'],
    ['英超', true, '英超'],
    ['Ukrainian Premier League', true, 'Ukrainian Premier League'],
    ['葡萄牙超级联赛', true, '葡超'],
    ['中甲', false, '中甲'],
    ['premier league', false, 'premier league'],
    ['', false, '—'],
    ['constructor', false, 'constructor'],
    ['toString', false, 'toString'],
  ])('%j: major %s, short %j', (name, major, short) => {
    expect(isMajorLeague(name)).toBe(major);
    expect(leagueShortName(name)).toBe(short);
  });
});

describe('odds and state order', () => {
  it.each([
    [2, '2.00'],
    [1.9, '1.90'],
    ['1.875', '1.88'],
    ['停售', '停售'],
    ['', '—'],
    ['  ', '—'],
    [null, '—'],
    [undefined, '—'],
    [Number.NaN, '—'],
  ])('formatOdd(%j) is %j', (value, text) => {
    expect(formatOdd(value)).toBe(text);
  });

  it('shows localised names when they are not empty', () => {
    const m: Match = {
      id: '1',
      homeTeamName: 'Tottenham',
      homeTeamNameI18n: '热刺',
      awayTeamName: 'West Ham',
      awayTeamNameI18n: '',
      leagueName: 'Premier League',
      leagueNameI18n: null,
    };
    expect([homeTeamDisplayName(m), awayTeamDisplayName(m), leagueDisplayName(m)]).toEqual([
      '热刺',
      'West Ham',
      'Premier League',
    ]);
  });

  it('puts live states first and not-started next', () => {
    const states = ['FINISHED', 'NS', 'UNKNOWN', 'PAUSED', 'IN_PLAY', 'X'];
    const sorted = [...states].sort((a, b) => statusRank(a) - statusRank(b));
    expect(sorted).toEqual(['PAUSED', 'IN_PLAY', 'NS', 'FINISHED', 'UNKNOWN', 'X']);
  });
});
