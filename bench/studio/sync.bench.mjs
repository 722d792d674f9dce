#!/usr/bin/env node
// Sound against picture by content, from the studio of the real executable
// into a local RTMP listener.
//
//   KAVELT_BUILD_DIR=$PWD/build/local QT_QPA_PLATFORM=offscreen \
//     ./scripts/with-keyring node bench/studio/sync.bench.mjs [seconds=30]
//
// (600 seconds for the full run; --keep keeps the recordings.) The stand-in
// camera flashes and the stand-in microphone beeps (40 ms, a pitch of its own
// for each of five beeps in turn) once a second; the studio shows the camera
// as its picture-in-picture and mixes the microphone, and pushes. The page
// records a reference copy of the same two tracks meanwhile. Prints the two
// devices' loops, then per 10 s window of the received stream: the sound's
// offset from the picture by content (beep onset less flash onset; the
// middle, least and most, and the same less the reference's middle), the
// spacing of the beeps and the dropouts (beeps cut short or missing); then
// what the push added to each beep's offset against the same beep in the
// reference (the figure that counts while the two devices drift apart), the
// distinct pictures a second, the processor time of the application's
// processes over the push, by process and for the renderers' main threads,
// and the push's own summary.
import { readdirSync, readFileSync } from 'node:fs';
import {
  PIP_CROP,
  addedByWindow,
  addedOffsets,
  contentSync,
  middleOffset,
  pushFlashBeep,
} from '../../tests/desktop/contentSync.mjs';
import { makeHome, removeHome } from '../../tests/desktop/harness.mjs';
import { distinctPictures, probe } from '../../tests/desktop/studioDrive.mjs';
import { startStandin } from '../../tools/standin/server.mjs';

const args = process.argv.slice(2);
const SECONDS = Number(args.find((a) => /^\d+(\.\d+)?$/.test(a)) ?? 30);
// Keeps the received and reference files (the home is printed) for a closer look.
const KEEP = args.includes('--keep');
const TICKS_PER_SECOND = 100; // USER_HZ on Linux
const fixed = (n, digits = 0) => (n === null || n === undefined || Number.isNaN(n) ? '-' : n.toFixed(digits));
const load = () => readFileSync('/proc/loadavg', 'utf8').split(' ')[0];

const ticks = (statPath) => {
  const fields = readFileSync(statPath, 'utf8')
    .replace(/^.*\) /, '')
    .split(' ');
  return Number(fields[11]) + Number(fields[12]);
};

// The application's processes (the executable started within `home`, and
// everything under it) with their processor ticks so far: the process, and
// for a renderer its main thread.
function appProcesses(home) {
  const parent = new Map();
  const roots = new Set();
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      parent.set(pid, /^\d+ \(.*\) \S (\d+)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'))[1]);
      const comm = /^\d+ \((.*)\)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'))[1];
      if (
        comm === 'kaveltro-cn' &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
      )
        roots.add(pid);
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  const under = (pid) => {
    for (let p = pid; p && p !== '0' && p !== '1'; p = parent.get(p)) if (roots.has(p)) return true;
    return false;
  };
  const found = new Map();
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      const comm = /^\d+ \((.*)\)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'))[1];
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${pid}/cmdline`, 'utf8'))?.[1];
      found.set(pid, {
        name: type ? `${comm} ${type} ${pid}` : comm,
        total: ticks(`/proc/${pid}/stat`),
        main: type === 'renderer' ? ticks(`/proc/${pid}/task/${pid}/stat`) : null,
      });
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const standin = await startStandin({ port: 0, quiet: true });
const home = await makeHome();
let app;
try {
  let cpuFrom;
  let cpuTo;
  let from;
  let elapsed;
  let loadAtStart;
  let loadAtEnd;
  const pushed = await pushFlashBeep({
    home,
    apiBase: standin.apiBase,
    seconds: SECONDS,
    atLive() {
      loadAtStart = load();
      cpuFrom = appProcesses(home);
      from = Date.now();
    },
    atEnd() {
      cpuTo = appProcesses(home);
      elapsed = (Date.now() - from) / 1000;
      loadAtEnd = load();
    },
  });
  app = pushed.app;
  const sync = contentSync(pushed.out, { crop: PIP_CROP });
  const ref = contentSync(pushed.reference);
  const refMean = middleOffset(ref);
  console.log(
    `load average (1 min)  ${loadAtStart} at the start, ${loadAtEnd} at the end; ${SECONDS} s live`,
  );
  console.log(
    `reference copy        offset ${fixed(refMean)} ms (${fixed(Math.min(...ref.pairs.map((p) => p.offsetMs)))}…${fixed(Math.max(...ref.pairs.map((p) => p.offsetMs)))}), ${ref.beeps} beeps, dropouts ${ref.windows.reduce((a, w) => a + w.dropouts, 0)}`,
  );
  console.log(
    `stand-in loops        camera ${fixed(ref.flashPeriodMs, 1)} ms, microphone ${fixed(ref.beepPeriodMs, 1)} ms` +
      (Math.abs(ref.flashPeriodMs - ref.beepPeriodMs) > 3 ? ' (apart: only the same beep compares)' : ''),
  );
  console.log(`pushed                ${sync.flashes} flashes, ${sync.beeps} beeps`);
  console.log('window   offset ms middle (least…most)  less reference  spacing ms  dropouts');
  for (const w of sync.windows) {
    console.log(
      `${String(w.from).padStart(4)} s   ${fixed(w.offsetMs).padStart(5)} (${fixed(w.offsetMinMs)}…${fixed(w.offsetMaxMs)})`.padEnd(
        38,
      ) +
        `${fixed(refMean === null || w.offsetMs === null ? null : w.offsetMs - refMean).padStart(5)}           ` +
        `${fixed(w.spacingMinMs)}…${fixed(w.spacingMaxMs)}`.padEnd(12) +
        `${w.dropouts}/${w.beeps}`,
    );
  }
  const added = addedByWindow(addedOffsets(sync, ref));
  console.log(
    `added by the push     ${fixed(added.all)} ms over the push (each beep against the same beep in the reference)`,
  );
  for (const w of added.windows)
    console.log(
      `${String(w.from).padStart(4)} s                ${fixed(w.ms).padStart(5)} (${fixed(w.least)}…${fixed(w.most)}), ${w.count} beeps`,
    );
  const { videoSpan: v } = probe(pushed.out);
  console.log(`pictures per second   ${fixed(v && distinctPictures(pushed.out) / v.seconds, 2)} distinct`);
  let all = 0;
  for (const [pid, to] of cpuTo) {
    const was = cpuFrom.get(pid);
    if (!was) continue;
    const share = (to.total - was.total) / TICKS_PER_SECOND / elapsed;
    all += share;
    const main =
      to.main === null
        ? ''
        : `, main thread ${fixed(((to.main - was.main) / TICKS_PER_SECOND / elapsed) * 100)} %`;
    console.log(`processor             ${to.name} ${fixed(share * 100)} %${main}`);
  }
  console.log(`processor, all        ${fixed(all * 100)} % of one core`);
  for (const line of pushed.summaries) console.log(line);
} finally {
  await app?.stop();
  if (KEEP) console.log(`files kept in ${home}`);
  else await removeHome(home);
  await standin.close();
}
