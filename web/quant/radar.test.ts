import { beforeEach, describe, expect, it } from 'vitest';
import type { Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';
import {
  RADAR_RULES_KEY,
  buildRadarFacts,
  buildRadarHit,
  defaultRadarRules,
  evaluateCondition,
  evaluateRule,
  loadRadarRules,
  pruneRadarHits,
  ruleSummary,
  runRadarPass,
  type RadarCondition,
  type RadarFacts,
  type RadarHistoryPoint,
  type RadarRule,
} from './radar';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

function facts(over: Partial<RadarFacts> = {}): RadarFacts {
  return {
    id: 'm1',
    status: 'IN_PLAY',
    elapsed: null,
    kickoffTime: null,
    scoreHome: null,
    scoreAway: null,
    dangerHome: null,
    dangerAway: null,
    shotsOnHome: null,
    shotsOnAway: null,
    ahLine: null,
    ouLine: null,
    homeOdd: null,
    prevAhLine: null,
    prevOuLine: null,
    prevHomeOdd: null,
    ...over,
  };
}

function isoMinutesFromNow(min: number): string {
  return new Date(NOW + min * 60_000).toISOString().replace('Z', '');
}

function snapshot(ahLine: number, homeOdd: string, ouLine: number): OddsSnapshot {
  return {
    ah: { homeOdd, awayOdd: '1.9', line: ahLine, homeLets: ahLine < 0, label: String(ahLine) },
    ou: { overOdd: '1.9', underOdd: '1.9', line: ouLine, label: String(ouLine) },
  };
}

function match(over: Partial<Match> = {}): Match {
  return {
    id: 'm1',
    status: 'IN_PLAY',
    elapsed: 65,
    homeTeamName: 'Alpha',
    homeTeamNameI18n: '阿尔法',
    awayTeamName: 'Beta',
    leagueName: 'League',
    score: JSON.stringify({ fulltime: { home: 1, away: 1 } }),
    ...over,
  };
}

describe('evaluateCondition', () => {
  const cases: Array<[string, RadarCondition, Partial<RadarFacts>, string | null]> = [
    ['elapsed at the minimum', { key: 'elapsedMin', value: 60 }, { elapsed: 60 }, "60'"],
    ['elapsed below the minimum', { key: 'elapsedMin', value: 60 }, { elapsed: 59 }, null],
    ['elapsed at the maximum', { key: 'elapsedMax', value: 75 }, { elapsed: 75 }, "75'"],
    ['elapsed missing', { key: 'elapsedMax', value: 75 }, {}, null],
    ['draw', { key: 'draw', value: null }, { scoreHome: 2, scoreAway: 2 }, '平局'],
    ['not a draw', { key: 'draw', value: null }, { scoreHome: 2, scoreAway: 1 }, null],
    ['draw without a score', { key: 'draw', value: null }, {}, null],
    [
      'danger diff either side',
      { key: 'dangerDiff', value: 25 },
      { dangerHome: 10, dangerAway: 40 },
      '危攻差30',
    ],
    ['danger diff short', { key: 'dangerDiff', value: 25 }, { dangerHome: 10, dangerAway: 34 }, null],
    ['shots on target', { key: 'shotsOn', value: 6 }, { shotsOnHome: 4, shotsOnAway: 3 }, '射正7'],
    ['totals line at the limit', { key: 'ouLineMax', value: 0.75 }, { ouLine: 0.75 }, '大小0.75'],
    ['value null never holds', { key: 'shotsOn', value: null }, { shotsOnHome: 9, shotsOnAway: 9 }, null],
    [
      'value as text never holds',
      { key: 'shotsOn', value: '3' as never },
      { shotsOnHome: 9, shotsOnAway: 9 },
      null,
    ],
    ['ah drop 0.25', { key: 'ahDrop', value: 0.25 }, { prevAhLine: -0.25, ahLine: -0.5 }, '亚盘降0.25'],
    ['ah rise never holds', { key: 'ahDrop', value: 0.25 }, { prevAhLine: -0.5, ahLine: -0.25 }, null],
    ['drop without history', { key: 'ouDrop', value: 0.5 }, { ouLine: 2 }, null],
    [
      'home price drop',
      { key: 'homeOddDrop', value: 0.15 },
      { prevHomeOdd: 2.05, homeOdd: 1.9 },
      '主水降0.15',
    ],
    ['ou drop', { key: 'ouDrop', value: 0.5 }, { prevOuLine: 3, ouLine: 2.5 }, '大小降0.50'],
    ['unknown key', { key: 'corners' as never, value: 1 }, { elapsed: 90 }, null],
  ];
  it.each(cases)('%s', (_name, condition, over, reason) => {
    const r = evaluateCondition(condition, facts(over), NOW);
    expect(r.ok).toBe(reason !== null);
    if (reason !== null) expect(r.reason).toBe(reason);
  });

  it('kickoffWithin holds from kickoff back to the value, only before kickoff and only for NS', () => {
    const c: RadarCondition = { key: 'kickoffWithin', value: 30 };
    const at = (min: number, status = 'NS') =>
      evaluateCondition(c, facts({ status, kickoffTime: isoMinutesFromNow(min) }), NOW);
    expect(at(30)).toEqual({ ok: true, reason: '临场30min' });
    expect(at(12.4).reason).toBe('临场12min');
    expect(at(31).ok).toBe(false);
    expect(at(-1).ok).toBe(false);
    expect(at(10, 'IN_PLAY').ok).toBe(false);
    expect(evaluateCondition(c, facts({ status: 'NS', kickoffTime: 'soon' }), NOW).ok).toBe(false);
    // A kickoff sent with an offset is the same instant, not an unreadable text.
    const withOffset = new Date(NOW + 20 * 60_000 + 8 * 3_600_000).toISOString().replace('Z', '+08:00');
    expect(evaluateCondition(c, facts({ status: 'NS', kickoffTime: withOffset }), NOW).reason).toBe(
      '临场20min',
    );
  });
});

describe('buildRadarFacts', () => {
  it('reads scores, statistics, the current quotes and the earliest point of the last 10 minutes', () => {
    const history: RadarHistoryPoint[] = [
      { at: NOW - 11 * 60_000, ahLine: 0, homeOdd: 3, ouLine: 4 },
      { at: NOW - 9 * 60_000, ahLine: -0.25, homeOdd: 2.1, ouLine: 3 },
      { at: NOW - 2 * 60_000, ahLine: -0.5, homeOdd: 2.0, ouLine: 2.75 },
    ];
    const f = buildRadarFacts(
      match({ score: JSON.stringify({ home: 0, away: '1' }) }),
      new Map([['m1', snapshot(-0.75, '1.85', 2.5)]]),
      { m1: { homeDangerousAttacks: 30, awayDangerousAttacks: '5' as never, homeShotsOnTarget: 4 } },
      { m1: history },
      NOW,
    );
    expect(f).toMatchObject({
      scoreHome: 0,
      scoreAway: null, // a goal count held as text counts as missing
      dangerHome: 30,
      dangerAway: null,
      shotsOnHome: 4,
      ahLine: -0.75,
      ouLine: 2.5,
      homeOdd: 1.85,
      prevAhLine: -0.25,
      prevHomeOdd: 2.1,
      prevOuLine: 3,
    });
  });

  it('gives nulls for an unreadable score, an empty price and no sources', () => {
    const snap = snapshot(0, '', 2.5);
    const f = buildRadarFacts(match({ score: '{bad' }), { m1: snap }, null, null, NOW);
    expect([f.scoreHome, f.scoreAway, f.homeOdd, f.dangerHome, f.prevAhLine]).toEqual([
      null,
      null,
      null,
      null,
      null,
    ]);
  });
});

describe('evaluateRule', () => {
  const late = defaultRadarRules()[0];
  const lateFacts = facts({
    elapsed: 65,
    scoreHome: 1,
    scoreAway: 1,
    dangerHome: 40,
    dangerAway: 10,
    shotsOnHome: 4,
    shotsOnAway: 3,
    ouLine: 0.75,
  });

  it('joins the reasons of every AND condition, the minute twice for the late-win preset', () => {
    expect(evaluateRule(late, lateFacts, NOW)).toBe("65' · 65' · 平局 · 危攻差30 · 射正7 · 大小0.75");
    expect(evaluateRule(late, { ...lateFacts, scoreHome: 2 }, NOW)).toBeNull();
  });

  it('needs one OR condition to hold and joins those that do with " / "', () => {
    const rule: RadarRule = {
      id: 'r',
      name: 'x',
      enabled: true,
      and: [],
      or: [
        { key: 'ahDrop', value: 0.25 },
        { key: 'homeOddDrop', value: 0.15 },
        { key: 'ouDrop', value: 0.5 },
      ],
    };
    const f = facts({ prevAhLine: 0, ahLine: -0.5, prevHomeOdd: 2, homeOdd: 1.8, prevOuLine: 3, ouLine: 3 });
    expect(evaluateRule(rule, f, NOW)).toBe('亚盘降0.50 / 主水降0.20');
    expect(evaluateRule(rule, facts(), NOW)).toBeNull();
    expect(evaluateRule({ ...rule, or: [] }, f, NOW)).toBeNull(); // no condition at all
    expect(evaluateRule({ ...rule, enabled: false }, f, NOW)).toBeNull();
  });
});

describe('runRadarPass', () => {
  const rules: RadarRule[] = [
    { id: 'a', name: '平局', enabled: true, and: [{ key: 'draw', value: null }], or: [] },
    { id: 'b', name: '时间', enabled: true, and: [{ key: 'elapsedMin', value: 60 }], or: [] },
  ];

  it('fires each rule once per match within 10 minutes, rules independently', () => {
    const state = { cooldown: new Map<string, number>() };
    const m = match();
    const first = runRadarPass(rules, [m], {}, state, NOW);
    expect(first).toEqual([
      { text: '平局 · 平局', matchId: 'm1', teams: '阿尔法 vs Beta' },
      { text: "时间 · 65'", matchId: 'm1', teams: '阿尔法 vs Beta' },
    ]);
    expect(runRadarPass(rules, [m], {}, state, NOW + 599_999)).toEqual([]);
    expect(runRadarPass(rules, [m, match({ id: 'm2' })], {}, state, NOW + 1000)).toHaveLength(2);
    expect(runRadarPass(rules, [m], {}, state, NOW + 600_000)).toHaveLength(2);
  });

  it('drops cooldown keys older than an hour once the table grows past 600', () => {
    const state = { cooldown: new Map<string, number>() };
    for (let i = 0; i < 601; i++) state.cooldown.set(`old|${i}`, NOW - 3_600_001);
    state.cooldown.set('recent|x', NOW - 1000);
    runRadarPass(rules, [], {}, state, NOW);
    expect([...state.cooldown.keys()]).toEqual(['recent|x']);
  });
});

describe('loadRadarRules', () => {
  beforeEach(() => localStorage.clear());

  it('installs and stores the presets when the stored list is missing or invalid', () => {
    for (const stored of [null, '{bad', '{"a":1}', JSON.stringify([{ id: 'x', and: [] }])]) {
      localStorage.clear();
      if (stored !== null) localStorage.setItem(RADAR_RULES_KEY, stored);
      const rules = loadRadarRules();
      expect(rules.map((r) => r.id)).toEqual(['preset-late-win', 'preset-pre-move', 'preset-ou-drop']);
      expect(JSON.parse(localStorage.getItem(RADAR_RULES_KEY)!)).toEqual(rules);
    }
  });

  it('keeps a stored empty list and renames legacy rules without writing them back', () => {
    localStorage.setItem(RADAR_RULES_KEY, '[]');
    expect(loadRadarRules()).toEqual([]);
    const stored = JSON.stringify([{ id: 'p', name: '临场异动雷达', enabled: true, and: [], or: [] }]);
    localStorage.setItem(RADAR_RULES_KEY, stored);
    expect(loadRadarRules()[0].name).toBe('异动');
    expect(localStorage.getItem(RADAR_RULES_KEY)).toBe(stored);
  });
});

describe('ruleSummary', () => {
  it('writes the presets as the editor shows them', () => {
    expect(defaultRadarRules().map(ruleSummary)).toEqual([
      '比赛时间 ≥ 60 分钟 且 比赛时间 ≤ 75 分钟 且 当前比分平局 且 危险进攻差 ≥ 25 且 射正合计 ≥ 6 且 大小球线 ≤ 0.75',
      '距开赛 < 30 分钟 且 (亚盘降盘 ≥ 0.25 或 主胜水位骤降 ≥ 0.15)',
      '(大小球降盘 ≥ 0.5)',
    ]);
  });

  it('shows "-" for a missing value and a note when there are no conditions', () => {
    const r: RadarRule = {
      id: 'r',
      name: 'n',
      enabled: true,
      and: [{ key: 'shotsOn', value: null }],
      or: [],
    };
    expect(ruleSummary(r)).toBe('射正合计 ≥ -');
    expect(ruleSummary({ ...r, and: [] })).toBe('未设置条件');
  });
});

describe('hits', () => {
  it('prunes to the newest 100 within 2 hours and drops hits without a numeric time', () => {
    const hits = Array.from({ length: 130 }, (_, i) => ({ id: String(i), at: NOW - i * 1000 }));
    const kept = pruneRadarHits([{ id: 'bad', at: '1' }, ...hits, { id: 'old', at: NOW - 7_200_001 }], NOW);
    expect(kept).toHaveLength(100);
    expect(kept[0].id).toBe('0');
    expect(kept[99].id).toBe('99');
  });

  it('splits the fire text at the first separator into rule name and reason', () => {
    const m = match({ leagueNameI18n: '联赛' });
    const hit = buildRadarHit(
      { text: '异动 · 临场5min · 亚盘降0.25', matchId: 'm1', teams: 'A vs B' },
      m,
      NOW,
    );
    expect(hit).toMatchObject({
      id: `m1-${NOW}`,
      ruleName: '异动',
      reason: '临场5min · 亚盘降0.25',
      league: '联赛',
      scoreText: '1 : 1',
    });
    expect(hit.atText).toMatch(/^\d\d:\d\d$/);
    const bare = buildRadarHit({ text: '无分隔', matchId: 'm9', teams: 'A vs B' }, null, NOW);
    expect([bare.ruleName, bare.reason, bare.scoreText, bare.league]).toEqual(['无分隔', '', '', '']);
    // Two rules on one match in one pass: the second hit gets an id of its own.
    const logged = [hit, { id: `m1-${NOW}-2` }];
    const again = buildRadarHit({ text: 'b · y', matchId: 'm1', teams: 'A vs B' }, m, NOW, logged);
    expect(again.id).toBe(`m1-${NOW}-3`);
  });
});
