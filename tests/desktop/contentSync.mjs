// Sound against picture by content: a stand-in camera that flashes and a
// stand-in microphone that beeps once a second, and the measurement of a
// recording of them. Shared by the desktop studio test and the content-sync
// benchmark.
//
// The camera and microphone files loop independently, each device at its own
// pace (the camera's loop takes a frame longer than its file), so the phase
// between flash and beep depends on when each device was opened and drifts.
// A reference copy of the same two tracks, recorded in the page with
// MediaRecorder (which keeps each frame's capture time), gives that phase
// beep by beep; what the push adds is each pushed beep's offset less the
// same beep's in the reference.
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { waitFor } from './harness.mjs';
import {
  FAKE_MEDIA,
  START,
  STOP,
  buttonState,
  clickButton,
  goLive,
  openStudio,
  rtmpListener,
} from './studioDrive.mjs';

const RATE = 48_000;
const CAMERA_FPS = 30;
const CAMERA_W = 320;
const CAMERA_H = 180;
// Three frames of white, so that a 15-a-second picture always catches one.
const FLASH_FRAMES = 3;
// Flash and beep come half a second into each loop: the stand-in microphone
// may miss a few samples where its file starts over, which must not fall
// into a beep.
const CUE_S = 0.5;
const BEEP_MS = 40;
// The microphone's loop holds this many beeps a second apart, each of its own
// pitch (600, 800, ... Hz), so that a beep can be told from its neighbours:
// the two stand-in devices keep their own pace, so flash and beep drift
// apart, and only the same beep in the push and the reference compares.
const BEEP_KINDS = 5;
const pitchOf = (kind) => 600 + 200 * kind;
// A beep that sounds shorter than this was cut.
export const SHORTEST_WHOLE_BEEP_MS = 35;
// Silence within a beep longer than this is a gap (a 1 kHz tone crosses zero
// every half millisecond).
const GAP_MS = 2;

// Writes the camera (y4m, one second looped) and microphone (wav, one second
// looped) files into `dir`; answers the Chromium flags that use them.
export function writeFlashBeepMedia(dir) {
  const video = join(dir, 'flash.y4m');
  const audio = join(dir, 'beep.wav');
  const head = `YUV4MPEG2 W${CAMERA_W} H${CAMERA_H} F${CAMERA_FPS}:1 Ip A1:1 C420jpeg\n`;
  const luma = CAMERA_W * CAMERA_H;
  const frames = [Buffer.from(head)];
  for (let i = 0; i < CAMERA_FPS; i++) {
    const frame = Buffer.alloc(luma * 1.5, 128);
    const cue = CUE_S * CAMERA_FPS;
    frame.fill(i >= cue && i < cue + FLASH_FRAMES ? 235 : 16, 0, luma);
    // A grey block moves along the top rows, clear of where the flash is
    // measured: every camera picture differs from the one before.
    for (let row = 0; row < 16; row++) frame.fill(128, row * CAMERA_W + i * 10, row * CAMERA_W + i * 10 + 16);
    frames.push(Buffer.from('FRAME\n'), frame);
  }
  writeFileSync(video, Buffer.concat(frames));

  const pcm = Buffer.alloc(RATE * 2 * BEEP_KINDS);
  for (let kind = 0; kind < BEEP_KINDS; kind++)
    for (let i = 0; i < (RATE * BEEP_MS) / 1000; i++)
      pcm.writeInt16LE(
        Math.round(16000 * Math.sin((2 * Math.PI * pitchOf(kind) * i) / RATE)),
        2 * ((kind + CUE_S) * RATE + i),
      );
  const wav = Buffer.alloc(44);
  wav.write('RIFF', 0);
  wav.writeUInt32LE(36 + pcm.length, 4);
  wav.write('WAVEfmt ', 8);
  wav.writeUInt32LE(16, 16);
  wav.writeUInt16LE(1, 20); // PCM
  wav.writeUInt16LE(1, 22); // mono
  wav.writeUInt32LE(RATE, 24);
  wav.writeUInt32LE(RATE * 2, 28);
  wav.writeUInt16LE(2, 32);
  wav.writeUInt16LE(16, 34);
  wav.write('data', 36);
  wav.writeUInt32LE(pcm.length, 40);
  writeFileSync(audio, Buffer.concat([wav, pcm]));
  return `${FAKE_MEDIA} --use-file-for-fake-video-capture=${video} --use-file-for-fake-audio-capture=${audio}`;
}

// Keeps the streams the page's own getUserMedia answers, so that a
// reference copy can record the very tracks the studio uses.
export function keepCapturedStreams(page) {
  return page.evaluate(() => {
    const devices = navigator.mediaDevices;
    const original = devices.getUserMedia.bind(devices);
    window.__capturedStreams = [];
    devices.getUserMedia = async (constraints) => {
      const stream = await original(constraints);
      window.__capturedStreams.push(stream);
      return stream;
    };
  });
}

// Starts recording the camera's and microphone's tracks in the page.
export function startReference(page) {
  return page.evaluate(() => {
    const tracks = window.__capturedStreams.flatMap((s) => s.getTracks());
    const video = tracks.find((t) => t.kind === 'video');
    const audio = tracks.find((t) => t.kind === 'audio');
    if (!video || !audio) throw new Error('camera and microphone are not both on');
    const recorder = new MediaRecorder(new MediaStream([video, audio]), {
      mimeType: 'video/webm;codecs=vp8,opus',
    });
    const chunks = [];
    recorder.ondataavailable = (e) => chunks.push(e.data);
    window.__reference = { recorder, chunks };
    recorder.start(1000);
  });
}

// Stops the reference recording and writes it to `file`.
export async function stopReference(page, file) {
  const base64 = await page.evaluate(async () => {
    const { recorder, chunks } = window.__reference;
    const stopped = new Promise((r) => (recorder.onstop = r));
    recorder.stop();
    await stopped;
    const bytes = new Uint8Array(await new Blob(chunks).arrayBuffer());
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return btoa(text);
  });
  writeFileSync(file, Buffer.from(base64, 'base64'));
}

function firstFrameTime(file, stream) {
  const out = execFileSync(
    'ffprobe',
    [
      '-v',
      'error',
      '-select_streams',
      stream,
      '-read_intervals',
      '%+#1',
      '-show_entries',
      'frame=pts_time',
      '-of',
      'csv=p=0',
      file,
    ],
    { encoding: 'utf8' },
  );
  return Number(out.trim().split('\n')[0]);
}

// Flash onsets (s): the first picture brighter than halfway between the
// darkest and the brightest, after one that was not. `crop` is ffmpeg's
// crop filter argument for where the camera is in the picture.
export function flashOnsets(file, crop) {
  const run = spawnSync(
    'ffmpeg',
    [
      '-hide_banner',
      '-v',
      'info',
      '-i',
      file,
      '-map',
      '0:v',
      '-vsync',
      'passthrough',
      '-vf',
      `${crop ? `crop=${crop},` : ''}showinfo`,
      '-f',
      'null',
      '-',
    ],
    { encoding: 'utf8', maxBuffer: 256 * 1024 * 1024 },
  );
  const frames = [...run.stderr.matchAll(/pts_time:\s*([-\d.]+).*?mean:\[(\d+)/g)].map((m) => ({
    t: Number(m[1]),
    y: Number(m[2]),
  }));
  if (!frames.length) return [];
  const lo = Math.min(...frames.map((f) => f.y));
  const hi = Math.max(...frames.map((f) => f.y));
  if (hi - lo < 40) return [];
  const mid = (lo + hi) / 2;
  const onsets = [];
  for (let i = 1; i < frames.length; i++)
    if (frames[i].y > mid && frames[i - 1].y <= mid) onsets.push(frames[i].t);
  return onsets;
}

// Beeps: onset (s) and how long the tone lasts before its first gap (ms).
export function beeps(file) {
  const start = firstFrameTime(file, 'a');
  const raw = execFileSync(
    'ffmpeg',
    ['-v', 'error', '-i', file, '-map', '0:a', '-ac', '1', '-ar', String(RATE), '-f', 's16le', '-'],
    {
      maxBuffer: 1024 * 1024 * 1024,
    },
  );
  const samples = new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 2));
  // The threshold: a quarter of the loudest tone, from the 99.9th percentile.
  const sorted = Int16Array.from(samples, (s) => Math.abs(s)).sort();
  const peak = sorted[Math.floor(sorted.length * 0.999)] || 0;
  if (peak < 1000) return [];
  const threshold = peak / 4;
  const gap = (GAP_MS * RATE) / 1000;
  const quiet = (100 * RATE) / 1000;
  const found = [];
  // A beep the recording began or ended in the middle of is not counted.
  let last = 0; // the last loud sample
  let current = null;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) < threshold) continue;
    if (i - last > quiet) {
      current = { at: start + i / RATE, from: i, to: i, whole: true };
      found.push(current);
    } else if (current && i - last > gap) {
      current.whole = false; // a gap within the tone
    }
    if (current?.whole) current.to = i;
    last = i;
  }
  return found
    .filter((b) => b.from + (BEEP_MS * RATE) / 1000 < samples.length)
    .map((b) => {
      // Its pitch from the zero crossings over its first 30 ms.
      let crossings = 0;
      const end = b.from + (30 * RATE) / 1000;
      for (let i = b.from + 1; i < end; i++) if (samples[i - 1] < 0 !== samples[i] < 0) crossings++;
      const hz = crossings / 2 / 0.03;
      return { at: b.at, ms: ((b.to - b.from + 1) * 1000) / RATE, kind: Math.round((hz - 600) / 200) };
    });
}

// How long a loop of the stand-in device took (ms), from the onsets it
// left (a missed one counts as a loop more). The stand-in camera keeps its
// pace only while it gets its turns: on a busy machine its loop stretches
// and its flashes drift away from the beeps, and an offset by content no
// longer tells anything about the push.
function periodMs(onsets) {
  if (onsets.length < 2) return null;
  let loops = 0;
  for (let i = 1; i < onsets.length; i++) loops += Math.max(1, Math.round(onsets[i] - onsets[i - 1]));
  return ((onsets[onsets.length - 1] - onsets[0]) * 1000) / loops;
}

// The middle value: a beep paired with a flash a picture was missing for
// does not move it.
function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const half = sorted.length / 2;
  return Number.isInteger(half) ? (sorted[half - 1] + sorted[half]) / 2 : sorted[Math.floor(half)];
}

// Pairs each beep with the flash nearest to it and sums up by window of
// `windowS` seconds: per window the middle, least and most offset (ms, sound
// less picture), least and most beep spacing (ms) and the dropouts (beeps
// cut short or missing).
export function contentSync(file, { crop, windowS = 10 } = {}) {
  const flashes = flashOnsets(file, crop);
  const sounds = beeps(file);
  const pairs = [];
  for (const b of sounds) {
    let best = null;
    for (const f of flashes) if (best === null || Math.abs(b.at - f) < Math.abs(b.at - best)) best = f;
    if (best !== null && Math.abs(b.at - best) < 0.5)
      pairs.push({ at: best, beepAt: b.at, kind: b.kind, offsetMs: (b.at - best) * 1000 });
  }
  const t0 = flashes[0] ?? sounds[0]?.at ?? 0;
  const windows = [];
  const slot = (t) => {
    const k = Math.max(0, Math.floor((t - t0) / windowS));
    windows[k] ??= { from: k * windowS, offsets: [], spacings: [], dropouts: 0, beeps: 0 };
    return windows[k];
  };
  for (const p of pairs) slot(p.at).offsets.push(p.offsetMs);
  sounds.forEach((b, i) => {
    const w = slot(b.at);
    w.beeps++;
    if (b.ms < SHORTEST_WHOLE_BEEP_MS) w.dropouts++;
    if (i > 0) {
      const spacing = (b.at - sounds[i - 1].at) * 1000;
      w.spacings.push(spacing);
      // A missing beep leaves a spacing of two seconds or more.
      if (spacing > 1500) w.dropouts += Math.round(spacing / 1000) - 1;
    }
  });
  const summary = windows.filter(Boolean).map((w) => ({
    from: w.from,
    beeps: w.beeps,
    offsetMs: median(w.offsets),
    offsetMinMs: w.offsets.length ? Math.min(...w.offsets) : null,
    offsetMaxMs: w.offsets.length ? Math.max(...w.offsets) : null,
    spacingMinMs: w.spacings.length ? Math.min(...w.spacings) : null,
    spacingMaxMs: w.spacings.length ? Math.max(...w.spacings) : null,
    dropouts: w.dropouts,
  }));
  return {
    flashes: flashes.length,
    beeps: sounds.length,
    flashPeriodMs: periodMs(flashes),
    beepPeriodMs: periodMs(sounds.map((b) => b.at)),
    pairs,
    windows: summary,
  };
}

// Where the camera's picture-in-picture sits in the 1280 x 720 stream: the
// middle of the lower left box, clear of its rounded corners and border.
export const PIP_CROP = '200:100:84:556';

// Opens the studio with the flashing camera and beeping microphone on and
// pushes for `seconds` into an RTMP listener, while the page records the
// reference copy. `atLive` and `atEnd` run when the push has turned live and
// just before it stops. Answers {app, main, out, reference, summaries}: the
// received and the reference files in `home`, and the push's summary from
// the page's console; the caller stops the app.
export async function pushFlashBeep({ home, apiBase, seconds, atLive = () => {}, atEnd = () => {} }) {
  const out = join(home, 'received.flv');
  const reference = join(home, 'reference.webm');
  const server = await rtmpListener(out);
  let app = null;
  try {
    const opened = await openStudio(home, apiBase, { QTWEBENGINE_CHROMIUM_FLAGS: writeFlashBeepMedia(home) });
    app = opened.app;
    const { main } = opened;
    const summaries = [];
    main.on('console', (m) => {
      if (m.text().startsWith('local push:')) summaries.push(m.text());
    });
    await keepCapturedStreams(main);
    await (await main.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
    await (await main.waitForSelector('::-p-text(麦克风)')).click();
    await waitFor(() => main.evaluate(() => window.__capturedStreams.length === 2), {
      what: 'camera and microphone',
    });
    // The camera's first pictures reach the studio's picture-in-picture.
    await new Promise((r) => setTimeout(r, 2000));
    await goLive(app, main, server.url);
    await startReference(main);
    await atLive();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    await atEnd();
    await stopReference(main, reference);
    await clickButton(main, STOP);
    await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
    await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', {
      what: 'the push to be idle',
    });
    // The listener ends by itself once ffmpeg has unpublished; its file is whole then.
    await Promise.race([server.exited, new Promise((r) => setTimeout(r, 15000).unref())]);
    await waitFor(() => summaries.length > 0, { timeout: 3000, what: 'the summary' }).catch(() => null);
    return { app, main, out, reference, summaries };
  } catch (e) {
    await app?.stop();
    throw e;
  } finally {
    server.stop();
  }
}

// What the push added to each beep's offset from its flash: the pushed
// beep's offset less the same beep's in the reference (the same pitch, the
// nearest in time: the two recordings begin within a second of each other).
// A beep whose flash came about half a second off in the reference is left
// out: which flash is nearest could differ between the two.
export function addedOffsets(pushed, reference) {
  const added = [];
  for (const p of pushed.pairs) {
    let same = null;
    for (const r of reference.pairs)
      if (
        r.kind === p.kind &&
        (same === null || Math.abs(r.beepAt - p.beepAt) < Math.abs(same.beepAt - p.beepAt))
      )
        same = r;
    if (!same || Math.abs(same.beepAt - p.beepAt) > BEEP_KINDS / 2 || Math.abs(same.offsetMs) > 350) continue;
    added.push({ at: p.beepAt, ms: p.offsetMs - same.offsetMs });
  }
  return added;
}

// The middle of what the push added, per window of `windowS` seconds and overall.
export function addedByWindow(added, windowS = 10) {
  const t0 = added[0]?.at ?? 0;
  const windows = [];
  for (const a of added) (windows[Math.floor((a.at - t0) / windowS)] ??= []).push(a.ms);
  return {
    all: median(added.map((a) => a.ms)),
    windows: windows.map((w, k) => ({
      from: k * windowS,
      count: w?.length ?? 0,
      ms: median(w ?? []),
      least: w ? Math.min(...w) : null,
      most: w ? Math.max(...w) : null,
    })),
  };
}

// The middle offset (ms) of a recording's beeps from its flashes.
export const middleOffset = (sync) => median(sync.pairs.map((p) => p.offsetMs));
