// Sound against picture by content: the studio's camera and microphone from
// one clock (see oneClockSource.mjs), and the reading of a recording of
// them: where each beep starts and where the picture's ramp of brightness
// around it has its middle, both on the recording's own timeline. Shared by
// the desktop studio test and the content-sync benchmark.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import { waitFor } from './harness.mjs';
import { RAMP_S, installOneClockSource, mixHeard, sourceLog } from './oneClockSource.mjs';
import {
  START,
  STOP,
  buttonState,
  clickButton,
  goLive,
  openStudio,
  rtmpListener,
  showinfoLog,
} from './studioDrive.mjs';

const RATE = 48_000;
const BEEP_MS = 40;
// A beep that sounds shorter than this was cut.
export const SHORTEST_WHOLE_BEEP_MS = 35;
// Silence within a beep longer than this is a gap (a 1 kHz tone crosses zero
// every half millisecond).
const GAP_MS = 2;
// What may follow the push's last sound: a picture's time of silence, the
// encoder's last frame, and room.
const END_MS = 200;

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

// The middle value: a flash a picture was late for does not move it.
function median(values) {
  if (!values.length) return null;
  const sorted = [...values].sort((a, b) => a - b);
  const half = sorted.length / 2;
  return Number.isInteger(half) ? (sorted[half - 1] + sorted[half]) / 2 : sorted[Math.floor(half)];
}

// The pictures' times (s) and mean brightness of the region `crop`
// (ffmpeg's crop filter argument), as decoded.
function brightness(file, crop) {
  const log = showinfoLog(file, crop ? `crop=${crop}` : '', ['-map', '0:v', '-vsync', 'passthrough']);
  return [...log.matchAll(/pts_time:\s*([-\d.]+).*?mean:\[(\d+)/g)].map((m) => ({
    t: Number(m[1]),
    y: Number(m[2]),
  }));
}

// Flash centres (s): where the stream's timeline puts the middle of each
// ramp of brightness. Every picture caught on a ramp says how far it is
// into it, so each gives the ramp's middle on its own; a flash's centre is
// the middle of what its pictures say. A picture just after white is the
// ramp's fall, not its rise, and says nothing.
export function flashCentres(file, crop) {
  const frames = brightness(file, crop);
  if (!frames.length) return [];
  const lo = Math.min(...frames.map((f) => f.y));
  const hi = Math.max(...frames.map((f) => f.y));
  if (hi - lo < 40) return [];
  const groups = [];
  let previous = 0;
  for (const { t, y } of frames) {
    const f = (y - lo) / (hi - lo);
    if (f > 0.04 && f < 0.96 && previous < 0.96) {
      const centre = t + RAMP_S / 2 - RAMP_S * f;
      const group = groups[groups.length - 1];
      if (group && centre - group[0] < 0.5) group.push(centre);
      else groups.push([centre]);
    }
    previous = f;
  }
  return groups.map(median);
}

// Beeps in `samples` (16-bit mono at 48 kHz, the first at `startS` seconds):
// onset (s) and how long the tone lasts before its first gap (ms).
function findBeeps(samples, startS) {
  // The threshold: a quarter of the loudest tone, from the 99.9th percentile.
  const sorted = Int16Array.from(samples, (s) => Math.abs(s)).sort();
  const peak = sorted[Math.floor(sorted.length * 0.999)] || 0;
  if (peak < 1000) return [];
  const threshold = peak / 4;
  const gap = (GAP_MS * RATE) / 1000;
  const quiet = (100 * RATE) / 1000;
  const found = [];
  // A beep the recording began in the middle of is not counted, nor one the
  // push ended in: its sound stops there, followed only by the silence that
  // carries the sound to the last picture's end and the encoder's padding.
  let last = 0; // the last loud sample
  let current = null;
  for (let i = 0; i < samples.length; i++) {
    if (Math.abs(samples[i]) < threshold) continue;
    if (i - last > quiet) {
      current = { at: startS + i / RATE, from: i, to: i, whole: true };
      found.push(current);
    } else if (current && i - last > gap) {
      current.whole = false; // a gap within the tone
    }
    if (current?.whole) current.to = i;
    last = i;
  }
  return found
    .filter((b) => b.from + ((BEEP_MS + END_MS) * RATE) / 1000 < samples.length)
    .map((b) => ({ at: b.at, ms: ((b.to - b.from + 1) * 1000) / RATE }));
}

// The beeps of a recording's sound.
export function beeps(file) {
  const raw = execFileSync(
    'ffmpeg',
    ['-v', 'error', '-i', file, '-map', '0:a', '-ac', '1', '-ar', String(RATE), '-f', 's16le', '-'],
    {
      maxBuffer: 1024 * 1024 * 1024,
    },
  );
  return findBeeps(
    new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 2)),
    firstFrameTime(file, 'a'),
  );
}

// Where beeps were lost (s): each beep cut short, and for each one missing,
// a second after the beep before it.
function dropouts(sounds) {
  const lost = [];
  sounds.forEach((b, i) => {
    if (b.ms < SHORTEST_WHOLE_BEEP_MS) lost.push(b.at);
    // A missing beep leaves a spacing of two seconds or more.
    const spacing = i > 0 ? b.at - sounds[i - 1].at : 0;
    if (spacing > 1.5) for (let k = 1; k < Math.round(spacing); k++) lost.push(sounds[i - 1].at + k);
  });
  return lost;
}

// Pairs each beep with the flash centre nearest to it and sums up by window
// of `windowS` seconds: per window the middle, least and most offset (ms,
// sound less picture: positive when the sound is late), least and most beep
// spacing (ms) and the dropouts (beeps cut short or missing). A dropout
// within half a second of a time in `inputLost` (s, on the recording's
// timeline) is one the push's input already had: it is counted apart, as
// `inputLost`, not among the dropouts.
export function contentSync(file, { crop, windowS = 10, inputLost = [] } = {}) {
  const flashes = flashCentres(file, crop);
  const sounds = beeps(file);
  const pairs = [];
  for (const b of sounds) {
    let best = null;
    for (const f of flashes) if (best === null || Math.abs(b.at - f) < Math.abs(b.at - best)) best = f;
    if (best !== null && Math.abs(b.at - best) < 0.5)
      pairs.push({ at: best, beepAt: b.at, beep: sounds.indexOf(b), offsetMs: (b.at - best) * 1000 });
  }
  const t0 = Math.min(flashes[0] ?? Infinity, sounds[0]?.at ?? Infinity);
  const windows = [];
  const slot = (t) => {
    const k = Math.max(0, Math.floor((t - t0) / windowS));
    windows[k] ??= { from: k * windowS, offsets: [], spacings: [], dropouts: 0, inputLost: 0, beeps: 0 };
    return windows[k];
  };
  for (const p of pairs) slot(p.beepAt).offsets.push(p.offsetMs);
  sounds.forEach((b, i) => {
    const w = slot(b.at);
    w.beeps++;
    if (i > 0) w.spacings.push((b.at - sounds[i - 1].at) * 1000);
  });
  const excused = [...inputLost];
  for (const t of dropouts(sounds)) {
    const k = excused.findIndex((l) => Math.abs(l - t) < 0.5);
    if (k >= 0) excused.splice(k, 1);
    slot(t)[k >= 0 ? 'inputLost' : 'dropouts']++;
  }
  const summary = windows.filter(Boolean).map((w) => ({
    from: w.from,
    beeps: w.beeps,
    flashes: w.offsets.length,
    offsetMs: median(w.offsets),
    offsetMinMs: w.offsets.length ? Math.min(...w.offsets) : null,
    offsetMaxMs: w.offsets.length ? Math.max(...w.offsets) : null,
    spacingMinMs: w.spacings.length ? Math.min(...w.spacings) : null,
    spacingMaxMs: w.spacings.length ? Math.max(...w.spacings) : null,
    dropouts: w.dropouts,
    inputLost: w.inputLost,
  }));
  return {
    flashes: flashes.length,
    beeps: sounds.length,
    offsetMs: median(pairs.map((p) => p.offsetMs)),
    // The middle offset of every other beep, the first's and the second's,
    // and the middle difference between neighbours (the second's less the
    // first's), which a slow change of the offset does not move.
    alternateMs: [0, 1].map((odd) => median(pairs.filter((p) => p.beep % 2 === odd).map((p) => p.offsetMs))),
    neighbourMs: median(
      pairs
        .slice(1)
        .map((p, i) => [p, pairs[i]])
        .filter(([p, q]) => p.beep === q.beep + 1)
        .map(([p, q]) => (p.beep % 2 ? 1 : -1) * (p.offsetMs - q.offsetMs)),
    ),
    pairs,
    windows: summary,
  };
}

// Where the camera's picture-in-picture sits in the 1280 x 720 stream: the
// middle of the lower left box, clear of its rounded corners and border and
// of the moving block along the camera's top.
export const PIP_CROP = '200:100:84:556';

// The beeps the mix received of the microphone, and where it had lost some,
// on the push's timeline (s, from the push's start at the page's `startMs`): each
// place is given the page's time of its sound, the earliest that a block
// holding it or coming within a few seconds after it was read, less the
// samples in between (the two clocks drift apart over longer).
export function lostInMix(heard, startMs) {
  if (!heard) return { beeps: 0, lost: [] };
  const pageMs = (i) => {
    let earliest = Infinity;
    for (const [end, ms] of heard.blocks)
      if (end > i && end - i < 3 * RATE) earliest = Math.min(earliest, ms - ((end - i) * 1000) / RATE);
    return earliest;
  };
  const sounds = findBeeps(heard.samples, 0);
  return { beeps: sounds.length, lost: dropouts(sounds).map((s) => (pageMs(s * RATE) - startMs) / 1000) };
}

// Opens the studio with the one-clock camera and microphone on (beeps
// `delayMs` after the picture's mid-ramp, every other one `alternateMs`
// later still) and pushes for `seconds` into an
// RTMP listener. `atLive` and `atEnd` run when the push has turned live and
// just before it stops. Answers {app, main, out, source, summaries, mix}: the
// received file in `home`, what the source logged, the push's summary from
// the page's console, and how many beeps the mix received and where on the
// push's timeline it had lost some (`lostInMix`); the caller stops the app.
export async function pushFlashBeep({
  home,
  apiBase,
  seconds,
  delayMs = 0,
  alternateMs = 0,
  atLive = () => {},
  atEnd = () => {},
}) {
  const out = join(home, 'received.flv');
  const server = await rtmpListener(out);
  let app = null;
  try {
    const opened = await openStudio(home, apiBase);
    app = opened.app;
    const { main } = opened;
    const summaries = [];
    main.on('console', (m) => {
      if (m.text().startsWith('local push:')) summaries.push(m.text());
    });
    await installOneClockSource(main, { delayMs, alternateMs });
    await (await main.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
    await (await main.waitForSelector('::-p-text(麦克风)')).click();
    await waitFor(async () => (await sourceLog(main)).beeps.length > 0, { what: 'the source to beep' });
    // The camera's first pictures reach the studio's picture-in-picture.
    await new Promise((r) => setTimeout(r, 2000));
    await goLive(app, main, server.url);
    await atLive();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    await atEnd();
    const source = await sourceLog(main);
    await clickButton(main, STOP);
    await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
    await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', {
      what: 'the push to be idle',
    });
    // The listener ends by itself once ffmpeg has unpublished; its file is whole then.
    await Promise.race([server.exited, new Promise((r) => setTimeout(r, 15000).unref())]);
    await waitFor(() => summaries.length > 0, { timeout: 3000, what: 'the summary' }).catch(() => null);
    const mix = lostInMix(await mixHeard(main), source.socketOpenedMs);
    return { app, main, out, source, summaries, mix };
  } catch (e) {
    await app?.stop();
    throw e;
  } finally {
    server.stop();
  }
}
