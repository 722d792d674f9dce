// The studio going live in Chromium under the app's policy: the local
// preview, and the compatibility push whose recorded WebM reaches the
// stand-in agent's relay, with the status line following it to the stop.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import { WebSocketServer } from 'ws';
import { startHarness, builtPage } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness({ frozen: true });
  await h.seedSession('demo-host');
});
afterEach(() => h.closePages());
after(() => h?.close());

async function openStudio() {
  const opened = await h.openPage('index.html');
  const { page } = opened;
  const account = await page.waitForSelector('button[aria-haspopup="menu"]', { timeout: 10_000 });
  await account.click();
  await (await page.waitForSelector('::-p-text(📡 推流 / 直播间)')).click();
  await page.waitForSelector('::-p-text(开始推流)', { timeout: 10_000 });
  // the default selection of matches in play enables the start
  await page.waitForFunction(
    () =>
      [...document.querySelectorAll('button')].some(
        (b) => b.textContent.trim() === '开始推流' && !b.disabled,
      ),
    { timeout: 10_000 },
  );
  return opened;
}

const statusText = (page) => page.$eval('[role="status"]', (el) => el.textContent.trim()).catch(() => null);

async function waitForStatus(page, pattern) {
  const deadline = Date.now() + 10_000;
  let last = null;
  while (Date.now() < deadline) {
    last = await statusText(page);
    if (last && pattern.test(last)) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`status line never matched ${pattern}: ${last}`);
}

async function clickButton(page, text) {
  await (await page.waitForSelector(`::-p-text(${text})`)).click();
}

test('an empty target previews locally: live clock, nothing pushed, stop returns to idle', async () => {
  const opened = await openStudio();
  const { page } = opened;
  await clickButton(page, '开始推流');
  await waitForStatus(page, /^WebRTC：已连接 · 转推：未知 · SRS 流：— · 时长 00:00:0\d$/);
  await clickButton(page, '停止推流');
  await page.waitForSelector('::-p-text(开始推流)');
  assert.equal(await statusText(page), null);
  assert.deepEqual(h.standin.ctx.stream.snapshot(), { egresses: [], relays: [] });
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
});

test('compatibility mode records the canvas and relays WebM through the agent until stopped', async () => {
  const opened = await openStudio();
  const { page } = opened;
  await (await page.waitForSelector('::-p-text(兼容模式（WS 中继）)')).click();
  const input = await page.waitForSelector('input[placeholder^="rtmp://"]');
  await input.click({ clickCount: 3 });
  await input.type('  rtmp://live.example/app/key  ');
  await clickButton(page, '开始推流');

  await waitForStatus(page, /^WS：已连接 · ffmpeg：运行中 · 时长 \d\d:\d\d:\d\d · 推流中$/);
  const [relay] = h.standin.ctx.stream.snapshot().relays;
  assert.equal(relay.target, 'rtmp://live.example/app/key');
  assert.ok(relay.bytes > 0);
  assert.equal(
    await page.evaluate(() => localStorage.getItem('mrv-stream-target')),
    'rtmp://live.example/app/key',
  );

  await clickButton(page, '停止推流');
  await waitForStatus(page, /^WS：已断开 · ffmpeg：运行中 · 时长 00:00:00 · 已停止$/);
  await page.waitForSelector('::-p-text(开始推流)');
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
});

// The page's public STUN servers are off limits to a test: only the
// stand-in's loopback TURN entry reaches the peer connection.
function loopbackIceOnly(page) {
  return page.evaluate(() => {
    const Native = window.RTCPeerConnection;
    window.RTCPeerConnection = class extends Native {
      constructor(config = {}) {
        const loopback = (s) => [].concat(s.urls).every((u) => u.includes('127.0.0.1'));
        super({ ...config, iceServers: (config.iceServers ?? []).filter(loopback) });
      }
    };
  });
}

test('a "webrtc://" target signals through the agent proxy with the whole target as bearer', async () => {
  const opened = await openStudio();
  const { page } = opened;
  await loopbackIceOnly(page);
  const input = await page.waitForSelector('input[placeholder^="rtmp://"]');
  await input.click({ clickCount: 3 });
  await input.type('webrtc://push.example/live/key?txSecret=a&txTime=b');
  await clickButton(page, '开始推流');

  const whip = () => h.standin.ctx.requests.find((r) => r.path === '/stream/whip');
  await until(() => whip(), 'the offer went to the WHIP proxy');
  assert.equal(whip().status, 200);
  assert.ok(h.standin.ctx.requests.some((r) => r.path.startsWith('/stream/turn?') && r.status === 200));
  await waitForStatus(page, /^WebRTC：\S+ · 转推：未知 · SRS 流：— · 时长 /);
  await clickButton(page, '停止推流');
  await page.waitForSelector('::-p-text(开始推流)');
  assert.equal(h.standin.ctx.stream.snapshot().egresses.length, 0);
  assert.deepEqual(opened.pageErrors, []);
});

test('WebRTC through the agent: the egress runs once the WHIP offer arrives, the preview address shows until the stop', async () => {
  const opened = await openStudio();
  const { page } = opened;
  await loopbackIceOnly(page);
  await (await page.waitForSelector('::-p-text(本机直推（rtmp/srt)')).click();
  const input = await page.waitForSelector('input[placeholder^="rtmp://"]');
  await input.click({ clickCount: 3 });
  await input.type('srt://live.example:9000?streamid=abc');
  await clickButton(page, '开始推流');

  await waitForStatus(page, /^WebRTC：\S+ · 转推：运行中 · SRS 流：在 · 时长 /);
  const [egress] = h.standin.ctx.stream.snapshot().egresses;
  assert.equal(egress.target, 'srt://live.example:9000?streamid=abc');
  const ingest = h.standin.ctx.requests.find((r) => r.path === `/stream/ingest/${egress.key}`);
  assert.equal(ingest?.status, 201);
  await page.waitForSelector(`::-p-text(/stream/player?stream=${egress.key})`);

  await clickButton(page, '停止推流');
  await page.waitForSelector('::-p-text(开始推流)');
  assert.equal(await page.$('::-p-text(预览（浏览器打开看自己的画面）)'), null);
  const deadline = Date.now() + 5000;
  while (h.standin.ctx.stream.snapshot().egresses[0].egress !== 'stopped' && Date.now() < deadline) {
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.equal(h.standin.ctx.stream.snapshot().egresses[0].egress, 'stopped');
  assert.deepEqual(opened.pageErrors, []);
});

test('the mixer worklet loads from its packaged file under the policy', async () => {
  const worklet = readdirSync(join(builtPage(), 'assets')).find((f) => f.startsWith('pcmFeed.worklet'));
  assert.ok(worklet, 'the build ships the worklet as a file of its own');
  const opened = await h.openPage('index.html');
  const result = await opened.page.evaluate(async (file) => {
    const ctx = new AudioContext({ sampleRate: 48000 });
    try {
      await ctx.audioWorklet.addModule(new URL(`assets/${file}`, location.href).href);
      const node = new AudioWorkletNode(ctx, 'pcm-feed', { outputChannelCount: [2] });
      node.disconnect();
      return 'loaded';
    } catch (e) {
      return String(e);
    } finally {
      await ctx.close();
    }
  }, worklet);
  assert.equal(result, 'loaded');
  assert.deepEqual(await h.cspViolations(opened), []);
});

// The shell's side of the local push played by the test: its loopback
// endpoint takes the page's messages, its three commands answer from the page.
async function pushEndpoint() {
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  await new Promise((resolve) => server.once('listening', resolve));
  const got = {
    video: 0,
    audio: 0,
    sizes: new Set(),
    audioSizes: new Set(),
    loud: 0,
    closed: false,
    order: [],
  };
  server.on('connection', (ws) => {
    ws.on('message', (data) => {
      const type = data[0];
      got[type === 0 ? 'video' : 'audio']++;
      if (got.order.length < 4) got.order.push(type);
      if (type === 0) got.sizes.add(data.length);
      else {
        got.audioSizes.add(data.length);
        // after the type byte and the 8-byte time
        for (let i = 9; i + 1 < data.length; i += 2) if (Math.abs(data.readInt16LE(i)) > 1000) got.loud++;
      }
    });
    ws.on('close', () => (got.closed = true));
  });
  return { server, got, port: server.address().port };
}

async function playShell(page, port) {
  await page.evaluate((port) => {
    const ipc = window.__KAVELT_IPC__;
    const forward = ipc.invoke.bind(ipc);
    window.__push = { starts: [], stops: 0, status: 'running' };
    ipc.invoke = (cmd, args) => {
      if (cmd === 'local_push_start') return Promise.resolve((window.__push.starts.push(args), port));
      if (cmd === 'local_push_stop') return Promise.resolve((window.__push.stops++, null));
      if (cmd === 'local_push_status') return Promise.resolve(window.__push.status);
      return forward(cmd, args);
    };
  }, port);
}

async function until(check, what, ms = 10_000) {
  const deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.ok(check(), what);
}

test('local push with window sound: the mixed audio reaches the endpoint as PCM blocks, without silence ticks', async () => {
  const { server, got, port } = await pushEndpoint();
  try {
    const opened = await openStudio();
    const { page } = opened;
    await playShell(page, port);
    // the picked "window": a grey canvas with a 440 Hz tone as its sound
    await page.evaluate(() => {
      const source = document.createElement('canvas');
      source.width = 320;
      source.height = 180;
      const ctx = source.getContext('2d');
      setInterval(() => {
        ctx.fillStyle = '#808080';
        ctx.fillRect(0, 0, 320, 180);
      }, 30);
      navigator.mediaDevices.getDisplayMedia = async () => {
        const audio = new AudioContext();
        const tone = audio.createOscillator();
        const sink = audio.createMediaStreamDestination();
        tone.connect(sink);
        tone.start();
        return new MediaStream([
          ...source.captureStream(15).getVideoTracks(),
          ...sink.stream.getAudioTracks(),
        ]);
      };
    });
    await (await page.waitForSelector('input[type="radio"][value="window"]')).click();
    await clickButton(page, '选择窗口…（系统弹窗）');
    await page.waitForSelector('::-p-text(窗口音频已继承)');
    const input = await page.waitForSelector('input[placeholder^="rtmp://"]');
    await input.click({ clickCount: 3 });
    await input.type('rtmp://live.example/app/key');
    await clickButton(page, '开始推流');

    await until(
      () => got.audio >= 3 && got.loud > 0,
      `audio blocks: ${got.audio}, loud samples: ${got.loud}`,
    );
    // the graph's blocks; silence only fills the time before the first of them
    assert.ok(got.audioSizes.has(9 + 2048 * 4), [...got.audioSizes].join());
    assert.ok(got.video > 0);
    await clickButton(page, '停止推流');
    await until(() => got.closed, 'the page closed its push connection', 5000);
    assert.equal(await page.evaluate(() => window.__push.stops), 1);
    assert.deepEqual(await h.cspViolations(opened), []);
    assert.deepEqual(opened.pageErrors, []);
  } finally {
    server.close();
  }
});

test('local push: whole pictures with silence reach the loopback endpoint until the watchdog sees ffmpeg exit', async () => {
  const { server, got, port } = await pushEndpoint();
  try {
    const opened = await openStudio();
    const { page } = opened;
    await playShell(page, port);
    const input = await page.waitForSelector('input[placeholder^="rtmp://"]');
    await input.click({ clickCount: 3 });
    await input.type(' rtmp://live.example/app/key ');
    await clickButton(page, '开始推流');

    await waitForStatus(page, /^WebRTC：已连接 · 转推：未知 · SRS 流：— · 时长 /);
    await until(() => got.video >= 3, `pictures received: ${got.video}`);
    assert.deepEqual([...got.sizes], [9 + (1280 * 720 * 3) / 2]);
    // without a sound source silence up to each picture's time goes before it
    assert.deepEqual(got.order.slice(0, 2), [1, 0]);
    assert.deepEqual(await page.evaluate(() => window.__push.starts), [
      { target: 'rtmp://live.example/app/key', width: 1280, height: 720, fps: 15 },
    ]);

    await page.evaluate(() => (window.__push.status = 'exited(1)'));
    await page.waitForSelector('::-p-text(本机直推 ffmpeg 退出：exited(1))', { timeout: 10_000 });
    await page.waitForSelector('::-p-text(开始推流)');
    await page.waitForFunction(() => window.__push.stops === 1, { timeout: 5000 });
    await until(() => got.closed, 'the page closed its push connection', 5000);
    assert.deepEqual(await h.cspViolations(opened), []);
    assert.deepEqual(opened.pageErrors, []);
  } finally {
    server.close();
  }
});

test("the WHIP stop reaches the stand-in from a page of another origin, as the app's page is", async () => {
  const login = await fetch(`${h.standin.apiBase}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account: 'demo-host', password: 'demo1234' }),
  });
  const token = (await login.json()).data.accessToken;
  const start = await fetch(`${h.origin}/stream/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target: 'rtmp://live.example/app/key', token }),
  });
  const { whipUrl } = (await start.json()).data;
  // A blank tab has an opaque origin: every call from it is cross-origin,
  // as the desktop page's calls are.
  const page = await h.browser.newPage();
  try {
    const sent = await page.evaluate(async (url) => {
      const offer =
        'v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\n';
      const ingest = await fetch(url, {
        method: 'POST',
        headers: { 'Content-Type': 'application/sdp' },
        body: offer,
      });
      const resource = new URL(ingest.headers.get('location'), url).href;
      const stop = await fetch(resource, { method: 'DELETE' }).then(
        (r) => r.status,
        (e) => String(e),
      );
      return { ingest: ingest.status, stop };
    }, whipUrl);
    assert.deepEqual(sent, { ingest: 201, stop: 200 });
    assert.equal(h.standin.ctx.stream.snapshot().egresses[0].srsStream, false);
  } finally {
    await page.close();
  }
});
