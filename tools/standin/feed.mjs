// The multiplexed WebSocket feed: clients subscribe by match id and receive
// score and odds messages as the simulated matches move.
import { WebSocketServer } from 'ws';
import { MAIN_BOOKMAKERS } from './catalog.mjs';
import { FEED_MARKETS } from './odds.mjs';
import { ApiFailure } from './accounts.mjs';
import { utcText } from './timefmt.mjs';

const MAX_SUBSCRIPTIONS = 2000;

export class Feed {
  constructor(ctx) {
    this.ctx = ctx;
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 256 * 1024 });
    this.clients = new Set();
    this.down = false;
    this.sent = new Map(); // matchId -> {score key, odds text by book|market}
  }

  // Answers the upgrade, or refuses it while the feed is down
  upgrade(req, socket, head, url) {
    if (this.down) {
      socket.end('HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
      return;
    }
    this.wss.handleUpgrade(req, socket, head, (ws) => this.accept(ws, url.searchParams.get('token')));
  }

  accept(ws, token) {
    let user = null;
    try {
      user = this.ctx.accounts.authenticate(token || null);
    } catch (e) {
      if (!(e instanceof ApiFailure)) throw e;
      ws.send(JSON.stringify({ error: 'unauthorized' }));
      ws.close(4401, 'unauthorized');
      return;
    }
    const client = { ws, user, subs: new Set() };
    this.clients.add(client);
    this.ctx.recordFeed({ op: 'open', user: user?.username ?? null });
    ws.on('message', (data, isBinary) => this.onCommand(client, isBinary ? null : data.toString('utf8')));
    ws.on('close', () => this.clients.delete(client));
    ws.on('error', () => ws.terminate());
  }

  onCommand(client, text) {
    let cmd;
    try {
      cmd = JSON.parse(text);
    } catch {
      return;
    }
    if (!cmd || !Array.isArray(cmd.ids)) return;
    const ids = cmd.ids.map((x) => String(x));
    this.ctx.recordFeed({ op: cmd.op, ids, user: client.user?.username ?? null });
    if (cmd.op === 'unsub') {
      for (const id of ids) client.subs.delete(id);
    } else if (cmd.op === 'sub') {
      const added = ids.filter((id) => !client.subs.has(id)).slice(0, MAX_SUBSCRIPTIONS - client.subs.size);
      for (const id of added) client.subs.add(id);
      // a new subscriber starts from the current state
      for (const id of added) {
        const m = this.ctx.findMatch(id);
        if (!m) continue;
        send(client, this.scoreMessage(m));
        if (!this.sent.has(id)) this.observe(m, false);
        for (const market of ['Asian Handicap', 'Goal Line']) {
          const c = this.ctx.odds.capture(m, MAIN_BOOKMAKERS[0], market, this.ctx.clock.now());
          if (c) send(client, oddsMessage(m, market, c));
        }
      }
    }
  }

  scoreMessage(m) {
    const now = this.ctx.clock.now();
    const rec = this.ctx.world.toMatch(m, now);
    return {
      matchId: m.id,
      channel: 'score',
      data: {
        matchId: m.id,
        status: rec.status,
        statusShort: rec.statusShort,
        elapsed: rec.elapsed,
        score: rec.score,
        capturedAt: utcText(now),
      },
    };
  }

  // Sends what changed for every subscribed match since the last tick
  tick() {
    if (!this.clients.size) return;
    const wanted = new Set();
    for (const c of this.clients) for (const id of c.subs) wanted.add(id);
    for (const id of wanted) {
      const m = this.ctx.findMatch(id);
      if (m) this.observe(m, true);
    }
  }

  // Compares a match with what was last sent; the first look only remembers
  observe(m, announce) {
    const now = this.ctx.clock.now();
    const memo = this.sent.get(m.id) ?? { score: null, odds: new Map() };
    this.sent.set(m.id, memo);
    const score = this.scoreMessage(m);
    const key = JSON.stringify([
      score.data.status,
      score.data.statusShort,
      score.data.elapsed,
      score.data.score,
    ]);
    if (announce && memo.score !== null && memo.score !== key) this.broadcast(m.id, score);
    memo.score = key;
    for (const bookmaker of MAIN_BOOKMAKERS) {
      for (const market of FEED_MARKETS) {
        const c = this.ctx.odds.capture(m, bookmaker, market, now);
        const k = `${bookmaker}|${market}`;
        const text = c ? c.odds : null;
        if (announce && memo.odds.has(k) && c && memo.odds.get(k) !== text)
          this.broadcast(m.id, oddsMessage(m, market, c));
        memo.odds.set(k, text);
      }
    }
  }

  broadcast(matchId, message, { all = false } = {}) {
    let n = 0;
    for (const c of this.clients) {
      if (all || c.subs.has(String(matchId))) {
        send(c, message);
        n++;
      }
    }
    return n;
  }

  sendRaw(text) {
    for (const c of this.clients) if (c.ws.readyState === c.ws.OPEN) c.ws.send(text);
  }

  dropAll() {
    for (const c of this.clients) c.ws.terminate();
    this.clients.clear();
  }

  setDown(down) {
    this.down = down;
    if (down) this.dropAll();
  }

  reset() {
    this.down = false;
    this.sent.clear();
  }

  close() {
    this.dropAll();
    this.wss.close();
  }
}

/** The feed's message for one bookmaker's capture of a market. */
export function oddsMessage(m, market, c) {
  return {
    matchId: m.id,
    channel: 'odds',
    data: {
      matchId: m.id,
      market,
      bookmaker: c.bookmaker,
      handicapLine: c.handicapLine,
      odds: c.odds,
      capturedAt: c.capturedAt,
    },
  };
}

function send(client, message) {
  if (client.ws.readyState === client.ws.OPEN) client.ws.send(JSON.stringify(message));
}
