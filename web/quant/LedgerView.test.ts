import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { LedgerSignal, LedgerSummary } from './ledger';

type Route = (path: string) => unknown;

function signal(i: number, over: Partial<LedgerSignal> = {}): LedgerSignal {
  return {
    id: `S${i}`,
    matchId: `m${i}`,
    leagueName: 'Premier League',
    homeName: `Home${i}`,
    awayName: `Away${i}`,
    market: 'HANDICAP',
    selection: 'HOME',
    publishLine: -0.5,
    publishOdds: 1.95,
    closingLine: -0.75,
    closingOdds: 1.9,
    clvPositive: true,
    clvValue: 0.03,
    finalHome: 2,
    finalAway: 0,
    settleStatus: 'WIN',
    profit: 0.95,
    publishedAt: '2026-06-01 20:30:00',
    ...over,
  };
}

const SUMMARY: LedgerSummary = {
  total: 45,
  settled: 40,
  winRate: 55.2,
  roi: -3.1,
  profit: 12.5,
  clvPositiveRate: 61,
  maxWinStreak: 5,
  maxLoseStreak: null,
  dataAsOf: '2026-06-01 21:00:00',
  roiCurve: [{ cumProfit: 1 }, { cumProfit: -2 }, { cumProfit: 3 }],
  leagueRanking: [
    { leagueName: 'La Liga', tier: 'TIER1', sampleCount: 12, winRate: 50, roi: 4, profit: 2 },
    { leagueName: 'Serie A', tier: 'TIER1', sampleCount: 20, winRate: 65, roi: -1, profit: -1 },
    { leagueName: 'Tiny League', tier: 'TIER3', sampleCount: 9, winRate: 70, roi: 30, profit: 3 },
  ],
};

describe('LedgerView', () => {
  let bridge: FakeBridge;
  let route: Route;
  let w: VueWrapper | null = null;

  // The first import transforms the view and what it uses; on a loaded machine
  // that alone can outlast the first test's time limit.
  beforeAll(async () => {
    await import('./LedgerView.vue');
  }, 60_000);

  beforeEach(() => {
    vi.resetModules(); // a fresh API client: no answers cached from another test
    bridge = installFakeBridge();
    route = (path) => {
      if (path.startsWith('/ledger/summary')) return SUMMARY;
      if (path.startsWith('/ledger/signals')) {
        const page = Number(new URLSearchParams(path.split('?')[1]).get('page'));
        const count = page === 3 ? 5 : 20;
        return { records: Array.from({ length: count }, (_, i) => signal((page - 1) * 20 + i)), total: 45 };
      }
      if (path.startsWith('/matches/')) throw { status: 404 };
      throw new Error(`unexpected ${path}`);
    };
    bridge.handle('api_request', (args) => {
      try {
        return envelopeReply(route(String(args.path)));
      } catch (e) {
        const status = (e as { status?: number }).status ?? 500;
        return {
          status,
          body: JSON.stringify({ code: status, message: '服务器开小差了' }),
          retryAfter: null,
        };
      }
    });
  });

  afterEach(() => {
    w?.unmount();
    w = null;
    bridge.uninstall();
  });

  async function open(): Promise<VueWrapper> {
    const { default: LedgerView } = await import('./LedgerView.vue');
    w = mount(LedgerView);
    await flushPromises();
    return w;
  }

  function paths(prefix: string): string[] {
    return bridge
      .callsOf('api_request')
      .map((a) => String(a.path))
      .filter((p) => p.startsWith(prefix));
  }

  function btn(view: VueWrapper, text: string) {
    return view.findAll('button').find((b) => b.text() === text)!;
  }

  it('loads the 7-day summary and page 1 without a token, and shows the figures', async () => {
    const view = await open();
    expect(paths('/ledger')).toEqual(['/ledger/summary?window=7', '/ledger/signals?page=1&pageSize=20']);
    expect(bridge.callsOf('api_request').every((a) => a.token === null)).toBe(true);
    const cards = view.findAll('.card').map((c) => c.text());
    expect(cards).toEqual([
      '总场次45',
      '已结算40',
      '胜率55.20%',
      '收益率-3.10%',
      '累计盈亏+12.50',
      '收盘价值正向率61.00%',
      '最大连红5',
      '最大连黑—',
    ]);
    expect(view.findAll('.card b')[3].classes()).toContain('down');
    expect(view.find('polyline').exists()).toBe(true);
    expect(view.text()).toContain('-2.0 ~ 3.0');
  });

  it('pages through 45 signals in pages of 20', async () => {
    const view = await open();
    expect(view.text()).toContain('1 / 3');
    expect(btn(view, '上一页').attributes('disabled')).toBeDefined();
    await btn(view, '下一页').trigger('click');
    await flushPromises();
    await btn(view, '下一页').trigger('click');
    await flushPromises();
    expect(view.text()).toContain('3 / 3');
    expect(view.findAll('.signal-row:not(.heading)')).toHaveLength(5);
    expect(btn(view, '下一页').attributes('disabled')).toBeDefined();
    await btn(view, '下一页').trigger('click');
    await flushPromises();
    expect(paths('/ledger/signals')).toHaveLength(3);
  });

  it('shows no signals as 1 / 1 with both page buttons disabled', async () => {
    const base = route;
    route = (p) => (p.startsWith('/ledger/signals') ? { records: null } : base(p));
    const view = await open();
    expect(view.text()).toContain('1 / 1');
    expect(view.text()).toContain('暂无明细');
    expect(btn(view, '上一页').attributes('disabled')).toBeDefined();
    expect(btn(view, '下一页').attributes('disabled')).toBeDefined();
  });

  it('ranks leagues and lists small samples below only on request, without their rates', async () => {
    const view = await open();
    const names = () => view.findAll('.league-row:not(.heading)').map((r) => r.find('[role="cell"]').text());
    expect(names()).toEqual(['意甲', '西甲']);
    await btn(view, '显示样本不足（1）').trigger('click');
    expect(names()).toEqual(['意甲', '西甲', 'Tiny 联赛']);
    const tiny = view
      .findAll('.league-row:not(.heading)')[2]
      .findAll('[role="cell"]')
      .map((c) => c.text());
    expect(tiny).toEqual(['Tiny 联赛', '冷门', '9', '—', '—', '+3.00']);
    expect(btn(view, '只看样本足').exists()).toBe(true);
  });

  it('writes a signal row, falling back to the record when the name lookup fails', async () => {
    const base = route;
    route = (p) =>
      p === '/matches/m1'
        ? { homeTeamName: 'H', homeTeamNameI18n: '主一', awayTeamName: '客一', leagueNameI18n: '英超联赛' }
        : base(p);
    const view = await open();
    const cells = (i: number) =>
      view
        .findAll('.signal-row:not(.heading)')
        [i].findAll('[role="cell"]')
        .map((c) => c.text());
    expect(cells(0).slice(1)).toEqual([
      '英超',
      'Home0 vs Away0',
      '让球(亚盘) · 主队-0.5',
      '-0.5 @ 1.95',
      '-0.75 @ 1.9',
      '正 CLV +0.03',
      '2:0',
      '全赢',
      '+0.95',
    ]);
    expect(cells(0)[0]).toMatch(/^\d\d-\d\d \d\d:\d\d$/);
    expect(cells(1).slice(1, 3)).toEqual(['英超联赛', '主一 vs 客一']);
    // Each id looked up once.
    expect(paths('/matches/')).toHaveLength(20);
    await btn(view, '刷新').trigger('click');
    await flushPromises();
    expect(paths('/matches/')).toHaveLength(20);
  });

  it('reloads only the summary for another window; the chosen one does nothing', async () => {
    const view = await open();
    await btn(view, '近 7 天').trigger('click');
    await btn(view, '近 30 天').trigger('click');
    await flushPromises();
    expect(paths('/ledger/summary')).toEqual(['/ledger/summary?window=7', '/ledger/summary?window=30']);
    expect(paths('/ledger/signals')).toHaveLength(1);
    expect(btn(view, '近 30 天').attributes('aria-pressed')).toBe('true');
  });

  it('shows a failed summary alone, and everything again after a successful refresh', async () => {
    const base = route;
    let fail = true;
    route = (p) => {
      if (fail && p.startsWith('/ledger/summary')) throw { status: 500 };
      return base(p);
    };
    const view = await open();
    expect(view.find('[role="alert"]').text()).toBe('服务器开小差了');
    expect(view.find('.cards').exists()).toBe(false);
    expect(view.text()).not.toContain('信号明细');
    fail = false;
    await btn(view, '刷新').trigger('click');
    await flushPromises();
    expect(view.find('[role="alert"]').exists()).toBe(false);
    expect(view.text()).toContain('信号明细');
  });

  it('keeps what it shows, with the error line, when a later load fails', async () => {
    const base = route;
    let fail = false;
    route = (p) => {
      if (fail && p.startsWith('/ledger/')) throw { status: 500 };
      return base(p);
    };
    const view = await open();
    const shown = () => ({
      cards: view.findAll('.card').map((c) => c.text()),
      rows: view.findAll('.signal-row:not(.heading)').length,
      page: view.text().includes('1 / 3'),
      window: btn(view, '近 7 天').attributes('aria-pressed'),
    });
    const before = shown();
    fail = true;
    // Past the API client's cache, as a refresh after a while offline is.
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.now() + 11_000);

    await btn(view, '刷新').trigger('click');
    await flushPromises();
    expect(view.findAll('[role="alert"]').map((a) => a.text())).toEqual(['服务器开小差了', '服务器开小差了']);
    expect(shown()).toEqual(before);

    // Another window or page that cannot be read leaves the one shown selected.
    await btn(view, '近 30 天').trigger('click');
    await btn(view, '下一页').trigger('click');
    await flushPromises();
    expect(shown()).toEqual(before);
    expect(btn(view, '近 30 天').attributes('aria-pressed')).toBe('false');

    fail = false;
    vi.setSystemTime(Date.now() + 11_000);
    await btn(view, '刷新').trigger('click');
    await flushPromises();
    expect(view.find('[role="alert"]').exists()).toBe(false);
    vi.useRealTimers();
  });

  it('keeps the latest window when an earlier summary answers last', async () => {
    const base = route;
    let releaseOld: () => void = () => undefined;
    route = (p) => base(p);
    bridge.handle('api_request', async (args) => {
      const path = String(args.path);
      if (path === '/ledger/summary?window=1') {
        await new Promise<void>((r) => (releaseOld = r));
        return envelopeReply({ ...SUMMARY, total: 1 });
      }
      return envelopeReply(route(path));
    });
    const view = await open();
    await btn(view, '近 1 天').trigger('click');
    await btn(view, '近 3 天').trigger('click');
    await flushPromises();
    releaseOld();
    await flushPromises();
    expect(view.findAll('.card')[0].text()).toBe('总场次45');
    expect(btn(view, '近 3 天').attributes('aria-pressed')).toBe('true');
  });

  it('says it is still trying from the first timeout of a stalled load until it gives up', async () => {
    vi.useFakeTimers();
    try {
      const view = await open();
      // past the cache's lifetime
      await vi.advanceTimersByTimeAsync(10_000);
      // From now on every try waits out the shell's 20 s and fails.
      bridge.handle(
        'api_request',
        () =>
          new Promise((_, fail) =>
            setTimeout(
              () => fail('request: error sending request for url (http://127.0.0.1:17800/)'),
              20_000,
            ),
          ),
      );
      const lines = () => view.findAll('p[role]').map((p) => [p.attributes('role'), p.text()]);
      await btn(view, '刷新').trigger('click');
      await vi.advanceTimersByTimeAsync(19_900);
      expect(lines()).toEqual([]);
      await vi.advanceTimersByTimeAsync(100);
      const trying = ['status', '网络连接不稳定，正在重试…'];
      expect(lines()).toEqual([trying, trying]);
      // three more tries of 20 s, after 1, 2 and 4 s
      await vi.advanceTimersByTimeAsync(66_900);
      expect(lines()).toEqual([trying, trying]);
      await vi.advanceTimersByTimeAsync(100);
      const failed = ['alert', '网络连接失败，请稍后重试'];
      expect(lines()).toEqual([failed, failed]);
      expect(view.findAll('.card')[0].text()).toBe('总场次45');

      // the next load says so again at its first timeout, in place of the last error
      await btn(view, '刷新').trigger('click');
      await vi.advanceTimersByTimeAsync(20_000);
      expect(lines()).toEqual([trying, trying]);
    } finally {
      vi.useRealTimers();
    }
  });
});
