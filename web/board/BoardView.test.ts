import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { defineComponent, h, isProxy, toRaw } from 'vue';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { Match } from '../live/match';
import BoardView from './BoardView.vue';
import MatchTable from './MatchTable.vue';
import RadarPanel from '../quant/RadarPanel.vue';

// ---- the server, the feed and the radar, as the board sees them -----------

const server = vi.hoisted(() => ({
  lists: {} as Record<string, unknown[]>,
  dates: {} as Record<string, unknown[]>,
  odds: {} as Record<string, unknown>,
  fail: new Set<string>(),
  /** Replies to paths containing a key wait this many ms. */
  delay: {} as Record<string, number>,
  /** Replies, as they are, to paths containing a key. */
  raw: {} as Record<string, unknown>,
  /** Requests to paths containing one of these stall as on a dead network, through the retries to the failure. */
  stalled: new Set<string>(),
  calls: [] as string[],
  /** A GET to a refused connection (`fail`) is tried again by the client, as the real one does, for 7 s. */
  retrying: false,
}));
vi.mock('../core/api', async (orig) => ({
  ...(await orig<object>()),
  api: vi.fn(async (_method: string, path: string, options?: { onRetry?: () => void }) => {
    server.calls.push(path);
    if ([...server.stalled].some((part) => path.includes(part))) {
      // the first try's 20 s, then the retries' waits and three more tries
      await new Promise((r) => setTimeout(r, 20_000));
      options?.onRetry?.();
      await new Promise((r) => setTimeout(r, 67_000));
      throw new Error('网络连接失败，请稍后重试');
    }
    // The server answers with what it knew when asked; the delay is the way back.
    const reply = (() => {
      for (const [part, raw] of Object.entries(server.raw)) if (path.includes(part)) return raw;
      const status = /status=([A-Z_]+)/.exec(path)?.[1];
      if (status) return { records: server.lists[status] ?? [], total: (server.lists[status] ?? []).length };
      const date = /date=([\d-]+)/.exec(path)?.[1];
      if (date) return { records: server.dates[date] ?? [] };
      const odds = /\/matches\/([^/]+)\/odds/.exec(path);
      if (odds) return server.odds[odds[1]] ?? { markets: [] };
      return null;
    })();
    for (const [part, ms] of Object.entries(server.delay))
      if (path.includes(part)) await new Promise((r) => setTimeout(r, ms));
    if ([...server.fail].some((f) => path.includes(f))) {
      if (server.retrying) {
        options?.onRetry?.();
        await new Promise((r) => setTimeout(r, 7000));
      }
      throw new Error('网络连接失败，请稍后重试');
    }
    return reply;
  }),
}));
vi.mock('../core/session', async (orig) => ({
  ...(await orig<object>()),
  getAccessToken: async () => 'tok',
}));

const feed = vi.hoisted(() => ({
  instance: null as null | {
    handlers: { onMessage(id: string, data: unknown): void };
    syncs: string[][];
  },
  /** Most ids the manager subscribes (the first of each sync). */
  max: 1000,
  /** Whether the feed socket counts as open. */
  connected: false,
}));
vi.mock('../live/subscriptions', async (orig) => ({
  ...(await orig<object>()),
  SubscriptionManager: class {
    syncs: string[][] = [];
    subscribed = new Set<string>();
    constructor(public handlers: { onMessage(id: string, data: unknown): void }) {
      feed.instance = this;
    }
    async sync(ids: string[]) {
      this.syncs.push([...ids]);
      this.subscribed = new Set(ids.slice(0, feed.max));
    }
    has(id: string) {
      return this.subscribed.has(id);
    }
    connectedCount() {
      return feed.connected ? this.subscribed.size : 0;
    }
    dispose() {}
  },
}));
const sounds = vi.hoisted(() => ({
  alertGoal: vi.fn(() => ({ played: true, spoke: false })),
  radar: vi.fn(),
}));
vi.mock('../live/goalAlert', async (orig) => ({ ...(await orig<object>()), alertGoal: sounds.alertGoal }));
vi.mock('../live/tones', async (orig) => ({
  ...(await orig<object>()),
  unlockAudioOnFirstInput: () => undefined,
  playRadarSound: sounds.radar,
}));
const radar = vi.hoisted(() => ({
  evaluate: vi.fn(),
  resume: vi.fn(),
  reload: vi.fn(),
  sound: 'radar',
  fire: null as null | ((f: unknown) => void),
  notice: null as null | ((text: string) => void),
}));
vi.mock('../quant/RadarPanel.vue', () => ({
  default: defineComponent({
    props: { onRulesNotice: { type: Function, default: null } },
    emits: ['fire'],
    setup(props, { emit, expose }) {
      radar.fire = (f) => emit('fire', f);
      radar.notice = props.onRulesNotice as (text: string) => void;
      expose({
        evaluate: radar.evaluate,
        resume: radar.resume,
        reload: radar.reload,
        get sound() {
          return radar.sound;
        },
      });
      return () => h('div');
    },
  }),
}));
vi.mock('../quant/OfficialAiPanel.vue', () => ({ default: defineComponent({ render: () => h('div') }) }));
vi.mock('./DataPanel.vue', () => ({ default: defineComponent({ render: () => h('div') }) }));
vi.mock('./MatchTip.vue', () => ({ default: defineComponent({ render: () => h('div') }) }));

// ---- fixtures -------------------------------------------------------------

const score = (home: number, away: number) => JSON.stringify({ fulltime: { home, away } });
const match = (id: string, over: Partial<Match> = {}): Match => ({
  id,
  status: 'IN_PLAY',
  elapsed: 30,
  leagueName: 'Premier League',
  homeTeamName: `H${id}`,
  awayTeamName: `A${id}`,
  kickoffTime: '2024-05-01T11:30:00Z',
  score: score(0, 0),
  ...over,
});

let bridge: FakeBridge;
let wrapper: VueWrapper | null = null;

function emitted(event: string) {
  return bridge
    .callsOf('plugin:event|emit')
    .filter((a) => a.event === event)
    .map((a) => a.payload);
}

/** The goals sent to the widget, one by one: an event carries one goal or a look's goals. */
function scoredGoals() {
  return emitted('goal://scored').flatMap((p) => (Array.isArray(p) ? p : [p])) as Array<{
    matchId: string;
  }>;
}

// Mounts and lets the load end, including what the board starts only once
// its rows have been painted (a frame later).
/** Redraws by component name since the mount. */
const redraws = new Map<string, number>();
const countRedraws = {
  updated(this: { $options: { __name?: string } }) {
    const name = this.$options.__name ?? '?';
    redraws.set(name, (redraws.get(name) ?? 0) + 1);
  },
};

async function mountBoard() {
  wrapper = mount(BoardView, { props: { selectId: null }, global: { mixins: [countRedraws] } });
  await flushPromises();
  await vi.advanceTimersByTimeAsync(20);
  await flushPromises();
  return wrapper;
}

let windows: string[] = [];
/** A feed score message. */
const feedScore = (id: string, status: string, [home, away]: [number, number], elapsed: number) =>
  feed.instance!.handlers.onMessage(id, { matchId: id, status, score: score(home, away), elapsed });
/** A feed score message: the home side at `home` goals, the away side at none. */
const live = (id: string, home: number, elapsed: number) => feedScore(id, 'IN_PLAY', [home, 0], elapsed);
/**
 * Lets the board take what the feed handed over: it does so in a task of its
 * own, and shows what it changed, goals included, in the task after.
 */
const taken = async () => {
  await vi.advanceTimersByTimeAsync(0);
  // the fake clock puts a task queued by a task a millisecond on
  await vi.advanceTimersByTimeAsync(1);
};
const rowIds = (w: VueWrapper) => w.findAll('[data-match-id]').map((r) => r.attributes('data-match-id'));

beforeEach(() => {
  vi.useFakeTimers({ now: new Date('2024-05-01T12:00:00Z') });
  localStorage.clear();
  bridge = installFakeBridge();
  // the widget is open: the board sends it ticks and goals
  windows = ['main', 'widget'];
  bridge.handle('plugin:window|get_all_windows', () => windows);
  server.lists = {};
  server.dates = {};
  server.delay = {};
  server.raw = {};
  server.stalled.clear();
  server.odds = {};
  server.fail.clear();
  server.retrying = false;
  server.calls = [];
  feed.max = 1000;
  feed.connected = false;
  radar.sound = 'radar';
  vi.clearAllMocks();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  bridge.uninstall();
  vi.useRealTimers();
});

describe('loading the board', () => {
  it('keeps half-time matches, orders live first and ticks once loaded', async () => {
    server.lists = {
      IN_PLAY: [match('1')],
      PAUSED: [match('2', { status: 'PAUSED', kickoffTime: '2024-05-01T11:00:00Z' })],
      NS: [match('3', { status: 'NS', kickoffTime: '2024-05-01T15:00:00Z' })],
    };
    const w = await mountBoard();
    expect(rowIds(w)).toEqual(['2', '1', '3']);
    const ticks = emitted('live://tick') as Array<{ matches: Array<{ id: string }> }>;
    expect(ticks[0].matches.map((m) => m.id)).toEqual(['2', '1']);
    expect(feed.instance!.syncs.at(-1)).toEqual(['2', '1']);
    const cache = JSON.parse(localStorage.getItem('mrv-board-cache')!);
    expect(cache.matches.map((m: Match) => m.id)).toEqual(['2', '1', '3']);
  });

  it('ticks the widget whole first, then with what changed, and whole again when it asks', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2')] };
    await mountBoard();
    type Tick = { matches: Array<{ id: string; score: string | null }>; ids?: string[] };
    const ticks = () => emitted('live://tick') as Tick[];
    const since = (n: number) => ticks().slice(n);
    expect(ticks()[0].ids).toBeUndefined();
    expect(ticks()[0].matches.map((m) => m.id)).toEqual(['1', '2']);
    expect(since(1).every((t) => t.ids !== undefined)).toBe(true);

    let sent = ticks().length;
    live('2', 1, 31);
    await taken();
    await vi.advanceTimersByTimeAsync(1000);
    expect(since(sent)).toHaveLength(1);
    expect(since(sent)[0].ids).toEqual(['1', '2']);
    expect(since(sent)[0].matches.map((m) => [m.id, m.score])).toEqual([['2', score(1, 0)]]);

    sent = ticks().length;
    bridge.deliver('live://resync', null, 'widget');
    await flushPromises();
    expect(since(sent)).toHaveLength(1);
    expect(since(sent)[0].ids).toBeUndefined();
    expect(since(sent)[0].matches.map((m) => m.id)).toEqual(['1', '2']);

    // closed and opened again: the first tick after the opening is whole
    windows = ['main'];
    await vi.advanceTimersByTimeAsync(10_000);
    sent = ticks().length;
    windows = ['main', 'widget'];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(since(sent).map((t) => t.ids === undefined)).toEqual([true, ...since(sent + 1).map(() => false)]);
  });

  it('sends ticks and goals only while the widget window is open', async () => {
    windows = ['main'];
    server.lists = { IN_PLAY: [match('1')] };
    await mountBoard();
    live('1', 1, 50);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    expect(emitted('live://tick')).toHaveLength(0);
    expect(emitted('goal://scored')).toHaveLength(0);

    windows = ['main', 'widget'];
    await vi.advanceTimersByTimeAsync(10_000);
    expect(emitted('live://tick').length).toBeGreaterThan(0);
    live('1', 2, 51);
    await vi.advanceTimersByTimeAsync(1000);
    expect(emitted('goal://scored')).toHaveLength(1);
  });

  it('shows the rows before it asks for odds, finished matches or the feed', async () => {
    server.lists = { IN_PLAY: [match('1')], NS: [match('3', { status: 'NS' })] };
    wrapper = mount(BoardView, { props: { selectId: null } });
    await flushPromises();
    const followUps = () => server.calls.filter((p) => /\/odds|live-stats|status=FINISHED/.test(p));
    expect(rowIds(wrapper)).toEqual(['1', '3']);
    expect(followUps()).toEqual([]);
    expect(feed.instance?.syncs ?? []).toEqual([]);
    expect(localStorage.getItem('mrv-board-cache')).toBeNull();

    await vi.advanceTimersByTimeAsync(20);
    await flushPromises();
    expect(followUps().length).toBeGreaterThan(0);
    expect(feed.instance!.syncs.at(-1)).toEqual(['1']);
    expect(localStorage.getItem('mrv-board-cache')).not.toBeNull();
  });

  it('starts from a recent cache only, and shows a failed load under the filters', async () => {
    const now = Date.now();
    localStorage.setItem('mrv-board-cache', JSON.stringify({ ts: now - 601_000, matches: [match('old')] }));
    server.fail.add('status=NS');
    let w = await mountBoard();
    expect(rowIds(w)).toEqual([]);
    expect(w.get('[role="alert"]').text()).toBe('网络连接失败，请稍后重试');
    w.unmount();
    localStorage.setItem('mrv-board-cache', JSON.stringify({ ts: now - 1000, matches: [match('c')] }));
    w = await mountBoard();
    expect(rowIds(w)).toEqual(['c']);
  });

  it('selects a match asked for at mount from the start cache, before the load ends', async () => {
    localStorage.setItem('mrv-board-cache', JSON.stringify({ ts: Date.now(), matches: [match('c')] }));
    server.delay = { 'status=NS': 1000 };
    wrapper = mount(BoardView, { props: { selectId: 'c' } });
    await flushPromises();
    expect(wrapper.emitted('update:selectId')).toEqual([[null]]);
    expect(wrapper.get('.match-head').text()).toContain('Hc');
  });

  it('applies a selection asked for before the match arrived', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    wrapper = mount(BoardView, { props: { selectId: 'later' } });
    await flushPromises();
    expect(wrapper.emitted('update:selectId')).toBeUndefined();
    server.lists = { IN_PLAY: [match('1'), match('later', { homeTeamNameI18n: '晚到' })] };
    await wrapper.get('button[title="刷新"]').trigger('click');
    await flushPromises();
    expect(wrapper.emitted('update:selectId')).toEqual([[null]]);
    expect(wrapper.get('.match-head').text()).toContain('晚到');
  });
});

describe('replies of the wrong shape', () => {
  const MALFORMED = '服务器返回的数据有误，请稍后重试';
  const cachedIds = () =>
    JSON.parse(localStorage.getItem('mrv-board-cache')!).matches.map((m: Match) => m.id);

  it('keep the list and its cache and say so, where an empty list empties the board', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2')] };
    const w = await mountBoard();
    expect(cachedIds()).toEqual(['1', '2']);
    const reload = async () => {
      await w.get('button[title="刷新"]').trigger('click');
      await flushPromises();
      await vi.advanceTimersByTimeAsync(20);
    };
    for (const reply of [
      { records: 'x', total: 1 },
      { records: null, total: null },
      { total: 3 },
      null,
      { records: [{ id: null, status: null }, null], total: 2 },
    ]) {
      server.raw = { 'status=IN_PLAY': reply };
      await reload();
      expect(rowIds(w), JSON.stringify(reply)).toEqual(['1', '2']);
      expect(w.get('[role="alert"]').text()).toBe(MALFORMED);
      expect(cachedIds()).toEqual(['1', '2']);
    }
    server.raw = {};
    server.lists = {};
    await reload();
    expect(rowIds(w)).toEqual([]);
    expect(w.find('[role="alert"]').exists()).toBe(false);
  });

  it('keep the odds shown for the selected match and in its row', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    server.odds['1'] = {
      markets: [
        {
          market: 'Asian Handicap',
          bookmakers: [
            {
              bookmaker: 'Bet365',
              handicapLine: -0.5,
              capturedAt: '2024-05-01 11:59:00',
              odds: JSON.stringify([
                { value: 'Home -0.5', odd: '1.87' },
                { value: 'Away -0.5', odd: '2.03' },
              ]),
            },
          ],
        },
      ],
    };
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    await flushPromises();
    const shown = () => [w.get('[data-match-id="1"]').text(), w.get('.tab-body').text()];
    expect(shown().every((t) => t.includes('1.87'))).toBe(true);
    for (const reply of [{ markets: 'x' }, { markets: [null] }, null]) {
      server.raw = { '/matches/1/odds': reply };
      // the selection's 5 s reload and the fallback poll's
      await vi.advanceTimersByTimeAsync(30_000);
      expect(
        shown().every((t) => t.includes('1.87')),
        JSON.stringify(reply),
      ).toBe(true);
      expect(w.get('.right [role="alert"]').text()).toBe(MALFORMED);
    }
  });
});

describe('a stalled network', () => {
  it('says it is still trying after the first timeout of the list and of the odds, then that it failed', async () => {
    server.lists = { IN_PLAY: [match('1')], NS: [match('3', { status: 'NS' })] };
    const w = await mountBoard();
    const left = () => w.findAll('.left [role]').map((x) => [x.attributes('role'), x.text()]);
    const right = () => w.findAll('.right > [role="status"], .right > [role="alert"]').map((x) => x.text());
    server.stalled.add('status=');
    server.stalled.add('/matches/3/odds');
    await w.get('button[title="刷新"]').trigger('click');
    await w.get('[data-match-id="3"]').trigger('click');
    await flushPromises();
    // what the polls ask for later gets through
    server.stalled.delete('status=');
    await vi.advanceTimersByTimeAsync(19_900);
    expect(left().filter(([role]) => role === 'status' || role === 'alert')).toEqual([]);
    expect(right()).toEqual([]);
    await vi.advanceTimersByTimeAsync(100);
    expect(left()).toContainEqual(['status', '网络连接不稳定，正在重试…']);
    expect(right()).toEqual(['网络连接不稳定，正在重试…']);
    expect(rowIds(w)).toEqual(['1', '3']);
    await vi.advanceTimersByTimeAsync(67_000);
    expect(left()).toContainEqual(['alert', '网络连接失败，请稍后重试']);
    expect(left()).not.toContainEqual(['status', '网络连接不稳定，正在重试…']);
    expect(right()).toEqual(['网络连接失败，请稍后重试']);
  });
});

describe('date ranges', () => {
  const finished = (id: string, kickoffTime: string) => match(id, { status: 'FINISHED', kickoffTime });
  const chooseRange = async (w: VueWrapper, range: string) => {
    await w.get('select[aria-label="日期范围"]').setValue(range);
    await flushPromises();
  };

  it("back on today, keeps a range's finished matches of the last 48 hours only", async () => {
    server.lists = { IN_PLAY: [match('1')] };
    server.dates = {
      '2024-04-26': [finished('old', '2024-04-26T10:00:00Z')],
      '2024-04-30': [finished('recent', '2024-04-30T18:00:00Z')],
    };
    const w = await mountBoard();
    await chooseRange(w, '7d');
    expect(rowIds(w)).toEqual(['recent', 'old']);
    await chooseRange(w, 'today');
    expect(rowIds(w)).toEqual(['1', 'recent']);
  });

  it("brings back the finished load's matches on the way back to today, before the next finished load", async () => {
    server.lists = {
      IN_PLAY: [match('1')],
      FINISHED: [finished('f1', '2024-05-01T08:00:00Z'), finished('f2', '2024-04-30T09:00:00Z')],
    };
    server.dates = { '2024-04-30': [finished('f2', '2024-04-30T09:00:00Z')] };
    const w = await mountBoard();
    expect(rowIds(w)).toEqual(['1', 'f1', 'f2']);
    await chooseRange(w, 'yesterday');
    expect(rowIds(w)).toEqual(['f2']);
    await chooseRange(w, 'today');
    expect(rowIds(w)).toEqual(['1', 'f1', 'f2']);
    expect(server.calls.filter((p) => p.includes('status=FINISHED'))).toHaveLength(1);
  });

  it('shows the loading note until the latest range has loaded', async () => {
    server.delay = { 'date=2024-04-30': 1000, 'date=2024-05-01': 3000 };
    const w = await mountBoard();
    await chooseRange(w, 'yesterday');
    await chooseRange(w, 'custom');
    await vi.advanceTimersByTimeAsync(1500);
    expect(w.get('.filter-row').text()).toContain('加载中…');
    await vi.advanceTimersByTimeAsync(1500);
    expect(w.get('.filter-row').text()).not.toContain('加载中…');
  });

  it('lets a range chosen during a today load keep the list', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    server.dates = { '2024-04-26': [finished('old', '2024-04-26T10:00:00Z')] };
    const w = await mountBoard();
    // The refresh's today load is still waiting for its pages when the range changes.
    server.delay = { 'status=NS': 1000 };
    await w.get('button[title="刷新"]').trigger('click');
    await chooseRange(w, '7d');
    expect(rowIds(w)).toEqual(['old']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(rowIds(w)).toEqual(['old']);
  });
});

describe('pins and idle', () => {
  it('writes and announces pins, and unpinning all leaves an empty array', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2')] };
    const w = await mountBoard();
    await w.get('[data-match-id="2"] button[title="置顶"]').trigger('click');
    expect(rowIds(w)).toEqual(['2', '1']);
    expect(localStorage.getItem('mrv-pinned-matches')).toBe('["2"]');
    await w.get('button[title="取消全部置顶"]').trigger('click');
    expect(localStorage.getItem('mrv-pinned-matches')).toBe('[]');
    await flushPromises();
    expect(emitted('live://pins')).toEqual([['2'], []]);
  });

  it('pauses between 5 min and 5 min 15 s without input, and a key press resumes with a reload', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await vi.advanceTimersByTimeAsync(300_000);
    expect(w.text()).not.toContain('长时间未操作');
    await vi.advanceTimersByTimeAsync(15_000);
    expect(w.text()).toContain('长时间未操作，已暂停自动刷新');
    expect(feed.instance!.syncs.at(-1)).toEqual([]);
    server.calls = [];
    window.dispatchEvent(new KeyboardEvent('keydown'));
    await flushPromises();
    expect(w.text()).not.toContain('长时间未操作');
    expect(server.calls.some((p) => p.includes('status=NS'))).toBe(true);
  });

  it('leaves no timer running once unmounted', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    radar.fire!({ text: 'r · x', matchId: '1', teams: 'H1 vs A1' });
    await vi.advanceTimersByTimeAsync(1);
    w.unmount();
    wrapper = null;
    // Vue's own devtools hook waits 3 s once; every interval of the board would still count.
    await vi.advanceTimersByTimeAsync(3000);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('never pauses with a pin', async () => {
    localStorage.setItem('mrv-pinned-matches', '["1"]');
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await vi.advanceTimersByTimeAsync(600_000);
    expect(w.text()).not.toContain('长时间未操作');
  });
});

describe('feed odds', () => {
  const ah = (homeOdd: string) => ({
    matchId: '1',
    market: 'Asian Handicap',
    bookmaker: 'Bet365',
    handicapLine: -0.5,
    odds: JSON.stringify([
      { value: 'Home -0.5', odd: homeOdd },
      { value: 'Away -0.5', odd: '1.90' },
    ]),
    capturedAt: '2024-05-01 12:00:00',
  });

  it('carries a radar pass on, a task and a measure per piece, until it is over', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    await mountBoard();
    radar.evaluate.mockReturnValue(true);
    radar.resume.mockReturnValueOnce(true).mockReturnValueOnce(false);
    const measure = vi.spyOn(performance, 'measure');
    feed.instance!.handlers.onMessage('1', ah('1.95'));
    await vi.advanceTimersByTimeAsync(400);
    await vi.advanceTimersByTimeAsync(10);
    expect(radar.evaluate).toHaveBeenCalledTimes(1);
    expect(radar.resume).toHaveBeenCalledTimes(2);
    expect(
      measure.mock.calls
        .filter(([name]) => name === 'board:radar')
        .map(([, o]) => (o as PerformanceMeasureOptions).detail),
    ).toEqual([{ more: true }, { more: true }, { more: false }]);
  });

  it("draws a burst's prices with its scores when the last batch is 400 ms old, and holds a batch until then", async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await vi.advanceTimersByTimeAsync(1000);
    const price = () => w.find('[data-match-id="1"]').text();
    live('1', 1, 30);
    feed.instance!.handlers.onMessage('1', ah('1.95'));
    await taken();
    await vi.advanceTimersByTimeAsync(1);
    expect(price()).toContain('1.95');
    expect(radar.evaluate).toHaveBeenCalledTimes(1);
    // a second burst 100 ms later waits for the 400 ms to pass
    await vi.advanceTimersByTimeAsync(100);
    feed.instance!.handlers.onMessage('1', ah('1.90'));
    await taken();
    await vi.advanceTimersByTimeAsync(290);
    expect(price()).toContain('1.95');
    expect(radar.evaluate).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10);
    expect(price()).toContain('1.90');
    expect(radar.evaluate).toHaveBeenCalledTimes(2);
  });

  it('records a radar point on every batch but an odds move only on a change', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const { odds, capturedAt: _at, matchId: _id, ...entry } = ah('1.95');
    server.odds['1'] = {
      markets: [
        { market: 'Asian Handicap', bookmakers: [{ ...entry, odds, capturedAt: '2024-05-01 11:59:00' }] },
      ],
    };
    const w = await mountBoard();
    const send = async (odd: string) => {
      feed.instance!.handlers.onMessage('1', ah(odd));
      await vi.advanceTimersByTimeAsync(400);
    };
    await send('1.95');
    await send('1.95');
    await w
      .findAll('[role="toolbar"] button')
      .find((b) => b.text() === '盘口异动')!
      .trigger('click');
    expect(rowIds(w)).toEqual([]);
    expect(radar.evaluate).toHaveBeenCalled();
    await send('1.90');
    await flushPromises();
    expect(rowIds(w)).toEqual(['1']);
  });
});

describe('goals', () => {
  async function scoreGoal(id: string, home: number) {
    server.lists.IN_PLAY = server.lists.IN_PLAY!.map((m) =>
      (m as Match).id === id ? { ...(m as Match), score: score(home, 0) } : m,
    );
    await wrapper!.get('button[title="刷新"]').trigger('click');
    await flushPromises();
  }

  it('announces a goal in any listed match without narrowing, and keeps the last five banners for 30 s', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2', { leagueName: 'Local' })] };
    const w = await mountBoard();
    for (let goals = 1; goals <= 6; goals++) await scoreGoal('2', goals);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(6);
    const banners = w.findAll('[title="触碰或点击关闭"]');
    expect(banners).toHaveLength(5);
    expect(banners[0].text()).toContain('2 : 0');
    expect(w.get('[data-match-id="1"]').classes()).not.toContain('flash-goal');
    expect(emitted('goal://scored').at(-1)).toMatchObject({
      matchId: '2',
      homeName: 'H2',
      awayName: 'A2',
      home: 6,
    });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(0);
  });

  it('flashes the row for 8 s from its latest goal', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    const flashing = () => w.get('[data-match-id="1"]').classes().includes('flash-goal');
    await scoreGoal('1', 1);
    await vi.advanceTimersByTimeAsync(5000);
    await scoreGoal('1', 2);
    // the reloaded record is the one the row shows
    expect(w.get('[data-match-id="1"]').text()).toContain('2 : 0');
    await vi.advanceTimersByTimeAsync(7000);
    expect(flashing()).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(flashing()).toBe(false);
  });

  it('announces a goal once when a poll sent before it answers after it, and again after a take-back', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    const serverScore = (home: number) => (server.lists.IN_PLAY = [match('1', { score: score(home, 0) })]);
    // Without a connected feed the board polls the in-play list every 5 s.
    server.delay = { 'status=IN_PLAY': 2000 };
    await vi.advanceTimersByTimeAsync(5000); // a poll leaves, the server still at 0 : 0
    serverScore(1);
    live('1', 1, 31); // the feed brings the goal before that poll's answer
    await vi.advanceTimersByTimeAsync(1000);
    live('1', 1, 31);
    await vi.advanceTimersByTimeAsync(1500); // the stale answer lands
    live('1', 1, 32);
    await vi.advanceTimersByTimeAsync(20_000); // later polls agree with the feed
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    expect(emitted('goal://scored')).toHaveLength(1);
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(1);

    // Taken back and scored again, through the feed: a new goal.
    serverScore(0);
    live('1', 0, 33);
    await vi.advanceTimersByTimeAsync(1000);
    serverScore(1);
    live('1', 1, 34);
    await taken();
    expect(sounds.alertGoal).toHaveBeenCalledTimes(2);

    // Taken back and scored again with the feed silent: the polls carry both.
    serverScore(0);
    await vi.advanceTimersByTimeAsync(60_000);
    serverScore(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(3);
  });

  it('announces a goal once when the feed brings it between a poll changing the match and looking for goals', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    const shown = () => w.get('[data-match-id="1"]').text();
    expect(shown()).toContain('0 : 0');
    server.lists = { IN_PLAY: [match('1', { score: score(1, 0) })] };
    server.delay = { 'status=IN_PLAY': 2000 };
    // Without a connected feed the board polls the in-play list every 5 s: step
    // to the task in which a poll has changed the match, before it looks for goals.
    for (let i = 0; i < 10_000 && !shown().includes('1 : 0'); i++) await vi.advanceTimersByTimeAsync(1);
    expect(shown()).toContain('1 : 0');
    expect(sounds.alertGoal).not.toHaveBeenCalled();
    live('1', 1, 31);
    await vi.advanceTimersByTimeAsync(20);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    expect(emitted('goal://scored')).toHaveLength(1);
  });

  it('takes the goals of one feed hand-over together: each announced and flashed, one tone', async () => {
    const ids = ['1', '2', '3', '4', '5', '6', '7'];
    server.lists = { IN_PLAY: ids.map((id) => match(id)) };
    const w = await mountBoard();
    for (const id of ids) live(id, 1, 50);
    expect(sounds.alertGoal).not.toHaveBeenCalled();
    await taken();
    const toned = sounds.alertGoal.mock.calls.map(
      (c) => (c as unknown[])[1] as { settings: { sound: boolean } },
    );
    expect(toned.map((o) => o.settings.sound)).toEqual([true, false, false, false, false, false, false]);
    // one event carries them all to the widget
    expect(emitted('goal://scored')).toHaveLength(1);
    expect(scoredGoals().map((g) => g.matchId)).toEqual(ids);
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(5);
    expect(w.findAll('.flash-goal')).toHaveLength(ids.length);
    await vi.advanceTimersByTimeAsync(8000);
    expect(w.findAll('.flash-goal')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(22_000);
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(0);
  });

  it('shows a goal banner and a radar card without redrawing the board around them', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2')] };
    const w = await mountBoard();
    await vi.advanceTimersByTimeAsync(1000);
    redraws.clear();
    live('1', 1, 50);
    await taken();
    radar.fire!({ text: 'r · x', matchId: '2', teams: 'H2 vs A2' });
    await taken();
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(1);
    expect(w.findAll('.radar-card')).toHaveLength(1);
    expect(redraws.get('BoardView') ?? 0).toBe(0);
    expect(redraws.get('BoardNotices')).toBeGreaterThan(0);
  });

  it('takes the parts of a burst that wait for it together: one goal event and one tone', async () => {
    const ids = ['1', '2', '3', '4'];
    server.lists = { IN_PLAY: ids.map((id) => match(id)) };
    const w = await mountBoard();
    // the feed's worker posts a burst in parts, each its own task
    live('1', 1, 50);
    live('2', 1, 50);
    await flushPromises();
    live('3', 1, 50);
    live('4', 1, 50);
    await taken();
    expect(emitted('goal://scored')).toHaveLength(1);
    expect(scoredGoals().map((g) => g.matchId)).toEqual(ids);
    const toned = sounds.alertGoal.mock.calls.map(
      (c) => (c as unknown[])[1] as { settings: { sound: boolean } },
    );
    expect(toned.map((o) => o.settings.sound)).toEqual([true, false, false, false]);
    expect(w.findAll('.flash-goal')).toHaveLength(ids.length);
  });

  it('takes a burst too big for one frame in slices, each its own task, then shows it whole and announces its goals once, in order', async () => {
    const ids = Array.from({ length: 20 }, (_, i) => String(i + 1));
    server.lists = { IN_PLAY: ids.map((id) => match(id)) };
    const w = await mountBoard();
    // each message costs the board 1 ms of main-thread time
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => clock++);
    try {
      const shown = () => ids.filter((id) => w.get(`[data-match-id="${id}"]`).text().includes('1 : 0'));
      for (const id of ids) live(id, 1, 50);
      // the slices follow one another, with no wait between them, and change
      // nothing on screen: each would be drawn in a frame of its own
      let tasks = 0;
      for (; tasks < 10 && shown().length === 0; tasks++) await vi.advanceTimersByTimeAsync(1);
      expect(tasks).toBeGreaterThan(2);
      expect(sounds.alertGoal).toHaveBeenCalled();
      expect(shown()).toEqual(ids);
    } finally {
      now.mockRestore();
    }
    expect(scoredGoals().map((g) => g.matchId)).toEqual(ids);
    const toned = sounds.alertGoal.mock.calls.map(
      (c) => (c as unknown[])[1] as { settings: { sound: boolean } },
    );
    expect(toned.filter((o) => o.settings.sound)).toHaveLength(1);
    expect(w.findAll('.flash-goal')).toHaveLength(ids.length);
  });

  it('merges a long reload over several tasks, keeping a feed score that comes in between', async () => {
    const ids = Array.from({ length: 20 }, (_, i) => String(i + 1));
    server.lists = { IN_PLAY: ids.map((id) => match(id)) };
    const w = await mountBoard();
    server.lists = { IN_PLAY: ids.map((id) => match(id, { score: score(1, 0) })) };
    const shown = (id: string) => w.get(`[data-match-id="${id}"]`).text();
    let clock = 0;
    const now = vi.spyOn(performance, 'now').mockImplementation(() => clock++);
    try {
      await w.get('button[title="刷新"]').trigger('click');
      await flushPromises();
      expect(ids.filter((id) => shown(id).includes('1 : 0')).length).toBeLessThan(ids.length);
      live('20', 2, 60);
      await taken();
      await vi.advanceTimersByTimeAsync(10);
    } finally {
      now.mockRestore();
    }
    expect(ids.slice(0, 19).every((id) => shown(id).includes('1 : 0'))).toBe(true);
    expect(shown('20')).toContain('2 : 0');
    const scored = scoredGoals();
    expect(scored.filter((g) => g.matchId === '20')).toHaveLength(2);
    expect(scored).toHaveLength(21);
  });

  it('does not announce a goal again when the board is left and opened again', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    server.lists = { IN_PLAY: [match('1', { score: score(1, 0) })] };
    live('1', 1, 31);
    await taken();
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    w.unmount();
    await vi.advanceTimersByTimeAsync(20_000);
    await mountBoard();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
  });

  it('stays quiet about an unpinned match outside the list once a pin narrows', async () => {
    localStorage.setItem('mrv-pinned-matches', '["1"]');
    server.lists = { IN_PLAY: [match('1'), match('2', { leagueName: 'Local' })] };
    const w = await mountBoard();
    await scoreGoal('2', 1);
    expect(sounds.alertGoal).not.toHaveBeenCalled();
    expect(w.findAll('[title="触碰或点击关闭"]')).toHaveLength(0);
    await scoreGoal('1', 1);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    expect(w.get('[data-match-id="1"]').classes()).toContain('flash-goal');
  });
});

describe('matches that kick off between list loads', () => {
  const at = (ms: number) => new Date(ms).toISOString().replace('.000', '');
  const banners = (w: VueWrapper) => w.findAll('[title="触碰或点击关闭"]').map((b) => b.text());
  /** Mounted with the feed live, so that the list itself is reloaded only every 5 minutes. */
  async function liveFeedBoard(lists: Record<string, Match[]>) {
    feed.connected = true;
    server.lists = lists;
    const w = await mountBoard();
    live('1', 0, 30);
    await taken();
    return w;
  }
  /** Keeps the feed live (a message of match 1 every 20 s) for `ms`. */
  async function feedLiveFor(ms: number) {
    for (let left = ms; left > 0; left -= Math.min(left, 20_000)) {
      await vi.advanceTimersByTimeAsync(Math.min(left, 20_000));
      live('1', 0, 31);
    }
    await taken();
  }

  it('refreshes and subscribes a match as its kickoff passes, and announces the goal it scores at once', async () => {
    const kickoff = Date.now() + 60_000;
    const ns = match('2', { status: 'NS', kickoffTime: at(kickoff), score: null, elapsed: null });
    // already in play at the first look: its goals are history, not news
    const old = match('3', { score: score(2, 1) });
    const w = await liveFeedBoard({ IN_PLAY: [match('1'), old], NS: [ns] });
    await feedLiveFor(kickoff - Date.now() - 1000);
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '3']);
    // it kicks off and scores before anyone looks
    server.lists = {
      IN_PLAY: [match('1'), old, { ...ns, status: 'IN_PLAY', score: score(1, 0), elapsed: 1 }],
    };
    await feedLiveFor(3500);
    expect(sounds.alertGoal).toHaveBeenCalledTimes(1);
    expect(sounds.alertGoal.mock.calls[0]).toEqual([
      expect.objectContaining({ matchId: '2', side: 'home', home: 1, away: 0 }),
      expect.anything(),
    ]);
    expect(banners(w)).toEqual([expect.stringContaining('1 : 0')]);
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '3', '2']);
    // its later goals come with the feed, at once
    feedScore('2', 'IN_PLAY', [2, 0], 3);
    await taken();
    expect(sounds.alertGoal).toHaveBeenCalledTimes(2);
    // a match first seen in play at the next load is not announced either
    server.lists.IN_PLAY!.push(match('4', { score: score(1, 1) }));
    await w.get('button[title="刷新"]').trigger('click');
    await flushPromises();
    expect(rowIds(w)).toContain('4');
    expect(sounds.alertGoal).toHaveBeenCalledTimes(2);
  });

  it('keeps a match the feed carries that a load reads in none of its lists, moving between them', async () => {
    const w = await liveFeedBoard({
      IN_PLAY: [match('1')],
      PAUSED: [match('2', { status: 'PAUSED', score: score(1, 0), elapsed: 45 })],
    });
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '2']);
    // the half-time list is read after the second half began, the in-play one before
    server.lists = { IN_PLAY: [match('1')], PAUSED: [] };
    feedScore('2', 'IN_PLAY', [1, 0], 46);
    await w.get('button[title="刷新"]').trigger('click');
    await flushPromises();
    await feedLiveFor(1000);
    expect(rowIds(w)).toEqual(['1', '2']);
    feedScore('2', 'IN_PLAY', [2, 0], 47);
    await taken();
    expect(sounds.alertGoal).toHaveBeenCalledWith(
      expect.objectContaining({ matchId: '2', home: 2 }),
      expect.anything(),
    );
  });

  it("counts a late kickoff's first score from 0 : 0 when the feed brings it", async () => {
    const kickoff = Date.now() + 60_000;
    const ns = match('2', { status: 'NS', kickoffTime: at(kickoff), score: null, elapsed: null });
    await liveFeedBoard({ IN_PLAY: [match('1')], NS: [ns] });
    // the server still has it not started when the kickoff time passes
    await feedLiveFor(kickoff - Date.now() + 1000);
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '2']);
    await feedLiveFor(120_000);
    expect(sounds.alertGoal).not.toHaveBeenCalled();
    feedScore('2', 'IN_PLAY', [0, 1], 2);
    await taken();
    expect(sounds.alertGoal).toHaveBeenCalledWith(
      expect.objectContaining({ matchId: '2', side: 'away', home: 0, away: 1 }),
      expect.anything(),
    );
  });
});

describe('board order between loads', () => {
  it('re-places a row whose status changes, through the feed and through a poll', async () => {
    const inPlay = [
      match('1', { kickoffTime: '2024-05-01T11:30:00Z' }),
      match('2', { kickoffTime: '2024-05-01T11:00:00Z' }),
    ];
    const notStarted = (id: string, kickoffTime: string) =>
      match(id, { status: 'NS', kickoffTime, score: null, elapsed: null });
    server.lists = {
      IN_PLAY: inPlay,
      NS: [notStarted('3', '2024-05-01T12:00:15Z'), notStarted('4', '2024-05-01T12:00:10Z')],
      FINISHED: [match('5', { status: 'FINISHED', kickoffTime: '2024-05-01T09:00:00Z' })],
    };
    const w = await mountBoard();
    expect(rowIds(w)).toEqual(['2', '1', '4', '3', '5']);

    feedScore('2', 'FINISHED', [0, 0], 90);
    await taken();
    expect(rowIds(w)).toEqual(['1', '4', '3', '2', '5']);

    // 3 kicks off on time, 4 late: the in-play poll brings 3 alone
    server.lists.IN_PLAY = [inPlay[0], { ...notStarted('3', '2024-05-01T12:00:15Z'), status: 'IN_PLAY' }];
    await vi.advanceTimersByTimeAsync(20_000 - (Date.now() - Date.parse('2024-05-01T12:00:00Z')));
    await flushPromises();
    expect(rowIds(w)).toEqual(['1', '3', '4', '2', '5']);
  });
});

describe('radar', () => {
  const fire = (n: number, text = `规则${n} · 原因${n}`) => ({ text, matchId: '1', teams: 'H1 vs A1' });

  it('keeps three cards, logs hits newest first and plays the chosen sound', async () => {
    server.lists = { IN_PLAY: [match('1', { leagueNameI18n: '英超' })] };
    const w = await mountBoard();
    radar.sound = 'bell';
    const writes = vi.spyOn(localStorage, 'setItem');
    for (let i = 1; i <= 4; i++) radar.fire!(fire(i));
    radar.fire!(fire(5, '无分隔'));
    // one pass's fires are taken together, in a task after the pass
    expect(emitted('radar://hit')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(writes.mock.calls.filter(([key]) => key === 'kavelt.radar.hits.v1')).toHaveLength(1);
    writes.mockRestore();
    expect(w.findAll('.radar-card b').map((c) => c.text())).toEqual([
      '📡 无分隔',
      '📡 规则4 · 原因4',
      '📡 规则3 · 原因3',
    ]);
    const hits = JSON.parse(localStorage.getItem('kavelt.radar.hits.v1')!);
    expect(hits[0]).toMatchObject({ ruleName: '无分隔', reason: '', league: '英超', scoreText: '0 : 0' });
    expect(hits[1]).toMatchObject({ ruleName: '规则4', reason: '原因4' });
    // five fires of one pass, one sound: copies of a tone started together clip
    expect(sounds.radar.mock.calls).toEqual([['bell']]);
    expect(emitted('radar://hit')).toHaveLength(5);
    await vi.advanceTimersByTimeAsync(12_000);
    expect(w.findAll('.radar-card')).toHaveLength(0);
  });

  it('gives every hit its own id, and keeps the log and the radar cooldown across a remount', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    let w = await mountBoard();
    radar.fire!(fire(1));
    radar.fire!(fire(2));
    await vi.advanceTimersByTimeAsync(1);
    const stored = () => JSON.parse(localStorage.getItem('kavelt.radar.hits.v1')!) as Array<{ id: string }>;
    const ids = stored().map((h) => h.id);
    expect(new Set(ids).size).toBe(2);
    const cooldown = w.findComponent(RadarPanel).vm.$attrs.cooldown;
    expect(cooldown).toBeInstanceOf(Map);

    w.unmount();
    w = await mountBoard();
    expect(w.findComponent(RadarPanel).vm.$attrs.cooldown).toBe(cooldown);
    radar.fire!(fire(3));
    await vi.advanceTimersByTimeAsync(1);
    expect(stored().map((h) => h.id)).toEqual([expect.any(String), ...ids]);
    bridge.deliver('radar://hello', null, 'radar');
    await flushPromises();
    expect(emitted('radar://hit')).toHaveLength(3 + 3);
  });

  it('replays the 40 newest hits to a radar window that says hello', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    await mountBoard();
    radar.sound = 'off';
    for (let i = 1; i <= 55; i++) radar.fire!(fire(i));
    await vi.advanceTimersByTimeAsync(1);
    const before = emitted('radar://hit').length;
    bridge.deliver('radar://hello', null, 'radar');
    await flushPromises();
    const replay = emitted('radar://hit').slice(before) as Array<{ ruleName: string }>;
    expect(replay).toHaveLength(40);
    expect(replay[0].ruleName).toBe('规则55');
    expect(sounds.radar.mock.calls).toEqual([['off']]);
  });

  it('locates through the stored record once, and ignores an unknown id', async () => {
    localStorage.setItem('kavelt.radar.locate', JSON.stringify({ matchId: '2', at: 5 }));
    server.lists = { IN_PLAY: [match('1'), match('2', { homeTeamNameI18n: '被定位' })] };
    const w = await mountBoard();
    await w.findAll('[role="tab"]')[1].trigger('click');
    await vi.advanceTimersByTimeAsync(1000);
    expect(w.get('.match-head').text()).toContain('被定位');
    expect(w.get('[role="tab"][aria-selected="true"]').text()).toBe('盘口');
    await w.get('[data-match-id="1"]').trigger('click');
    await vi.advanceTimersByTimeAsync(2000);
    expect(w.get('.match-head').text()).toContain('H1');
    bridge.deliver('radar://locate', 'nope', 'radar');
    await flushPromises();
    expect(w.get('.match-head').text()).toContain('H1');
  });

  it('says that stored rules were put aside until the notice is closed', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    radar.notice!('有雷达策略无法读取');
    await flushPromises();
    const notice = w.findAll('[role="alert"]').find((x) => x.text().includes('有雷达策略无法读取'))!;
    await notice.get('button').trigger('click');
    expect(w.text()).not.toContain('有雷达策略无法读取');
  });

  it('clears hits and cards on a new clear stamp', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    radar.fire!(fire(1));
    await vi.advanceTimersByTimeAsync(1);
    localStorage.setItem('kavelt.radar.clear', JSON.stringify({ at: 77 }));
    await vi.advanceTimersByTimeAsync(1000);
    expect(localStorage.getItem('kavelt.radar.hits.v1')).toBe('[]');
    expect(w.findAll('.radar-card')).toHaveLength(0);
  });
});

describe('the right column', () => {
  it('folds a tag group and jumps to the tab a tag points at', async () => {
    server.lists = { IN_PLAY: [match('1', { tags: ['H2H_DOMINANCE', 'LINE_MOVE'] })] };
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    const chip = () => w.findAll('.tag-groups .pre-tag:not(.pre-tag-group-head)');
    expect(chip()).toHaveLength(2);
    // The classes the match table uses as well, so a tag looks the same in both.
    expect(chip().map((c) => c.classes())).toEqual([
      ['pre-tag', 'pre-tag--positive'],
      ['pre-tag', 'pre-tag--warning'],
    ]);
    expect(w.findAll('[data-match-id="1"] .pre-tag').map((c) => c.classes())).toEqual(
      chip().map((c) => c.classes()),
    );
    expect(w.findAll('.tag-groups button')[0].classes()).toEqual([
      'pre-tag',
      'pre-tag-group-head',
      'pre-tag--positive',
    ]);
    await chip()[0].trigger('click');
    expect(w.get('[role="tab"][aria-selected="true"]').text()).toBe('交锋');
    const head = w.findAll('.pre-tag-group-head')[0];
    expect(head.text()).toMatch(/1 ▾$/);
    await head.trigger('click');
    expect(w.findAll('.pre-tag-group-head')[0].text()).toMatch(/1 ▸$/);
    expect(chip()).toHaveLength(1);
  });

  it('follows the radar window through storage events', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2', { homeTeamNameI18n: '乙队' })] };
    const w = await mountBoard();
    const store = (key: string, value: string | null) => {
      if (value === null) localStorage.removeItem(key);
      else localStorage.setItem(key, value);
      window.dispatchEvent(new StorageEvent('storage', { key, newValue: value }));
    };
    store('kavelt.radar.locate', JSON.stringify({ matchId: '2', at: 9 }));
    await flushPromises();
    expect(w.get('.match-head').text()).toContain('乙队');
    store('kavelt.radar.rules.v2', '[]');
    store('kavelt.radar.locate', null);
    expect(radar.reload).toHaveBeenCalledTimes(2);
  });

  it('shows the guest note and a failed odds load above the odds', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    server.fail.add('/matches/1/odds');
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    await flushPromises();
    expect(w.get('.match-head').text()).toContain('游客为快照盘口 · 登录解锁秒级订阅');
    // Nothing connects in this test, and the match's odds cannot be reached:
    // no claim of a connection beside that failure.
    expect(w.get('.match-head').text()).toContain('实时未连接 · 轮询失败');
    expect(w.get('.right [role="alert"]').text()).toBe('网络连接失败，请稍后重试');
  });
});

describe('feed state and clock', () => {
  // One live match, selected and polled by fallback, after which every poll
  // fails (or those whose paths hold one of `failing`).
  async function selectedMatchThenOutage(failing = ['status=IN_PLAY', '/matches/1/']) {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    await flushPromises();
    const status = () => w.get('.match-head .meta').text();
    expect(status()).toContain('实时已连接（轮询兜底）');
    for (const path of failing) server.fail.add(path);
    return { w, status };
  }

  it('says the fallback poll failed while every request fails, and polling again once one answers', async () => {
    const { status } = await selectedMatchThenOutage();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(status()).toContain('实时未连接 · 轮询失败');
    // the 10 s tick must not bring the claim back while the last poll failed
    await vi.advanceTimersByTimeAsync(10_000);
    expect(status()).not.toContain('已连接');
    server.fail.clear();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(status()).toContain('实时已连接（轮询兜底）');
  });

  it.each([
    ['the list of live matches', 'status=IN_PLAY'],
    ["the selected match's odds", '/matches/1/odds'],
  ])(
    'says the poll failed at the first unreachable try of %s, while the client still tries again',
    async (_, failing) => {
      server.retrying = true;
      const { status } = await selectedMatchThenOutage([failing]);
      // the next 5 s refresh of either is its first try in the outage
      await vi.advanceTimersByTimeAsync(5_500);
      expect(status()).toContain('实时未连接 · 轮询失败');
    },
  );

  it('tells the widget at once that the board cannot reach the server, and when it can again', async () => {
    server.retrying = true;
    const { status } = await selectedMatchThenOutage();
    // the 5 s refresh is the first poll of the outage
    await vi.advanceTimersByTimeAsync(5_500);
    expect(status()).toContain('实时未连接 · 轮询失败');
    // and the widget hears of it with the next tick, sent at once
    const lastTick = () => emitted('live://tick').at(-1) as { offline?: boolean };
    expect(lastTick().offline).toBe(true);
    server.fail.clear();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(status()).toContain('实时已连接（轮询兜底）');
    expect(lastTick().offline).toBeUndefined();
  });

  it('never calls the feed connected beside a failed poll of the selected odds', async () => {
    const { w, status } = await selectedMatchThenOutage();
    let failedShown = 0;
    for (let s = 0; s < 40; s++) {
      await vi.advanceTimersByTimeAsync(1000);
      if (!w.find('.right [role="alert"]').exists()) continue;
      failedShown++;
      expect(status(), `${s + 1} s after the outage`).not.toContain('已连接');
    }
    expect(failedShown).toBeGreaterThan(30);
    expect(status()).toContain('实时未连接 · 轮询失败');
  });

  it('refreshes every 5 s the live matches the subscription cap leaves out, and only while there are any', async () => {
    feed.max = 2;
    feed.connected = true;
    server.lists = { IN_PLAY: [match('1'), match('2'), match('3')] };
    await mountBoard();
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '2', '3']);
    live('1', 0, 31); // the feed is live
    const inPlayPolls = () => server.calls.filter((p) => p.includes('status=IN_PLAY')).length;
    server.lists.IN_PLAY = [match('1'), match('2'), match('3', { score: score(1, 0) })];
    await vi.advanceTimersByTimeAsync(5000);
    expect(emitted('goal://scored')).toEqual([expect.objectContaining({ matchId: '3', home: 1 })]);

    // With every live match subscribed, the feed carries them all.
    feed.max = 1000;
    window.dispatchEvent(new Event('focus'));
    await flushPromises();
    live('1', 0, 32);
    const polls = inPlayPolls();
    await vi.advanceTimersByTimeAsync(15_000);
    expect(inPlayPolls()).toBe(polls);
  });

  it('subscribes the live matches the move view may show, before any of them has moved', async () => {
    server.lists = { IN_PLAY: [match('1'), match('2')], NS: [match('3', { status: 'NS' })] };
    const w = await mountBoard();
    await w
      .findAll('[role="toolbar"] button')
      .find((b) => b.text() === '盘口异动')!
      .trigger('click');
    await flushPromises();
    expect(rowIds(w)).toEqual([]);
    expect(feed.instance!.syncs.at(-1)).toEqual(['1', '2']);
  });

  it('moves the latest choosable custom day on with the clock', async () => {
    const w = await mountBoard();
    await w.get('select[aria-label="日期范围"]').setValue('custom');
    await flushPromises();
    const max = () => w.get('input[type="date"]').attributes('max')!;
    const first = max();
    vi.setSystemTime(Date.now() + 24 * 3_600_000);
    await vi.advanceTimersByTimeAsync(5000);
    const next = new Date(Date.parse(`${first}T00:00:00Z`) + 86_400_000).toISOString().slice(0, 10);
    expect(max()).toBe(next);
  });
});

describe('filters', () => {
  const press = async (w: VueWrapper, label: string, where = '.filter-row > button') => {
    await w
      .findAll(where)
      .find((b) => b.text() === label)!
      .trigger('click');
    await flushPromises();
  };

  it.each<[string, () => Promise<unknown>]>([
    ['a feed message', () => (live('b', 0, 1), taken())],
    [
      'the in-play poll',
      () => (
        (server.lists.IN_PLAY = [match('a'), match('d'), match('b')]),
        vi.advanceTimersByTimeAsync(5000)
      ),
    ],
  ])('takes a match that kicks off by %s out of 未开赛 as it shows, and into 进行中', async (_, kickoff) => {
    // past the subscription cap, 'd' is refreshed by the in-play poll every 5 s
    feed.max = 1;
    feed.connected = true;
    server.lists = {
      IN_PLAY: [match('a'), match('d')],
      NS: [match('b', { status: 'NS' }), match('c', { status: 'NS' })],
    };
    const w = await mountBoard();
    live('a', 0, 31);
    await taken();
    await press(w, '未开赛');
    expect(rowIds(w)).toEqual(['b', 'c']);
    await kickoff();
    await flushPromises();
    expect(rowIds(w)).toEqual(['c']);
    await press(w, '进行中');
    expect(rowIds(w)).toEqual(['a', 'd', 'b']);
  });

  it('reads the matches for a view change from their plain records, none through its reactive form', async () => {
    server.lists = { IN_PLAY: [match('1', { predictionCount: 2 }), match('2')] };
    const w = await mountBoard();
    let tracked = 0;
    for (const m of w.findComponent(MatchTable).props('matches') as Match[]) {
      const plain = toRaw(m);
      const count = plain.predictionCount;
      Object.defineProperty(plain, 'predictionCount', {
        get() {
          if (isProxy(this)) tracked++;
          return count;
        },
      });
    }
    await press(w, '有信号', '[role="toolbar"] button');
    expect(rowIds(w)).toEqual(['1']);
    expect(tracked).toBe(0);
  });
});

describe('loads started by the filters and the selection', () => {
  it('forces a finished load over the last 48 hours from its button', async () => {
    server.lists = {
      IN_PLAY: [match('1')],
      FINISHED: [match('f', { status: 'FINISHED', score: score(1, 1) })],
    };
    const w = await mountBoard();
    const finishedCalls = () => server.calls.filter((p) => p.includes('status=FINISHED'));
    expect(finishedCalls()).toHaveLength(1);
    await w
      .findAll('button')
      .find((b) => b.text() === '完场(48h)')!
      .trigger('click');
    await flushPromises();
    expect(finishedCalls()).toHaveLength(2);
    expect(finishedCalls()[1]).toMatch(/from=\d{4}-\d{2}-\d{2}T\d{2}%3A\d{2}%3A\d{2}&to=/);
    expect(rowIds(w)).toEqual(['f']);
  });

  it('fetches bookmaker lists six at a time and stops after a failed group', async () => {
    const ids = Array.from({ length: 14 }, (_, i) => `n${i}`);
    server.lists = { NS: ids.map((id) => match(id, { status: 'NS' })) };
    server.fail.add('/matches/n3/odds');
    const w = await mountBoard();
    server.calls = [];
    await w.get('select[aria-label="按开盘书商筛选"]').setValue('Crown');
    await flushPromises();
    expect(server.calls.filter((p) => /\/odds/.test(p))).toHaveLength(6);
    expect(rowIds(w)).toEqual([]);
  });

  it('reloads a live selection every 5 s while the feed does not carry it', async () => {
    server.lists = { IN_PLAY: [match('1')] };
    const w = await mountBoard();
    await w.get('[data-match-id="1"]').trigger('click');
    await flushPromises();
    const oddsCalls = () => server.calls.filter((p) => p === '/matches/1/odds?scope=all').length;
    const before = oddsCalls();
    await vi.advanceTimersByTimeAsync(5000);
    expect(oddsCalls()).toBeGreaterThan(before);
    expect(w.get('.match-head').text()).toMatch(/更新于 /);
  });
});
