// The feed's socket on both of its paths: in a worker (the real worker
// script, run in a context of its own) and in the page, where the feed falls
// back when the worker is refused or dies.
import type { AddressInfo } from 'node:net';
import { runInNewContext } from 'node:vm';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { WebSocket as NodeWebSocket, WebSocketServer, type WebSocket as PeerSocket } from 'ws';
import workerSource from './feedSocketWorker.js?raw';

const endpoints = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  endpoints,
}));

type Events = Array<[number, string, unknown?]>;
interface Part {
  events: Events;
  more: boolean;
}

/** The worker script with its own globals; `post` hands it a message as the page would. */
function runWorkerScript(globals: Record<string, unknown>, onPost: (part: Part) => void) {
  const self: { onmessage: ((e: { data: unknown }) => void) | null } = { onmessage: null };
  runInNewContext(workerSource, {
    self,
    postMessage: (part: Part) => onPost(structuredClone(part)),
    ...globals,
  });
  return { post: (message: unknown) => self.onmessage!({ data: structuredClone(message) }) };
}

/** A socket the test drives by hand. */
class HandSocket {
  static made: HandSocket[] = [];
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  sent: string[] = [];
  closing = false;
  constructor(readonly url: string) {
    if (!/^wss?:/.test(url)) throw new SyntaxError(`bad address ${url}`);
    HandSocket.made.push(this);
  }
  send(text: string) {
    if (this.closing) throw new Error('the socket is closing');
    this.sent.push(text);
  }
  close() {
    this.closing = true;
  }
}

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.resetModules();
  HandSocket.made = [];
});

describe('the worker script', () => {
  let posts: Events[];
  let more: boolean[];
  let worker: ReturnType<typeof runWorkerScript>;
  beforeEach(() => {
    vi.useFakeTimers();
    posts = [];
    more = [];
    worker = runWorkerScript(
      {
        WebSocket: HandSocket,
        setTimeout: (f: () => void, ms: number) => setTimeout(f, ms),
        clearTimeout: (t: ReturnType<typeof setTimeout>) => clearTimeout(t),
        performance: { now: () => Date.now() },
      },
      (part) => {
        posts.push(part.events);
        more.push(part.more);
      },
    );
  });
  const open = (id: number) => {
    worker.post({ op: 'open', id, url: `ws://h/feed?${id}` });
    return HandSocket.made.at(-1)!;
  };

  it('hands over a burst once the socket is quiet, in order, each message parsed once', () => {
    const s = open(1);
    s.onopen!();
    expect(posts).toEqual([[[1, 'open']]]);
    const inner = JSON.stringify({ matchId: 2, channel: 'score', data: {} });
    // a burst that takes a while to arrive is still one hand-over
    for (const data of ['{"matchId":1}', JSON.stringify(inner), 'not json', new ArrayBuffer(4), '7']) {
      s.onmessage!({ data });
      vi.advanceTimersByTime(6);
    }
    // 16 ms after the last message
    vi.advanceTimersByTime(9);
    expect(posts).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(posts[1]).toEqual([
      [1, 'data', { matchId: 1 }],
      [1, 'data', inner],
      [1, 'data', 7],
    ]);
  });

  it('hands a steady stream over every 48 ms', () => {
    const s = open(1);
    s.onopen!();
    for (let i = 0; i < 30; i++) {
      s.onmessage!({ data: String(i) });
      vi.advanceTimersByTime(4);
    }
    vi.advanceTimersByTime(16);
    expect(posts.slice(1).map((p) => p.length)).toEqual([12, 12, 6]);
  });

  it('hands over an open or a close at once, behind the messages that came before it', () => {
    const a = open(1);
    a.onopen!();
    a.onmessage!({ data: '"a1"' });
    const b = open(2);
    b.onopen!();
    expect(posts.at(-1)).toEqual([
      [1, 'data', 'a1'],
      [2, 'open'],
    ]);
    b.onmessage!({ data: '"b1"' });
    a.onmessage!({ data: '"a2"' });
    a.onclose!();
    expect(posts.at(-1)).toEqual([
      [2, 'data', 'b1'],
      [1, 'data', 'a2'],
      [1, 'close'],
    ]);
    const count = posts.length;
    vi.advanceTimersByTime(100);
    expect(posts).toHaveLength(count);
  });

  it('hands a burst over in parts of at most 50, in order, each but the last saying more will come', () => {
    const s = open(1);
    s.onopen!();
    for (let i = 0; i < 120; i++) s.onmessage!({ data: String(i) });
    vi.advanceTimersByTime(16);
    const parts = posts.slice(1);
    expect(parts.map((p) => p.length)).toEqual([50, 50, 20]);
    expect(more).toEqual([false, true, true, false]);
    expect(parts.flat().map((e) => e[2])).toEqual(Array.from({ length: 120 }, (_, i) => i));
  });

  it('sends and closes for the page; a closing socket drops a send, an impossible address closes at once', () => {
    const s = open(1);
    worker.post({ op: 'send', id: 1, text: '{"op":"sub","ids":[]}' });
    expect(s.sent).toEqual(['{"op":"sub","ids":[]}']);
    worker.post({ op: 'close', id: 1 });
    expect(s.closing).toBe(true);
    expect(() => worker.post({ op: 'send', id: 1, text: 'x' })).not.toThrow();
    worker.post({ op: 'open', id: 2, url: 'http://h/feed' });
    expect(posts.at(-1)).toEqual([[2, 'close']]);
  });
});

describe("the page's side of the worker", () => {
  /** A worker the test plays; `refuse` makes its constructor throw, as a policy may. */
  class HandWorker {
    static made: HandWorker[] = [];
    static refuse = false;
    onmessage: ((e: { data: Part }) => void) | null = null;
    onerror: (() => void) | null = null;
    got: Array<{ op: string; id: number; url?: string; text?: string }> = [];
    terminated = false;
    constructor() {
      if (HandWorker.refuse)
        throw new DOMException('refused by the content-security policy', 'SecurityError');
      HandWorker.made.push(this);
    }
    postMessage(message: HandWorker['got'][number]) {
      this.got.push(message);
    }
    terminate() {
      this.terminated = true;
    }
  }
  beforeEach(() => {
    HandWorker.made = [];
    HandWorker.refuse = false;
    vi.stubGlobal('Worker', HandWorker);
    vi.stubGlobal('WebSocket', HandSocket);
  });

  it('relays a socket: opened in the worker, its events in order, nothing sent once it ended', async () => {
    const { openFeedSocket } = await import('./feedSocket');
    const s = openFeedSocket('ws://h/feed');
    const [w] = HandWorker.made;
    const { id } = w.got[0];
    expect(w.got[0]).toEqual({ op: 'open', id, url: 'ws://h/feed' });
    const seen: unknown[] = [];
    s.onopen = () => seen.push('open');
    s.onmessage = (e) => seen.push(e.data);
    s.onclose = () => seen.push('close');
    s.send('hello');
    w.onmessage!({
      data: {
        events: [
          [id, 'open'],
          [id, 'data', { matchId: '1' }],
          [id + 1, 'data', 'other'],
          [id, 'close'],
        ],
        more: false,
      },
    });
    s.send('late');
    s.close();
    expect(seen).toEqual(['open', { matchId: '1' }, 'close']);
    expect(w.got.slice(1)).toEqual([{ op: 'send', id, text: 'hello' }]);
    expect(() => openFeedSocket('https://h/feed')).toThrow(SyntaxError);
    expect(HandSocket.made).toHaveLength(0);
  });

  it('passes a hand-over on once its last part came, whole and in order; a failing worker passes on what came', async () => {
    const { openFeedSocket } = await import('./feedSocket');
    const s = openFeedSocket('ws://h/feed');
    const [w] = HandWorker.made;
    const { id } = w.got[0];
    const seen: unknown[] = [];
    s.onopen = () => seen.push('open');
    s.onmessage = (e) => seen.push(e.data);
    s.onclose = () => seen.push('close');
    const part = (events: Events, more: boolean) => w.onmessage!({ data: { events, more } as Part });
    part([[id, 'open']], false);
    part([[id, 'data', 1]], true);
    part([[id, 'data', 2]], true);
    expect(seen).toEqual(['open']);
    part([[id, 'data', 3]], false);
    expect(seen).toEqual(['open', 1, 2, 3]);
    part([[id, 'data', 4]], true);
    w.onerror!();
    expect(seen).toEqual(['open', 1, 2, 3, 4, 'close']);
  });

  it("uses the page's own sockets when the worker is refused", async () => {
    HandWorker.refuse = true;
    const { openFeedSocket } = await import('./feedSocket');
    const s = openFeedSocket('ws://h/feed');
    const seen: unknown[] = [];
    s.onmessage = (e) => seen.push(e.data);
    HandSocket.made[0].onmessage!({ data: '{"matchId":"1"}' });
    expect(seen).toEqual([{ matchId: '1' }]);
  });

  it("ends the worker's sockets when it fails, and opens the page's own from then on", async () => {
    const { openFeedSocket } = await import('./feedSocket');
    const s = openFeedSocket('ws://h/feed');
    let closed = 0;
    s.onclose = () => closed++;
    const [w] = HandWorker.made;
    w.onerror!();
    expect([closed, w.terminated]).toEqual([1, true]);
    openFeedSocket('ws://h/feed');
    expect(HandSocket.made).toHaveLength(1);
    expect(HandWorker.made).toHaveLength(1);
  });
});

describe.each(['worker', 'page'])('the feed over a real socket, in the %s', (path) => {
  let server: WebSocketServer;
  let peers: PeerSocket[];

  /** The worker script in a context of its own, over real sockets and timers. */
  class ScriptWorker {
    onmessage: ((e: { data: Part }) => void) | null = null;
    onerror: (() => void) | null = null;
    private readonly script = runWorkerScript(
      { WebSocket: NodeWebSocket, setTimeout, clearTimeout, performance },
      (part) => queueMicrotask(() => this.onmessage?.({ data: part })),
    );
    postMessage(message: unknown) {
      queueMicrotask(() => this.script.post(message));
    }
    terminate() {}
  }

  beforeEach(async () => {
    peers = [];
    server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
    server.on('connection', (socket) => peers.push(socket));
    await new Promise<void>((resolve) => server.once('listening', () => resolve()));
    const { port } = server.address() as AddressInfo;
    endpoints.mockResolvedValue({ agentBase: '', apiBase: '', wsBase: `ws://127.0.0.1:${port}` });
    vi.stubGlobal('WebSocket', NodeWebSocket);
    vi.stubGlobal('Worker', path === 'worker' ? ScriptWorker : undefined);
  });
  afterEach(async () => {
    for (const p of peers) p.terminate();
    await new Promise<void>((resolve) => server.close(() => resolve()));
  });

  it('passes on the data messages and drops every other frame by one rule', async () => {
    const { openFeed } = await import('./feed');
    const messages: unknown[][] = [];
    const feed = openFeed(
      't',
      (...m) => messages.push(m),
      () => undefined,
    );
    await vi.waitFor(() => expect(peers).toHaveLength(1));
    const message = (id: string) => ({ matchId: id, channel: 'score', data: { status: 'HT', score: null } });
    for (const frame of [
      'not json',
      JSON.stringify(JSON.stringify(message('encoded twice'))),
      '42',
      'null',
      JSON.stringify({ matchId: null, channel: 'score', data: {} }),
      JSON.stringify({ matchId: 'no channel', data: {} }),
      JSON.stringify(message('last')),
    ])
      peers[0].send(frame);
    await vi.waitFor(() => expect(messages.length).toBeGreaterThan(0));
    expect(messages).toEqual([['last', 'score', { matchId: 'last', status: 'HT', score: null }]]);
    feed.close();
  });
});
