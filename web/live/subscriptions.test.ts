import { describe, expect, it } from 'vitest';
import type { FeedMessageCallback, FeedStatusCallback } from './feed';
import { needsFallbackPoll, SubscriptionManager } from './subscriptions';
import { decidePoll, isFeedLive, pollReasonText } from './pollPolicy';

interface FakeFeed {
  token: string;
  subs: string[][];
  closed: boolean;
  message: FeedMessageCallback;
  status: FeedStatusCallback;
}

function setup(max?: number) {
  const feeds: FakeFeed[] = [];
  const statuses: Array<[string, boolean]> = [];
  const messages: unknown[][] = [];
  const manager = new SubscriptionManager(
    { onMessage: (...m) => messages.push(m), onStatus: (id, c) => statuses.push([id, c]) },
    max,
    (token, message, status) => {
      const feed: FakeFeed = { token, subs: [], closed: false, message, status };
      feeds.push(feed);
      return {
        setSubs: (ids) => feed.subs.push([...ids]),
        close: () => (feed.closed = true),
      };
    },
  );
  return { manager, feeds, statuses, messages };
}

describe('SubscriptionManager', () => {
  it('opens the feed on the first sync, also for no ids, and follows the wanted set', async () => {
    const { manager, feeds, statuses, messages } = setup();
    await manager.sync([], 't');
    expect(feeds).toHaveLength(1);
    expect(feeds[0].subs).toEqual([[]]);

    await manager.sync(['a', 'b', 'a'], 't');
    expect(statuses).toEqual([
      ['a', false],
      ['b', false],
    ]);
    feeds[0].status(true);
    expect(manager.connectedCount()).toBe(2);
    expect(manager.isConnected('a')).toBe(true);

    statuses.length = 0;
    await manager.sync(['b', 'c'], 't');
    expect(statuses).toEqual([
      ['a', false],
      ['c', true],
    ]);
    expect(feeds).toHaveLength(1);
    expect(feeds[0].subs.at(-1)).toEqual(['b', 'c']);
    expect(manager.ids()).toEqual(['b', 'c']);

    feeds[0].message('b', 'score', { x: 1 });
    expect(messages).toEqual([['b', { x: 1 }]]);
  });

  it('cuts the wanted list to the first max distinct ids', async () => {
    const { manager, feeds } = setup();
    const ids = Array.from({ length: 1200 }, (_, i) => String(i));
    await manager.sync(['0', ...ids], 't');
    expect(manager.size).toBe(1000);
    expect(feeds[0].subs[0].at(-1)).toBe('999');
    expect(manager.has('1000')).toBe(false);
  });

  it('replaces the feed on a new token and ignores the old feed afterwards', async () => {
    const { manager, feeds, statuses } = setup();
    await manager.sync(['a', 'b'], 'old');
    feeds[0].status(true);
    statuses.length = 0;

    await manager.sync(['a', 'b'], 'new');
    expect(feeds[0].closed).toBe(true);
    expect(feeds[1].token).toBe('new');
    expect(statuses).toEqual([
      ['a', false],
      ['b', false],
    ]);
    statuses.length = 0;
    feeds[1].status(true);
    feeds[0].status(false);
    expect(statuses).toEqual([
      ['a', true],
      ['b', true],
    ]);
    expect(manager.connectedCount()).toBe(2);

    await manager.sync(['a'], '');
    expect(feeds).toHaveLength(3);
  });

  it('runs syncs in call order, survives a failing one, and does nothing once disposed', async () => {
    let fail = true;
    const feeds: string[] = [];
    const manager = new SubscriptionManager({ onMessage: () => undefined }, 10, (token) => {
      if (fail) {
        fail = false;
        throw new Error('boom');
      }
      feeds.push(token);
      return { setSubs: () => undefined, close: () => feeds.push(`closed ${token}`) };
    });
    const first = manager.sync(['a'], 'x');
    const second = manager.sync(['a'], 'y');
    await expect(first).resolves.toBeUndefined();
    await second;
    expect(feeds).toEqual(['y']);
    manager.dispose();
    expect(feeds).toEqual(['y', 'closed y']);
    expect(manager.size).toBe(0);
    await manager.sync(['a'], 'z');
    expect(feeds).toHaveLength(2);
  });

  it('opens a feed again after a replacement feed failed to open', async () => {
    let fail = false;
    const opened: string[] = [];
    const manager = new SubscriptionManager({ onMessage: () => undefined }, 10, (token) => {
      if (fail) throw new Error('boom');
      opened.push(token);
      return { setSubs: () => undefined, close: () => opened.push(`closed ${token}`) };
    });
    await manager.sync(['a'], 'old');
    fail = true;
    await manager.sync(['a'], 'new');
    fail = false;
    await manager.sync(['a'], 'new');
    expect(opened).toEqual(['old', 'closed old', 'new']);
  });
});

describe('poll policy', () => {
  it('needsFallbackPoll only when something is wanted and nothing is connected', () => {
    expect(needsFallbackPoll(0, 0)).toBe(false);
    expect(needsFallbackPoll(0, 3)).toBe(true);
    expect(needsFallbackPoll(1, 3)).toBe(false);
  });

  it.each([
    [{ wsConnected: false, lastFeedAt: 999_000, lastProbeAt: 999_000 }, true, 'disconnected'],
    [{ wsConnected: true, lastFeedAt: 0, lastProbeAt: 999_000 }, true, 'feed_stale'],
    [{ wsConnected: true, lastFeedAt: 940_000, lastProbeAt: 999_000 }, true, 'feed_stale'],
    [{ wsConnected: true, lastFeedAt: 940_001, lastProbeAt: 700_001 }, false, 'feed_live'],
    [{ wsConnected: true, lastFeedAt: 940_001, lastProbeAt: 700_000 }, true, 'probe'],
    [{ wsConnected: true, lastFeedAt: 999_999, lastProbeAt: 0 }, true, 'probe'],
  ])('decidePoll %j at 1,000,000', (input, poll, reason) => {
    expect(decidePoll({ ...input, now: 1_000_000 })).toEqual({ poll, reason });
  });

  it('isFeedLive needs a connection and a message within 60 s', () => {
    expect(isFeedLive({ wsConnected: true, lastFeedAt: 1, now: 60_000 })).toBe(true);
    expect(isFeedLive({ wsConnected: false, lastFeedAt: 1, now: 2 })).toBe(false);
  });

  it('names the caller in the log text', () => {
    expect(pollReasonText('probe', 'data')).toBe('[poll:data] 订阅供数中 → 执行 5 分钟死连接探测');
    expect(pollReasonText('disconnected', 'board')).toBe('[poll:board] 订阅断开 → 兜底轮询接管（30s）');
  });
});
