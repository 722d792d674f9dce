import { getHeapStatistics } from 'node:v8';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';
import {
  RADAR_DROP_WINDOW_MS,
  RADAR_HISTORY_KEEP_MS,
  RADAR_RULES_KEY,
  RADAR_UNREAD_KEY,
  RADAR_UNREAD_NOTICE,
  RadarHistory,
  buildRadarFacts,
  buildRadarFire,
  buildRadarHit,
  canRefire,
  defaultRadarRules,
  earliestPointInWindow,
  evaluateCondition,
  evaluateRule,
  loadRadarRules,
  pruneRadarHits,
  RadarPass,
  ruleSummary,
  runRadarPass,
  takeRadarRulesNotice,
  type RadarCondition,
  type RadarFacts,
  type RadarHistoryPoint,
  type RadarPassState,
  type RadarRule,
  type RadarSources,
} from './radar';
import USER_RULES from './userRules.fixture.json';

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
    // A drop condition of 0 or less still needs a fall.
    ['ah drop 0, no move', { key: 'ahDrop', value: 0 }, { prevAhLine: -0.5, ahLine: -0.5 }, null],
    ['ah drop −0.5, a rise', { key: 'ahDrop', value: -0.5 }, { prevAhLine: -0.5, ahLine: -0.25 }, null],
    ['ah drop 0, a fall', { key: 'ahDrop', value: 0 }, { prevAhLine: -0.25, ahLine: -0.5 }, '亚盘降0.25'],
    ['price drop −1, no move', { key: 'homeOddDrop', value: -1 }, { prevHomeOdd: 1.9, homeOdd: 1.9 }, null],
    ['ou drop 0, a rise', { key: 'ouDrop', value: 0 }, { prevOuLine: 2.5, ouLine: 2.75 }, null],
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
    for (let i = 0; i < 600; i++) state.cooldown.set(`old|${i}`, NOW - 3_600_001);
    state.cooldown.set('hour|x', NOW - 3_600_000);
    state.cooldown.set('recent|x', NOW - 1000);
    runRadarPass(rules, [], {}, state, NOW);
    expect([...state.cooldown.keys()]).toEqual(['hour|x', 'recent|x']);
  });

  it('leaves finished matches alone, whatever their score and minute', () => {
    const state = { cooldown: new Map<string, number>() };
    const m = match();
    expect(runRadarPass(rules, [m], {}, state, NOW)).toHaveLength(2);
    const ended = { ...m, status: 'FINISHED', elapsed: 90 };
    for (const later of [NOW + 600_000, NOW + 3_600_000])
      expect(runRadarPass(rules, [ended], {}, state, later)).toEqual([]);
    // Paused at half-time is still a match being played.
    expect(runRadarPass(rules, [{ ...m, status: 'PAUSED' }], {}, state, NOW + 600_000)).toHaveLength(2);
  });
});

describe('loadRadarRules', () => {
  beforeEach(() => localStorage.clear());
  const PRESET_IDS = ['preset-late-win', 'preset-pre-move', 'preset-ou-drop'];
  const rule = (id: string, name = id): RadarRule => ({ id, name, enabled: true, and: [], or: [] });
  const stored = () => JSON.parse(localStorage.getItem(RADAR_RULES_KEY)!);
  const kept = () => JSON.parse(localStorage.getItem(RADAR_UNREAD_KEY)!);

  it('installs and stores the presets when no list is stored', () => {
    const rules = loadRadarRules();
    expect(rules.map((r) => r.id)).toEqual(PRESET_IDS);
    expect(stored()).toEqual(rules);
    expect(localStorage.getItem(RADAR_UNREAD_KEY)).toBeNull();
    expect(takeRadarRulesNotice()).toBeNull();
  });

  it('keeps a text that holds no list aside, whole, before the presets take its place', () => {
    for (const text of ['{bad', '{"a":1}', '7']) {
      localStorage.clear();
      localStorage.setItem(RADAR_RULES_KEY, text);
      expect(loadRadarRules().map((r) => r.id)).toEqual(PRESET_IDS);
      expect(stored().map((r: RadarRule) => r.id)).toEqual(PRESET_IDS);
      expect(kept()).toEqual({ texts: [text], told: false });
    }
  });

  it('keeps the readable rules, puts the others aside and says so once', () => {
    const bad = [{ id: 'x', and: [] }, null, 'y'];
    localStorage.setItem(
      RADAR_RULES_KEY,
      JSON.stringify([rule('a'), bad[0], rule('b', '临场异动雷达'), bad[1], bad[2]]),
    );
    expect(loadRadarRules().map((r) => [r.id, r.name])).toEqual([
      ['a', 'a'],
      ['b', '异动'],
    ]);
    // the old name stays stored until the next save
    expect(stored()).toEqual([rule('a'), rule('b', '临场异动雷达')]);
    expect(kept()).toEqual({ texts: bad.map((x) => JSON.stringify(x)), told: false });
    expect(takeRadarRulesNotice()).toBe(RADAR_UNREAD_NOTICE);
    expect(takeRadarRulesNotice()).toBeNull();
    expect(loadRadarRules().map((r) => r.id)).toEqual(['a', 'b']);
    expect(takeRadarRulesNotice()).toBeNull();

    // found again by the other window, or a new one later: each text once, told of anew only when new
    localStorage.setItem(RADAR_RULES_KEY, JSON.stringify([rule('a'), null]));
    expect(loadRadarRules().map((r) => r.id)).toEqual(['a']);
    expect(takeRadarRulesNotice()).toBeNull();
    localStorage.setItem(RADAR_RULES_KEY, JSON.stringify([{ and: 1 }]));
    expect(loadRadarRules()).toEqual([]);
    expect(stored()).toEqual([]);
    expect(kept().texts).toHaveLength(4);
    expect(takeRadarRulesNotice()).toBe(RADAR_UNREAD_NOTICE);
  });

  it('keeps an unreadable record of kept rules as one of its texts', () => {
    localStorage.setItem(RADAR_UNREAD_KEY, 'garbled');
    localStorage.setItem(RADAR_RULES_KEY, '[null]');
    loadRadarRules();
    expect(kept()).toEqual({ texts: ['garbled', 'null'], told: false });
  });

  it('leaves the stored list as it is when the unreadable part cannot be kept', () => {
    const text = JSON.stringify([rule('a'), null]);
    localStorage.setItem(RADAR_RULES_KEY, text);
    // The store is full while the list loads.
    const loadFull = () => {
      const full = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
        throw new DOMException('full', 'QuotaExceededError');
      });
      try {
        return loadRadarRules().map((r) => r.id);
      } finally {
        full.mockRestore();
      }
    };
    expect(loadFull()).toEqual(['a']);
    expect(localStorage.getItem(RADAR_RULES_KEY)).toBe(text);
    localStorage.setItem(RADAR_RULES_KEY, '{bad');
    expect(loadFull()).toEqual(PRESET_IDS);
    expect(localStorage.getItem(RADAR_RULES_KEY)).toBe('{bad');
  });

  it('keeps a stored empty list empty', () => {
    localStorage.setItem(RADAR_RULES_KEY, '[]');
    expect(loadRadarRules()).toEqual([]);
    expect(takeRadarRulesNotice()).toBeNull();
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

// The plain definitions the compact history and the fast pass must agree with.
function plainAppend(list: readonly RadarHistoryPoint[], p: RadarHistoryPoint): RadarHistoryPoint[] {
  return [...list, p].filter((q) => p.at - q.at <= RADAR_HISTORY_KEEP_MS);
}

function plainPass(
  rules: readonly RadarRule[],
  matches: readonly Match[],
  maps: RadarSources,
  state: RadarPassState,
  now: number,
) {
  const fires = [];
  for (const m of matches) {
    if (!m || m.id === undefined || m.id === null || m.status === 'FINISHED') continue;
    const f = buildRadarFacts(m, maps.odds, maps.stats, maps.history, now);
    for (const rule of rules) {
      if (!rule || rule.enabled !== true) continue;
      const reason = evaluateRule(rule, f, now);
      if (reason === null) continue;
      const key = `${rule.id}|${f.id}`;
      if (!canRefire(state.cooldown.get(key), now)) continue;
      state.cooldown.set(key, now);
      fires.push(buildRadarFire(rule, m, reason));
    }
  }
  return fires;
}

const valuesOf = (p: RadarHistoryPoint | null) => (p ? [p.ahLine, p.homeOdd, p.ouLine] : null);

function compactPrev(h: RadarHistory, now: number) {
  const i = h.earliestIndex(now);
  return i < 0 ? null : [h.ahLine(i), h.homeOdd(i), h.ouLine(i)];
}

describe('RadarHistory', () => {
  const MIN = 60_000;
  const W = RADAR_DROP_WINDOW_MS;
  type Reading = [at: number, ah: number | null, home: number | null, ou: number | null];
  const cases: Array<[string, Reading[]]> = [
    [
      'missing values',
      [
        [0, null, null, 2.5],
        [MIN, -0.5, 1.9, null],
        [2 * MIN, null, null, 2.5],
        [3 * MIN, null, null, 2.5],
      ],
    ],
    [
      'runs of equal readings, back to an earlier value',
      [
        [0, -0.5, 1.9, 2.5],
        [MIN, -0.5, 1.9, 2.5],
        [2 * MIN, -0.5, 1.9, 2.5],
        [3 * MIN, -0.25, 1.9, 2.5],
        [4 * MIN, -0.25, 1.9, 2.5],
        [5 * MIN, -0.5, 1.9, 2.5],
        [6 * MIN, -0.5, 1.9, 2.5],
      ],
    ],
    [
      'readings at one instant keep their order',
      [
        [0, 0, 2, 3],
        [MIN, 0, 2.1, 3],
        [MIN, 0, 2, 3],
        [MIN, 0, 2, 3],
        [2 * MIN, 0, 2.2, 3],
      ],
    ],
    [
      'readings at the window edges and leaving after fifteen minutes',
      [
        [0, 1, 2, 3],
        [1, 1, 2, 3],
        [W, 0.5, 2, 3],
        [W + 1, 0.5, 2.05, 3],
        [15 * MIN, 0, 2, 2.75],
        [15 * MIN + 1, 0, 2, 2.75],
        [15 * MIN + 2, 0.25, 2, 2.75],
        [40 * MIN, 0.25, 2, 2.75],
        [40 * MIN + 400, 0.5, 1.8, 2.5],
      ],
    ],
    [
      'the clock steps back and catches up again',
      [
        [0, -0.5, 1.9, 2.5],
        [MIN, -0.5, 1.9, 2.5],
        [2 * MIN, -0.25, 1.9, 2.5],
        [8 * MIN, -0.25, 1.9, 2.5],
        [9 * MIN, 0, 1.95, 2.5],
        [3 * MIN, 0, 1.95, 2.5],
        [3 * MIN + 400, 0, 1.95, 2.25],
        [4 * MIN, 0, 1.95, 2.25],
        [12 * MIN, 0.25, 1.95, 2.25],
        [13 * MIN, 0.25, 1.95, 2.25],
        [30 * MIN, 0.5, 1.95, 2.25],
      ],
    ],
    [
      'equal readings, then a step back to between them',
      [
        [0, -0.5, 1.9, 2.5],
        [50_000, -0.5, 1.9, 2.5],
        [W + 20_000, -0.25, 1.9, 2.5],
        [20_000, 0, 1.9, 2.5],
        [3 * MIN, 0.25, 1.9, 2.5],
      ],
    ],
    [
      'a step back of more than the keep window',
      [
        [40 * MIN, -0.5, 1.9, 2.5],
        [40 * MIN + 400, -0.25, 1.9, 2.5],
        [MIN, -0.25, 1.9, 2.5],
        [MIN + 400, 0, 1.9, 2.5],
        [2 * MIN, 0, 1.9, 2.5],
      ],
    ],
    [
      // A reading every 400 ms for 26 minutes: readings leave and the array is cut.
      'a busy match',
      Array.from({ length: 4000 }, (_, i): Reading => [
        i * 400,
        ((i >> 6) % 3) * 0.25,
        1.8 + (i % 7) / 100,
        2.5,
      ]),
    ],
  ];

  it.each(cases)('%s: the earliest reading of every window as the plain list has it', (_name, readings) => {
    let plain: RadarHistoryPoint[] = [];
    const compact = new RadarHistory();
    const steppedBack = readings.some(([at], i) => i > 0 && at < readings[i - 1][0]);
    readings.forEach(([at, ahLine, homeOdd, ouLine], i) => {
      const p = { at, ahLine, homeOdd, ouLine };
      plain = plainAppend(plain, p);
      compact.append(p);
      expect(compact.length).toBeLessThanOrEqual(plain.length);
      if (i % 20 !== 0 && i !== readings.length - 1) return;
      // The windows that take in or let go of each kept reading, one
      // millisecond either side, ending at this reading or later (or, after
      // the clock stepped back, at any later reading's time).
      const times = [at, at + 1, at + W - 1, at + W, at + W + 1];
      for (const q of plain.slice(Math.max(0, plain.length - 40))) {
        times.push(q.at + W - 1, q.at + W, q.at + W + 1);
        if (steppedBack) times.push(q.at - 1, q.at, q.at + 1);
      }
      for (const t of times) {
        if (t < at) continue;
        expect(compactPrev(compact, t), `reading ${i}, time ${t}`).toEqual(
          valuesOf(earliestPointInWindow(plain, t)),
        );
      }
    });
  });

  it('keeps one reading for a quiet match and drops readings with an unusable time', () => {
    const h = new RadarHistory();
    for (let i = 0; i < 100; i++) h.append({ at: i * 400, ahLine: -0.5, homeOdd: 1.9, ouLine: null });
    expect(h.points()).toEqual([{ at: 99 * 400, ahLine: -0.5, homeOdd: 1.9, ouLine: null }]);
    h.append({ at: Number.NaN, ahLine: 0, homeOdd: 2, ouLine: 3 });
    h.append({ at: Number.POSITIVE_INFINITY, ahLine: 0, homeOdd: 2, ouLine: 3 });
    expect(h.length).toBe(1);
  });

  it('keeps the readings stamped after a clock that stepped back, for the windows that reach them again', () => {
    const h = new RadarHistory();
    h.append({ at: 1000, ahLine: 0, homeOdd: 2, ouLine: 3 });
    h.append({ at: 5000, ahLine: 0.25, homeOdd: 2, ouLine: 3 });
    h.append({ at: 9000, ahLine: 0.5, homeOdd: 2, ouLine: 3 });
    h.append({ at: 4000, ahLine: 0.75, homeOdd: 2, ouLine: 3 });
    expect(h.points().map((p) => [p.at, p.ahLine])).toEqual([
      [1000, 0],
      [5000, 0.25],
      [9000, 0.5],
      [4000, 0.75],
    ]);
    expect(compactPrev(h, 4000)).toEqual([0, 2, 3]);
    // Ten minutes on, the reading at 5000 is the earliest in the window again.
    expect(compactPrev(h, 5000 + W)).toEqual([0.25, 2, 3]);
  });

  it('answers no reading for a window that ends before every reading', () => {
    const h = new RadarHistory();
    h.append({ at: 5000, ahLine: 0, homeOdd: 2, ouLine: 3 });
    expect(h.earliestIndex(4999)).toBe(-1);
    expect(h.earliestIndex(5000)).toBe(0);
    expect(earliestPointInWindow([{ at: 5000, ahLine: 0, homeOdd: 2, ouLine: 3 }], 4999)).toBeNull();
  });
});

describe('runRadarPass over a generated board', () => {
  // A small deterministic generator: the same board on every run.
  let seed = 7;
  const rand = () => (seed = (seed * 1_103_515_245 + 12_345) % 2_147_483_648) / 2_147_483_648;
  const pick = <T>(xs: readonly T[]): T => xs[Math.floor(rand() * xs.length)];

  const scores = [
    JSON.stringify({ fulltime: { home: 1, away: 1 } }),
    JSON.stringify({ fulltime: { home: 2, away: 1 } }),
    JSON.stringify({ home: 0, away: 0 }),
    JSON.stringify({ halftime: { home: 1, away: 1 } }),
    '{bad',
    '',
    undefined,
  ];
  const kickoffs = [
    isoMinutesFromNow(10),
    isoMinutesFromNow(29.6),
    isoMinutesFromNow(-5),
    `${isoMinutesFromNow(20)}Z`,
    new Date(NOW + 8 * 3_600_000 + 15 * 60_000).toISOString().replace('Z', '+08:00'),
    'soon',
    undefined,
  ];
  const lines = [-0.75, -0.5, -0.25, 0, 2, 2.5, 3, null];
  const prices = ['1.85', '2.05', '1.7', '', 2.2];

  const matches: Match[] = [];
  const odds = new Map<string, OddsSnapshot>();
  const stats: Record<string, object> = {};
  const plainHistory = new Map<string, RadarHistoryPoint[]>();
  const compactHistory = new Map<string, RadarHistory>();
  for (let i = 0; i < 300; i++) {
    const id = `g${i}`;
    matches.push({
      id,
      status: pick(['NS', 'NS', 'IN_PLAY', 'IN_PLAY', 'HT', 'FINISHED', undefined]),
      elapsed: pick([null, 58, 60, 65, 75, 76, '66' as never]),
      kickoffTime: pick(kickoffs),
      score: pick(scores),
      homeTeamName: `H${i}`,
      awayTeamName: `A${i}`,
    });
    if (i % 40 === 39) matches.push(null as never, { id: undefined } as never);
    if (rand() < 0.8) {
      stats[id] = {
        homeDangerousAttacks: pick([10, 40, 55, null]),
        awayDangerousAttacks: pick([5, 12, 30]),
        homeShotsOnTarget: pick([2, 7, 9]),
        awayShotsOnTarget: pick([1, 6, null]),
      };
    }
    if (rand() < 0.8) {
      const ah = pick(lines);
      const ou = pick(lines);
      odds.set(id, {
        ah:
          ah === null
            ? null
            : { homeOdd: pick(prices) as string, awayOdd: '1.9', line: ah, homeLets: ah < 0, label: '' },
        ou: ou === null ? null : { overOdd: '1.9', underOdd: '1.9', line: ou, label: '' },
      });
    }
    if (rand() < 0.7) {
      let plain: RadarHistoryPoint[] = [];
      const compact = new RadarHistory();
      for (
        let at = NOW - 20 * 60_000 + Math.floor(rand() * 60_000);
        at <= NOW;
        at += Math.floor(rand() * 120_000)
      ) {
        const p = { at, ahLine: pick(lines), homeOdd: pick([1.85, 2.05, 2.3, null]), ouLine: pick(lines) };
        plain = plainAppend(plain, p);
        compact.append(p);
      }
      plainHistory.set(id, plain);
      compactHistory.set(id, compact);
    }
  }
  const rules: RadarRule[] = [
    ...defaultRadarRules(),
    {
      id: 'b1',
      name: '压制',
      enabled: true,
      and: [
        { key: 'dangerDiff', value: 25 },
        { key: 'elapsedMin', value: 60 },
      ],
      or: [],
    },
    {
      id: 'b3',
      name: '平局射正',
      enabled: true,
      and: [{ key: 'draw', value: null }],
      or: [
        { key: 'shotsOn', value: 14 },
        { key: 'ouDrop', value: 0.5 },
      ],
    },
    { id: 'off', name: '关', enabled: false, and: [{ key: 'draw', value: null }], or: [] },
    {
      id: 'unknown-or',
      name: '未知',
      enabled: true,
      and: [],
      or: [
        { key: 'corners' as never, value: 1 },
        { key: 'ahDrop', value: 0.25 },
      ],
    },
    { id: 'unknown-and', name: '死', enabled: true, and: [{ key: 'corners' as never, value: 1 }], or: [] },
    { id: 'no-value', name: '空值', enabled: true, and: [], or: [{ key: 'shotsOn', value: null }] },
    {
      id: 'text-value',
      name: '文本',
      enabled: true,
      and: [{ key: 'elapsedMax', value: '70' as never }],
      or: [],
    },
    {
      id: 'null-cond',
      name: '空条件',
      enabled: true,
      and: [null as never, { key: 'draw', value: null }],
      or: [],
    },
    { id: 'kickoff', name: '临场', enabled: true, and: [{ key: 'kickoffWithin', value: 30 }], or: [] },
    {
      id: 'bad-lists',
      name: '坏',
      enabled: true,
      and: 'x' as never,
      or: [{ key: 'homeOddDrop', value: 0.15 }],
    },
    null as never,
  ];

  it('fires what the plain evaluation fires, with the same texts and cooldowns', () => {
    const fast = { cooldown: new Map<string, number>() };
    const plain = { cooldown: new Map<string, number>() };
    let total = 0;
    for (const dt of [0, 1000, 300_000, 600_000, 900_000]) {
      const expected = plainPass(rules, matches, { odds, stats, history: plainHistory }, plain, NOW + dt);
      const got = runRadarPass(rules, matches, { odds, stats, history: compactHistory }, fast, NOW + dt);
      expect(got).toEqual(expected);
      total += got.length;
    }
    expect([...fast.cooldown]).toEqual([...plain.cooldown]);
    // Every rule that can hold fires somewhere, or the check would mean little.
    const fired = new Set([...fast.cooldown.keys()].map((k) => k.split('|')[0]));
    expect([...fired].sort()).toEqual(
      [
        'b1',
        'b3',
        'bad-lists',
        'kickoff',
        'preset-late-win',
        'preset-ou-drop',
        'preset-pre-move',
        'unknown-or',
      ].sort(),
    );
    expect(total).toBeGreaterThan(100);
  });

  it('fires the same walked in pieces as at once, with the same cooldowns', () => {
    const whole = { cooldown: new Map<string, number>() };
    const pieces = { cooldown: new Map<string, number>() };
    for (const dt of [0, 300_000, 900_000]) {
      const sources = { odds, stats, history: compactHistory };
      const expected = runRadarPass(rules, matches, sources, whole, NOW + dt);
      const pass = new RadarPass(rules, matches, sources, pieces, NOW + dt);
      let steps = 1;
      // A deadline already past: each piece is the fewest matches a piece takes.
      while (!pass.run(0)) steps++;
      expect(steps).toBeGreaterThan(5);
      expect(pass.done).toBe(true);
      expect(pass.fires).toEqual(expected);
    }
    expect([...pieces.cooldown]).toEqual([...whole.cooldown]);
  });

  it('keeps each pass to its own sources when two are walked in turns', () => {
    const full = { odds, stats, history: compactHistory } as RadarSources;
    const bare = { stats } as RadarSources;
    const expected = [full, bare].map((sources) =>
      runRadarPass(rules, matches, sources, { cooldown: new Map() }, NOW),
    );
    const passes = [full, bare].map(
      (sources) => new RadarPass(rules, matches, sources, { cooldown: new Map() }, NOW),
    );
    while (passes.some((p) => !p.done)) for (const p of passes) p.run(0);
    expect(passes.map((p) => p.fires)).toEqual(expected);
    expect(expected[0]).not.toEqual(expected[1]);
  });

  it('reads each match when the walk reaches it', () => {
    const draw = JSON.stringify({ fulltime: { home: 1, away: 1 } });
    const list = Array.from({ length: 100 }, (_, i) => match({ id: `d${i}`, score: draw }));
    const rule: RadarRule = {
      id: 'r',
      name: '平',
      enabled: true,
      and: [{ key: 'draw', value: null }],
      or: [],
    };
    const pass = new RadarPass([rule], list, {}, { cooldown: new Map() }, NOW);
    expect(pass.run(0)).toBe(false);
    const reached = pass.fires.length;
    list[0].score = list[99].score = JSON.stringify({ fulltime: { home: 2, away: 1 } });
    while (!pass.run(0));
    expect(reached).toBeGreaterThan(0);
    expect(pass.fires.map((f) => f.matchId)).toEqual(list.slice(0, 99).map((m) => m.id));
  });
});

describe("a pass with a user's five rules over a full board", () => {
  // Minutes, draws, shots and the three drops, over 2,000 matches of which
  // one in ten is live and half have quotes that moved in the last minutes.
  const RULES = USER_RULES as RadarRule[];

  it('makes next to nothing for the collector to clear, whatever the quotes it reads', () => {
    const matches: Match[] = [];
    const odds = new Map<string, OddsSnapshot>();
    const stats = new Map<string, object>();
    const history = new Map<string, RadarHistory>();
    for (let i = 0; i < 2000; i++) {
      const id = String(1_200_000 + i);
      const live = i % 10 === 0;
      matches.push(
        match({
          id,
          status: live ? 'IN_PLAY' : 'NS',
          elapsed: live ? i % 90 : null,
          score: live ? JSON.stringify({ fulltime: { home: i % 3, away: i % 2 } }) : '',
        }),
      );
      odds.set(id, {
        ah: { homeOdd: '1.9', awayOdd: '1.9', line: -0.5, homeLets: true, label: '' },
        ou: { overOdd: '1.9', underOdd: '1.9', line: 2.5, label: '' },
      });
      if (live) stats.set(id, { homeShotsOnTarget: 3, awayShotsOnTarget: 2 });
      if (i % 2 === 0) {
        // Quotes that moved a little at each reading: lines and prices with fractions.
        const h = new RadarHistory();
        for (let k = 0; k < 20; k++)
          h.append({ at: NOW - 800_000 + k * 40_000, ahLine: -0.5 + k * 1e-4, homeOdd: 1.9, ouLine: 2.5 });
        history.set(id, h);
      }
    }
    const state = { cooldown: new Map<string, number>() };
    const made: number[] = [];
    for (let p = 0; p < 300; p++) {
      const before = getHeapStatistics().used_heap_size;
      runRadarPass(RULES, matches, { odds, stats, history }, state, NOW + p * 1000);
      const after = getHeapStatistics().used_heap_size;
      // a collection during the pass leaves no figure for it
      if (p >= 200 && after >= before) made.push(after - before);
    }
    made.sort((a, b) => a - b);
    // A number handed back per earlier quote read, 1,000 of them, made 32 KB or more.
    expect(made[Math.floor(made.length / 2)]).toBeLessThan(32_000);
  });
});
