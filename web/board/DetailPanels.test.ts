import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import DataPanel from './DataPanel.vue';
import IntelBrief from './IntelBrief.vue';
import LineupsPanel from './LineupsPanel.vue';
import RecentForm from './RecentForm.vue';
import StatsPanel from './StatsPanel.vue';

const apiMock = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (orig) => ({ ...(await orig<object>()), api: apiMock }));
vi.mock('../core/session', () => ({ getAccessToken: async () => 'tok' }));
const details = vi.hoisted(() => ({
  fetchOddsHistory: vi.fn(),
  fetchOpeningSnapshot: vi.fn(),
  fetchHalfTimeSnapshot: vi.fn(),
}));
vi.mock('../quant/QuantPanel.vue', () => ({
  default: { props: ['matchId', 'homeTeamId'], template: '<div data-stub="quant">{{ matchId }}</div>' },
}));
vi.mock('../live/details', async (orig) => ({ ...(await orig<object>()), ...details }));

const base = {
  matchId: 'm1',
  tab: 'h2h',
  homeTeamId: 1,
  awayTeamId: 2,
  leagueId: null,
  elapsed: null,
  wsConnected: false,
  lastFeedAt: 0,
};

describe('DataPanel', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    apiMock.mockReset();
  });
  afterEach(() => vi.useRealTimers());

  it('loads nothing for the quant tab and loads again on the way back', async () => {
    apiMock.mockResolvedValue([]);
    const w = mount(DataPanel, { props: base });
    await flushPromises();
    expect(apiMock).toHaveBeenLastCalledWith('GET', '/matches/m1/h2h', { token: 'tok', fresh: false });
    await w.setProps({ tab: 'quant' });
    await vi.dynamicImportSettled();
    await flushPromises();
    expect(apiMock).toHaveBeenCalledTimes(1);
    expect(w.get('[data-stub="quant"]').text()).toBe('m1');
    await w.setProps({ tab: 'h2h' });
    await flushPromises();
    expect(apiMock).toHaveBeenCalledTimes(2);
    expect(w.text()).toContain('暂无交锋记录');
  });

  it("shows the quant panel in place of another tab's failed load", async () => {
    apiMock.mockRejectedValueOnce(new Error('网络连接失败，请稍后重试'));
    const w = mount(DataPanel, { props: base });
    await flushPromises();
    expect(w.get('[role="alert"]').text()).toBe('网络连接失败，请稍后重试');
    await w.setProps({ tab: 'quant' });
    await vi.dynamicImportSettled();
    await flushPromises();
    expect(w.find('[role="alert"]').exists()).toBe(false);
    expect(w.get('[data-stub="quant"]').text()).toBe('m1');
  });

  it('shows a failed first load, but keeps the data through a failed re-poll', async () => {
    apiMock.mockRejectedValueOnce(new Error('网络连接失败，请稍后重试'));
    const w = mount(DataPanel, { props: { ...base, tab: 'intel-brief' } });
    await flushPromises();
    expect(w.get('[role="alert"]').text()).toBe('网络连接失败，请稍后重试');

    apiMock.mockResolvedValueOnce(null).mockResolvedValueOnce([{ kind: 'NEWS', text: '主力回归' }]);
    await w.setProps({ tab: 'lineups' });
    await w.setProps({ tab: 'intel-brief' });
    await flushPromises();
    expect(w.text()).toContain('主力回归');
    apiMock.mockRejectedValueOnce(new Error('boom'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(apiMock).toHaveBeenLastCalledWith('GET', '/matches/m1/intel-brief', { token: 'tok', fresh: true });
    expect(w.text()).toContain('主力回归');
    expect(w.find('[role="alert"]').exists()).toBe(false);
  });

  it('drops a reply for a match the user has left', async () => {
    let release!: (v: unknown) => void;
    apiMock.mockReturnValueOnce(new Promise((r) => (release = r))).mockResolvedValueOnce([]);
    const w = mount(DataPanel, { props: { ...base, tab: 'intel-brief' } });
    await w.setProps({ matchId: 'm2' });
    await flushPromises();
    release([{ kind: 'NEWS', text: '旧比赛' }]);
    await flushPromises();
    expect(w.text()).toContain('暂无情报');
  });

  it('puts the opening captures in front without touching the cached history', async () => {
    const cached = {
      points: [
        {
          capturedAt: '2024-05-01 11:00:00',
          bookmaker: 'B',
          market: 'Match Winner',
          handicapLine: null,
          odds: '[{"value":"Home","odd":"2.1"}]',
        },
      ],
    };
    details.fetchOddsHistory.mockResolvedValue(cached);
    details.fetchOpeningSnapshot.mockResolvedValue([
      { ...cached.points[0], capturedAt: '2024-05-01 09:00:00', odds: '[{"value":"Home","odd":"2.0"}]' },
    ]);
    details.fetchHalfTimeSnapshot.mockRejectedValue(new Error('x'));
    const w = mount(DataPanel, { props: { ...base, tab: 'odds-history' } });
    await flushPromises();
    expect(cached.points).toHaveLength(1);
    expect(w.text()).toContain('1 项有变动');
    expect(w.text()).toContain('+0.10');
  });
});

describe('tab panels', () => {
  it('reads recent form from each side and marks what is unknown', () => {
    const data = {
      home: [
        {
          homeTeamId: 1,
          awayTeamName: 'B',
          score: '{"fulltime":{"home":2,"away":1}}',
          kickoffTime: '2024-04-01T12:00:00Z',
        },
        { homeTeamId: 9, homeTeamName: 'C', score: '{"fulltime":{"home":2,"away":1}}' },
        { homeTeamId: 1, awayTeamName: 'D', score: '{"halftime":{"home":0,"away":0}}' },
      ],
      away: [{ homeTeamId: 2, awayTeamName: 'E' }],
    };
    const w = mount(RecentForm, { props: { data, homeTeamId: 1, awayTeamId: null } });
    const [home, away] = w.findAll('section');
    expect(
      home.findAll('.row').map((r) =>
        r
          .findAll('span')
          .slice(1)
          .map((s) => s.text()),
      ),
    ).toEqual([
      ['B', '2:1', 'W'],
      ['C', '2:1', 'L'],
      ['D', '—', '?'],
    ]);
    expect(away.text()).toContain('暂无数据');
  });

  it('lists known positions only, and names unknown kinds by themselves', () => {
    const lineups = mount(LineupsPanel, {
      props: {
        data: {
          home: {
            teamName: 'H',
            startXI: [
              { pos: 'G', number: 1, name: '门神' },
              { pos: 'X', number: 9, name: '谜' },
            ],
          },
          away: { startXI: [{ pos: 'Q', name: '无' }] },
        },
      },
    });
    expect(lineups.text()).toContain('门神');
    expect(lineups.text()).not.toContain('谜');
    expect(lineups.findAll('section')[1].text()).toContain('阵容未公布');
    const intel = mount(IntelBrief, {
      props: {
        data: [
          { kind: 'WEATHER', text: '雨' },
          { kind: 'INJURY', text: '伤' },
        ],
      },
    });
    expect(intel.findAll('.chip').map((c) => c.text())).toEqual(['WEATHER', '伤停']);
  });

  it('shows expected goals with two decimals and fetches its extras once per match', async () => {
    apiMock.mockReset();
    apiMock.mockImplementation(async (_m: string, path: string) =>
      path.endsWith('/events')
        ? [{ type: 'CORNER', minute: 10, side: 'home' }]
        : { score: '{"halftime":{"home":1,"away":0}}' },
    );
    const w = mount(StatsPanel, { props: { data: { matchId: 'm1', homeXg: 1.234 } } });
    await flushPromises();
    const cells = (label: string) =>
      w
        .get(`[data-label="${label}"]`)
        .findAll('span')
        .map((s) => s.text());
    expect(cells('xG')).toEqual(['1.23', 'xG', '—']);
    expect(cells('半场比分')).toEqual(['1', '半场比分', '0']);
    expect(cells('半场角球')).toEqual(['1', '半场角球', '0']);
    await w.setProps({ data: { matchId: 'm1', homeXg: 2 } });
    await flushPromises();
    expect(apiMock).toHaveBeenCalledTimes(2);
  });
});
