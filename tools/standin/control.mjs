// Test control under /__control/: health, reset, scripted faults, the clock,
// the feed, e-mail codes, reviews of applications and the request log.
//
//   GET  health                      {ok, port, seed, frozen, now}
//   POST reset                       accounts, faults, feed, clock, update, bridge, log
//   POST fault {…}                   one scripted fault (shape in faults.mjs)
//   GET  faults / DELETE faults
//   GET  requests?since=N&path=P     request log (feed commands too), bodies without secrets
//   POST clock {frozen?, now?, advanceMs?}
//   GET  matches?status=S            today's records as the API serves them
//   POST feed {down} / feed/drop / feed/push {matchId, channel, data, all?} | {raw}
//   GET  mail?email=E                e-mail codes sent
//   POST applications {username, kind: expert|host, status, reviewComment?}
//   POST activation-code {username}  as the other edition would mint it
//   POST tokens {expire?, accessTtlSec?}
//   POST update {version?, notes?, pubDate?, signature?, minVersion?, packageBase64?, packageName?}
//   POST update/publish {version, packagePath | packageBase64, notes?, pubDate?, packageName?}
//                                    a release signed with the development key, e.g.
//                                    {"version":"0.6.1","packagePath":"build/local/kaveltro-cn"}
//   GET  bridge?session=S            keyring accounts, open windows, opened URLs
import { readBody, sendJson } from './http.mjs';

export function createControl(ctx) {
  const routes = {
    'GET /health': () => ({
      ok: true,
      port: ctx.port(),
      seed: ctx.world.seed,
      frozen: ctx.clock.frozen,
      now: new Date(ctx.clock.now()).toISOString(),
    }),
    'POST /reset': () => (ctx.reset(), { ok: true }),
    'GET /faults': () => ctx.faults.rules,
    'POST /fault': (b) => ctx.faults.add(b),
    'DELETE /faults': () => (ctx.faults.reset(), { ok: true }),
    'GET /requests': (_, q) => {
      const since = Number(q.get('since') ?? 0);
      const prefix = q.get('path');
      return ctx.requests.filter((r) => r.seq > since && (!prefix || r.path.startsWith(prefix)));
    },
    'DELETE /requests': () => ((ctx.requests.length = 0), { ok: true }),
    'GET /clock': () => ({ frozen: ctx.clock.frozen, now: ctx.clock.now() }),
    'POST /clock': (b) => {
      if (b.now != null) ctx.clock.set(typeof b.now === 'number' ? b.now : Date.parse(b.now));
      if (b.frozen === true) ctx.clock.freeze();
      if (b.frozen === false) ctx.clock.resume();
      if (b.advanceMs) ctx.clock.advance(Number(b.advanceMs));
      ctx.feed.tick();
      return { frozen: ctx.clock.frozen, now: ctx.clock.now() };
    },
    'GET /matches': (_, q) => {
      const now = ctx.clock.now();
      const status = q.get('status');
      return ctx.world.matches
        .filter((m) => Math.abs(m.kickoff - now) < 3 * 86400_000)
        .map((m) => ctx.world.toMatch(m, now))
        .filter((m) => !status || m.status === status);
    },
    'GET /feed': () => ({
      down: ctx.feed.down,
      clients: [...ctx.feed.clients].map((c) => ({ user: c.user?.username ?? null, subs: [...c.subs] })),
    }),
    'POST /feed': (b) => (ctx.feed.setDown(Boolean(b.down)), { down: ctx.feed.down }),
    'POST /feed/drop': () => (ctx.feed.dropAll(), { ok: true }),
    'POST /feed/push': (b) => {
      if (b.raw !== undefined)
        return (ctx.feed.sendRaw(typeof b.raw === 'string' ? b.raw : JSON.stringify(b.raw)), { ok: true });
      const message = { matchId: b.matchId, channel: b.channel ?? 'score', data: b.data ?? {} };
      return { delivered: ctx.feed.broadcast(b.matchId, message, { all: Boolean(b.all) }) };
    },
    'GET /mail': (_, q) => {
      const email = q.get('email')?.toLowerCase();
      return ctx.accounts.mail.filter((x) => !email || x.email.toLowerCase() === email);
    },
    'POST /applications': (b) => {
      const user = ctx.accounts.findByUsername(b.username);
      if (!user) throw new Error(`no user ${b.username}`);
      ctx.accounts.review(user, b.kind === 'host' ? 'host' : 'expert', b.status, b.reviewComment ?? null);
      return ctx.accounts.profile(user);
    },
    'POST /activation-code': (b) => ctx.accounts.mintActivationCode(String(b.username ?? '')),
    'POST /tokens': (b) => {
      if (b.accessTtlSec != null) ctx.accounts.accessTtlSec = Number(b.accessTtlSec);
      if (b.expire) ctx.accounts.expireAccessTokens();
      return { accessTtlSec: ctx.accounts.accessTtlSec };
    },
    'POST /update': (b) => ctx.update.configure(b),
    'POST /update/publish': (b) => ctx.update.publish(b),
    'GET /bridge': (_, q) => {
      const s = ctx.bridge.sessions.get(q.get('session') || 'default');
      if (!s) return null;
      return { accounts: [...s.keyring.keys()], windows: ctx.bridge.labels(s), opened: s.opened };
    },
  };

  return async function handleControl(req, res, path, query) {
    const route = routes[`${req.method.toUpperCase()} ${path.replace(/^\/__control/, '')}`];
    if (!route) return (sendJson(res, 404, { error: 'no such control' }), 404);
    try {
      const raw = await readBody(req);
      const body = raw.length ? JSON.parse(raw.toString('utf8')) : {};
      sendJson(res, 200, (await route(body, query)) ?? null);
      return 200;
    } catch (e) {
      sendJson(res, 400, { error: String(e.message ?? e) });
      return 400;
    }
  };
}
