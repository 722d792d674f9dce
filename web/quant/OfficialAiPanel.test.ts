import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';

describe('OfficialAiPanel', () => {
  let bridge: FakeBridge;
  let replies: Record<string, () => unknown>;
  let w: VueWrapper | null = null;

  beforeEach(() => {
    vi.resetModules();
    bridge = installFakeBridge();
    replies = {
      '/official-ai/matches/m1/predictions': () =>
        envelopeReply([
          {
            id: 'a',
            market: 'HANDICAP',
            selection: 'HOME',
            handicapLine: -0.25,
            modelProb: 0.564,
            marketProb: 0.5,
            valueEdge: 0.064,
            settledResult: 'PUSH',
            reason: '主队状态好',
          },
          { id: 'b', selection: 'DRAW' },
        ]),
      '/official-ai/leagues/L1/hit-rate': () => envelopeReply({ hit: 3, miss: 2, push: 1, rate: 0.6 }),
    };
    bridge.handle('api_request', (args) => {
      const reply = replies[String(args.path)];
      return reply ? reply() : envelopeReply([]);
    });
  });

  afterEach(() => {
    w?.unmount();
    w = null;
    bridge.uninstall();
  });

  async function open(props: Record<string, unknown>): Promise<VueWrapper> {
    const { default: OfficialAiPanel } = await import('./OfficialAiPanel.vue');
    w = mount(OfficialAiPanel, { props });
    await flushPromises();
    return w;
  }

  it('shows each prediction as a card and the server’s league hit rate', async () => {
    const view = await open({ matchId: 'm1', leagueId: 'L1' });
    const cards = view.findAll('article:not(.rate)');
    expect(cards[0].text()).toMatch(/官方 AI\s*亚盘胜负\s*线 -0.25\s*价值偏差\s*走盘/);
    expect(cards[0].text()).toMatch(/主胜\s*模型 56%\s*市场 50%/);
    expect(cards[0].find('.reason').text()).toBe('主队状态好');
    expect(cards[1].text()).toMatch(/官方 AI\s*—\s*—\s*模型 —\s*市场 —/);
    expect(cards[1].find('.reason').exists()).toBe(false);
    expect(view.find('.rate').text()).toMatch(
      /本联赛官方 AI 命中率\s*60.0%\s*中 3 \/ 失 2 \/ 走 1（走盘不计）/,
    );
  });

  it('shows the empty note, an error line, and nothing of the hit rate when it fails', async () => {
    replies['/official-ai/matches/m1/predictions'] = () => envelopeReply(null);
    replies['/official-ai/leagues/L1/hit-rate'] = () => ({ status: 500, body: '', retryAfter: null });
    const view = await open({ matchId: 'm1', leagueId: 'L1' });
    expect(view.text()).toContain('本场暂无官方 AI 预测（开赛前 12h 生成）');
    expect(view.find('.rate').exists()).toBe(false);
    replies['/official-ai/matches/m2/predictions'] = () => ({
      status: 200,
      body: JSON.stringify({ code: 4001, message: '比赛不存在' }),
      retryAfter: null,
    });
    await view.setProps({ matchId: 'm2' });
    await flushPromises();
    expect(view.find('[role="alert"]').text()).toBe('比赛不存在');
  });

  it('keeps the latest match when an earlier reply arrives last, and reloads on 刷新', async () => {
    let release: () => void = () => undefined;
    replies['/official-ai/matches/slow/predictions'] = () =>
      new Promise((r) => (release = () => r(envelopeReply([{ id: 'x', market: 'TOTAL_GOALS' }]))));
    const view = await open({ matchId: 'slow' });
    expect(view.text()).toContain('加载中…');
    await view.setProps({ matchId: 'm1', leagueId: null });
    await flushPromises();
    release();
    await flushPromises();
    expect(view.text()).toContain('亚盘胜负');
    expect(view.text()).not.toContain('大小球');
    await view.find('button').trigger('click');
    expect(view.text()).toContain('加载中…');
    await flushPromises();
    expect(view.text()).toContain('亚盘胜负');
  });
});
