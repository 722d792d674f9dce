import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import RadarWidgetView from './RadarWidgetView.vue';
import { RADAR_CLEAR_KEY, RADAR_HITS_KEY, RADAR_LOCATE_KEY, type RadarHit } from './radar';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

function hit(i: number, over: Partial<RadarHit> = {}): RadarHit {
  return {
    id: `m${i}-${NOW - i * 1000}`,
    matchId: `m${i}`,
    ruleName: '异动',
    reason: '临场5min',
    at: NOW - i * 60_000,
    teams: `主${i} vs 客${i}`,
    league: '联赛',
    scoreText: '',
    atText: '12:00',
    ...over,
  };
}

function storeHits(list: RadarHit[]): void {
  localStorage.setItem(RADAR_HITS_KEY, JSON.stringify(list));
}

/** The next frame, in which the hits that arrived are drawn. */
async function drawn(w: VueWrapper): Promise<void> {
  await new Promise((resolve) => requestAnimationFrame(resolve));
  await w.vm.$nextTick();
}

/** Counts the view's renders from now on. */
function countRenders(w: VueWrapper): () => number {
  const instance = (w.vm as unknown as { $: { render: (...a: unknown[]) => unknown } }).$;
  const render = instance.render;
  let n = 0;
  instance.render = function (this: unknown, ...args: unknown[]) {
    n++;
    return render.apply(this, args);
  };
  return () => n;
}

function rows(w: VueWrapper) {
  return w.findAll('[role="row"].hit');
}

describe('RadarWidgetView', () => {
  let bridge: FakeBridge;
  let w: VueWrapper | null = null;

  beforeEach(() => {
    vi.useFakeTimers({ now: NOW, toFake: ['setInterval', 'clearInterval', 'Date'] });
    localStorage.clear();
    bridge = installFakeBridge({ windowLabel: 'radar' });
  });

  afterEach(() => {
    w?.unmount();
    w = null;
    bridge.uninstall();
    vi.useRealTimers();
  });

  async function open(): Promise<VueWrapper> {
    w = mount(RadarWidgetView);
    await flushPromises();
    return w;
  }

  it('says hello only after listening, and settles on the stored list without replay duplicates', async () => {
    const stored = Array.from({ length: 60 }, (_, i) => hit(i));
    storeHits(stored);
    const view = await open();
    const cmds = bridge.calls.map((c) => `${c.cmd}:${String(c.args.event)}`);
    expect(cmds.indexOf('plugin:event|listen:radar://hit')).toBeLessThan(
      cmds.indexOf('plugin:event|emit:radar://hello'),
    );
    // The board's replay of its newest hits arrives on top of the stored list.
    for (const h of stored.slice(0, 40).reverse()) bridge.deliver('radar://hit', h, 'main');
    await drawn(view);
    expect(rows(view)).toHaveLength(60);
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(60);
    expect(view.text()).toContain('命中 60 · 保留2小时');
  });

  it('lists a hit once whichever channel brings it first', async () => {
    const view = await open();
    // The check reads the board's write before the hit's event arrives.
    storeHits([hit(1)]);
    vi.advanceTimersByTime(1000);
    bridge.deliver('radar://hit', hit(1), 'main');
    // The event first, then the write.
    bridge.deliver('radar://hit', hit(2), 'main');
    await drawn(view);
    expect(rows(view)).toHaveLength(2);
    storeHits([hit(2), hit(1)]);
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view).map((r) => r.findAll('[role="cell"]')[2].text())).toEqual(['主2', '主1']);
    vi.advanceTimersByTime(3000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(2);
  });

  it('shows a hit row with its parts and locates its match on click', async () => {
    storeHits([hit(1, { scoreText: '1 : 0', league: '英超', ruleName: '绝杀' })]);
    const view = await open();
    const row = rows(view)[0];
    const cells = row.findAll('[role="cell"]').map((c) => c.text());
    expect(cells).toEqual(['12:00', '英超', '主1', '1 : 0', '客1', '绝杀']);
    expect(row.attributes('title')).toBe('主1 vs 客1 · 临场5min');
    await row.trigger('click');
    expect(JSON.parse(localStorage.getItem(RADAR_LOCATE_KEY)!)).toEqual({ matchId: 'm1', at: NOW });
    expect(bridge.callsOf('plugin:event|emit')).toContainEqual({ event: 'radar://locate', payload: 'm1' });
  });

  it('clears the list everywhere; a hit after the clear shows alone', async () => {
    storeHits([hit(1), hit(2)]);
    const view = await open();
    await view
      .findAll('button')
      .find((b) => b.text() === '清空')!
      .trigger('click');
    expect(localStorage.getItem(RADAR_HITS_KEY)).toBe('[]');
    expect(JSON.parse(localStorage.getItem(RADAR_CLEAR_KEY)!)).toEqual({ at: NOW });
    expect(bridge.callsOf('plugin:event|emit')).toContainEqual({ event: 'radar://clear', payload: null });
    vi.advanceTimersByTime(1000);
    bridge.deliver('radar://hit', hit(3), 'main');
    await drawn(view);
    expect(rows(view).map((r) => r.findAll('[role="cell"]')[2].text())).toEqual(['主3']);
    expect(view.text()).not.toContain('暂无命中');
  });

  it('removes a row locally; it returns when the stored list next changes', async () => {
    storeHits([hit(1), hit(2)]);
    const view = await open();
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    await rows(view)[0].find('button').trigger('click');
    expect(rows(view)).toHaveLength(1);
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(1);
    storeHits([hit(0), hit(1), hit(2)]);
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(3);
  });

  it('drops hits as they pass two hours and ignores an unreadable stored log', async () => {
    storeHits([hit(0), hit(1, { at: NOW - 7_199_500 })]);
    const view = await open();
    expect(rows(view)).toHaveLength(2);
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(1);
    localStorage.setItem(RADAR_HITS_KEY, '{oops');
    vi.advanceTimersByTime(1000);
    await view.vm.$nextTick();
    expect(rows(view)).toHaveLength(1);
  });

  it('switches to the rule editor and back without losing an open edit', async () => {
    const view = await open();
    expect(view.text()).toContain('暂无命中');
    const toggle = () => view.findAll('button').find((b) => ['规则', '列表'].includes(b.text()))!;
    await toggle().trigger('click');
    expect(toggle().text()).toBe('列表');
    await view
      .findAll('button')
      .find((b) => b.text() === '+ 新建策略')!
      .trigger('click');
    await view.find('input[aria-label="策略名称"]').setValue('半成品');
    await toggle().trigger('click');
    await toggle().trigger('click');
    expect((view.find('input[aria-label="策略名称"]').element as HTMLInputElement).value).toBe('半成品');
  });

  it('draws a burst of hits once, without drawing the rows it already shows again', async () => {
    storeHits(Array.from({ length: 100 }, (_, i) => hit(i)));
    const view = await open();
    const before = rows(view).map((r) => r.element);
    const added: Node[] = [];
    const watcher = new MutationObserver((records) => {
      for (const r of records) added.push(...[...r.addedNodes].filter((n) => n instanceof Element));
    });
    watcher.observe(view.find('[role="table"]').element, { childList: true, subtree: true });
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
    const renders = countRenders(view);
    try {
      // Each hit in a task of its own, as the bridge delivers them, within one frame.
      for (let i = 1; i <= 30; i++) {
        bridge.deliver('radar://hit', hit(1000 + i, { at: NOW + i }), 'main');
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      for (const cb of frames.splice(0)) cb(0);
      await flushPromises();
    } finally {
      vi.unstubAllGlobals();
    }
    watcher.disconnect();
    expect(renders()).toBe(1);
    // One row element a hit, and the rows that were there are the same elements.
    expect(added).toHaveLength(30);
    const after = rows(view).map((r) => r.element);
    expect(after).toHaveLength(130);
    after.slice(30).forEach((el, i) => expect(el).toBe(before[i]));
    expect(rows(view)[0].findAll('[role="cell"]')[2].text()).toBe('主1030');
  });

  it('writes a burst that pushes the whole list out into the rows already shown', async () => {
    storeHits(Array.from({ length: 100 }, (_, i) => hit(i)));
    const view = await open();
    for (let i = 0; i < 100; i++) bridge.deliver('radar://hit', hit(500 + i, { at: NOW - 1000 + i }), 'main');
    await drawn(view);
    const before = rows(view).map((r) => r.element);
    expect(before).toHaveLength(200);
    // past the pause between two drawings
    await new Promise((resolve) => setTimeout(resolve, 110));
    for (let i = 0; i < 250; i++) bridge.deliver('radar://hit', hit(1000 + i, { at: NOW + i }), 'main');
    await drawn(view);
    const after = rows(view);
    expect(after.map((r) => r.element)).toEqual(before);
    expect(after[0].findAll('[role="cell"]')[2].text()).toBe('主1249');
    expect(after[199].findAll('[role="cell"]')[2].text()).toBe('主1050');
    // the reused row answers for its new hit
    await after[0].find('button.x').trigger('click');
    expect(rows(view)).toHaveLength(199);
    expect(rows(view)[0].findAll('[role="cell"]')[2].text()).toBe('主1248');
    await rows(view)[0].trigger('click');
    expect(JSON.parse(localStorage.getItem(RADAR_LOCATE_KEY)!).matchId).toBe('m1248');
  });

  it('draws the list again only in the second a highlight ends, and then ends it', async () => {
    storeHits([hit(0, { at: NOW - 5000 }), ...Array.from({ length: 99 }, (_, i) => hit(i + 1))]);
    const view = await open();
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(rows(view)[0].classes()).toContain('fresh');
    expect(rows(view).filter((r) => r.classes().includes('fresh'))).toHaveLength(1);
    const renders = countRenders(view);
    // The hit is 6 s old: its highlight lasts until it is 12 s old.
    for (let s = 0; s < 5; s++) {
      vi.advanceTimersByTime(1000);
      await flushPromises();
    }
    expect(renders()).toBe(0);
    expect(rows(view)[0].classes()).toContain('fresh');
    vi.advanceTimersByTime(1000);
    await flushPromises();
    expect(renders()).toBe(1);
    expect(rows(view).filter((r) => r.classes().includes('fresh'))).toHaveLength(0);
  });

  it('lists a stored log that repeats an id, each row once', async () => {
    storeHits([hit(1), hit(2), hit(1)]);
    const view = await open();
    expect(rows(view).map((r) => r.findAll('[role="cell"]')[2].text())).toEqual(['主1', '主2', '主1']);
    bridge.deliver('radar://hit', hit(3, { at: NOW }), 'main');
    await drawn(view);
    expect(rows(view).map((r) => r.findAll('[role="cell"]')[2].text())).toEqual(['主3', '主1', '主2', '主1']);
  });

  it('stops listening when it closes', async () => {
    const view = await open();
    expect(bridge.listening()).toContain('radar://hit');
    view.unmount();
    w = null;
    await flushPromises();
    expect(bridge.listening()).not.toContain('radar://hit');
  });
});
