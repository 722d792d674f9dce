// The stand-in cloud agent's stream service, as the studio's transports use
// it: egress start, status and stop, TURN, the WHIP proxy and ingest, and the
// relay WebSocket.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import WebSocket from 'ws';
import { startStandin } from '../../tools/standin/server.mjs';

let s;
let token;
before(async () => {
  s = await startStandin({ port: 0, quiet: true, frozen: true, seed: 3 });
});
after(() => s.close());
beforeEach(async () => {
  await fetch(`${s.origin}/__control/reset`, { method: 'POST' });
  const res = await fetch(`${s.apiBase}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: 'demo-host', password: 'demo1234' }),
  });
  token = (await res.json()).data.accessToken;
});

const post = async (path, body) => {
  const res = await fetch(`${s.origin}${path}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  return { status: res.status, env: await res.json() };
};
const get = async (path) => {
  const res = await fetch(`${s.origin}${path}`);
  return { status: res.status, env: await res.json() };
};

const OFFER = [
  'v=0',
  'o=- 1 2 IN IP4 127.0.0.1',
  's=-',
  't=0 0',
  'a=group:BUNDLE 0 1',
  'm=video 9 UDP/TLS/RTP/SAVPF 102 96',
  'a=mid:0',
  'a=rtpmap:102 H264/90000',
  'a=rtpmap:96 VP8/90000',
  'm=audio 9 UDP/TLS/RTP/SAVPF 111',
  'a=mid:1',
  'a=rtpmap:111 opus/48000/2',
  '',
].join('\r\n');

test('an egress waits for its WHIP stream, runs once it arrives and stops on request', async () => {
  const start = await post('/stream/start', { target: 'rtmp://live.example/app/key', token });
  assert.equal(start.env.code, 0);
  const { egressId, streamKey, whipUrl, turn } = start.env.data;
  assert.match(turn.urls, /^turn:/);
  assert.equal((await get(`/stream/status?id=${encodeURIComponent(egressId)}`)).env.data.egress, 'waiting');

  const ingest = await fetch(whipUrl, {
    method: 'POST',
    headers: { 'Content-Type': 'application/sdp' },
    body: OFFER,
  });
  assert.equal(ingest.status, 201);
  const answer = await ingest.text();
  assert.match(answer, /^v=0\r\n/);
  assert.match(answer, /m=video 9 UDP\/TLS\/RTP\/SAVPF 102\r\n/);
  assert.match(answer, /a=setup:passive/);
  assert.deepEqual((await get(`/stream/status?id=${egressId}`)).env.data, {
    egress: 'running',
    srsStream: true,
    message: '',
  });

  const player = await fetch(`${s.origin}/stream/player?stream=${streamKey}`);
  assert.equal(player.status, 200);
  const resource = new URL(ingest.headers.get('location'), whipUrl).href;
  assert.equal((await fetch(resource, { method: 'DELETE' })).status, 200);

  assert.equal((await post('/stream/stop', { id: egressId })).env.code, 0);
  assert.equal((await get(`/stream/status?id=${egressId}`)).env.data.egress, 'stopped');
});

test('refusals: no sign-in, a target that cannot be pushed, an unknown egress', async () => {
  assert.equal((await post('/stream/start', { target: 'rtmp://x/a', token: 'nope' })).status, 401);
  const bad = await post('/stream/start', { target: 'http://x/a', token });
  assert.equal(bad.status, 400);
  assert.notEqual(bad.env.code, 0);
  assert.equal((await get('/stream/status?id=missing')).env.code, 404);
  assert.equal((await get('/stream/turn?token=nope')).status, 401);
  assert.equal((await get(`/stream/turn?token=${encodeURIComponent(token)}`)).env.code, 0);
});

test('the WHIP proxy answers "webrtc://" bearers only', async () => {
  const ok = await post('/stream/whip', { bearer: 'webrtc://push.example/live/s', sdp: OFFER });
  assert.equal(ok.env.code, 0);
  assert.match(ok.env.data.sdp, /a=mid:1/);
  assert.notEqual((await post('/stream/whip', { bearer: 'rtmp://x', sdp: OFFER })).env.code, 0);
});

async function until(check, what) {
  const deadline = Date.now() + 5000;
  while (!check()) {
    if (Date.now() > deadline) assert.fail(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

function relay(query) {
  const ws = new WebSocket(`${s.origin.replace('http', 'ws')}/stream?${query}`);
  const messages = [];
  const closed = new Promise((done) => ws.on('close', done));
  ws.on('message', (d, binary) => !binary && messages.push(JSON.parse(d.toString())));
  const opened = new Promise((ok, ko) => (ws.on('open', ok), ws.on('error', ko)));
  const waitFor = async (n) => {
    while (messages.length < n) await new Promise((r) => setTimeout(r, 10));
    return messages;
  };
  return { ws, opened, closed, waitFor, messages };
}

test('the relay says "starting", then "running" once WebM arrives, and refuses other data', async () => {
  const q = `target=${encodeURIComponent('rtmp://live.example/app')}&token=${encodeURIComponent(token)}`;
  const good = relay(q);
  await good.opened;
  assert.deepEqual(await good.waitFor(1), [{ type: 'status', state: 'starting' }]);
  good.ws.send(Buffer.from([0x1a, 0x45, 0xdf, 0xa3, 1, 2, 3]));
  assert.deepEqual((await good.waitFor(2))[1], { type: 'status', state: 'running' });
  assert.deepEqual(s.ctx.stream.snapshot().relays[0], {
    target: 'rtmp://live.example/app',
    bytes: 7,
    chunks: 1,
    running: true,
  });
  good.ws.close();
  await good.closed;

  const junk = relay(q);
  await junk.opened;
  junk.ws.send(Buffer.from('not webm'));
  await junk.closed;
  assert.equal(junk.messages.at(-1).type, 'error');

  const signedOut = relay(`target=${encodeURIComponent('rtmp://x/a')}&token=bad`);
  await signedOut.closed;
  assert.deepEqual(signedOut.messages, [{ type: 'error', message: '登录凭证无效，请重新登录' }]);
});

test('the WebM magic may arrive across several messages; a wrong byte among them is refused', async () => {
  const q = `target=${encodeURIComponent('rtmp://live.example/app')}&token=${encodeURIComponent(token)}`;
  const cases = [
    { name: 'one byte, then the rest', parts: [[0x1a], [0x45, 0xdf, 0xa3, 9]], running: true },
    { name: 'a byte at a time', parts: [[0x1a], [0x45], [0xdf], [0xa3], [9]], running: true },
    { name: 'an empty message first', parts: [[], [0x1a, 0x45, 0xdf, 0xa3]], running: true },
    { name: 'wrong second byte', parts: [[0x1a], [0x00, 0xdf, 0xa3]], running: false },
    { name: 'wrong last byte', parts: [[0x1a, 0x45, 0xdf], [0x00]], running: false },
  ];
  for (const c of cases) {
    const r = relay(q);
    await r.opened;
    await r.waitFor(1);
    for (const part of c.parts) r.ws.send(Buffer.from(part));
    if (c.running) {
      assert.deepEqual((await r.waitFor(2))[1], { type: 'status', state: 'running' }, c.name);
      // each message is counted, the ones that only carried part of the magic too
      const bytes = c.parts.reduce((n, p) => n + p.length, 0);
      await until(() => s.ctx.stream.snapshot().relays[0]?.bytes === bytes, c.name);
      r.ws.close();
    }
    await r.closed;
    if (!c.running)
      assert.deepEqual(r.messages.at(-1), { type: 'error', message: '收到的数据不是 WebM' }, c.name);
  }
});

test('tokens in logged addresses are masked; the rest of the address stays as sent', async () => {
  await get(`/stream/turn?token=${encodeURIComponent(token)}&x=a%20b`);
  await get('/stream/status?id=eg-1');
  const paths = s.ctx.requests.map((r) => r.path).filter((p) => p.startsWith('/stream/'));
  assert.deepEqual(paths, ['/stream/turn?token=***&x=a%20b', '/stream/status?id=eg-1']);
  assert.ok(!JSON.stringify(s.ctx.requests).includes(token));
});
