import { mount } from '@vue/test-utils';
import { describe, expect, it } from 'vitest';
import type { MatchOdds, SnapshotPoint } from '../live/odds';
import OddsHistory from './OddsHistory.vue';
import OddsPanel from './OddsPanel.vue';

const market = (name: string, capturedAt: string, items: Array<[string, string]>) => ({
  market: name,
  bookmakers: [
    {
      bookmaker: 'Crown',
      capturedAt,
      handicapLine: null,
      odds: JSON.stringify(items.map(([value, odd]) => ({ value, odd }))),
    },
  ],
});

describe('OddsPanel', () => {
  const odds: MatchOdds = {
    markets: [
      market('Asian Handicap', '2024-05-01 12:10:00', [['Away -0.5', '1.90']]),
      market('Double Chance', '2024-05-01 11:00:00', [['Home/Draw', '1.30']]),
    ],
  };
  const match = { id: '1', status: 'IN_PLAY', kickoffTime: '2024-05-01T12:00:00Z' };

  it('splits in-play and pre-match prices under their notes', () => {
    const w = mount(OddsPanel, { props: { odds, match } });
    expect(w.text()).toContain('进行中 · 含滚球盘（实时）与赛前盘');
    const [live, pre] = w.findAll('section');
    expect(live.text()).toContain('滚球盘 · 实时 1 项');
    expect(live.text()).toContain('亚洲让球');
    expect(live.text()).toContain('皇冠客 +0.5');
    expect(pre.text()).toContain('双重机会');
  });

  it('does not call a finished match in progress', () => {
    const w = mount(OddsPanel, { props: { odds, match: { ...match, status: 'FINISHED' } } });
    expect(w.text()).not.toContain('进行中');
    expect(w.findAll('section')).toHaveLength(2);
  });

  it('says what is missing', () => {
    expect(mount(OddsPanel, { props: { odds: null, match: null } }).text()).toBe('选择左侧比赛查看盘口');
    const w = mount(OddsPanel, { props: { odds: { markets: [] }, match: { id: '1', status: 'NS' } } });
    expect(w.text()).toContain('未开赛 · 以下均为赛前盘');
    expect(w.text()).toContain('该场暂无盘口数据');
  });
});

describe('OddsHistory', () => {
  const p = (m: string, at: string, odd: string): SnapshotPoint => ({
    capturedAt: at,
    bookmaker: 'Mystery',
    market: m,
    handicapLine: null,
    odds: JSON.stringify([{ value: m === 'Match Winner' ? 'Home' : 'Home/Draw', odd }]),
  });
  const data = {
    points: [
      p('Double Chance', '2024-05-01 10:00:00', '1.30'),
      p('Match Winner', '2024-05-01 10:00:00', '2.00'),
      p('Match Winner', '2024-05-01 11:00:00', '2.20'),
    ],
  };

  it('filters by market and keeps the filter across data reloads', async () => {
    const w = mount(OddsHistory, { props: { data, htPoints: [], htReason: 'paused_passed' } });
    const chips = w.findAll('button');
    expect(chips.map((b) => b.text())).toEqual(['全部', 'Double Chance 1', '胜平负 1']);
    expect(w.text()).toContain('1 项有变动');
    expect(w.text()).toContain('Mystery');
    expect(w.text()).toContain('+0.20');
    expect(w.text()).toContain('中场：中场已过');
    await chips[1].trigger('click');
    await w.setProps({ data: { points: [...data.points] } });
    expect(w.text()).toContain('0 项有变动');
  });

  it('shows an empty history', () => {
    const w = mount(OddsHistory, { props: { data: null, htPoints: [], htReason: 'not_paused_yet' } });
    expect(w.text()).toContain('暂无盘口历史');
    expect(w.text()).not.toContain('未到中场');
  });
});
