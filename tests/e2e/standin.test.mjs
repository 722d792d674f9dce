// The stand-in of the maker's servers: the contracts the page and the shell
// rely on (envelope, tokens, throttling, feed, CORS, agent, bridge) and the
// determinism the other tests build on.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';
import { startStandin } from '../../tools/standin/server.mjs';
import { isGoal } from '../../tools/standin/world.mjs';

const NOW = Date.parse('2026-12-16T12:00:00Z');
let s;
before(async () => {
  s = await startStandin({ port: 0, quiet: true, frozen: true, now: NOW, seed: 7 });
});
after(() => s.close());
beforeEach(() => fetch(`${s.origin}/__control/reset`, { method: 'POST' }));

async function api(path, { method = 'GET', token, body, headers = {} } = {}) {
  const res = await fetch(`${s.apiBase}${path}`, {
    method,
    headers: {
      Accept: 'application/json',
      ...(token ? { Authorization: `Bearer ${token}` } : {}),
      ...(body !== undefined ? { 'Content-Type': 'application/json' } : {}),
      ...headers,
    },
    body: body !== undefined ? JSON.stringify(body) : undefined,
  });
  return { status: res.status, headers: res.headers, env: await res.json() };
}

const control = async (path, body, method = body === undefined ? 'GET' : 'POST') => {
  const res = await fetch(`${s.origin}/__control/${path}`, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  return res.json();
};

const login = async (account, password = 'demo1234') =>
  (await api('/auth/login', { method: 'POST', body: { account, password } })).env;

const bridge = async (cmd, args, session = 'test') => {
  const res = await fetch(`${s.origin}/__bridge/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kavelt-Bridge-Session': session },
    body: JSON.stringify({ cmd, args }),
  });
  return res.json();
};

describe('REST envelope and match lists', () => {
  test('pages of a status list are disjoint, ordered and carry the Match fields', async () => {
    const p1 = await api('/matches?status=NS&pageSize=5&pageNum=1');
    const p2 = await api('/matches?status=NS&pageSize=5&pageNum=2');
    assert.equal(p1.status, 200);
    assert.equal(p1.env.code, 0);
    assert.equal(p1.env.message, 'ok');
    const { records, total } = p1.env.data;
    assert.equal(records.length, 5);
    assert.ok(total > 10);
    assert.equal(p2.env.data.total, total);
    const ids = new Set(records.map((m) => m.id));
    assert.ok(p2.env.data.records.every((m) => !ids.has(m.id)));
    const kicks = [...records, ...p2.env.data.records].map((m) => m.kickoffTime);
    assert.deepEqual([...kicks].sort(), kicks);
    for (const m of records) {
      assert.equal(m.status, 'NS');
      assert.match(m.kickoffTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$/);
      for (const key of [
        'leagueName',
        'homeTeamName',
        'awayTeamName',
        'jingcaiNumber',
        'beidanNumber',
        'traditionalNumber',
      ]) {
        assert.equal(typeof m[key], 'string', key);
      }
      assert.equal(m.score, null);
    }
    // the page's paged fetch stops when a page comes back short
    const last = await api(`/matches?status=NS&pageSize=100&pageNum=${Math.ceil(total / 100) + 1}`);
    assert.deepEqual(last.env.data.records, []);
  });

  test('a day holds matches in every state; IN_PLAY leaves out half-time', async () => {
    const today = (await api('/matches?date=2026-12-16&pageSize=200&pageNum=1')).env.data.records;
    const states = new Set(today.map((m) => m.status));
    for (const st of ['NS', 'IN_PLAY', 'PAUSED', 'FINISHED', 'UNKNOWN']) assert.ok(states.has(st), st);
    const live = (await api('/matches?status=IN_PLAY&pageSize=100')).env.data.records;
    assert.ok(live.length >= 5 && live.every((m) => m.status === 'IN_PLAY' && m.elapsed > 0));
    const paused = (await api('/matches?status=PAUSED&pageSize=100')).env.data.records;
    assert.ok(paused.length >= 1 && paused.every((m) => m.statusShort === 'HT'));
    const both = (await api('/matches?status=IN_PLAY,PAUSED&pageSize=100')).env.data.total;
    assert.equal(both, live.length + paused.length);
    const score = JSON.parse(live[0].score);
    assert.equal(typeof score.fulltime.home, 'number');
  });

  test('the odds of a match come from the four main books, every book on request', async () => {
    const [m] = (await api('/matches?status=IN_PLAY&pageSize=1')).env.data.records;
    const main = (await api(`/matches/${m.id}/odds?scope=all`)).env.data.markets;
    const ah = main.find((x) => x.market === 'Asian Handicap');
    assert.deepEqual(
      ah.bookmakers.map((b) => b.bookmaker),
      ['Bet365', 'Crown', 'Macauslot', 'Pinnacle'],
    );
    const items = JSON.parse(ah.bookmakers[0].odds);
    assert.match(items[0].value, /^Home (0|[+-]\d+(\.\d+)?)$/);
    assert.match(items[1].value, /^Away /);
    assert.ok(main.some((x) => x.market === 'Goal Line'));
    const all = (await api(`/matches/${m.id}/odds?scope=all&bookmakers=all`)).env.data.markets;
    assert.ok(all[0].bookmakers.length > main[0].bookmakers.length);
    const hist = (await api(`/matches/${m.id}/odds-history?limit=100&mainOnly=true`)).env.data.points;
    assert.ok(hist.length > 0 && hist.length <= 100);
    assert.ok(hist.every((p, i) => i === 0 || hist[i - 1].capturedAt <= p.capturedAt));
  });

  test('unknown paths, unknown matches and bad bodies answer the envelope with an error code', async () => {
    for (const [path, opts, status] of [
      ['/nope', {}, 404],
      ['/matches/999', {}, 404],
      ['/matches/%E0%A4', {}, 400],
      ['/matches?status=LIVE', {}, 400],
      ['/matches', { method: 'DELETE' }, 405],
      [
        '/auth/login',
        { method: 'POST', body: undefined, headers: { 'Content-Type': 'application/json' } },
        400,
      ],
    ]) {
      const r = await fetch(`${s.apiBase}${path}`, {
        method: opts.method ?? 'GET',
        headers: opts.headers,
        body: opts.headers ? '{' : undefined,
      });
      const env = await r.json();
      assert.equal(r.status, status, path);
      assert.notEqual(env.code, 0);
      assert.equal(typeof env.message, 'string');
    }
  });
});

describe('accounts and tokens', () => {
  test('the demo accounts sign in with their roles; a wrong password does not', async () => {
    for (const [account, role, host] of [
      ['demo-user', 'USER', null],
      ['demo-expert', 'CERTIFIED_EXPERT', null],
      ['demo-host', 'CERTIFIED_EXPERT', 'APPROVED'],
    ]) {
      const { code, data } = await login(account);
      assert.equal(code, 0);
      assert.equal(data.clientRole, role);
      assert.equal(data.expiresIn, 3600);
      const apply = (await api('/users/me/host-apply', { token: data.accessToken })).env.data;
      assert.equal(apply?.status ?? null, host);
    }
    // the account may be the e-mail address too
    assert.equal((await login('DEMO-USER@kaveltro.example')).code, 0);
    const bad = await api('/auth/login', {
      method: 'POST',
      body: { account: 'demo-user', password: 'nope12' },
    });
    assert.equal(bad.status, 400);
    assert.equal(bad.env.code, 101001);
  });

  test('authentication errors: none, unknown and expired tokens, then refresh and sign-out', async () => {
    const none = await api('/users/me');
    assert.deepEqual([none.status, none.env.code], [401, 401]);
    const unknown = await api('/users/me', { token: 'forged' });
    assert.deepEqual([unknown.status, unknown.env.code], [401, 101010]);
    // public lists serve guests, but not a bad token
    assert.equal((await api('/matches?status=NS')).status, 200);
    assert.equal((await api('/matches?status=NS', { token: 'forged' })).status, 401);

    const { data } = await login('demo-user');
    await control('tokens', { expire: true });
    const expired = await api('/users/me', { token: data.accessToken });
    assert.deepEqual([expired.status, expired.env.code], [401, 100002]);
    const fresh = await api('/auth/refresh', { method: 'POST', body: { refreshToken: data.refreshToken } });
    assert.equal(fresh.env.code, 0);
    assert.equal(
      (await api('/users/me', { token: fresh.env.data.accessToken })).env.data.username,
      'demo-user',
    );
    // another window still holding the first refresh token can refresh too
    assert.equal(
      (await api('/auth/refresh', { method: 'POST', body: { refreshToken: data.refreshToken } })).env.code,
      0,
    );

    await control('tokens', { expire: true });
    // an expired access token still signs out
    await api('/auth/logout', {
      method: 'POST',
      token: fresh.env.data.accessToken,
      body: { refreshToken: fresh.env.data.refreshToken },
    });
    const after = await api('/auth/refresh', { method: 'POST', body: { refreshToken: data.refreshToken } });
    assert.deepEqual([after.status, after.env.code], [401, 100002]);
    assert.equal((await api('/users/me', { token: fresh.env.data.accessToken })).env.code, 101010);
  });

  test('registration with an e-mail code, and the code rules', async () => {
    const email = 'new.fan@example.com';
    assert.equal(
      (await api('/auth/email-code', { method: 'POST', body: { email: 'not-an-address' } })).env.code,
      101069,
    );
    assert.equal(
      (await api('/auth/email-code', { method: 'POST', body: { email: 'demo-user@kaveltro.example' } })).env
        .code,
      101068,
    );
    assert.equal((await api('/auth/email-code', { method: 'POST', body: { email } })).env.code, 0);
    assert.equal((await api('/auth/email-code', { method: 'POST', body: { email } })).env.code, 101063);
    const [{ code }] = await control(`mail?email=${encodeURIComponent(email)}`);
    assert.match(code, /^\d{6}$/);
    const form = {
      username: 'newfan',
      nickname: '新球迷',
      email,
      password: 'secret1',
      birthDate: '1990-05-01',
      residenceRegion: 'HK',
      termsAccepted: true,
      utmSource: 'desktop-studio',
    };
    const wrong = await api('/auth/register', {
      method: 'POST',
      body: { ...form, emailCode: code === '000000' ? '111111' : '000000' },
    });
    assert.equal(wrong.env.code, 101064);
    assert.equal(
      (await api('/auth/register', { method: 'POST', body: { ...form, emailCode: code } })).env.code,
      0,
    );
    const signed = await login(email, 'secret1');
    assert.equal(signed.data.clientRole, 'USER');
    // the request log keeps bodies without their secrets
    const [logged] = await control('requests?path=/api/tessaric/auth/register');
    assert.equal(logged.body.password, '***');
    assert.equal(logged.body.utmSource, 'desktop-studio');
  });

  test("binding an e-mail: the code is the user's own, and five wrong tries void it", async () => {
    const { data } = await login('demo-user');
    const token = data.accessToken;
    const email = 'fan@example.org';
    assert.equal((await api('/users/me/email/code', { method: 'POST', token, body: { email } })).env.code, 0);
    const [{ code }] = await control(`mail?email=${email}`);
    // the registration flow does not accept a binding code
    const other = await api('/auth/register', {
      method: 'POST',
      body: {
        username: 'x_user',
        email,
        password: 'secret1',
        birthDate: '1990-01-01',
        residenceRegion: 'MO',
        termsAccepted: true,
        emailCode: code,
      },
    });
    assert.equal(other.env.code, 101064);
    const wrong = code === '000000' ? '111111' : '000000';
    const tries = [];
    for (let i = 0; i < 5; i++)
      tries.push(
        (await api('/users/me/email', { method: 'POST', token, body: { email, code: wrong } })).env.code,
      );
    assert.deepEqual(tries, [101064, 101064, 101064, 101064, 101065]);
    assert.equal(
      (await api('/users/me/email', { method: 'POST', token, body: { email, code } })).env.code,
      101064,
    );
    await control('clock', { advanceMs: 61_000 });
    await api('/users/me/email/code', { method: 'POST', token, body: { email } });
    const fresh = (await control(`mail?email=${email}`)).at(-1).code;
    assert.equal(
      (await api('/users/me/email', { method: 'POST', token, body: { email, code: fresh } })).env.code,
      0,
    );
    assert.equal((await api('/users/me', { token })).env.data.email, email);
  });

  test('an expert application goes from pending to approved by review', async () => {
    const { data } = await login('demo-user');
    const token = data.accessToken;
    assert.equal((await api('/users/me/expert-apply', { token })).env.data, null);
    assert.equal(
      (await api('/users/me/expert-apply', { method: 'POST', token, body: { reason: '短' } })).env.code,
      101083,
    );
    await api('/users/me/expert-apply', {
      method: 'POST',
      token,
      body: { reason: '专注英超亚盘分析', materialUrl: null },
    });
    assert.equal((await api('/users/me/expert-apply', { token })).env.data.status, 'PENDING');
    assert.equal(
      (await api('/users/me/host-apply', { method: 'POST', token, body: { reason: '想做直播解说' } })).status,
      403,
    );
    await control('applications', { username: 'demo-user', kind: 'expert', status: 'APPROVED' });
    assert.equal((await api('/users/me', { token })).env.data.clientRole, 'CERTIFIED_EXPERT');
  });

  test('an activation code sets the password on this side once', async () => {
    const { data } = await login('demo-expert');
    const { env } = await api('/auth/sorvex/activation-code', { method: 'POST', token: data.accessToken });
    assert.match(env.data.code, /^\d{8}$/);
    const body = { username: 'demo-expert', code: env.data.code, newPassword: 'other-side' };
    assert.equal((await api('/auth/sorvex/activate', { method: 'POST', body })).env.code, 0);
    assert.equal((await api('/auth/sorvex/activate', { method: 'POST', body })).env.code, 101086);
    assert.equal((await login('demo-expert', 'other-side')).code, 0);
    const user = await login('demo-user');
    assert.equal(
      (await api('/auth/sorvex/activation-code', { method: 'POST', token: user.data.accessToken })).status,
      403,
    );
  });
});

describe('scripted faults', () => {
  test('429 carries the wait in the header, the body or its data, once', async () => {
    for (const where of ['header', 'body', 'data']) {
      await control('fault', { status: 429, retryAfter: 5, retryAfterIn: where, path: '/matches' });
      const r = await api('/matches?status=NS');
      assert.equal(r.status, 429);
      assert.equal(r.env.code, 429);
      const wait =
        where === 'header'
          ? r.headers.get('retry-after')
          : where === 'body'
            ? r.env.retryAfter
            : r.env.data.retryAfter;
      assert.equal(Number(wait), 5, where);
      assert.equal((await api('/matches?status=NS')).status, 200);
    }
  });

  test('through the bridge: the shell reply shape, and transport failures in the shell words', async () => {
    await control('fault', { status: 429, retryAfter: 7, path: '/matches' });
    const throttled = await bridge('api_request', {
      method: 'GET',
      path: '/matches?status=NS',
      body: null,
      token: null,
    });
    assert.equal(throttled.ok, true);
    assert.equal(throttled.value.status, 429);
    assert.equal(throttled.value.retryAfter, 7);
    await control('fault', { drop: true, path: '/matches' });
    const dropped = await bridge('api_request', { method: 'GET', path: '/matches' });
    assert.equal(dropped.ok, false);
    assert.match(
      dropped.error,
      /^request: error sending request for url \(http:\/\/127\.0\.0\.1:\d+\/api\/tessaric\/matches\)$/,
    );
    await control('fault', { status: 500, body: '<html>oops</html>', path: '/users/me' });
    const html = await bridge('api_request', { method: 'GET', path: '/users/me' });
    assert.deepEqual(html.value, { status: 500, body: '<html>oops</html>', retryAfter: null });
  });

  test('a slow reply is answered after its delay; a rule can last until cleared', async () => {
    await control('fault', { delayMs: 300, path: '/matches', times: 0 });
    for (let i = 0; i < 2; i++) {
      const t = Date.now();
      assert.equal((await api('/matches?status=NS')).status, 200);
      assert.ok(Date.now() - t >= 280);
    }
    await control('faults', undefined, 'DELETE');
    const t = Date.now();
    await api('/matches?status=NS');
    assert.ok(Date.now() - t < 250);
  });
});

describe('the live feed', () => {
  const open = (token) =>
    new Promise((resolve, reject) => {
      const ws = new WebSocket(`${s.wsBase}/feed${token ? `?token=${encodeURIComponent(token)}` : ''}`);
      const inbox = [];
      ws.on('message', (d) => inbox.push(JSON.parse(d.toString())));
      ws.on('open', () => resolve({ ws, inbox }));
      ws.on('error', reject);
    });
  const until = async (pred, ms = 3000) => {
    const end = Date.now() + ms;
    while (!pred()) {
      if (Date.now() > end) throw new Error('timed out waiting for the feed');
      await new Promise((r) => setTimeout(r, 20));
    }
  };

  test('a subscription starts from the current state and follows the clock to the next goal', async () => {
    const now = (await control('clock')).now;
    // the first live match with a goal still to come
    const m = s.ctx.world.matches.find((x) => {
      const ph = s.ctx.world.phase(x, now);
      return ph.status === 'IN_PLAY' && x.events.some((e) => isGoal(e) && e.clock > ph.clock);
    });
    const goal = m.events.find((e) => isGoal(e) && e.clock > s.ctx.world.phase(m, now).clock);
    const { ws, inbox } = await open('');
    ws.send(JSON.stringify({ op: 'sub', ids: [m.id] }));
    await until(() => inbox.some((x) => x.channel === 'score'));
    const first = inbox.find((x) => x.channel === 'score');
    assert.equal(first.matchId, m.id);
    assert.equal(first.data.status, 'IN_PLAY');
    assert.ok(
      inbox.some(
        (x) => x.channel === 'odds' && x.data.market === 'Asian Handicap' && typeof x.data.odds === 'string',
      ),
    );
    const before = JSON.parse(first.data.score).fulltime;
    await control('clock', { advanceMs: s.ctx.world.timeAtClock(m, goal.clock) - now + 1000 });
    await until(() => inbox.filter((x) => x.channel === 'score').length >= 2);
    const after = JSON.parse(inbox.filter((x) => x.channel === 'score').at(-1).data.score).fulltime;
    assert.equal(after.home + after.away, before.home + before.away + 1);
    const log = await control('requests?path=/ws/feed');
    assert.deepEqual(
      log.map((r) => r.body.op),
      ['open', 'sub'],
    );
    assert.deepEqual(log[1].body.ids, [m.id]);
    ws.send(JSON.stringify({ op: 'unsub', ids: [m.id] }));
    await until(() => s.ctx.feed.clients.size === 1 && [...s.ctx.feed.clients][0].subs.size === 0);
    ws.close();
  });

  test('pushed messages reach subscribers only; a bad token is refused; a downed feed refuses', async () => {
    const { ws, inbox } = await open('');
    ws.send(JSON.stringify({ op: 'sub', ids: ['42'] }));
    await until(() => s.ctx.feed.clients.size > 0 && [...s.ctx.feed.clients].some((c) => c.subs.has('42')));
    const pushed = await control('feed/push', {
      matchId: '42',
      channel: 'score',
      data: { matchId: '42', status: 'HT', score: null },
    });
    assert.equal(pushed.delivered, 1);
    await until(() => inbox.some((x) => x.matchId === '42'));
    assert.equal((await control('feed/push', { matchId: '43', data: {} })).delivered, 0);
    ws.close();

    const refused = await open('forged');
    await until(() => refused.inbox.length > 0);
    assert.deepEqual(refused.inbox[0], { error: 'unauthorized' });

    await control('feed', { down: true });
    await assert.rejects(open(''), /503/);
    await control('feed', { down: false });
    (await open('')).ws.close();
  });
});

describe('cloud agent and update server', () => {
  test('the page may read the templates and the update policy cross-origin', async () => {
    for (const path of ['/templates', '/update/mirovane-cn/policy.json']) {
      const pre = await fetch(`${s.origin}${path}`, {
        method: 'OPTIONS',
        headers: { Origin: 'kavelt://app', 'Access-Control-Request-Method': 'GET' },
      });
      assert.equal(pre.status, 204);
      assert.equal(pre.headers.get('access-control-allow-origin'), '*');
      assert.match(pre.headers.get('access-control-allow-methods'), /GET/);
      const get = await fetch(`${s.origin}${path}`, { headers: { Origin: 'kavelt://app' } });
      assert.equal(get.headers.get('access-control-allow-origin'), '*');
    }
    const tpl = await (await fetch(`${s.origin}/templates`)).json();
    assert.equal(tpl.code, 0);
    assert.ok(tpl.data.version && tpl.data.system);
    // the REST API is reached through the shell only
    const api = await fetch(`${s.apiBase}/matches`, { headers: { Origin: 'kavelt://app' } });
    assert.equal(api.headers.get('access-control-allow-origin'), null);
  });

  test('generation through the bridge: experts only, first base then rewrite, published with consent', async () => {
    const [m] = (await api('/matches?status=NS&pageSize=1')).env.data.records;
    const request = (token) =>
      JSON.stringify({
        account: 'demo-expert',
        matchId: m.id,
        token,
        consent: true,
        market: 'TOTAL_GOALS',
        selection: 'OVER',
        marketLabel: '大小球',
        selectionLabel: '大 2.5',
        handicapLine: 2.5,
        priceCents: 900,
        quantNote: '',
        style: '',
      });
    const user = await login('demo-user');
    const refused = await bridge('agent_generate', {
      url: `${s.origin}/generate`,
      body: request(user.data.accessToken),
    });
    assert.equal(refused.ok, false);
    assert.match(refused.error, /^云 agent HTTP 403: /);
    const expert = await login('demo-expert');
    const first = await bridge('agent_generate', {
      url: `${s.origin}/generate`,
      body: request(expert.data.accessToken),
    });
    const env = JSON.parse(first.value);
    assert.equal(env.code, 0);
    assert.equal(env.data.mode, 'base');
    assert.equal(env.data.published, true);
    assert.ok(env.data.article.includes('大 2.5'));
    const again = JSON.parse(
      (
        await bridge('agent_generate', {
          url: `${s.origin}/generate`,
          body: request(expert.data.accessToken),
        })
      ).value,
    );
    assert.equal(again.data.mode, 'rewrite');
    const preds = (await api(`/predictions?matchId=${m.id}&pageNum=1&pageSize=30&sort=LATEST`)).env.data
      .records;
    assert.ok(preds.some((p) => p.authorNickname === '老K看球'));
  });

  test('the manifest announces the running version until a release is configured', async () => {
    const read = async () => (await fetch(`${s.origin}/update/mirovane-cn/manifest.json`)).json();
    assert.equal((await read()).version, '0.6.0');
    assert.equal((await bridge('plugin:updater|check', {})).value, null);
    await control('update', {
      version: '0.7.0',
      notes: '修复若干问题',
      signature: 'c2ln',
      packageBase64: 'UEsDBA==',
    });
    const m = await read();
    assert.equal(m.version, '0.7.0');
    const pkg = await fetch(m.platforms['linux-x86_64'].url);
    assert.deepEqual(Buffer.from(await pkg.arrayBuffer()), Buffer.from('UEsDBA==', 'base64'));
    const found = (await bridge('plugin:updater|check', {})).value;
    assert.equal(found.version, '0.7.0');
    assert.equal(found.currentVersion, '0.6.0');
  });
});

test('the page is served at /app/ with its policy, and never from outside its directory', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'standin-web-'));
  mkdirSync(join(dir, 'assets'));
  writeFileSync(
    join(dir, 'index.html'),
    '<!doctype html><html><head><title>t</title></head><body></body></html>',
  );
  writeFileSync(join(dir, 'assets', 'app.js'), 'export {};');
  const web = await startStandin({ port: 0, quiet: true, webDist: dir });
  const raw = (path) =>
    new Promise((resolve, reject) =>
      http
        .get({ host: '127.0.0.1', port: web.port, path }, (res) => {
          let body = '';
          res.on('data', (d) => (body += d));
          res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
        })
        .on('error', reject),
    );
  try {
    const index = await raw('/app/');
    assert.match(
      index.body,
      /^<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; /,
    );
    assert.ok(!/script-src[^;]*unsafe-inline/.test(index.body));
    assert.match(
      index.body,
      new RegExp(
        `connect-src 'self' ${web.origin} ws://127\\.0\\.0\\.1:${web.port} ws://127\\.0\\.0\\.1:\\*`,
      ),
    );
    assert.match((await raw('/app/assets/app.js')).type, /^text\/javascript/);
    // a path that names no file yields the index page; nothing outside the directory is served
    assert.match((await raw('/app/board/42')).body, /<title>t<\/title>/);
    for (const path of ['/app/../../../etc/passwd', '/app/..%2F..%2F..%2Fetc%2Fpasswd', '/app//etc/passwd']) {
      const r = await raw(path);
      assert.ok(!r.body.includes('root:'), path);
      if (r.status === 200) assert.match(r.body, /<title>t<\/title>/, path);
    }
  } finally {
    await web.close();
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the same seed gives the same world; another seed another one', async () => {
  const other = await startStandin({ port: 0, quiet: true, frozen: true, now: NOW, seed: 7 });
  const third = await startStandin({ port: 0, quiet: true, frozen: true, now: NOW, seed: 8 });
  try {
    const list = async (x) =>
      (await (await fetch(`${x.apiBase}/matches?date=2026-12-16&pageSize=200`)).json()).data.records;
    assert.deepEqual(await list(other), await list(s));
    assert.notDeepEqual(await list(third), await list(s));
  } finally {
    await other.close();
    await third.close();
  }
});

test('a busy day keeps its in-play count under what the board lists while the clock runs for hours', async () => {
  const busy = await startStandin({ port: 0, quiet: true, frozen: true, now: NOW, seed: 7, matches: 2000 });
  try {
    const total = async (status) =>
      (await (await fetch(`${busy.apiBase}/matches?status=${status}&pageSize=1`)).json()).data.total;
    const seen = [];
    for (let minute = 0; minute <= 240; minute += 5) {
      seen.push({ minute, inPlay: await total('IN_PLAY'), upcoming: await total('NS') });
      await fetch(`${busy.origin}/__control/clock`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ advanceMs: 5 * 60_000 }),
      });
    }
    const inPlay = seen.map((x) => x.inPlay);
    // One status list of the board holds 600.
    assert.ok(inPlay[0] >= 550 && Math.max(...inPlay) <= 600, JSON.stringify(seen));
    assert.ok(Math.min(...inPlay) >= 0.9 * inPlay[0], JSON.stringify(seen));
    // and the board's upcoming list stays full for the first two hours
    assert.ok(
      seen.every((x) => x.minute > 120 || x.upcoming >= 600),
      JSON.stringify(seen),
    );
  } finally {
    await busy.close();
  }
});

test('the command line prints STANDIN_READY with the port and refuses bad options', async () => {
  const server = fileURLToPath(new URL('../../tools/standin/server.mjs', import.meta.url));
  const child = spawn(process.execPath, [server, '--port', '0', '--frozen', '--quiet']);
  try {
    const port = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (d) => {
        out += d;
        const m = /STANDIN_READY (\d+)/.exec(out);
        if (m) resolve(Number(m[1]));
      });
      child.on('exit', () => reject(new Error(`exited: ${out}`)));
    });
    const health = await (await fetch(`http://127.0.0.1:${port}/__control/health`)).json();
    assert.equal(health.ok, true);
    assert.equal(health.frozen, true);
  } finally {
    child.kill();
  }
  const bad = spawn(process.execPath, [server, '--port', 'x']);
  const code = await new Promise((r) => bad.on('exit', r));
  assert.equal(code, 2);
});
