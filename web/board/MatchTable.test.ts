import { mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { nextTick, reactive } from 'vue';
import { setTimeZone } from '../core/time';
import type { Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';
import MatchTable from './MatchTable.vue';
import { quoteFlashes, statusText, tipPosition, type SeenQuote } from './tableText';

vi.mock('../core/session', () => ({ getAccessToken: async () => null }));
const details = vi.hoisted(() => ({
  fetchH2h: vi.fn(),
  fetchTipLines: vi.fn(),
  fetchTipLiveBundle: vi.fn(),
}));
vi.mock('../live/details', async (orig) => ({ ...(await orig<object>()), ...details }));
vi.mock('./tableText', async (orig) => {
  const real = await orig<typeof import('./tableText')>();
  return { ...real, quoteFlashes: vi.fn(real.quoteFlashes) };
});

const snap = (homeOdd: string, label = '半球', ouLabel = '2.5'): OddsSnapshot => ({
  ah: { homeOdd, awayOdd: '1.90', line: -0.5, homeLets: true, label },
  ou: { overOdd: '1.85', underOdd: '2.00', line: 2.5, label: ouLabel },
});

describe('row texts', () => {
  it.each<[Partial<Match>, string]>([
    [{ status: 'PAUSED', elapsed: 45 }, '中场'],
    [{ status: 'IN_PLAY', statusShort: 'HT' }, '中场'],
    [{ status: 'IN_PLAY', elapsed: 67 }, "67'"],
    [{ status: 'IN_PLAY', statusShort: '2H' }, '下半'],
    [{ status: 'IN_PLAY' }, '进行中'],
    [{ status: 'NS' }, ''],
    [{ status: 'FINISHED' }, '完'],
    [{ status: 'UNKNOWN', statusReason: 'kickoff_unconfirmed' }, '开赛待确认'],
    [{ status: 'UNKNOWN' }, '结果待确认'],
    [{ status: 'POSTPONED', statusShort: 'PST' }, 'PST'],
  ])('%j shows %j', (m, text) => {
    expect(statusText({ id: '1', ...m })).toBe(text);
  });

  it('keeps the tip inside a 1280 px window', () => {
    expect(tipPosition(1200, 100, 1280, 800)).toEqual({ x: 820, y: 112 });
  });
});

describe('quote flashes', () => {
  it('flashes down on a falling home price, up on a label change, never on a first sight', () => {
    const keys = new Map<string, SeenQuote>();
    const listed = new Set(['a']);
    expect(quoteFlashes(keys, new Map([['a', snap('1.95')]]), listed).size).toBe(0);
    expect([...quoteFlashes(keys, new Map([['a', snap('1.90')]]), listed)]).toEqual([['a', 'down']]);
    expect([...quoteFlashes(keys, new Map([['a', snap('1.90', '半球', '2.5/3')]]), listed)]).toEqual([
      ['a', 'up'],
    ]);
    quoteFlashes(keys, new Map([['a', snap('1.90')]]), new Set());
    expect(keys.size).toBe(0);
  });
});

describe('MatchTable', () => {
  beforeEach(() => vi.useFakeTimers({ now: new Date('2024-05-01T12:30:00Z') }));
  afterEach(() => vi.useRealTimers());

  const live: Match = {
    id: 'L',
    status: 'IN_PLAY',
    elapsed: 30,
    homeTeamName: 'Home',
    homeTeamNameI18n: '主',
    awayTeamName: 'Away',
    kickoffTime: '2024-05-01T12:00:00Z',
    jingcaiNumber: '周三001',
    lotteryIssueNo: '24123',
  };
  const done: Match = {
    id: 'F',
    status: 'FINISHED',
    homeTeamName: 'H2',
    awayTeamName: 'A2',
    score: '{"fulltime":{"home":2,"away":1}}',
  };
  const props = (over: Record<string, unknown> = {}) => ({
    matches: [live, done],
    odds: new Map<string, OddsSnapshot>(),
    stats: new Map(),
    pinnedIds: new Set<string>(),
    goalIds: new Set<string>(),
    selectedId: null,
    minimal: false,
    ...over,
  });

  it('shows lottery numbers, a stale mark, the finished score without half time and no wait mark on it', () => {
    const now = Date.now();
    const odds = new Map([['L', { ...snap('1.95'), fetchedAt: now - 630_000 }]]);
    const w = mount(MatchTable, { props: props({ odds }) });
    const [liveRow, doneRow] = w.findAll('[data-match-id]');
    expect(liveRow.find('.lottery').text()).toBe('竞彩 周三001');
    expect(liveRow.find('.lottery').attributes('title')).toBe('竞彩 周三001 24123期');
    expect(liveRow.find('.stale').text()).toBe('滞后10m');
    expect(doneRow.find('.lottery').text()).toBe('—');
    expect(doneRow.find('.score').text()).toBe('2 : 1');
    expect(doneRow.find('.odds').text()).toBe('—');
    expect(liveRow.find('.odds').text()).not.toBe('—');
    const waiting = mount(MatchTable, { props: props() });
    expect(waiting.find('[data-match-id="L"] .odds').text()).toBe('…');
  });

  it('builds only the rows near the view, and follows the scroll', async () => {
    const many = Array.from({ length: 2000 }, (_, i) => ({ ...live, id: `m${i}` }));
    const w = mount(MatchTable, { props: props({ matches: many }) });
    const ids = () => w.findAll('[data-match-id]').map((r) => r.attributes('data-match-id'));
    const range = (from: number, to: number) => Array.from({ length: to - from }, (_, i) => `m${from + i}`);
    // the view before layout is 900 px, 21 rows: 8 more beyond each edge, none above the first
    expect(ids()).toEqual(range(0, 21 + 8));
    const table = w.get('[role="table"]');
    (table.element as HTMLElement).scrollTop = 44 * 1000;
    await table.trigger('scroll');
    expect(ids()).toEqual(range(1000 - 8, 1021 + 8));
    // a match chosen elsewhere (a radar hit) is brought into view
    await w.setProps({ selectedId: 'm1900' });
    expect(w.find('[data-match-id="m1900"]').attributes('aria-selected')).toBe('true');
  });

  it('reuses the rows in view on a filter change and moves a pinned row without rebuilding any', async () => {
    const list = (prefix: string) =>
      Array.from({ length: 300 }, (_, i) => ({ ...live, id: `${prefix}${i}` }));
    const w = mount(MatchTable, { props: props({ matches: list('a') }) });
    const rows = () => w.findAll('[data-match-id]').map((r) => r.element);
    const ids = () => w.findAll('[data-match-id]').map((r) => r.attributes('data-match-id'));
    const before = new Set(rows());
    expect(before.size).toBe(21 + 8);
    // another view: every match in view is new, each shown by an existing row;
    // the rows below the view come once that frame is painted
    await w.setProps({ matches: list('b') });
    expect(ids()).toEqual(
      list('b')
        .slice(0, 21)
        .map((m) => m.id),
    );
    expect(rows().filter((r) => !before.has(r))).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(ids()).toEqual(
      list('b')
        .slice(0, 21 + 8)
        .map((m) => m.id),
    );
    // a pin: the same matches, the last one first; each keeps its own row, and all stay
    const byId = new Map(rows().map((r) => [r.getAttribute('data-match-id'), r]));
    const shown = list('b').slice(0, before.size);
    const last = shown.at(-1)!;
    await w.setProps({ matches: [last, ...list('b').filter((m) => m.id !== last.id)] });
    expect(w.find('[data-match-id]').attributes('data-match-id')).toBe(last.id);
    expect(rows()).toHaveLength(21 + 8);
    expect(rows().every((r) => byId.get(r.getAttribute('data-match-id')) === r)).toBe(true);
    // a list change forces no layout read in the middle of its update
    const heights = vi.spyOn(HTMLElement.prototype, 'offsetHeight', 'get');
    await w.setProps({ matches: list('c').slice(0, 120) });
    expect(heights).not.toHaveBeenCalled();
    heights.mockRestore();
  });

  it('shows another match in a row by changing its texts, not its elements', async () => {
    const odds = new Map([['L', snap('1.95')]]);
    const w = mount(MatchTable, { props: props({ odds }) });
    const upcoming: Match = { id: 'N', status: 'NS', homeTeamName: 'H3', awayTeamName: 'A3' };
    const twoLotteries: Match = { ...done, id: 'F2', jingcaiNumber: '周三002', beidanNumber: '8' };
    const changed: Node[] = [];
    const seen = new MutationObserver((records) => {
      for (const r of records) changed.push(...r.addedNodes, ...r.removedNodes);
    });
    seen.observe(w.element, { childList: true, subtree: true });
    // a live row with quotes, an upcoming one and finished ones with one or two lottery entries, swapped
    await w.setProps({ matches: [upcoming, twoLotteries] });
    await w.setProps({ matches: [done, live] });
    await nextTick();
    seen.disconnect();
    expect(changed.filter((n) => n.nodeType === Node.ELEMENT_NODE)).toEqual([]);
    const [first, second] = w.findAll('[data-match-id]');
    expect(first.find('.score').text()).toBe('2 : 1');
    expect(first.find('.odds').text()).toBe('—');
    expect(second.find('.lottery').text()).toBe('竞彩 周三001');
    expect(second.find('.score').classes()).toContain('live-score');
  });

  it('shows plain records in rows that follow their matches changed in place', async () => {
    const record: Match = { ...live, score: '{"fulltime":{"home":0,"away":0}}' };
    const w = mount(MatchTable, { props: props({ matches: [record, done] }) });
    expect(w.find('[data-match-id="L"] .score').text()).toBe('0 : 0');
    // the feed writes through the record's reactive form
    const seen = reactive(record);
    seen.score = '{"fulltime":{"home":1,"away":0}}';
    seen.status = 'PAUSED';
    await nextTick();
    expect(w.find('[data-match-id="L"] .score').text()).toBe('1 : 0');
    expect(w.find('[data-match-id="L"] .status').text()).toBe('中场');
  });

  it('walks the quotes when they change, and not for a new list alone', async () => {
    const w = mount(MatchTable, { props: props({ odds: new Map([['L', snap('1.95')]]) }) });
    vi.mocked(quoteFlashes).mockClear();
    await w.setProps({ matches: [done] });
    expect(quoteFlashes).not.toHaveBeenCalled();
    await w.setProps({ odds: new Map([['F', snap('1.80')]]) });
    expect(quoteFlashes).toHaveBeenCalledTimes(1);
  });

  it('shows the kickoff in the zone in force, and follows a change of zone', async () => {
    setTimeZone('Asia/Shanghai');
    const w = mount(MatchTable, { props: props() });
    expect(w.find('[data-match-id="L"] .time').text()).toBe('20:00');
    setTimeZone('UTC');
    await nextTick();
    expect(w.find('[data-match-id="L"] .time').text()).toBe('12:00');
    setTimeZone('');
  });

  it('toggles a pin without selecting the row, and selects on a row click', async () => {
    const w = mount(MatchTable, { props: props() });
    await w.find('[data-match-id="L"] button[title="置顶"]').trigger('click');
    expect(w.emitted('togglePin')).toEqual([['L']]);
    expect(w.emitted('select')).toBeUndefined();
    await w.find('[data-match-id="F"]').trigger('click');
    expect(w.emitted('select')![0][0]).toStrictEqual(done);
  });

  it('keeps only the latest pass flashing, for 1700 ms from that pass', async () => {
    const odds = new Map([
      ['L', snap('1.95')],
      ['F', snap('1.80')],
    ]);
    const w = mount(MatchTable, { props: props({ odds }) });
    await w.setProps({ odds: new Map([...odds, ['L', snap('1.90')]]) });
    expect(w.find('[data-match-id="L"]').classes()).toContain('flash-down');
    vi.advanceTimersByTime(1000);
    await w.setProps({
      odds: new Map([
        ['L', snap('1.90')],
        ['F', snap('1.85')],
      ]),
    });
    expect(w.find('[data-match-id="L"]').classes()).not.toContain('flash-down');
    expect(w.find('[data-match-id="F"]').classes()).toContain('flash-up');
    vi.advanceTimersByTime(1699);
    await nextTick();
    expect(w.find('[data-match-id="F"]').classes()).toContain('flash-up');
    vi.advanceTimersByTime(1);
    await nextTick();
    expect(w.find('[data-match-id="F"]').classes()).not.toContain('flash-up');
  });

  it('opens the tip after 450 ms and drops one whose pointer already left', async () => {
    details.fetchH2h.mockResolvedValue([
      {
        id: 'h',
        matchKickoffTime: '2023-01-02T12:00:00Z',
        homeTeamName: 'X',
        awayTeamName: 'Y',
        homeScore: 3,
        awayScore: 0,
        winner: 'HOME',
        referenceTeamIsHome: true,
      },
    ]);
    details.fetchTipLines.mockRejectedValue(new Error('x'));
    details.fetchTipLiveBundle.mockResolvedValue({
      timing: null,
      events: [],
      stats: null,
      firstHalfCorners: null,
    });
    const w = mount(MatchTable, { props: props() });
    await w.find('[data-match-id="L"]').trigger('mouseenter', { clientX: 10, clientY: 10 });
    vi.advanceTimersByTime(449);
    expect(details.fetchH2h).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await nextTick();
    const tip = w.find('[role="tooltip"]');
    expect(tip.text()).toContain('历史对阵（最近 1 场）');
    expect(tip.text()).toContain('胜 100.0%');
    expect(tip.text()).toContain('亚盘 开 — · 即 —');
    await w.find('[data-match-id="L"]').trigger('mouseleave');
    expect(w.find('[role="tooltip"]').exists()).toBe(false);

    let release!: (v: unknown) => void;
    details.fetchH2h.mockReturnValueOnce(new Promise((r) => (release = r)));
    await w.find('[data-match-id="F"]').trigger('mouseenter', { clientX: 10, clientY: 10 });
    await vi.advanceTimersByTimeAsync(450);
    await w.find('[data-match-id="F"]').trigger('mouseleave');
    release([]);
    await vi.advanceTimersByTimeAsync(0);
    expect(w.find('[role="tooltip"]').exists()).toBe(false);
  });

  // The pointer stays put while the table switches to its minimal columns:
  // the row under it may be another one now, which no mouse event tells.
  it.each([
    ['another row under the pointer: the tip goes', 'F', false],
    ['the same row still under it: the tip stays', 'L', true],
  ])('after switching to minimal, %s', async (_, under, stays) => {
    details.fetchH2h.mockResolvedValue([]);
    details.fetchTipLines.mockResolvedValue(null);
    details.fetchTipLiveBundle.mockResolvedValue(null);
    const w = mount(MatchTable, { props: props(), attachTo: document.body });
    await w.find('[data-match-id="L"]').trigger('mouseenter', { clientX: 10, clientY: 10 });
    await vi.advanceTimersByTimeAsync(450);
    await nextTick();
    expect(w.find('[role="tooltip"]').exists()).toBe(true);
    const row = w.find(`[data-match-id="${under}"]`).element;
    const pointAt = vi.spyOn(document, 'elementFromPoint').mockReturnValue(row);
    await w.setProps({ minimal: true });
    await nextTick();
    expect(w.find('[role="tooltip"]').exists()).toBe(stays);
    pointAt.mockRestore();
    w.unmount();
  });
});
