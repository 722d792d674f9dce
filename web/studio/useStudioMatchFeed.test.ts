import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope } from 'vue';
import { ApiError } from '../core/api';
import type { Match } from '../live/match';
import type { SubscriptionHandlers } from '../live/subscriptions';
import { PINNED_MATCHES_KEY } from './matchFeed';
import { useStudioMatchFeed, type StudioFeedManager } from './useStudioMatchFeed';

function match(id: string, over: Partial<Match> = {}): Match {
  return {
    id,
    leagueName: 'Premier League',
    leagueNameI18n: '英超',
    homeTeamName: `Home ${id}`,
    awayTeamName: `Away ${id}`,
    status: 'IN_PLAY',
    statusShort: '1H',
    elapsed: 20,
    score: '{"home":1,"away":0}',
    ...over,
  };
}

const ahMarket = {
  market: 'Asian Handicap',
  bookmakers: [
    {
      bookmaker: 'Bet365',
      capturedAt: '2026-01-01 10:00:00',
      handicapLine: -0.5,
      odds: JSON.stringify([
        { value: 'Home -0.5', odd: '0.95' },
        { value: 'Away +0.5', odd: '0.90' },
      ]),
    },
  ],
};

interface Server {
  inPlay: Match[] | Error;
  paused: Match[] | Error;
  odds: Record<string, unknown>;
}

function setup(server: Server, pinned: unknown = null) {
  let handlers!: SubscriptionHandlers;
  let connected = 0;
  const manager = {
    sync: vi.fn(async (_ids: readonly string[], _token: string) => undefined),
    connectedCount: () => connected,
    dispose: vi.fn(),
  } satisfies StudioFeedManager;
  const requests: string[] = [];
  const api = vi.fn(async (_method: string, path: string) => {
    requests.push(path);
    if (path.startsWith('/matches?status=IN_PLAY')) {
      if (server.inPlay instanceof Error) throw server.inPlay;
      return { records: server.inPlay, total: server.inPlay.length };
    }
    if (path.startsWith('/matches?status=PAUSED')) {
      if (server.paused instanceof Error) throw server.paused;
      return { records: server.paused, total: server.paused.length };
    }
    const id = decodeURIComponent(/\/matches\/([^/]+)\/odds/.exec(path)![1]);
    const odds = server.odds[id];
    if (odds instanceof Error) throw odds;
    return odds ?? { markets: [] };
  }) as never;
  const storage = {
    getItem: (key: string) => (key === PINNED_MATCHES_KEY && pinned !== null ? String(pinned) : null),
  };
  const scope = effectScope();
  const feed = scope.run(() =>
    useStudioMatchFeed({
      api,
      getAccessToken: async () => 'tok',
      storage,
      createManager: (h) => {
        handlers = h;
        return manager;
      },
    }),
  )!;
  return {
    feed,
    manager,
    scope,
    requests,
    handlers: () => handlers,
    setConnected: (n: number) => (connected = n),
    listRequests: () => requests.filter((p) => p.startsWith('/matches?status=IN_PLAY')).length,
  };
}

const ids = (n: number, from = 1) => Array.from({ length: n }, (_, i) => String(i + from));
const selectedIds = (s: ReturnType<typeof setup>) => [...s.feed.selected.value].sort();

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('the offered list and the first selection', () => {
  it('offers in-play then paused matches once each and selects the pinned ones on the list', async () => {
    const s = setup(
      {
        inPlay: [match('1'), match('2'), match('3')],
        paused: [match('3'), match('4', { status: 'PAUSED' })],
        odds: {},
      },
      JSON.stringify(['4', 'gone', 2, '2']),
    );
    await s.feed.refreshMatches();
    expect(s.feed.matches.value.map((m) => m.id)).toEqual(['1', '2', '3', '4']);
    expect(selectedIds(s)).toEqual(['2', '4']);
    // Rows follow the list order, not the pinning order.
    expect(s.feed.sceneRows.value.map((r) => r.home)).toEqual(['Home 2', 'Home 4']);
    expect(s.requests).toContain('/matches?status=PAUSED&pageSize=100');
  });

  it.each([
    ['nothing pinned', null, ids(5)],
    ['unreadable pins', '{oops', ids(5)],
    ['twelve pinned', JSON.stringify(ids(12)), ids(8)],
  ])('with %s selects %j', async (_name, pinned, expected) => {
    const s = setup({ inPlay: ids(12).map((id) => match(id)), paused: [], odds: {} }, pinned);
    await s.feed.refreshMatches();
    expect(selectedIds(s)).toEqual([...expected].sort());
  });

  it('makes the default selection once and drops selected matches that leave the list', async () => {
    const server: Server = {
      inPlay: [match('1'), match('2')],
      paused: [],
      odds: { '1': { markets: [ahMarket] } },
    };
    const s = setup(server);
    await s.feed.refreshMatches();
    expect(s.feed.oddsTexts.value.get('1')?.ah).toBe('让球 -0.5 · 0.95/0.90');

    server.inPlay = [match('2'), match('3')];
    await s.feed.refreshMatches();
    expect(selectedIds(s)).toEqual(['2']);
    expect(s.feed.oddsTexts.value.has('1')).toBe(false);
  });

  it('keeps in-play matches when the paused page fails, and the old list when the in-play page fails', async () => {
    const server: Server = { inPlay: [match('1')], paused: new ApiError(500, '服务异常', 500), odds: {} };
    const s = setup(server);
    await s.feed.refreshMatches();
    expect(s.feed.matches.value.map((m) => m.id)).toEqual(['1']);
    expect(s.feed.loadError.value).toBe('');

    server.inPlay = new ApiError(0, '网络连接失败，请稍后重试', 0);
    await s.feed.refreshMatches();
    expect(s.feed.loadError.value).toBe('网络连接失败，请稍后重试');
    expect(s.feed.matches.value.map((m) => m.id)).toEqual(['1']);

    server.inPlay = [match('1')];
    await s.feed.refreshMatches();
    expect(s.feed.loadError.value).toBe('');
  });

  it.each([
    ['an older list', false],
    ['an older failure', true],
  ])('lets the newest list win over %s that answers last', async (_name, oldFails) => {
    let releaseOld!: () => void;
    const gate = new Promise<void>((r) => (releaseOld = r));
    let first = true;
    const scope = effectScope();
    const feed = scope.run(() =>
      useStudioMatchFeed({
        getAccessToken: async () => null,
        storage: null,
        createManager: () => ({ sync: async () => undefined, connectedCount: () => 0, dispose() {} }),
        api: (async (_m: string, path: string) => {
          if (!path.includes('IN_PLAY')) return { records: [] };
          if (!first) return { records: [match('new')] };
          first = false;
          await gate;
          if (oldFails) throw new ApiError(0, '网络连接失败，请稍后重试', 0);
          return { records: [match('old')] };
        }) as never,
      }),
    )!;
    const older = feed.refreshMatches();
    await feed.refreshMatches();
    releaseOld();
    await older;
    expect(feed.matches.value.map((m) => m.id)).toEqual(['new']);
    expect(feed.loadError.value).toBe('');
    scope.stop();
  });
});

describe('toggleMatch', () => {
  it('refuses a ninth match with the limit message, which the next click clears', async () => {
    const s = setup({ inPlay: ids(10).map((id) => match(id)), paused: [], odds: {} }, JSON.stringify(ids(8)));
    await s.feed.refreshMatches();
    s.feed.toggleMatch('9');
    expect(s.feed.limitMessage.value).toBe('最多同时转播 8 场');
    expect(s.feed.selectedCount.value).toBe(8);

    s.feed.toggleMatch('1');
    expect(s.feed.limitMessage.value).toBe('');
    expect(s.feed.selected.value.has('1')).toBe(false);
    s.feed.toggleMatch('9');
    expect(s.feed.selected.value.has('9')).toBe(true);
  });

  it('subscribes the live selected matches and loads the odds of a new one', async () => {
    const s = setup(
      {
        inPlay: [match('1'), match('2')],
        paused: [],
        odds: { '2': { markets: [ahMarket] }, '1': new Error('down') },
      },
      JSON.stringify(['1']),
    );
    await s.feed.refreshMatches();
    expect(s.manager.sync).toHaveBeenLastCalledWith(['1'], 'tok');
    expect(s.feed.sceneRows.value[0]).toMatchObject({ ah: null, ou: null });

    s.feed.toggleMatch('2');
    await vi.runOnlyPendingTimersAsync();
    expect(s.manager.sync).toHaveBeenLastCalledWith(['1', '2'], 'tok');
    expect(s.feed.sceneRows.value[1].ah).toBe('让球 -0.5 · 0.95/0.90');
  });
});

describe('feed and fallback poll', () => {
  it('polls at once and every 30 s while live selected matches are not connected, and stops when they are', async () => {
    const s = setup({ inPlay: [match('1')], paused: [], odds: {} });
    await s.feed.refreshMatches();
    await vi.advanceTimersByTimeAsync(0);
    const afterFirst = s.listRequests();
    expect(afterFirst).toBe(2); // the refresh itself and the fallback's immediate one
    await vi.advanceTimersByTimeAsync(30_000);
    expect(s.listRequests()).toBe(3);

    s.setConnected(1);
    s.handlers().onStatus?.('1', true);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.listRequests()).toBe(3);
  });

  it('runs no poll without a selected live match, and leaves the feed without subscriptions', async () => {
    const s = setup({ inPlay: [match('1', { status: 'NS' })], paused: [], odds: {} });
    await s.feed.refreshMatches();
    expect(s.manager.sync).toHaveBeenLastCalledWith([], '');
    await vi.advanceTimersByTimeAsync(45_000);
    expect(s.listRequests()).toBe(1);
  });

  it('applies live and odds messages to the rows', async () => {
    const s = setup({ inPlay: [match('1')], paused: [], odds: {} });
    await s.feed.refreshMatches();
    const { onMessage } = s.handlers();
    onMessage('1', {
      matchId: '1',
      status: 'IN_PLAY',
      statusShort: '2H',
      elapsed: 67,
      score: { home: 2, away: 1 },
    });
    onMessage('1', {
      matchId: '1',
      market: 'Over/Under',
      bookmaker: 'Bet365',
      handicapLine: 2.5,
      odds: [
        { value: 'Over 2.5', odd: '1.00' },
        { value: 'Under 2.5', odd: '0.85' },
      ],
    });
    onMessage('1', { hello: true });
    expect(s.feed.sceneRows.value[0]).toMatchObject({
      score: '2 : 1',
      elapsed: 67,
      ou: '大小 2.5 · 1.00/0.85',
    });
  });
});

describe('lifecycle', () => {
  it('starts with a refresh and one every minute, and ends everything when the scope goes', async () => {
    const s = setup({ inPlay: [match('1', { status: 'NS' })], paused: [], odds: {} });
    s.feed.start();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.listRequests()).toBe(2);
    s.scope.stop();
    expect(s.manager.dispose).toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(120_000);
    expect(s.listRequests()).toBe(2);
  });

  it('ignores a reply that arrives after the view has gone', async () => {
    const s = setup({ inPlay: [match('1')], paused: [], odds: {} });
    const pending = s.feed.refreshMatches();
    s.scope.stop();
    await pending;
    expect(s.feed.matches.value).toEqual([]);
    expect(s.manager.sync).not.toHaveBeenCalled();
  });
});
