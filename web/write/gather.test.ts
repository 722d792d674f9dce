import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setSession } from '../core/session';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { Match } from '../live/match';
import type { MatchOdds } from '../live/odds';
import { formatOddsReference, gatherContext, tallyForm } from './gather';

let bridge: FakeBridge;
let seq = 0;

beforeEach(() => {
  bridge = installFakeBridge()
    .handle('token_store', () => null)
    .handle('token_clear', () => null);
});

afterEach(async () => {
  await setSession(null);
  bridge.uninstall();
});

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

function score(home: number, away: number) {
  return JSON.stringify({ fulltime: { home, away }, halftime: { home: 0, away: 0 } });
}

// Every test uses a match id of its own: the API client caches answers by path.
function freshMatch(): Match {
  seq++;
  return {
    id: `g${seq}`,
    homeTeamId: 1,
    awayTeamId: 2,
    homeTeamName: 'Arsenal',
    homeTeamNameI18n: '阿森纳',
    awayTeamName: 'Chelsea',
  };
}

function serve(match: Match, replies: Record<string, unknown>) {
  bridge.handle('api_request', (args) => {
    const tail = String(args.path).slice(`/matches/${match.id}`.length);
    if (!(tail in replies)) return envelopeReply(null, { status: 404, code: 404, message: '无数据' });
    return envelopeReply(replies[tail]);
  });
}

describe('gatherContext', () => {
  it('gives an empty text when every request fails', async () => {
    const m = freshMatch();
    serve(m, {});
    expect(await gatherContext(m)).toBe('');
    expect(bridge.callsOf('api_request').map((a) => a.path)).toEqual(
      [
        '/intel-brief',
        '/h2h',
        '/lineups',
        '/odds?scope=all&bookmakers=all',
        '/opening-snapshot',
        '/recent-form',
      ].map((p) => `/matches/${m.id}${p}`),
    );
  });

  it('writes the sections in order, each only with content', async () => {
    await setSession({
      account: 'e',
      accessToken: 'tok',
      refreshToken: 'r',
      expiresAt: Date.now() + 3600_000,
    });
    const m = freshMatch();
    const meetings = Array.from({ length: 8 }, (_, i) => ({
      matchKickoffTime: `2025-0${i + 1}-02T19:00:00`,
      homeTeamName: 'Chelsea',
      homeTeamNameI18n: i === 0 ? '切尔西' : '',
      awayTeamName: 'Arsenal',
      homeScore: i === 1 ? null : 2,
      awayScore: 1,
    }));
    serve(m, {
      '/intel-brief': [{ text: '主力后卫伤缺' }, { text: '排名第 3' }],
      '/h2h': meetings,
      '/lineups': {
        home: { teamName: '阿森纳', formation: '4-3-3', startXI: [{ name: '甲' }, { name: '乙' }] },
        away: { teamName: '切尔西', formation: null, startXI: [{ name: '丙' }] },
      },
      '/odds?scope=all&bookmakers=all': { markets: [market('Match Winner', ['Bet365', [['Home', '1.80']]])] },
      '/opening-snapshot': { markets: [] },
      '/recent-form': {
        home: [
          { homeTeamId: 1, score: score(2, 0) },
          { homeTeamId: 9, score: score(1, 1) },
          { homeTeamId: 9, score: score(3, 1) },
          { homeTeamId: 1, score: 'not json' },
          { homeTeamId: 1, score: JSON.stringify({ halftime: { home: 1, away: 0 } }) },
        ],
        // No full-time score anywhere: no line for the away side.
        away: [{ homeTeamId: 2, score: JSON.stringify({ fulltime: null }) }],
      },
    });
    const text = await gatherContext(m);
    expect(text).toBe(
      [
        '【近10场硬数据】\n阿森纳：近3场 1胜1平1负，进4失4，积4分',
        '【平台情报（含排名/伤停）】\n- 主力后卫伤缺\n- 排名第 3',
        [
          '【历史交锋】',
          '- 2025-01-02 切尔西 2:1 Arsenal',
          '- 2025-02-02 Chelsea -:1 Arsenal',
          '- 2025-03-02 Chelsea 2:1 Arsenal',
          '- 2025-04-02 Chelsea 2:1 Arsenal',
          '- 2025-05-02 Chelsea 2:1 Arsenal',
          '- 2025-06-02 Chelsea 2:1 Arsenal',
        ].join('\n'),
        '【预计阵容】\n阿森纳（4-3-3）：甲、乙\n切尔西（?）：丙',
        '【盘口参考（初盘+当前；让球主队减、客队加）】\n- 胜平负：当前 主 1.80',
      ].join('\n\n'),
    );
    expect(new Set(bridge.callsOf('api_request').map((a) => a.token))).toEqual(new Set(['tok']));
  });

  it('leaves out the line-ups when the home side has no starting eleven', async () => {
    const m = freshMatch();
    serve(m, {
      '/lineups': {
        home: { teamName: 'A', startXI: [] },
        away: { teamName: 'B', startXI: [{ name: '丙' }] },
      },
    });
    expect(await gatherContext(m)).toBe('');
  });
});

describe('form tally', () => {
  it('counts only the first ten readable entries from the team side', () => {
    const entries = Array.from({ length: 12 }, () => ({ homeTeamId: '7', score: score(1, 0) }));
    expect(tallyForm(entries, 7)).toEqual({
      played: 10,
      win: 10,
      draw: 0,
      loss: 0,
      gf: 10,
      ga: 0,
      points: 30,
    });
    expect(tallyForm([], 7)).toBeNull();
    expect(tallyForm(null, 7)).toBeNull();
  });
});

describe('formatOddsReference', () => {
  it('gives both goal-line markets, prefers Bet365 and shows the opening only when it differs', () => {
    const current = {
      markets: [
        market(
          'Goal Line',
          ['Crown', [['Over 2.5', '1.70']]],
          [
            'Bet365',
            [
              ['Over 2.5', '1.90'],
              ['Under 2.5', '1.90'],
            ],
          ],
        ),
        market('Over/Under', ['Bet365', [['Over 3', '2.05']]]),
        market('Asian Handicap', [
          'Crown',
          [
            ['Home -0.5', '1.95'],
            ['Away -0.5', '1.85'],
          ],
        ]),
        market('Exotic', ['Crown', [['Yes', '3.00']]]),
        market('Both Teams Score', ['Bet365', [['Yes', '1.65']]]),
        { market: 'Broken', bookmakers: [{ bookmaker: 'Bet365', odds: '[' }] },
        market('Empty'),
      ],
    } as unknown as MatchOdds;
    const opening = {
      markets: [
        market('Goal Line', [
          'Bet365',
          [
            ['Over 2.5', '1.90'],
            ['Under 2.5', '1.90'],
          ],
        ]),
        market('Asian Handicap', ['Crown', [['Home -0.25', '2.00']]]),
        // A later market of the same name replaces the earlier one.
        market('Asian Handicap', [
          'Crown',
          [
            ['Home -0.5', '2.00'],
            ['Away -0.5', '1.80'],
          ],
        ]),
      ],
    } as unknown as MatchOdds;
    expect(formatOddsReference(current, opening)).toBe(
      [
        '【盘口参考（初盘+当前；让球主队减、客队加）】',
        '- 大小球：当前 大 2.5 1.90 / 小 2.5 1.90',
        '- 大小球：当前 大 3 2.05',
        '- 让球：初盘 主 -0.5 2.00 / 客 +0.5 1.80；当前 主 -0.5 1.95 / 客 +0.5 1.85',
        '- Exotic：当前 Yes 3.00',
        '- 双方进球：当前 Yes 1.65',
      ].join('\n'),
    );
  });

  it('is empty without current markets', () => {
    expect(formatOddsReference(null, null)).toBe('');
    expect(formatOddsReference({ markets: [] }, null)).toBe('');
  });
});
