// Runs in a worker: the page's feed sockets, opened and fed from here. Each
// incoming message is parsed here and handed to the page with the others of
// its burst, so that the page's thread spends nothing on the browser's
// per-message work and takes a burst in one go, drawn in one frame. Events to
// the page: [id, 'open'], [id, 'data', message] and [id, 'close'], in the
// order they happened, posted as {events, more}.
// A burst is over once the sockets have been quiet this long (a lone
// message waits no longer than it did for a fixed gathering time)...
const QUIET_MS = 16;
// ...or, in a steady stream, this long after its first message.
const GATHER_MAX_MS = 48;
// A hand-over is one task on the page's thread, which copies every message
// in it: a burst goes over in parts of this many, each a task the page can
// paint between. All but the last say there is more: the page keeps their
// events until the last part has come and passes the burst on whole, since a
// part can reach it before the next one is even posted, and a burst taken in
// two would be drawn and announced twice.
const POST_MAX = 50;
const sockets = new Map();
let gathered = [];
let timer = null;
let firstAt = 0;
let lastAt = 0;

function flush() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (gathered.length === 0) return;
  const out = gathered;
  gathered = [];
  for (let i = 0; i < out.length; i += POST_MAX)
    postMessage({ events: out.slice(i, i + POST_MAX), more: i + POST_MAX < out.length });
}

function gather(event) {
  gathered.push(event);
  if (timer !== null) return;
  firstAt = lastAt;
  timer = setTimeout(due, QUIET_MS);
}

function due() {
  timer = null;
  const now = performance.now();
  const wait = Math.min(lastAt + QUIET_MS, firstAt + GATHER_MAX_MS) - now;
  if (wait > 0) timer = setTimeout(due, wait);
  else flush();
}

function now(event) {
  gathered.push(event);
  flush();
}

self.onmessage = (e) => {
  const { op, id } = e.data;
  if (op === 'open') {
    let ws;
    try {
      ws = new WebSocket(e.data.url);
    } catch {
      now([id, 'close']);
      return;
    }
    sockets.set(id, ws);
    ws.onopen = () => now([id, 'open']);
    // The same rule as the page's own sockets (feedSocket.ts): text frames
    // only, parsed once.
    ws.onmessage = (m) => {
      lastAt = performance.now();
      if (typeof m.data !== 'string') return;
      let message;
      try {
        message = JSON.parse(m.data);
      } catch {
        return;
      }
      gather([id, 'data', message]);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      sockets.delete(id);
      now([id, 'close']);
    };
  } else if (op === 'send') {
    try {
      sockets.get(id)?.send(e.data.text);
    } catch {
      // closing: the feed sends its list again on the next open
    }
  } else if (op === 'close') {
    sockets.get(id)?.close();
  }
};
