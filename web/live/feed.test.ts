import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  applyLiveUpdate,
  classifyFeedMessage,
  normalizeLiveMessage,
  normalizeOddsMessage,
  openFeed,
  type LiveMessage,
} from './feed';

const endpoints = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  endpoints,
}));

class FakeSocket {
  static all: FakeSocket[] = [];
  sent: unknown[] = [];
  closed = false;
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(text: string) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    if (this.closed) return;
    this.closed = true;
    queueMicrotask(() => this.onclose?.());
  }
  open() {
    this.onopen?.();
  }
  receive(data: unknown) {
    this.onmessage?.({ data: typeof data === 'string' ? data : JSON.stringify(data) });
  }
}

const last = () => FakeSocket.all[FakeSocket.all.length - 1];

beforeEach(() => {
  vi.useFakeTimers();
  FakeSocket.all = [];
  vi.stubGlobal('WebSocket', FakeSocket);
  endpoints.mockResolvedValue({ agentBase: '', apiBase: '', wsBase: 'ws://h:1/ws' });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

async function started(token = 'a b') {
  const messages: unknown[][] = [];
  const statuses: boolean[] = [];
  const feed = openFeed(
    token,
    (...m) => messages.push(m),
    (s) => statuses.push(s),
  );
  await vi.advanceTimersByTimeAsync(0);
  return { feed, messages, statuses };
}

describe('openFeed', () => {
  it('connects to <wsBase>/feed with the encoded token, or without a query for no token', async () => {
    await started('a b&c');
    expect(last().url).toBe('ws://h:1/ws/feed?token=a%20b%26c');
    await started('');
    expect(last().url).toBe('ws://h:1/ws/feed');
  });

  it('sends only the difference while open and the whole list on the next open', async () => {
    const { feed, statuses } = await started();
    const ws = last();
    ws.open();
    expect(ws.sent).toEqual([{ op: 'sub', ids: [] }]);
    feed.setSubs(['a', 'b']);
    feed.setSubs(['b', 'c']);
    expect(ws.sent.slice(1)).toEqual([
      { op: 'sub', ids: ['a', 'b'] },
      { op: 'unsub', ids: ['a'] },
      { op: 'sub', ids: ['c'] },
    ]);
    ws.close();
    await vi.advanceTimersByTimeAsync(0);
    feed.setSubs(['c', 'd']);
    expect(ws.sent).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(2000);
    last().open();
    expect(last().sent).toEqual([{ op: 'sub', ids: ['c', 'd'] }]);
    expect(statuses).toEqual([true, false, true]);
  });

  it('backs off 2, 4, 8, 16 s then 30 s, and an open resets the count', async () => {
    const { feed } = await started();
    const waits: number[] = [];
    for (let i = 0; i < 6; i++) {
      const before = FakeSocket.all.length;
      last().close();
      let waited = 0;
      while (FakeSocket.all.length === before) {
        await vi.advanceTimersByTimeAsync(1000);
        waited += 1000;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([2000, 4000, 8000, 16000, 30000, 30000]);
    last().open();
    last().close();
    await vi.advanceTimersByTimeAsync(1999);
    const count = FakeSocket.all.length;
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all.length).toBe(count + 1);
    feed.close();
  });

  it('passes data messages on with the id as text and ignores malformed ones', async () => {
    const { messages } = await started();
    const ws = last();
    ws.open();
    ws.receive({ matchId: 42, channel: 'score', data: { status: 'IN_PLAY', matchId: 7 } });
    ws.receive({ matchId: 5, channel: 'x', data: 'plain' });
    ws.receive('not json');
    ws.receive({ matchId: null, channel: 'score', data: {} });
    ws.receive({ matchId: 1, channel: 3, data: {} });
    expect(messages).toEqual([
      ['42', 'score', { status: 'IN_PLAY', matchId: '42' }],
      ['5', 'x', 'plain'],
    ]);
  });

  it('stays closed after "unauthorized" and after close(), with no reconnect', async () => {
    const { statuses } = await started();
    last().open();
    last().receive({ error: 'unauthorized' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.all).toHaveLength(1);
    expect(statuses[statuses.length - 1]).toBe(false);

    const second = await started();
    last().close();
    await vi.advanceTimersByTimeAsync(0);
    second.feed.close();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('gives up quietly when the endpoints cannot be read', async () => {
    endpoints.mockRejectedValue('no shell');
    const { statuses } = await started();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(FakeSocket.all).toHaveLength(0);
    expect(statuses).toEqual([]);
  });

  it('opens nothing when closed while the endpoints are read', async () => {
    let answer: (v: unknown) => void = () => undefined;
    endpoints.mockReturnValue(new Promise((r) => (answer = r)));
    const feed = openFeed(
      't',
      () => undefined,
      () => undefined,
    );
    feed.close();
    answer({ wsBase: 'ws://h' });
    await vi.advanceTimersByTimeAsync(0);
    expect(FakeSocket.all).toHaveLength(0);
  });
});

describe('normalising feed data', () => {
  it.each([
    [
      { matchId: '1', status: 'HT', score: null },
      { status: 'PAUSED', statusShort: 'HT', score: null, elapsed: null },
    ],
    [
      { matchId: '1', status: 'IN_PLAY', statusShort: '2H', elapsed: 67, score: '{"a":1}' },
      { status: 'IN_PLAY', statusShort: '2H', score: '{"a":1}', elapsed: 67 },
    ],
    [
      { matchId: '1', status: 'FT', score: { fulltime: { home: 1, away: 0 } } },
      { status: 'FINISHED', statusShort: 'FT', score: '{"fulltime":{"home":1,"away":0}}' },
    ],
    [
      { matchId: '1', statusShort: '1H', score: 5, elapsed: Infinity },
      { status: 'IN_PLAY', score: null, elapsed: null },
    ],
    [
      { matchId: '1', status: 'NS', score: null },
      { status: 'NS', statusShort: 'NS' },
    ],
  ])('live %j', (data, expected) => {
    expect(normalizeLiveMessage(data)).toMatchObject(expected);
  });

  it.each([
    { matchId: 1, status: 'IN_PLAY', score: null },
    { matchId: '1', status: 'IN_PLAY' },
    { matchId: '1', score: null },
    'text',
  ])('rejects live %j', (data) => {
    expect(normalizeLiveMessage(data)).toBeNull();
  });

  it('reads odds with a list or text, and drops anything else', () => {
    expect(
      normalizeOddsMessage({ matchId: '1', market: 'Goal Line', odds: [{ value: 'Over 2.5' }] }),
    ).toEqual({
      matchId: '1',
      market: 'Goal Line',
      odds: '[{"value":"Over 2.5"}]',
      handicapLine: null,
      bookmaker: null,
      capturedAt: null,
    });
    expect(
      normalizeOddsMessage({ matchId: '1', market: 'X', odds: '[]', handicapLine: -0.5, bookmaker: 'Crown' }),
    ).toMatchObject({ handicapLine: -0.5, bookmaker: 'Crown' });
    expect(normalizeOddsMessage({ matchId: '1', market: 'X', odds: {} })).toBeNull();
  });

  it('classifies by payload fields, odds first', () => {
    expect(
      classifyFeedMessage({ matchId: '1', market: 'X', odds: '[]', status: 'IN_PLAY', score: null }).kind,
    ).toBe('odds');
    expect(classifyFeedMessage({ matchId: '1', status: 'IN_PLAY', score: null }).kind).toBe('live');
    expect(classifyFeedMessage({ matchId: '1', status: 'IN_PLAY' }).kind).toBe('unknown');
    expect(classifyFeedMessage({ matchId: '1', market: 'X' }).kind).toBe('unknown');
    expect(classifyFeedMessage([1]).kind).toBe('unknown');
  });
});

describe('applyLiveUpdate', () => {
  const match = { id: '1', score: 'old', status: 'NS', statusShort: 'NS', elapsed: 12, homeTeamName: 'A' };
  const msg = (over: Partial<LiveMessage>): LiveMessage => ({
    matchId: '1',
    score: null,
    status: 'IN_PLAY',
    statusShort: null,
    elapsed: null,
    capturedAt: null,
    ...over,
  });

  it('keeps the score and minute the message lacks, but not the short code', () => {
    expect(applyLiveUpdate(match, msg({}))).toEqual({ ...match, status: 'IN_PLAY', statusShort: null });
    expect(applyLiveUpdate(match, msg({ score: 'new', elapsed: 50, statusShort: '2H' }))).toEqual({
      ...match,
      score: 'new',
      status: 'IN_PLAY',
      statusShort: '2H',
      elapsed: 50,
    });
    expect(applyLiveUpdate({ id: '2' }, msg({})).elapsed).toBeNull();
  });
});
