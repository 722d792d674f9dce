import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import { nextTick } from 'vue';
import type { Match } from '../live/match';
import StudioMatchPicker from './StudioMatchPicker.vue';

const matches: Match[] = [
  {
    id: '1',
    leagueName: 'Premier League',
    leagueNameI18n: '英超',
    homeTeamName: 'Arsenal',
    homeTeamNameI18n: '阿森纳',
    awayTeamName: 'Chelsea',
    score: '{"home":2,"away":1}',
    elapsed: 67,
    statusShort: '2H',
  },
  {
    id: '2',
    leagueName: 'La Liga',
    homeTeamName: 'A',
    awayTeamName: 'B',
    score: null,
    elapsed: null,
    statusShort: 'HT',
  },
];

function mountPicker(props: Partial<InstanceType<typeof StudioMatchPicker>['$props']> = {}) {
  return mount(StudioMatchPicker, {
    props: { matches, selected: new Set(['1']), loadError: '', limitMessage: '', ...props },
  });
}

describe('StudioMatchPicker', () => {
  it('shows each match with its names, score, league and minute or short status', () => {
    const items = mountPicker().findAll('li');
    expect(items[0].text()).toContain('阿森纳 2 : 1 Chelsea');
    expect(items[0].find('.meta').text()).toBe("英超 · 67'");
    expect(items[1].find('.score').text()).toBe('– : –');
    expect(items[1].find('.meta').text()).toBe('La Liga · HT');
    expect(mountPicker().find('.picker-head').text()).toContain('已选 1/8');
  });

  it('shows the errors, and the empty message only without a load error', () => {
    const empty = mountPicker({ matches: [], selected: new Set() });
    expect(empty.text()).toContain('当前没有进行中的比赛');
    expect(empty.text()).toContain('已选 0/8');
    const failed = mountPicker({
      matches: [],
      loadError: '网络连接失败，请稍后重试',
      limitMessage: '最多同时转播 8 场',
    });
    expect(failed.findAll('[role="alert"]').map((p) => p.text())).toEqual([
      '网络连接失败，请稍后重试',
      '最多同时转播 8 场',
    ]);
    expect(failed.text()).not.toContain('当前没有进行中的比赛');
  });

  it('asks to toggle and keeps the box in step with a refused selection', async () => {
    const wrapper = mountPicker();
    const box = wrapper.findAll('input[type="checkbox"]')[1];
    await box.setValue(true);
    expect(wrapper.emitted('toggle')).toEqual([['2']]);
    await nextTick();
    expect((box.element as HTMLInputElement).checked).toBe(false);
  });
});
