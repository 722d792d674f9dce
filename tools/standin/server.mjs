#!/usr/bin/env node
// Stand-in of the maker's servers on one loopback port: the REST API, the
// live feed, the cloud agent, the update server, a control surface for tests
// and the bridge that page end-to-end tests use in place of the shell.
//
//   node tools/standin/server.mjs [--port N] [--seed S] [--frozen] [--now ISO] [--matches N] [--web DIR] [--quiet]
//
// --matches N fills today up to about N matches on the board (live, half-time,
// upcoming and finished), for load on the board. They kick off at an even
// pace, so the counts hold for hours while the clock runs; with half-time as
// long as it is, the board's lists are full at about 1,600 (600 in play).
//
// Port 0 picks a free port; "STANDIN_READY <port>" is printed once listening.
import http from 'node:http';
import { resolve, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { Clock } from './clock.mjs';
import { World } from './world.mjs';
import { OddsBook } from './odds.mjs';
import { Content } from './content.mjs';
import { Accounts } from './accounts.mjs';
import { Faults } from './faults.mjs';
import { Feed } from './feed.mjs';
import { UpdateServer } from './update.mjs';
import { Bridge } from './bridge.mjs';
import { createApi } from './api.mjs';
import { createAgent } from './agent.mjs';
import { createStream } from './stream.mjs';
import { createControl } from './control.mjs';
import { createStatic, contentSecurityPolicy } from './static.mjs';
import { sendJson } from './http.mjs';
import { API_BASE, FEED_PATH } from './paths.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const MAX_LOG = 5000;
const SECRET_KEYS = new Set([
  'password',
  'newPassword',
  'token',
  'accessToken',
  'refreshToken',
  'secret',
  'config',
]);
// the hosts a page built with the local settings reaches by itself
const LOCAL_BUILD_ORIGINS = ['http://127.0.0.1:17800', 'ws://127.0.0.1:17800'];

export async function startStandin({
  port = 17800,
  host = '127.0.0.1',
  seed = 1,
  frozen = false,
  now,
  webDist = process.env.KAVELT_WEB_DIST || resolve(REPO, 'web/dist'),
  quiet = false,
  tickMs = 1000,
  matches = null,
} = {}) {
  const clock = new Clock({ frozen, now });
  const initialClock = { frozenAt: clock.frozenAt, offset: clock.offset };
  const say = quiet ? () => {} : (text) => console.log(`standin: ${text}`);
  let boundPort = port;
  const ctx = {
    clock,
    log: say,
    requests: [],
    port: () => boundPort,
    origin: () => `http://${host}:${boundPort}`,
    findMatch: (id) => ctx.world.byId.get(String(id)) ?? null,
  };
  ctx.world = new World({ seed, start: clock.now(), matches });
  ctx.odds = new OddsBook(ctx.world);
  ctx.content = new Content(ctx.world, ctx.odds);
  ctx.accounts = new Accounts({ clock, log: say });
  ctx.faults = new Faults();
  ctx.feed = new Feed(ctx);
  ctx.update = new UpdateServer(ctx);
  ctx.bridge = new Bridge(ctx);
  const api = createApi(ctx);
  const agent = createAgent(ctx);
  const stream = (ctx.stream = createStream(ctx));
  const control = createControl(ctx);
  const serveApp = createStatic({
    root: webDist,
    policy: () => contentSecurityPolicy(ctx.origin(), LOCAL_BUILD_ORIGINS),
  });
  ctx.reset = () => {
    clock.frozenAt = initialClock.frozenAt;
    clock.offset = initialClock.offset;
    ctx.accounts.reset();
    ctx.faults.reset();
    ctx.feed.reset();
    ctx.update.reset();
    ctx.content.reset();
    ctx.bridge.reset();
    agent.reset();
    stream.reset();
    ctx.requests.length = 0;
  };
  let seq = 0;

  const record = (service, req, url, status) => {
    ctx.requests.push({
      seq: ++seq,
      at: clock.now(),
      service,
      method: req.method,
      path: url.pathname + redactQuery(url.search),
      status,
      hasToken: Boolean(req.headers.authorization),
      body: redact(req.loggedBody),
    });
    if (ctx.requests.length > MAX_LOG) ctx.requests.splice(0, ctx.requests.length - MAX_LOG);
  };

  // the feed's connections and commands go to the same log, as service "feed"
  ctx.recordFeed = (body) => {
    ctx.requests.push({
      seq: ++seq,
      at: clock.now(),
      service: 'feed',
      method: 'WS',
      path: FEED_PATH,
      status: null,
      hasToken: null,
      body,
    });
    if (ctx.requests.length > MAX_LOG) ctx.requests.splice(0, ctx.requests.length - MAX_LOG);
  };

  const server = http.createServer(async (req, res) => {
    let url;
    try {
      url = new URL(req.url, 'http://standin');
    } catch {
      res.writeHead(400).end();
      return;
    }
    const path = url.pathname;
    try {
      if (path === API_BASE || path.startsWith(`${API_BASE}/`)) {
        const status = await api(req, res, path.slice(API_BASE.length) || '/', url.searchParams);
        record('api', req, url, status);
      } else if (['/templates', '/generate', '/llm/v1/chat/completions'].includes(path)) {
        record('agent', req, url, await agent(req, res, path));
      } else if (path.startsWith('/stream/')) {
        record('agent', req, url, await stream.handle(req, res, path, url.searchParams));
      } else if (path.startsWith('/update/') || path.startsWith('/downloads/')) {
        record('update', req, url, await ctx.update.handle(req, res, path));
      } else if (path.startsWith('/media/avatars/')) {
        const file = ctx.accounts.avatars.get(decodeURIComponent(path.slice('/media/avatars/'.length)));
        if (!file) sendJson(res, 404, { code: 404, message: 'not found', data: null });
        else
          res
            .writeHead(200, { 'Content-Type': file.mime, 'Content-Length': file.bytes.length })
            .end(file.bytes);
      } else if (path.startsWith('/__control/')) {
        await control(req, res, path, url.searchParams);
      } else if (path === '/__bridge/invoke' && req.method === 'POST') {
        await ctx.bridge.invoke(req, res);
      } else if (path === '/favicon.ico') {
        // the browser asks for it by itself; the page has no icon of its own
        res.writeHead(204).end();
      } else if (path === '/app' || path.startsWith('/app/')) {
        if (path === '/app') res.writeHead(301, { Location: '/app/' }).end();
        else await serveApp(req, res, path);
      } else {
        sendJson(res, 404, { code: 404, message: '接口不存在', data: null });
      }
    } catch (e) {
      say(`error on ${req.method} ${path}: ${e.stack ?? e}`);
      if (!res.headersSent) sendJson(res, 500, { code: 500, message: '服务器内部错误', data: null });
      else res.destroy();
    }
  });

  server.on('upgrade', (req, socket, head) => {
    let url;
    try {
      url = new URL(req.url, 'http://standin');
    } catch {
      socket.destroy();
      return;
    }
    if (url.pathname === FEED_PATH) ctx.feed.upgrade(req, socket, head, url);
    else if (url.pathname === '/__bridge/events') ctx.bridge.events(req, socket, head, url);
    else if (url.pathname === '/stream') stream.upgrade(req, socket, head, url);
    else socket.destroy();
  });

  // keep the tests' quick requests from lingering as idle keep-alive sockets
  server.keepAliveTimeout = 2000;
  await new Promise((ok, ko) => {
    server.once('error', ko);
    server.listen(port, host, ok);
  });
  boundPort = server.address().port;
  const ticker = setInterval(() => ctx.feed.tick(), tickMs);
  ticker.unref();

  return {
    port: boundPort,
    origin: ctx.origin(),
    apiBase: `${ctx.origin()}${API_BASE}`,
    wsBase: `ws://${host}:${boundPort}/ws`,
    ctx,
    close: () =>
      new Promise((done) => {
        clearInterval(ticker);
        ctx.feed.close();
        stream.close();
        ctx.bridge.reset();
        server.close(() => done());
        server.closeAllConnections();
      }),
  };
}

// The query as logged, as the client wrote it except that secrets (the
// stream service takes its token there) read as "***".
function redactQuery(search) {
  if (!search) return '';
  const parts = search
    .slice(1)
    .split('&')
    .map((part) => {
      const key = part.split('=')[0];
      let name = key;
      try {
        name = decodeURIComponent(key.replace(/\+/g, ' '));
      } catch {
        // a malformed escape is logged as it came
      }
      return SECRET_KEYS.has(name) ? `${key}=***` : part;
    });
  return `?${parts.join('&')}`;
}

function redact(body) {
  if (!body || typeof body !== 'object') return body ?? null;
  const out = Array.isArray(body) ? [] : {};
  for (const [k, v] of Object.entries(body)) out[k] = SECRET_KEYS.has(k) ? '***' : v;
  return out;
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--seed') opts.seed = Number(value());
    else if (a === '--frozen') opts.frozen = true;
    else if (a === '--now') opts.now = Date.parse(value());
    else if (a === '--web') opts.webDist = resolve(value());
    else if (a === '--quiet') opts.quiet = true;
    else if (a === '--matches') opts.matches = Number(value());
    else throw new Error(`unknown option ${a}`);
  }
  if (opts.port != null && !(Number.isInteger(opts.port) && opts.port >= 0 && opts.port < 65536))
    throw new Error('--port must be 0-65535');
  if (opts.seed != null && !Number.isFinite(opts.seed)) throw new Error('--seed must be a number');
  if (opts.now != null && !Number.isFinite(opts.now)) throw new Error('--now must be a date');
  if (opts.matches != null && !(Number.isInteger(opts.matches) && opts.matches >= 0))
    throw new Error('--matches must be a whole number');
  return opts;
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    console.error(`standin: ${e.message}`);
    process.exit(2);
  }
  let s;
  try {
    s = await startStandin(opts);
  } catch (e) {
    console.error(
      `standin: cannot listen: ${e.code === 'EADDRINUSE' ? `port ${opts.port ?? 17800} is in use` : e.message}`,
    );
    process.exit(1);
  }
  console.log(`STANDIN_READY ${s.port}`);
  if (!opts.quiet) {
    console.log(`standin: API ${s.apiBase}, feed ${s.wsBase}/feed, page ${s.origin}/app/`);
    console.log('standin: demo accounts demo-user, demo-expert, demo-host (password demo1234)');
  }
  const stop = () => s.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}
