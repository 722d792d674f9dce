// Driving the studio of the real executable into an RTMP listener of our
// own, and reading what arrived there: shared by the desktop studio test and
// the push benchmark.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { freePort, launch, waitFor } from './harness.mjs';

export const START = '开始推流';
export const STOP = '停止推流';
// Chromium's stand-in camera and microphone, granted without a prompt.
export const FAKE_MEDIA = '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream';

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

// How many decoded pictures differ from the one before them (a picture
// that ffmpeg repeated to keep its rate is not counted again).
export function distinctPictures(file) {
  const run = spawnSync(
    'ffmpeg',
    [
      '-hide_banner',
      '-v',
      'info',
      '-i',
      file,
      '-an',
      '-vf',
      'mpdecimate=hi=64:lo=32:frac=0,showinfo',
      '-f',
      'null',
      '-',
    ],
    { encoding: 'utf8', maxBuffer: 64 * 1024 * 1024 },
  );
  return (run.stderr.match(/\] n:\s*\d+/g) ?? []).length;
}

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
  await (await main.waitForSelector('::-p-text(登录 / 注册)', { timeout: 15000 })).click();
  await (await main.waitForSelector('input[autocomplete="username"]')).type('demo-host');
  await (await main.waitForSelector('input[autocomplete="current-password"]')).type('demo1234');
  await (await main.waitForSelector('button[type="submit"]')).click();
  await (await main.waitForSelector('button[aria-haspopup="menu"]', { timeout: 15000 })).click();
  await (await main.waitForSelector('::-p-text(📡 推流 / 直播间)')).click();
  await waitFor(async () => (await buttonState(main, START)) === 'enabled', {
    what: 'the studio with matches selected',
  });
  return { app, main };
}

// Types the target and starts the push; resolves once the status line
// shows the push live.
export async function goLive(app, main, target) {
  const input = await main.waitForSelector('input[placeholder^="rtmp://"]');
  await input.click({ clickCount: 3 });
  await input.type(target);
  await clickButton(main, START);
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
}
