import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { OfficialPrediction } from './official';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

const oddsText = (...pairs: Array<[string, number]>) =>
  JSON.stringify(pairs.map(([value, odd]) => ({ value, odd: String(odd) })));

function recent(teamId: number, goals: Array<[number, number]>) {
  return goals.map(([h, a], i) => ({
    id: `r${teamId}-${i}`,
    homeTeamId: teamId,
    awayTeamId: 999,
    score: JSON.stringify({ fulltime: { home: h, away: a } }),
  }));
}

const FORM = {
  home: recent(1, [
    [2, 0],
    [3, 1],
    [1, 1],
    [2, 1],
    [0, 1],
    [2, 2],
    [3, 0],
  ]),
  away: recent(2, [
    [0, 1],
    [1, 2],
    [1, 1],
    [0, 0],
    [2, 1],
    [0, 2],
  ]),
};

const ODDS = {
  markets: [
    {
      market: 'Match Winner',
      bookmakers: [
        {
          bookmaker: 'Bet365',
          capturedAt: '2026-06-01 11:00:00',
          handicapLine: null,
          odds: oddsText(['Home', 1.5], ['Draw', 4.2], ['Away', 6.5]),
        },
      ],
    },
    {
      market: 'Goal Line',
      bookmakers: [
        {
          bookmaker: 'Bet365',
          capturedAt: '2026-06-01 11:00:00',
          handicapLine: 2.75,
          odds: oddsText(['Over 2.75', 1.9], ['Under 2.75', 1.95]),
        },
      ],
    },
  ],
};

const OFFICIAL: OfficialPrediction[] = [
  {
    id: 1,
    market: 'HANDICAP',
    selection: 'AWAY',
    handicapLine: -0.5,
    modelProb: 0.55,
    marketProb: 0.5,
    valueEdge: 0.05,
    settledResult: 'HIT',
    reason: '客队近况更好',
  },
  { id: 2 },
];

describe('QuantPanel', () => {
  let bridge: FakeBridge;
  let failing: Set<string>;
  let answer: (args: Record<string, unknown>) => unknown;
  let w: VueWrapper | null = null;

  // The first import transforms the panel and its whole module graph (seconds
  // on a busy machine); done once here with its own budget, every test's
  // fresh import after a module reset is fast.
  beforeAll(async () => {
    await import('./QuantPanel.vue');
  }, 60_000);

  beforeEach(() => {
    vi.resetModules(); // fresh API client, detail caches and quant cache
    vi.useFakeTimers({
      now: NOW,
      toFake: ['setInterval', 'clearInterval', 'setTimeout', 'clearTimeout', 'Date'],
    });
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    localStorage.clear();
    failing = new Set();
    bridge = installFakeBridge();
    answer = (args) => {
      const path = String(args.path);
      const kind = /^\/(?:official-ai\/)?(?:matches|leagues)\/[^/]+\/([a-z-]+)/.exec(path)?.[1] ?? path;
      if (failing.has(kind)) return { status: 500, body: '{"code":500,"message":"坏了"}', retryAfter: null };
      const data: Record<string, unknown> = {
        'recent-form': FORM,
        odds: ODDS,
        'odds-history': { points: [] },
        'opening-snapshot': { markets: [] },
        'live-stats': null,
        predictions: OFFICIAL,
        'hit-rate': { hit: 3, miss: 2, push: 1, rate: 0.5 },
      };
      return envelopeReply(kind in data ? data[kind] : null);
    };
    bridge.handle('api_request', answer);
  });

  afterEach(() => {
    w?.unmount();
    w = null;
    bridge.uninstall();
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  async function open(props: Record<string, unknown> = {}): Promise<VueWrapper> {
    const { default: QuantPanel } = await import('./QuantPanel.vue');
    w = mount(QuantPanel, {
      props: { matchId: 'm1', homeTeamId: 1, awayTeamId: 2, leagueId: 'L1', ...props },
    });
    await flushPromises();
    return w;
  }

  function loads(): number {
    return bridge.callsOf('api_request').filter((a) => String(a.path).endsWith('/recent-form')).length;
  }

  async function settle(): Promise<void> {
    await flushPromises();
    await flushPromises();
  }

  it('shows the pick, both probability sections, the official rows and the hit rate; no carry for a guest', async () => {
    const view = await open();
    const text = view.text();
    expect(text).toContain('首选出品方向');
    expect(text).toContain('胜平负 · 模型 vs 市场公平概率');
    expect(text).toMatch(/λ 主 \d\.\d\d \/ 客 \d\.\d\d/);
    expect(text).toContain('大小 2.75 球 · 双方进球');
    expect(view.findAll('.prob-row').map((r) => r.find('span').text())).toEqual([
      '主胜',
      '平局',
      '客胜',
      '大 2.75',
      '小 2.75',
    ]);
    expect(text).toMatch(/双方进球（模型）：是 \d+\.\d% \/ 否 \d+\.\d%/);
    const rows = view.findAll('.official-row');
    expect(rows[0].find('strong').text()).toBe('让球 · 客+0.5');
    expect(rows[0].text()).toContain('模型 55.0% / 市场 50.0% / 价值差 +5.0pp');
    expect(rows[0].text()).toContain('命中');
    expect(rows[1].find('strong').text()).toBe('— · —');
    expect(rows[1].text()).toContain('模型 — / 市场 — / 价值差 —');
    expect(text).toContain('本联赛官方 AI 命中：3/6（50%）（仅供参考，不承诺收益）');
    expect(text).toContain('暂无盘口历史');
    expect(view.find('button').exists()).toBe(false);
  });

  it('lets a certified expert carry the pick once signed in, with a 3 s confirmation', async () => {
    const view = await open();
    const session = await import('../core/session');
    bridge.handle('token_store', () => null);
    await session.setSession({
      account: 'e',
      accessToken: 't',
      refreshToken: 'r',
      expiresAt: NOW + 3_600_000,
      clientRole: 'CERTIFIED_EXPERT',
    });
    await flushPromises();
    const heard = vi.fn();
    window.addEventListener('mrv-quant-pick', heard);
    await view.find('button').trigger('click');
    window.removeEventListener('mrv-quant-pick', heard);
    expect(heard).toHaveBeenCalledTimes(1);
    const stored = JSON.parse(localStorage.getItem('mrv-quant-pick')!);
    expect(stored).toMatchObject({ matchId: 'm1', ts: NOW });
    expect(stored.reasonsText.split('\n').length).toBeGreaterThan(2);
    expect(view.find('button').text()).toBe('已带入 ✓');
    vi.advanceTimersByTime(2000);
    await view.find('button').trigger('click'); // restarts the 3 s
    vi.advanceTimersByTime(2000);
    await flushPromises();
    expect(view.find('button').text()).toBe('已带入 ✓');
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(view.find('button').text()).toBe('带入写分析');
  });

  it('shows a recent cached match at once and refreshes it silently; an older one refreshes visibly', async () => {
    const view = await open();
    await view.setProps({ matchId: 'm2' });
    await settle();
    vi.setSystemTime(NOW + 20_000);
    const before = loads();
    await view.setProps({ matchId: 'm1' });
    expect(view.text()).not.toContain('加载中…');
    expect(view.text()).toContain('首选出品方向');
    await settle();
    expect(loads()).toBe(before + 1);

    await view.setProps({ matchId: 'm2' });
    await settle();
    vi.setSystemTime(NOW + 140_000);
    failing = new Set(['recent-form', 'odds', 'odds-history', 'live-stats']);
    await view.setProps({ matchId: 'm1' });
    expect(view.text()).toContain('首选出品方向'); // the cached result while the refresh runs
    expect(view.text()).not.toContain('加载中…');
    await settle();
    expect(view.find('[role="alert"]').text()).toBe('数据加载失败，请稍后重试');
  });

  it('replaces the result when a silent refresh loses every input, and recovers at the next', async () => {
    const view = await open({ wsConnected: false });
    failing = new Set(['recent-form', 'odds', 'odds-history', 'live-stats']);
    // Three ticks: the detail caches hold the odds history for a minute.
    for (let i = 0; i < 3; i++) {
      vi.advanceTimersByTime(30_000);
      await settle();
    }
    expect(view.find('[role="alert"]').text()).toBe('数据加载失败，请稍后重试');
    failing = new Set();
    vi.advanceTimersByTime(30_000);
    await settle();
    expect(view.find('[role="alert"]').exists()).toBe(false);
    expect(view.text()).toContain('首选出品方向');
  });

  it('with a live feed probes once at the first tick, then waits five minutes', async () => {
    let t = NOW;
    const view = await open({ wsConnected: true, lastFeedAt: NOW });
    expect(loads()).toBe(1);
    const tickAt = async (ms: number) => {
      t += ms;
      await view.setProps({ lastFeedAt: t - 1000 }); // the feed stays fresh
      vi.advanceTimersByTime(ms);
      await settle();
    };
    await tickAt(30_000);
    expect(loads()).toBe(2); // probe: the probe time started at 0
    for (let i = 0; i < 9; i++) await tickAt(30_000);
    expect(loads()).toBe(2);
    await tickAt(30_000); // 5 minutes after the probe
    expect(loads()).toBe(3);
    expect(console.info).toHaveBeenCalledWith('[poll:quant] 订阅供数中 → 执行 5 分钟死连接探测');
  });

  it('shows the error text of a visible load whose every input failed and "暂无数据" without a match', async () => {
    failing = new Set(['recent-form', 'odds', 'odds-history', 'live-stats']);
    const view = await open();
    expect(view.find('[role="alert"]').text()).toBe('数据加载失败，请稍后重试');
    await view.setProps({ matchId: null });
    expect(view.text()).toBe('暂无数据');
  });

  it('ends the indicator of a visible load that joins a silent refresh of the same match', async () => {
    let hold = false;
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    bridge.handle('api_request', async (args) => {
      if (hold && String(args.path).endsWith('/recent-form')) await gate;
      return answer(args);
    });
    // Nothing cached: every main input fails at first.
    failing = new Set(['recent-form', 'odds', 'odds-history', 'live-stats']);
    const view = await open();
    failing = new Set();
    hold = true;
    vi.advanceTimersByTime(30_000); // a silent refresh, held
    await settle();
    await view.setProps({ matchId: null });
    await view.setProps({ matchId: 'm1' });
    expect(view.text()).toContain('加载中…');
    release();
    await settle();
    expect(view.text()).not.toContain('加载中…');
    expect(view.text()).toContain('首选出品方向');
  });

  it('keeps a reply for a match the user left out of view but in the cache', async () => {
    let release: () => void = () => undefined;
    const gate = new Promise<void>((r) => (release = r));
    bridge.handle('api_request', async (args) => {
      const path = String(args.path);
      // One request held: the client's other GET slots stay free for the next match.
      if (path === '/matches/slow/recent-form') await gate;
      return envelopeReply(path.endsWith('/recent-form') ? FORM : path.includes('/odds?') ? ODDS : null);
    });
    const view = await open({ matchId: 'slow' });
    expect(view.text()).toContain('加载中…');
    await view.setProps({ matchId: 'm1' });
    await settle();
    expect(view.text()).toContain('首选出品方向');
    release();
    await settle();
    expect(view.text()).toContain('首选出品方向');
    await view.setProps({ matchId: 'slow' });
    // Cached by the load that finished after the switch: shown at once.
    expect(view.text()).not.toContain('加载中…');
    expect(view.text()).toContain('首选出品方向');
  });
});
