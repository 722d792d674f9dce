import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../core/api';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { Match } from './match';
import WidgetView from './WidgetView.vue';
import { match, score } from './testing/matches';

const api = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  api,
}));
const session = vi.hoisted(() => ({ getAccessToken: vi.fn(async (): Promise<string | null> => 'tok') }));
vi.mock('../core/session', () => session);
const tones = vi.hoisted(() => ({ playGoalTone: vi.fn(() => true), unlockAudioOnFirstInput: vi.fn() }));
vi.mock('./tones', () => tones);

let live: Match[];
let singles: Record<string, Match>;
let listFails: ApiError | null;
const oddsReply = {
  markets: [
    {
      market: 'Asian Handicap',
      bookmakers: [
        {
          bookmaker: 'Crown',
          capturedAt: 'x',
          handicapLine: -0.5,
          odds: '[{"value":"Home -0.5","odd":"0.90"},{"value":"Away +0.5","odd":"1.00"}]',
        },
      ],
    },
  ],
};

function listRequests() {
  return api.mock.calls.filter((c) => String(c[1]).startsWith('/matches?')).length;
}

let bridge: FakeBridge;
let wrapper: VueWrapper | null = null;

async function mountWidget() {
  wrapper = mount(WidgetView);
  await flushPromises();
  return wrapper;
}

const rowTexts = () =>
  wrapper!.findAll('.wrow').map((r) =>
    r
      .findAll('.teams > span')
      .map((s) => s.text())
      .join(' '),
  );
const badge = () => wrapper!.find('.badge').text();
const emittedOf = (event: string) =>
  bridge
    .callsOf('plugin:event|emit')
    .filter((c) => c.event === event)
    .map((c) => c.payload);
const selections = () => emittedOf('widget://select');

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(new Date('2024-05-01T12:00:00Z'));
  localStorage.clear();
  live = [match('1')];
  singles = {};
  listFails = null;
  api.mockReset();
  api.mockImplementation(async (_method: string, path: string) => {
    if (path.startsWith('/matches?')) {
      if (listFails) throw listFails;
      return { records: live.map((m) => ({ ...m })), total: live.length };
    }
    const odds = /^\/matches\/([^/]+)\/odds\?scope=all$/.exec(path);
    if (odds) return oddsReply;
    const single = /^\/matches\/([^/]+)$/.exec(path);
    if (single && singles[decodeURIComponent(single[1])]) return singles[decodeURIComponent(single[1])];
    throw new ApiError(404, '比赛不存在', 404);
  });
  session.getAccessToken.mockResolvedValue('tok');
  tones.playGoalTone.mockClear();
  bridge = installFakeBridge({ windowLabel: 'widget' });
});

afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  bridge.uninstall();
  vi.useRealTimers();
});

describe('WidgetView', () => {
  it('fetches once at mount: live matches, then pinned ones not in play, with odds', async () => {
    localStorage.setItem('mrv-pinned-matches', JSON.stringify(['9', 'gone']));
    singles['9'] = match('9', {
      status: 'NS',
      kickoffTime: '2024-05-01 18:30:00',
      score: null,
      elapsed: null,
    });
    await mountWidget();
    expect(api.mock.calls.map((c) => c[1])).toEqual([
      '/matches?status=IN_PLAY&pageSize=100',
      '/matches/9',
      '/matches/gone',
      '/matches/1/odds?scope=all',
    ]);
    expect(api.mock.calls[0][2]).toEqual({ token: 'tok' });
    expect(rowTexts()).toEqual(['H9 - A9', 'H1 0 : 0 A1']);
    const [pinnedRow, liveRow] = wrapper!.findAll('.wrow');
    expect(pinnedRow.classes()).toContain('pinned');
    expect(pinnedRow.find('.st').text()).toMatch(/^\d{2}:30$/);
    expect(liveRow.find('.st').text()).toBe("30'");
    expect(liveRow.find('.odds').text()).toBe('亚 -0.5 0.90/1.00');
    expect(badge()).toBe('主窗实时');
    expect(bridge.listening().sort()).toEqual(['goal://scored', 'live://pins', 'live://tick']);
  });

  it('asks to sign in in the main window when there is no session', async () => {
    session.getAccessToken.mockResolvedValue(null);
    await mountWidget();
    expect(wrapper!.find('[role="alert"]').text()).toBe('请先在主窗口登录');
    expect(api).not.toHaveBeenCalled();
    expect(wrapper!.find('.empty').text()).toBe('暂无置顶或进行中场次');
  });

  it('mirrors ticks without requests, polls itself after 25-30 s of silence, and stops at the next tick', async () => {
    await mountWidget();
    const tick = (matches: Match[]) =>
      bridge.deliver('live://tick', { matches, odds: {}, ts: Date.now() }, 'main');
    for (let i = 0; i < 6; i++) {
      tick([match('5', { homeTeamNameI18n: '五队' })]);
      await vi.advanceTimersByTimeAsync(10_000);
    }
    expect(listRequests()).toBe(1);
    expect(rowTexts()).toEqual(['五队 0 : 0 A5']);

    await vi.advanceTimersByTimeAsync(24_000); // 34 s after the last tick
    expect(badge()).toBe('自刷新');
    expect(listRequests()).toBe(2);
    expect(rowTexts()).toEqual(['H1 0 : 0 A1']);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(listRequests()).toBe(3);

    tick([]);
    await flushPromises();
    expect(badge()).toBe('主窗实时');
    await vi.advanceTimersByTimeAsync(20_000);
    expect(listRequests()).toBe(3);
  });

  it("says the main window's numbers are not live while its ticks say it cannot reach the server", async () => {
    await mountWidget();
    const tick = (extra: Record<string, unknown>) =>
      bridge.deliver('live://tick', { matches: [match('5')], odds: {}, ts: Date.now(), ...extra }, 'main');
    tick({ offline: true });
    await flushPromises();
    expect(badge()).toBe('主窗断线');
    tick({});
    await flushPromises();
    expect(badge()).toBe('主窗实时');
  });

  it('asks for a whole tick when it opens, then takes changes onto it and keeps their scores', async () => {
    await mountWidget();
    expect(emittedOf('live://resync')).toHaveLength(1);
    const changes = (ids: string[], matches: Match[], odds: Record<string, unknown> = {}) =>
      bridge.deliver('live://tick', { ids, matches, odds, ts: Date.now() }, 'main');
    // changes before the whole tick have nothing to apply to: asked again, not shown
    changes(['5'], [match('5')]);
    await flushPromises();
    expect(emittedOf('live://resync')).toHaveLength(2);
    expect(rowTexts()).toEqual(['H1 0 : 0 A1']);

    const quote = {
      ah: { homeOdd: '0.90', awayOdd: '1.00', line: -0.5, homeLets: true, label: '-0.5' },
      ou: null,
    };
    bridge.deliver(
      'live://tick',
      {
        matches: [match('5'), match('6', { kickoffTime: '2024-05-01 11:00:00' })],
        odds: { 6: quote },
        ts: Date.now(),
      },
      'main',
    );
    await flushPromises();
    expect(rowTexts()).toEqual(['H5 0 : 0 A5', 'H6 0 : 0 A6']);
    changes(['5', '6'], [match('5', { score: score(1, 0) })], { 5: quote, 6: null });
    await flushPromises();
    expect(rowTexts()).toEqual(['H5 1 : 0 A5', 'H6 0 : 0 A6']);
    expect(wrapper!.findAll('.odds').map((o) => o.text())).toEqual(['亚 -0.5 0.90/1.00']);
    expect(wrapper!.find('.wrow').find('.odds').exists()).toBe(true);
    // changes keep the main window alive
    for (let i = 0; i < 4; i++) {
      await vi.advanceTimersByTimeAsync(10_000);
      changes(['5', '6'], []);
    }
    await flushPromises();
    expect(badge()).toBe('主窗实时');
    expect(listRequests()).toBe(1);

    // Silence: its own poll finds 5 at 1-0, a score the changes brought: no goal.
    live = [match('5', { score: score(1, 0) })];
    await vi.advanceTimersByTimeAsync(30_000);
    expect(badge()).toBe('自刷新');
    expect(rowTexts()).toEqual(['H5 1 : 0 A5']);
    expect(tones.playGoalTone).not.toHaveBeenCalled();
    // its own list is no base for the board's changes
    const asked = emittedOf('live://resync').length;
    changes(['5', '6'], []);
    await flushPromises();
    expect(emittedOf('live://resync')).toHaveLength(asked + 1);
    expect(badge()).toBe('自刷新');
  });

  it("keeps the board's whole tick over its own fetch that answers after it, and takes the next changes", async () => {
    let answer!: () => void;
    const listed = new Promise<void>((resolve) => (answer = resolve));
    const plain = api.getMockImplementation()!;
    api.mockImplementation(async (method: string, path: string) => {
      if (path.startsWith('/matches?')) await listed;
      return plain(method, path);
    });
    await mountWidget();
    bridge.deliver('live://tick', { matches: [match('5'), match('6')], odds: {}, ts: Date.now() }, 'main');
    await flushPromises();
    answer();
    await flushPromises();
    expect(rowTexts()).toEqual(['H5 0 : 0 A5', 'H6 0 : 0 A6']);
    const asked = emittedOf('live://resync').length;
    bridge.deliver('live://tick', { ids: ['5', '6'], matches: [], odds: {}, ts: Date.now() }, 'main');
    await flushPromises();
    expect(emittedOf('live://resync')).toHaveLength(asked);
    expect(rowTexts()).toEqual(['H5 0 : 0 A5', 'H6 0 : 0 A6']);
  });

  it('keeps the list and shows the error when the live list fails', async () => {
    await mountWidget();
    listFails = new ApiError(500, '服务器繁忙', 500);
    await vi.advanceTimersByTimeAsync(30_000);
    expect(wrapper!.find('[role="alert"]').text()).toBe('服务器繁忙');
    expect(rowTexts()).toEqual(['H1 0 : 0 A1']);
  });

  it('flashes a goal once however it arrives, and sounds only while the main window is stale', async () => {
    localStorage.setItem('mrv-pinned-matches', JSON.stringify(['1']));
    await mountWidget();
    const goal = goalEvent('1');
    bridge.deliver('goal://scored', goal, 'main');
    await flushPromises();
    // the flash starts with the next frame, with the rest of its batch
    expect(wrapper!.find('.wrow').classes()).not.toContain('flash');
    await vi.advanceTimersByTimeAsync(250); // a frame, or this long when no frame comes
    expect(wrapper!.find('.wrow').classes()).toContain('flash');
    expect(tones.playGoalTone).not.toHaveBeenCalled(); // the main window is alive

    // Silence: the widget polls and finds the same goal within 20 s of the event.
    live = [match('1', { score: score(1, 0) })];
    await vi.advanceTimersByTimeAsync(10_000); // housekeeping sees 10 s: still alive
    expect(listRequests()).toBe(1);
    await vi.advanceTimersByTimeAsync(20_000); // 30 s: stale, self-poll finds 1-0 (seen 30 s ago)
    expect(listRequests()).toBe(2);
    expect(tones.playGoalTone).toHaveBeenCalledTimes(1);

    live = [match('1', { score: score(1, 1) })];
    await vi.advanceTimersByTimeAsync(15_000);
    bridge.deliver('goal://scored', { ...goal, side: 'away', away: 1 }, 'main');
    await flushPromises();
    expect(tones.playGoalTone).toHaveBeenCalledTimes(2); // stale main window: the widget sounds
    await vi.advanceTimersByTimeAsync(15_000); // the poll finds the same 1-1 after 15 s
    expect(listRequests()).toBe(3);
    expect(tones.playGoalTone).toHaveBeenCalledTimes(2);

    await vi.advanceTimersByTimeAsync(10_000);
    expect(wrapper!.find('.wrow').classes()).not.toContain('flash');
  });

  it('takes the goals of one look in one event: each row flashes, an entry that is no goal is skipped', async () => {
    live = [match('1'), match('2'), match('3')];
    await mountWidget();
    bridge.deliver('goal://scored', [goalEvent('1'), { matchId: '2' }, goalEvent('3')], 'main');
    await vi.advanceTimersByTimeAsync(250);
    const flashing = wrapper!
      .findAll('.wrow')
      .filter((r) => r.classes().includes('flash'))
      .map((r) => r.text());
    expect(flashing).toEqual([expect.stringContaining('H1'), expect.stringContaining('H3')]);
  });

  it('ends the flashes of one event together, in one render; a row flashed again flashes on', async () => {
    live = [match('1'), match('2'), match('3')];
    let renders = 0;
    wrapper = mount(WidgetView, { global: { mixins: [{ updated: () => renders++ }] } });
    await flushPromises();
    const lit = () =>
      wrapper!
        .findAll('.wrow')
        .filter((r) => r.classes().includes('flash'))
        .map((r) => r.text().slice(0, 2));
    bridge.deliver('goal://scored', ['1', '2', '3'].map(goalEvent), 'main');
    await vi.advanceTimersByTimeAsync(250);
    expect(lit()).toEqual(['H1', 'H2', 'H3']);
    await vi.advanceTimersByTimeAsync(4750);
    bridge.deliver('goal://scored', { ...goalEvent('3'), side: 'away', away: 1 }, 'main');
    await vi.advanceTimersByTimeAsync(4999);
    renders = 0;
    await vi.advanceTimersByTimeAsync(2);
    expect(lit()).toEqual(['H3']);
    expect(renders).toBe(1);
    await vi.advanceTimersByTimeAsync(5000);
    expect(lit()).toEqual([]);
  });

  it('follows pin events, and its buttons select, pin on top and close', async () => {
    localStorage.setItem('mrv-pinned-matches', JSON.stringify(['2']));
    live = [match('1', { kickoffTime: '2024-05-01 09:00:00' }), match('2')];
    await mountWidget();
    expect(rowTexts()[0]).toContain('H2');
    bridge.deliver('live://pins', [], 'main');
    await flushPromises();
    expect(rowTexts()[0]).toContain('H1');
    expect(wrapper!.findAll('.wrow.pinned')).toHaveLength(0);

    await wrapper!.findAll('.wrow')[1].trigger('click');
    expect(selections()).toEqual(['2']);

    bridge.handle('plugin:window|set_always_on_top', () => {
      throw 'refused';
    });
    await wrapper!.find('[title="窗口置顶"]').trigger('click');
    await flushPromises();
    expect(bridge.callsOf('plugin:window|set_always_on_top')).toEqual([{ value: false }]);
    expect(wrapper!.find('[title="窗口置顶"]').text()).toBe('📍');

    localStorage.setItem('mrv-widget-open', '1');
    bridge.handle('plugin:window|close', () => null);
    await wrapper!.find('[title="关闭"]').trigger('click');
    await flushPromises();
    expect(localStorage.getItem('mrv-widget-open')).toBe('0');
    expect(bridge.callsOf('plugin:window|close')).toEqual([{}]);
  });

  it('builds only the rows in view of a full day, in order, and a row scrolled to selects its match', async () => {
    // pinned first, then live before not started, then kickoff: the window follows that order
    const kick = (i: number) =>
      `2024-05-01 ${String(8 + Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}:00`;
    const many = [
      ...Array.from({ length: 1100 }, (_, i) => match(`L${i}`, { kickoffTime: kick(i) })),
      match('N', { status: 'NS', kickoffTime: '2024-05-01 07:00:00', score: null, elapsed: null }),
    ];
    localStorage.setItem('mrv-pinned-matches', JSON.stringify(['L900']));
    await mountWidget();
    bridge.deliver('live://tick', { matches: many, odds: {}, ts: Date.now() }, 'main');
    await flushPromises();
    const ids = () =>
      wrapper!.findAll('.wrow').map((r) => r.attributes('aria-label')!.split(' ')[0].slice(1));
    expect(ids().length).toBeLessThan(30);
    expect(ids().slice(0, 3)).toEqual(['L900', 'L0', 'L1']);
    expect(wrapper!.find('.wrow').classes()).toContain('pinned');

    const scroller = wrapper!.get('.wrows');
    (scroller.element as HTMLElement).scrollTop = 1000 * 56;
    await scroller.trigger('scroll');
    const shown = ids();
    expect(shown.length).toBeLessThan(30);
    expect(shown).not.toContain('L900');
    // the pinned L900 leads and is not listed again, so row 1000 is L1000
    expect(shown).toContain('L1000');
    expect(shown.map((id) => Number(id.slice(1)))).toEqual(
      [...shown.map((id) => Number(id.slice(1)))].sort((a, b) => a - b),
    );
    (scroller.element as HTMLElement).scrollTop = 1101 * 56;
    await scroller.trigger('scroll');
    // the match not yet started comes last
    expect(ids().at(-1)).toBe('N');

    await wrapper!
      .findAll('.wrow')
      .find((r) => r.attributes('aria-label')!.startsWith('HL1097 '))!
      .trigger('click');
    expect(selections()).toEqual(['L1097']);
  });

  it('only drags from its header, on a double press too', async () => {
    await mountWidget();
    bridge.handle('plugin:window|start_dragging', () => null);
    const header = wrapper!.find('.whead');
    await header.trigger('mousedown', { button: 0, detail: 1 });
    await header.trigger('mousedown', { button: 0, detail: 2 });
    await wrapper!.find('[title="关闭"]').trigger('mousedown', { button: 0, detail: 1 });
    await flushPromises();
    expect(bridge.callsOf('plugin:window|start_dragging')).toHaveLength(2);
    expect(bridge.callsOf('plugin:window|internal_toggle_maximize')).toEqual([]);
  });

  it('stops its timers and listeners when unmounted', async () => {
    await mountWidget();
    wrapper!.unmount();
    wrapper = null;
    await flushPromises();
    expect(bridge.listening()).toEqual([]);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(listRequests()).toBe(1);
  });

  it('asks for no further pinned matches once unmounted mid-fetch', async () => {
    localStorage.setItem('mrv-pinned-matches', JSON.stringify(['7', '8']));
    let answer!: (m: Match) => void;
    const base = api.getMockImplementation()!;
    api.mockImplementation((method: string, path: string) =>
      path === '/matches/7' ? new Promise((resolve) => (answer = resolve)) : base(method, path),
    );
    await mountWidget();
    wrapper!.unmount();
    wrapper = null;
    answer(match('7', { status: 'NS' }));
    await flushPromises();
    expect(api.mock.calls.map((c) => c[1])).toEqual(['/matches?status=IN_PLAY&pageSize=100', '/matches/7']);
  });
});

/** A home goal to 1-0 in the 31st minute, as the board announces it. */
function goalEvent(matchId: string) {
  return {
    type: 'goal',
    matchId,
    side: 'home',
    home: 1,
    away: 0,
    elapsed: 31,
    homeName: '',
    awayName: '',
  };
}
