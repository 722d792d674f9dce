// Runs in a worker: the page's feed sockets, opened and fed from here. Each
// incoming message is parsed here and handed to the page with the others that
// came within a few milliseconds, so that the page's thread spends nothing on
// the browser's per-message work. Events to the page: [id, 'open'],
// [id, 'data', message] and [id, 'close'], in the order they happened.
const GATHER_MS = 16;
// A hand-over is one task on the page's thread, which copies and relays every
// message in it: a burst goes over in parts of this many, each a task the
// page can paint between.
const POST_MAX = 50;
const sockets = new Map();
let gathered = [];
let timer = null;

function flush() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
  if (gathered.length === 0) return;
  const out = gathered;
  gathered = [];
  for (let i = 0; i < out.length; i += POST_MAX) postMessage(out.slice(i, i + POST_MAX));
}

function gather(event) {
  gathered.push(event);
  if (timer === null) timer = setTimeout(flush, GATHER_MS);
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
