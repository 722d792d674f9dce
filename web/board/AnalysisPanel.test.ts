import { flushPromises, mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import AnalysisPanel from './AnalysisPanel.vue';

const calls = vi.hoisted(() => ({ list: vi.fn(), detail: vi.fn() }));
vi.mock('./predictions', async (orig) => ({
  ...(await orig<object>()),
  fetchExpertPredictions: calls.list,
  fetchExpertPrediction: calls.detail,
}));

const card = {
  id: 7,
  type: 'ASIAN_HANDICAP',
  authorId: '7000000000000000901',
  authorNickname: 'nick',
  certLevel: 'GOLD',
  homeTeamName: 'A',
  awayTeamName: 'B',
  leagueName: 'L',
  selectionLabel: '主 -0.5',
  outcome: 'WON',
};

describe('AnalysisPanel', () => {
  beforeEach(() => {
    calls.list.mockReset();
    calls.detail.mockReset();
  });

  it('hides the cards until asked, opens one and goes back with a silent reload', async () => {
    calls.list.mockResolvedValue([card]);
    calls.detail.mockResolvedValue({ ...card, reason: '', handicapLine: -0.5 });
    const w = mount(AnalysisPanel, { props: { matchId: 'm1' } });
    await flushPromises();
    expect(calls.list).toHaveBeenCalledWith({ matchId: 'm1', pageSize: 30, sort: 'LATEST' });
    expect(w.text()).toContain('主理人 + AI 视图 · 更多分析师已隐藏');
    await w.get('button').trigger('click');
    const c = w.get('article');
    expect(c.text()).toContain('让球');
    expect(c.text()).toContain('平台分析师');
    expect(c.text()).toContain('认证');
    expect(c.text()).toContain('判对');
    await c.trigger('click');
    await flushPromises();
    expect(w.text()).toContain('线 -0.5');
    expect(w.get('.reason').text()).toBe('（正文为空）');
    expect(w.get('.avatar').text()).toBe('平');

    calls.list.mockRejectedValueOnce(new Error('silent'));
    await w.get('button').trigger('click');
    await flushPromises();
    expect(calls.list).toHaveBeenCalledTimes(2);
    expect(w.text()).not.toContain('silent');
    expect(w.findAll('article')).toHaveLength(1);
  });

  it('shows list and detail errors in place', async () => {
    calls.list.mockRejectedValueOnce(new Error('网络繁忙，请稍后再试'));
    const w = mount(AnalysisPanel, { props: { matchId: 'm1' } });
    await flushPromises();
    expect(w.get('[role="alert"]').text()).toBe('网络繁忙，请稍后再试');

    calls.list.mockResolvedValueOnce([card]);
    calls.detail.mockRejectedValueOnce(new Error('分析不存在或已下架'));
    await w.setProps({ matchId: 'm2' });
    await flushPromises();
    await w.get('button').trigger('click');
    await w.get('article').trigger('click');
    await flushPromises();
    expect(w.get('[role="alert"]').text()).toBe('分析不存在或已下架');
    expect(w.text()).toContain('← 返回列表');
  });

  it('says so when a match has no analysis', async () => {
    calls.list.mockResolvedValue([]);
    const w = mount(AnalysisPanel, { props: { matchId: 'm1' } });
    await flushPromises();
    expect(w.text()).toContain('本场暂无分析');
  });
});
