#!/usr/bin/env node
// Sound against picture by content, from the studio of the real executable
// into a local RTMP listener.
//
//   KAVELT_BUILD_DIR=$PWD/build/local QT_QPA_PLATFORM=offscreen \
//     ./scripts/with-keyring node bench/studio/sync.bench.mjs --seconds 60 [--delay-ms 67] [--alternate-ms 67] [--load 8] [--keep]
//
// (--seconds 600 for the full run; --delay-ms makes the source's beeps that
// much later than its picture, and --alternate-ms every other beep that much
// later still, to show the reading follows; --load N pushes a second time
// with N busy loops beside the application, each a process of its own, and
// prints that push's windows beside the first's; --keep keeps the recording.) The studio's camera and microphone come from one audio
// clock (tests/desktop/oneClockSource.mjs): a beep at each whole second of
// it, and a picture whose brightness ramps up around that same instant. The
// studio shows the camera as its picture-in-picture, mixes the microphone
// and pushes. Prints per 10 s window of the received stream: the sound's
// offset from the picture by content (positive: sound late; the middle,
// least and most of its beeps), the spacing of the beeps, the dropouts
// (beeps cut short or missing; beeps the mix itself received so, lost by the
// engine on the way in, are counted apart), the distinct pictures a second and the load
// average (1 min) as the window ended; then the
// application tree's processor time by process and for the renderer's main
// thread, the load average at the start and the end, what the source
// logged and the push's own summary.
import { spawn } from 'node:child_process';
import { statSync } from 'node:fs';
import { cpus, loadavg } from 'node:os';
import { PIP_CROP, contentSync, pushFlashBeep } from '../../tests/desktop/contentSync.mjs';
import { makeHome, removeHome } from '../../tests/desktop/harness.mjs';
import { distinctPictureTimes } from '../../tests/desktop/studioDrive.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
import { loadText } from '../options.mjs';
import { cpuSplit, cpuText } from './cpuSplit.mjs';

const args = process.argv.slice(2);
const option = (name, fallback) => {
  const at = args.indexOf(name);
  return at >= 0 ? Number(args[at + 1]) : fallback;
};
const SECONDS = option('--seconds', 60);
const DELAY_MS = option('--delay-ms', 0);
const ALTERNATE_MS = option('--alternate-ms', 0);
const LOAD = option('--load', 0);
const KEEP = args.includes('--keep');
const WINDOW_S = 10;
const fixed = (n, digits = 0) => (n === null || n === undefined || Number.isNaN(n) ? '-' : n.toFixed(digits));
// The AAC encoder's priming (1024 sample frames), by which the FLV muxer
// moves both streams later so that none starts before zero.
const PRIMING_MS = (1024 * 1000) / 48_000;
const middle = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.floor(sorted.length / 2)] : null;
};

// How long after the source made them the beeps and the mid-ramp pictures
// are in the stream, on the page's clock: the stream's time is the page's
// since the push's socket opened, moved by the priming.
function lags(sync, source) {
  const sound = [];
  const picture = [];
  for (const p of sync.pairs) {
    const pageOf = (s) => s * 1000 - PRIMING_MS + source.socketOpenedMs;
    let made = null;
    for (const b of source.beeps)
      if (made === null || Math.abs(b.pageMs - pageOf(p.beepAt)) < Math.abs(made.pageMs - pageOf(p.beepAt)))
        made = b;
    if (!made || Math.abs(made.pageMs - pageOf(p.beepAt)) > 500) continue;
    sound.push(pageOf(p.beepAt) - made.pageMs);
    picture.push(pageOf(p.at) - made.centrePageMs);
  }
  return { sound: middle(sound), picture: middle(picture) };
}

// `count` processes that each keep a core busy, as other work on a
// streamer's computer does; answers their stop.
function busyLoops(count) {
  const loops = Array.from({ length: count }, () =>
    spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }),
  );
  return () => loops.forEach((p) => p.kill('SIGKILL'));
}

// One push, its report printed under `title`; answers its windows' lines.
async function measure(title, busy) {
  console.log(`--- ${title}`);
  const standin = await startStandin({ port: 0, quiet: true });
  const home = await makeHome();
  const stopBusy = busyLoops(busy);
  let app;
  const lines = [];
  try {
    let cpu;
    let split;
    let loadAtStart;
    let loadAtEnd;
    // The load average as each window ends: a window off its bound is read
    // against what else the machine did meanwhile.
    const loads = [];
    let sampler;
    const pushed = await pushFlashBeep({
      home,
      apiBase: standin.apiBase,
      seconds: SECONDS,
      delayMs: DELAY_MS,
      alternateMs: ALTERNATE_MS,
      atLive() {
        loadAtStart = loadText();
        cpu = cpuSplit(home);
        sampler = setInterval(() => loads.push(loadavg()[0]), WINDOW_S * 1000);
      },
      atEnd() {
        split = cpu.stop();
        clearInterval(sampler);
        loadAtEnd = loadText();
      },
    });
    app = pushed.app;
    const sync = contentSync(pushed.out, { crop: PIP_CROP, windowS: WINDOW_S, inputLost: pushed.mix.lost });
    const pictures = distinctPictureTimes(pushed.out);
    const t0 = sync.windows.length ? Math.min(sync.pairs[0]?.at ?? Infinity, pictures[0] ?? Infinity) : 0;
    console.log(
      `load average          ${loadAtStart} at the start, ${loadAtEnd} at the end (${cpus().length} cores)`,
    );
    console.log(
      `pushed                ${SECONDS} s live${DELAY_MS ? `, beeps ${DELAY_MS} ms after the picture at the source` : ''}; ` +
        `${(statSync(pushed.out).size / 1e6).toFixed(1)} MB received, ${sync.flashes} flashes, ${sync.beeps} beeps`,
    );
    console.log('window   offset ms middle (least…most)   spacing ms    dropouts   pictures/s   load');
    for (const [k, w] of sync.windows.entries()) {
      const shown = pictures.filter((t) => t >= t0 + w.from && t < t0 + w.from + WINDOW_S).length / WINDOW_S;
      const line =
        `${String(w.from).padStart(4)} s   ${fixed(w.offsetMs).padStart(5)} (${fixed(w.offsetMinMs)}…${fixed(w.offsetMaxMs)})`.padEnd(
          39,
        ) +
        `${fixed(w.spacingMinMs)}…${fixed(w.spacingMaxMs)}`.padEnd(14) +
        `${w.dropouts}/${w.beeps}`.padEnd(11) +
        fixed(shown, 1).padEnd(13) +
        fixed(loads[k], 1);
      console.log(line);
      lines.push(line);
    }
    const span = pictures.length > 1 ? pictures[pictures.length - 1] - pictures[0] : 0;
    console.log(
      `over the push         offset ${fixed(sync.offsetMs)} ms (middle), ` +
        `dropouts ${sync.windows.reduce((n, w) => n + w.dropouts, 0)} ` +
        `(and ${sync.windows.reduce((n, w) => n + w.inputLost, 0)} already in what the mix received), ` +
        `${fixed(span && (pictures.length - 1) / span, 2)} distinct pictures/s`,
    );
    if (ALTERNATE_MS) {
      const [a, b] = sync.alternateMs;
      console.log(
        `every other beep      ${fixed(a, 1)} ms and ${fixed(b, 1)} ms: ${fixed(Math.abs(b - a), 1)} ms apart; ` +
          `neighbours ${fixed(Math.abs(sync.neighbourMs), 1)} ms apart (made ${ALTERNATE_MS} ms apart)`,
      );
    }
    console.log(`processor (% of one core) ${cpuText(split)}`);
    const { costMs, sinceMs, readMs } = pushed.source;
    console.log(
      `the source's own     ${fixed((100 * costMs) / (readMs - sinceMs))} % of one core on the page's thread ` +
        `(within the renderer's figure above; the application's is the rest)`,
    );
    const lag = lags(sync, pushed.source);
    console.log(
      `after the source      sound ${fixed(lag.sound)} ms, picture ${fixed(lag.picture)} ms (middle; in the stream after the source made them, on the page's clock)`,
    );
    const { pictures: made, late, leadStepMs, generator } = pushed.source;
    console.log(
      `source                ${made} pictures (${late} skipped: the last still being written), ` +
        `${generator ? 'track generator' : 'canvas stream'}, its audio clock mapping moved at most ${fixed(leadStepMs, 1)} ms between pictures`,
    );
    for (const line of pushed.summaries) console.log(line);
  } finally {
    stopBusy();
    await app?.stop();
    if (KEEP) console.log(`files kept in ${home}`);
    else await removeHome(home);
    await standin.close();
  }
  return lines;
}

const quiet = await measure('without load', 0);
if (LOAD > 0) {
  const loaded = await measure(`with ${LOAD} busy loops beside the application`, LOAD);
  console.log(`--- windows side by side: without load | with ${LOAD} busy loops`);
  const columns = 'window   offset ms middle (least…most)   spacing ms    dropouts   pictures/s   load';
  console.log(`${columns.padEnd(84)}| ${columns}`);
  for (let k = 0; k < Math.max(quiet.length, loaded.length); k++)
    console.log(`${(quiet[k] ?? '').padEnd(84)}| ${loaded[k] ?? ''}`);
}
