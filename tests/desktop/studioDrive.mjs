// Driving the studio of the real executable into an RTMP listener of our
// own, and reading what arrived there: shared by the desktop studio test and
// the push benchmark; plus the looks at /proc that the exit checks need.
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { freePort, launch, signIn, waitFor } from './harness.mjs';

export const START = '开始推流';
export const STOP = '停止推流';
// Chromium's stand-in camera and microphone, granted without a prompt.
export const FAKE_MEDIA = '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream';

// What `promise` settles to, or 'timeout'; the timer does not keep the test process up.
export const within = (promise, ms = 15000) =>
  Promise.race([promise, new Promise((r) => setTimeout(r, ms, 'timeout').unref())]);

// The state letter and parent of process `pid` ("Z" once ended and not yet
// reaped), or null once it is gone.
export function processState(pid) {
  try {
    const [, state, ppid] = /^\d+ \(.*\) (\S) (\d+)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'));
    return { state, ppid: Number(ppid) };
  } catch {
    return null;
  }
}

export const running = (pid) => {
  const s = processState(pid);
  return s !== null && s.state !== 'Z';
};

// Running processes named `name` started within the test's home (children
// inherit HOME; the listener started here does not have it).
export function processesIn(home, name) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const [, comm, state] = /^\d+ \((.*)\) (\S)/.exec(stat);
      if (comm !== name || state === 'Z') continue;
      const environ = readFileSync(`/proc/${entry}/environ`, 'utf8').split('\0');
      if (environ.includes(`HOME=${home}`)) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

// True once something listens on 127.0.0.1:`port` (checked without
// connecting: the listener takes exactly one client).
export function listening(port) {
  const hex = `0100007F:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .some((line) => {
      const fields = line.trim().split(/\s+/);
      return fields[1] === hex && fields[3] === '0A';
    });
}

// Established TCP connections on loopback port `port`, seen from either end.
export function established(port) {
  const hex = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return readFileSync('/proc/net/tcp', 'utf8')
    .split('\n')
    .slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((f) => f[3] === '01' && (f[1]?.endsWith(hex) || f[2]?.endsWith(hex)))
    .map((f) => `${f[1]} ${f[2]}`);
}

// An RTMP server of one stream: ffmpeg listening, copying what it receives to `out`.
export async function rtmpListener(out) {
  const port = await freePort();
  const child = spawn(
    'ffmpeg',
    [
      '-hide_banner',
      '-loglevel',
      'error',
      '-listen',
      '1',
      '-i',
      `rtmp://127.0.0.1:${port}/live/x`,
      '-c',
      'copy',
      '-y',
      out,
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let errors = '';
  child.stderr.on('data', (chunk) => (errors += chunk));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(code ?? signal)));
  await waitFor(() => listening(port), { what: 'the RTMP listener' });
  return {
    url: `rtmp://127.0.0.1:${port}/live/x`,
    port,
    pid: child.pid,
    exited,
    get errors() {
      return errors;
    },
    stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
}

// Codecs and sizes of the received file, and each stream's span from its
// packets' own times: [first time, end of the last packet], so a stream that
// starts late or ends early shows as such.
export function probe(file) {
  const json = execFileSync(
    'ffprobe',
    [
      '-v',
      'error',
      '-show_entries',
      'stream=index,codec_type,codec_name,width,height,pix_fmt,sample_rate:packet=stream_index,pts_time,duration_time',
      '-of',
      'json',
      file,
    ],
    { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 },
  );
  const { streams, packets = [] } = JSON.parse(json);
  const span = (stream) => {
    if (!stream) return null;
    let start = Infinity;
    let end = -Infinity;
    let count = 0;
    for (const p of packets) {
      if (p.stream_index !== stream.index) continue;
      const t = Number(p.pts_time);
      start = Math.min(start, t);
      end = Math.max(end, t + (Number(p.duration_time) || 0));
      count++;
    }
    return count ? { start, end, seconds: end - start, packets: count } : null;
  };
  const video = streams.find((s) => s.codec_type === 'video');
  const audio = streams.find((s) => s.codec_type === 'audio');
  return { video, audio, videoSpan: span(video), audioSpan: span(audio) };
}

// What ffmpeg's showinfo filter says of each picture of `file` as decoded
// through the filters `filters` (a chain ending before showinfo), with
// `options` before them: its log, for the caller to read.
export function showinfoLog(file, filters, options = []) {
  const chain = filters ? `${filters},showinfo` : 'showinfo';
  const run = spawnSync(
    'ffmpeg',
    ['-hide_banner', '-v', 'info', '-i', file, ...options, '-vf', chain, '-f', 'null', '-'],
    { encoding: 'utf8', maxBuffer: 1024 * 1024 * 1024 },
  );
  return run.stderr;
}

// The times (s) of the decoded pictures that differ from the one before
// them (a picture that ffmpeg repeated to keep its rate is not counted again).
export function distinctPictureTimes(file) {
  const log = showinfoLog(file, 'mpdecimate=hi=64:lo=32:frac=0', ['-an']);
  return [...log.matchAll(/\] n:\s*\d+ .*?pts_time:\s*([-\d.]+)/g)].map((m) => Number(m[1]));
}

export const distinctPictures = (file) => distinctPictureTimes(file).length;

export const buttonState = (page, text) =>
  page.evaluate((t) => {
    const button = [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t);
    return button ? (button.disabled ? 'disabled' : 'enabled') : 'absent';
  }, text);

export async function clickButton(page, text) {
  await waitFor(async () => (await buttonState(page, text)) === 'enabled', { what: `"${text}" enabled` });
  await (await page.waitForSelector(`::-p-text(${text})`)).click();
}

export const statusText = (page) =>
  page.$eval('[role="status"]', (el) => el.textContent.trim()).catch(() => '');

// Starts the executable, signs in as the demo host through the page's form
// and opens the studio from the account menu; the matches in play are
// selected for it. Answers {app, main}.
export async function openStudio(home, apiBase, env = {}) {
  const app = await launch({
    home,
    env: { QTWEBENGINE_CHROMIUM_FLAGS: FAKE_MEDIA, KAVELT_API_BASE: apiBase, ...env },
  });
  const main = await app.page('main');
  // A first start opens the board for guests; the sign-in is one click away.
  await signIn(main, 'demo-host');
  await (await main.waitForSelector('button[aria-haspopup="menu"]', { timeout: 15000 })).click();
  await (await main.waitForSelector('::-p-text(📡 推流 / 直播间)')).click();
  await waitFor(async () => (await buttonState(main, START)) === 'enabled', {
    what: 'the studio with matches selected',
  });
  return { app, main };
}

// Types `target` into the studio and clicks the start.
export async function startPush(main, target) {
  const input = await main.waitForSelector('input[placeholder^="rtmp://"]');
  await input.click({ clickCount: 3 });
  await input.type(target);
  await clickButton(main, START);
}

// Starts the push to `target`; resolves once the status line shows the page
// streaming to the shell and the shell reports its ffmpeg running.
export async function goLive(app, main, target) {
  await startPush(main, target);
  // The stop button shows while the shell still starts ffmpeg; the status
  // line turns once the page streams to it.
  await waitFor(async () => /^WebRTC：已连接 /.test(await statusText(main)), {
    timeout: 20000,
    what: 'the studio to go live',
  }).catch(async (err) => {
    const alerts = await main.$$eval('[role="alert"], [role="status"]', (els) =>
      els.map((el) => el.textContent.trim()),
    );
    throw new Error(`${err.message}: ${JSON.stringify(alerts)}\n${app.output}`);
  });
  const status = await app.invoke(main, 'local_push_status');
  assert.deepEqual(status, { ok: true, value: 'running' }, app.output);
}
