// The feed's socket. Where the page can start a worker, the socket lives in
// one (feedSocketWorker.js): a busy evening brings hundreds of messages a
// second, and the browser's own work for each of them would otherwise fall on
// the page's thread. The page then gets them parsed, a burst at a time.
// Either way a message reaches the feed parsed once, by one rule: a text
// frame is JSON text, and whatever value it holds is the message (JSON text
// inside it stays a string); a frame that is not JSON text is dropped.
import workerSource from './feedSocketWorker.js?raw';

/** The part of a WebSocket the feed client uses; `data` is the message's parsed value. */
export interface FeedSocket {
  onopen: (() => void) | null;
  onmessage: ((e: { data: unknown }) => void) | null;
  onerror: (() => void) | null;
  onclose: (() => void) | null;
  send(text: string): void;
  close(): void;
}

type WorkerEvent = [number, 'open'] | [number, 'data', unknown] | [number, 'close'];
/** One part of a hand-over; `more` until its last. */
interface WorkerPart {
  events: WorkerEvent[];
  more: boolean;
}

/** undefined: not tried yet; null: no worker here, sockets are the page's own. */
let worker: Worker | null | undefined;
const relayed = new Map<number, RelayedSocket>();
let nextId = 1;

class RelayedSocket implements FeedSocket {
  onopen: (() => void) | null = null;
  onmessage: ((e: { data: unknown }) => void) | null = null;
  onerror: (() => void) | null = null;
  onclose: (() => void) | null = null;
  private ended = false;

  constructor(
    private readonly host: Worker,
    readonly id: number,
    url: string,
  ) {
    relayed.set(id, this);
    host.postMessage({ op: 'open', id, url });
  }

  send(text: string): void {
    if (!this.ended) this.host.postMessage({ op: 'send', id: this.id, text });
  }

  close(): void {
    if (!this.ended) this.host.postMessage({ op: 'close', id: this.id });
  }

  /** The socket is gone (closed, failed, or its worker died). */
  markEnded(): void {
    if (this.ended) return;
    this.ended = true;
    relayed.delete(this.id);
    this.onclose?.();
  }
}

// the parts of a hand-over so far, passed on with its last
let heldBack: WorkerEvent[] = [];

function deliver(part: WorkerPart): void {
  if (part.more) {
    for (const event of part.events) heldBack.push(event);
    return;
  }
  const events = heldBack.length > 0 ? heldBack.concat(part.events) : part.events;
  heldBack = [];
  for (const event of events) {
    const socket = relayed.get(event[0]);
    if (!socket) continue;
    if (event[1] === 'open') socket.onopen?.();
    else if (event[1] === 'data') socket.onmessage?.({ data: event[2] });
    else socket.markEnded();
  }
}

function feedWorker(): Worker | null {
  if (worker !== undefined) return worker;
  worker = null;
  if (typeof Worker !== 'function' || typeof URL.createObjectURL !== 'function') return null;
  try {
    const w = new Worker(URL.createObjectURL(new Blob([workerSource], { type: 'text/javascript' })));
    w.onmessage = (e: MessageEvent<WorkerPart>) => deliver(e.data);
    // A worker that cannot run ends its sockets, after what they brought; the
    // feed reconnects on its own, with sockets of the page from then on.
    w.onerror = () => {
      w.terminate();
      worker = null;
      deliver({ events: [], more: false });
      for (const socket of [...relayed.values()]) socket.markEnded();
    };
    worker = w;
  } catch {
    worker = null;
  }
  return worker;
}

/** A socket of the page's own, parsing as the worker does (feedSocketWorker.js keeps the same rule). */
function pageSocket(url: string): FeedSocket {
  const ws = new WebSocket(url);
  const socket: FeedSocket = {
    onopen: null,
    onmessage: null,
    onerror: null,
    onclose: null,
    send: (text) => ws.send(text),
    close: () => ws.close(),
  };
  ws.onopen = () => socket.onopen?.();
  ws.onmessage = (e: MessageEvent) => {
    if (typeof e.data !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(e.data);
    } catch {
      return;
    }
    socket.onmessage?.({ data: message });
  };
  ws.onerror = () => socket.onerror?.();
  ws.onclose = () => socket.onclose?.();
  return socket;
}

/** Opens a feed socket; throws, as the WebSocket constructor does, on an address no socket can have. */
export function openFeedSocket(url: string): FeedSocket {
  const host = feedWorker();
  if (!host) return pageSocket(url);
  const protocol = new URL(url).protocol;
  if (protocol !== 'ws:' && protocol !== 'wss:') throw new SyntaxError(`not a socket address: ${url}`);
  return new RelayedSocket(host, nextId++, url);
}
