import { mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Match } from '../live/match';
import RadarPanel from './RadarPanel.vue';
import { RADAR_RULES_KEY, RADAR_SOUND_KEY, RADAR_UNREAD_NOTICE, type RadarRule } from './radar';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

function rule(id: string, over: Partial<RadarRule> = {}): RadarRule {
  return { id, name: id, enabled: true, and: [{ key: 'draw', value: null }], or: [], ...over };
}

function storeRules(rules: RadarRule[]): void {
  localStorage.setItem(RADAR_RULES_KEY, JSON.stringify(rules));
}

function storedRules(): RadarRule[] {
  return JSON.parse(localStorage.getItem(RADAR_RULES_KEY) ?? 'null');
}

const drawMatch: Match = {
  id: 'm1',
  status: 'IN_PLAY',
  homeTeamName: 'A',
  awayTeamName: 'B',
  score: JSON.stringify({ fulltime: { home: 0, away: 0 } }),
};

type Exposed = {
  evaluate(now?: number, budgetMs?: number): boolean;
  resume(budgetMs?: number): boolean;
  sound: string;
  reload(): void;
};

function button(w: VueWrapper, text: string) {
  const b = w.findAll('button').find((x) => x.text() === text);
  if (!b) throw new Error(`no button ${text}`);
  return b;
}

describe('RadarPanel', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => vi.restoreAllMocks());

  it('installs the presets on first mount and lists them with their summaries', () => {
    const w = mount(RadarPanel);
    expect(storedRules().map((r) => r.name)).toEqual(['绝杀', '异动', '大小球']);
    expect(w.findAll('.rules li')).toHaveLength(3);
    expect(w.text()).toContain('(大小球降盘 ≥ 0.5)');
  });

  it('allows five rules: new is disabled at five and enabled again after a delete; edits still save', async () => {
    storeRules(['a', 'b', 'c', 'd', 'e'].map((id) => rule(id)));
    const w = mount(RadarPanel);
    expect(button(w, '+ 新建策略').attributes('disabled')).toBeDefined();
    await w.findAll('.rules li')[0].findAll('button')[0].trigger('click'); // 编辑
    await w.find('input[aria-label="策略名称"]').setValue('改名');
    await button(w, '保存').trigger('click');
    expect(storedRules().map((r) => r.name)).toEqual(['改名', 'b', 'c', 'd', 'e']);
    await w.find('button[aria-label="删除策略 b"]').trigger('click');
    expect(storedRules()).toHaveLength(4);
    expect(button(w, '+ 新建策略').attributes('disabled')).toBeUndefined();
  });

  it('stores a blank name as "未命名策略" and keeps blanks around a real name', async () => {
    storeRules([]);
    const w = mount(RadarPanel);
    expect(w.text()).toContain('暂无策略');
    for (const typed of ['   ', '  我的  ']) {
      await button(w, '+ 新建策略').trigger('click');
      await w.find('input[aria-label="策略名称"]').setValue(typed);
      await button(w, '保存').trigger('click');
    }
    expect(storedRules().map((r) => r.name)).toEqual(['未命名策略', '  我的  ']);
  });

  it('saves an edit of a stored rule that came without a name', async () => {
    localStorage.setItem(RADAR_RULES_KEY, JSON.stringify([{ id: 'x', enabled: true, and: [], or: [] }]));
    const w = mount(RadarPanel);
    await button(w, '编辑').trigger('click');
    await button(w, '保存').trigger('click');
    expect(storedRules()[0].name).toBe('未命名策略');
    expect(w.find('.editor').exists()).toBe(false);
  });

  it('edits a copy: cancel leaves the list and storage as they were', async () => {
    storeRules([rule('a')]);
    const w = mount(RadarPanel);
    await button(w, '编辑').trigger('click');
    await w.find('input[aria-label="策略名称"]').setValue('变了');
    await button(w, '取消').trigger('click');
    expect(w.find('.rules').text()).toContain('a');
    expect(storedRules()[0].name).toBe('a');
  });

  it('changes a condition key and value as the editor rules say', async () => {
    storeRules([rule('a', { and: [{ key: 'draw', value: null }] })]);
    const w = mount(RadarPanel);
    await button(w, '编辑').trigger('click');
    const keySelect = () => w.find('.cond select');
    await keySelect().setValue('shotsOn');
    expect((w.find('.cond input').element as HTMLInputElement).value).toBe('20');
    await w.find('.cond input').setValue('8');
    await keySelect().setValue('ouDrop');
    expect((w.find('.cond input').element as HTMLInputElement).value).toBe('8');
    expect(w.find('.cond').text()).toContain('(近10分钟)');
    await w.find('.cond input').setValue('');
    await button(w, '保存').trigger('click');
    expect(storedRules()[0].and).toEqual([{ key: 'ouDrop', value: null }]);
    expect(w.find('.rules').text()).toContain('大小球降盘 ≥ -');

    await button(w, '编辑').trigger('click');
    await keySelect().setValue('draw');
    expect(w.find('.cond input').exists()).toBe(false);
    await button(w, '+ 添加条件').trigger('click'); // the AND group's
    await w
      .findAll('button')
      .filter((b) => b.text() === '+ 添加条件')[1]
      .trigger('click');
    await button(w, '保存').trigger('click');
    expect(storedRules()[0]).toMatchObject({
      and: [
        { key: 'draw', value: null },
        { key: 'dangerDiff', value: 20 },
      ],
      or: [{ key: 'dangerDiff', value: 20 }],
    });
  });

  it('asks a drop condition for a fall above 0 before it saves', async () => {
    storeRules([rule('a', { and: [{ key: 'ahDrop', value: 0.25 }] })]);
    const w = mount(RadarPanel);
    await button(w, '编辑').trigger('click');
    for (const typed of ['0', '-0.5']) {
      await w.find('.cond input').setValue(typed);
      await button(w, '保存').trigger('click');
      expect(w.find('[role="alert"]').text()).toBe('降盘、降水条件的数值须大于 0');
      expect(storedRules()[0].and).toEqual([{ key: 'ahDrop', value: 0.25 }]);
    }
    await w.find('.cond input').setValue('0.5');
    await button(w, '保存').trigger('click');
    expect(w.find('[role="alert"]').exists()).toBe(false);
    expect(storedRules()[0].and).toEqual([{ key: 'ahDrop', value: 0.5 }]);
  });

  it('toggles and deletes with storage following each change; a dimmed rule never fires', async () => {
    storeRules([rule('a')]);
    const w = mount(RadarPanel, { props: { matches: [drawMatch] } });
    await w.find('.rules input[type="checkbox"]').setValue(false);
    expect(storedRules()[0].enabled).toBe(false);
    expect(w.find('.rules li').classes()).toContain('off');
    (w.vm as unknown as Exposed).evaluate(NOW);
    expect(w.emitted('fire')).toBeUndefined();
  });

  it('evaluates on request, fires once per cooldown, not while editing, and locates from a card', async () => {
    storeRules([rule('a', { name: '平' })]);
    const onLocate = vi.fn();
    const w = mount(RadarPanel, { props: { matches: [drawMatch], onLocate } });
    const vm = w.vm as unknown as Exposed;
    await button(w, '编辑').trigger('click');
    vm.evaluate(NOW);
    expect(w.emitted('fire')).toBeUndefined();
    await button(w, '取消').trigger('click');
    vm.evaluate(NOW);
    vm.evaluate(NOW + 1000);
    expect(w.emitted('fire')).toEqual([[{ text: '平 · 平局', matchId: 'm1', teams: 'A vs B' }]]);
    await w.vm.$nextTick();
    await w.find('.fire').trigger('click');
    expect(onLocate).toHaveBeenCalledWith('m1');
    await w.find('.fires .x').trigger('click');
    expect(w.find('.fires').exists()).toBe(false);
    expect(onLocate).toHaveBeenCalledTimes(1);
  });

  it('walks a pass in pieces within a budget and emits its fires together, in order, when it ends', () => {
    storeRules([rule('a', { name: '平' }), rule('b', { name: '再平' })]);
    const matches = Array.from({ length: 100 }, (_, i) => ({ ...drawMatch, id: `m${i}` }));
    const w = mount(RadarPanel, { props: { matches } });
    const vm = w.vm as unknown as Exposed;
    const fired = () =>
      (w.emitted('fire') ?? []).map(([f]) => (f as { text: string; matchId: string }).matchId);
    expect(vm.evaluate(NOW, 0)).toBe(true);
    expect(fired()).toEqual([]);
    // A pass asked for meanwhile waits for the first; its own fires follow.
    expect(vm.evaluate(NOW + 600_000, 0)).toBe(true);
    let pieces = 2;
    while (vm.resume(0)) pieces++;
    expect(pieces).toBeGreaterThan(4);
    const once = matches.flatMap((m) => [m.id, m.id]);
    expect(fired()).toEqual([...once, ...once]);
    // Without a budget a pass runs at once.
    expect(vm.evaluate(NOW + 1_200_000)).toBe(false);
    expect(fired()).toHaveLength(600);
  });

  it('keeps the cooldown of a table it was given across a remount', () => {
    storeRules([rule('a', { name: '平' })]);
    const cooldown = new Map<string, number>();
    const fires = (table?: Map<string, number>) => {
      const w = mount(RadarPanel, { props: { matches: [drawMatch], cooldown: table } });
      (w.vm as unknown as Exposed).evaluate(NOW + 60_000);
      const n = w.emitted('fire')?.length ?? 0;
      w.unmount();
      return n;
    };
    expect(fires(cooldown)).toBe(1);
    expect(fires(cooldown)).toBe(0);
    // A panel of its own starts with an empty table.
    expect(fires()).toBe(1);
  });

  it('keeps the sound in storage and picks up a sound chosen elsewhere on reload', async () => {
    localStorage.setItem(RADAR_SOUND_KEY, 'nonsense');
    const w = mount(RadarPanel);
    const vm = w.vm as unknown as Exposed;
    expect(vm.sound).toBe('radar');
    await w.find('select[aria-label="提示音"]').setValue('whistle');
    expect(localStorage.getItem(RADAR_SOUND_KEY)).toBe('whistle');
    localStorage.setItem(RADAR_SOUND_KEY, 'bell');
    storeRules([]);
    vm.reload();
    expect(vm.sound).toBe('bell');
    await w.vm.$nextTick();
    expect(w.findAll('.rules li')).toHaveLength(0);
  });

  it('lists the readable rules beside an unreadable one, and tells only the host that asks, once', () => {
    localStorage.setItem(RADAR_RULES_KEY, JSON.stringify([rule('a'), { name: 'x' }, rule('b')]));
    // the radar window's panel asks for no notice and leaves it to the board
    let w = mount(RadarPanel);
    expect(w.findAll('.rules li strong').map((x) => x.text())).toEqual(['a', 'b']);
    w.unmount();
    const told = vi.fn();
    for (let i = 0; i < 2; i++) {
      w = mount(RadarPanel, { props: { onRulesNotice: told } });
      expect(w.findAll('.rules li')).toHaveLength(2);
      w.unmount();
    }
    expect(told.mock.calls).toEqual([[RADAR_UNREAD_NOTICE]]);
  });

  it('keeps working in memory when storage refuses writes', async () => {
    storeRules([rule('a')]);
    const w = mount(RadarPanel);
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    await w.find('button[aria-label="删除策略 a"]').trigger('click');
    expect(w.findAll('.rules li')).toHaveLength(0);
  });
});
