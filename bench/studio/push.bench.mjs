#!/usr/bin/env node
// Goes live from the studio of the real executable into a local RTMP
// listener and reads what arrived there.
//
//   KAVELT_BUILD_DIR=$PWD/build/local QT_QPA_PLATFORM=offscreen \
//     ./scripts/with-keyring node bench/studio/push.bench.mjs [seconds=30] [--camera] [--mic]
//     [--late-target] [--stall] [--idle=seconds]
//
// Signs in as demo-host against the stand-in, opens the studio, optionally
// turns on the stand-in camera (a moving picture, so that distinct pictures
// can be counted) and microphone, and pushes for the given time. Prints the
// live time (from the status line turning live to the stop click), how long
// after turning live ffmpeg reached the server, the
// seconds of picture and of sound received (each stream's packet times), the
// sound's offset from the picture at the start and at the end, the pictures
// received and how many differ from the one before, the page's cost per
// picture for each stage (from the push's summary on the page's console) and
// ffmpeg's processor time per picture, and the application's processor use
// split by process (and the renderer's main thread) and by thread, idle in the studio for
// --idle seconds (default 10) before the push and during the push from 3 s in. --late-target holds the RTMP server
// (SIGSTOP) until 3 s after the studio turned live, so that it answers late;
// --stall holds the studio's ffmpeg for 4 s from 5 s into the push.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeHome, removeHome, waitFor } from '../../tests/desktop/harness.mjs';
import {
  START,
  STOP,
  buttonState,
  clickButton,
  established,
  distinctPictures,
  goLive,
  openStudio,
  probe,
  rtmpListener,
} from '../../tests/desktop/studioDrive.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
import { cpuSplit, cpuText, threadText } from './cpuSplit.mjs';

const args = process.argv.slice(2);
const SECONDS = Number(args.find((a) => /^\d+(\.\d+)?$/.test(a)) ?? 30);
const CAMERA = args.includes('--camera');
const MIC = args.includes('--mic');
const LATE_TARGET = args.includes('--late-target');
const STALL = args.includes('--stall');
const IDLE_SECONDS = Number(args.find((a) => a.startsWith('--idle='))?.slice(7) ?? 10);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICKS_PER_SECOND = 100; // USER_HZ on Linux

// The ffmpeg started by the executable whose HOME is `home`.
function ffmpegOf(home) {
  for (const pid of readdirSync('/proc').filter((e) => /^\d+$/.test(e))) {
    try {
      const [, comm] = /^\d+ \((.*)\)/.exec(readFileSync(`/proc/${pid}/stat`, 'utf8'));
      if (
        comm === 'ffmpeg' &&
        readFileSync(`/proc/${pid}/environ`, 'utf8').split('\0').includes(`HOME=${home}`)
      )
        return Number(pid);
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

// Processor seconds (user + system) a process has used so far.
function cpuSeconds(pid) {
  try {
    const fields = readFileSync(`/proc/${pid}/stat`, 'utf8')
      .replace(/^.*\) /, '')
      .split(' ');
    return (Number(fields[11]) + Number(fields[12])) / TICKS_PER_SECOND;
  } catch {
    return null;
  }
}

const fixed = (n, digits = 2) => (n === null || n === undefined || Number.isNaN(n) ? '-' : n.toFixed(digits));

const standin = await startStandin({ port: 0, quiet: true });
const home = await makeHome();
const out = join(home, 'received.flv');
const server = await rtmpListener(out);
let app;
try {
  const opened = await openStudio(home, standin.apiBase);
  app = opened.app;
  const { main } = opened;
  const summaries = [];
  main.on('console', (m) => {
    if (m.text().startsWith('local push:')) summaries.push(m.text());
  });
  if (CAMERA) await (await main.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
  if (MIC) await (await main.waitForSelector('::-p-text(麦克风)')).click();
  await sleep(2000);
  const idleCpu = cpuSplit(home);
  await sleep(IDLE_SECONDS * 1000);
  const idle = idleCpu.stop();

  if (LATE_TARGET) process.kill(server.pid, 'SIGSTOP');
  const clicked = Date.now();
  await goLive(app, main, server.url);
  const liveAt = Date.now();
  const pid = ffmpegOf(home);
  const holdUps = [];
  if (LATE_TARGET) holdUps.push(sleep(3000).then(() => process.kill(server.pid, 'SIGCONT')));
  if (STALL && pid)
    holdUps.push(
      sleep(5000)
        .then(() => process.kill(pid, 'SIGSTOP'))
        .then(() => sleep(4000))
        .then(() => process.kill(pid, 'SIGCONT')),
    );
  // ffmpeg's connection to the server: the listener's end and ffmpeg's.
  const reached = await waitFor(() => established(server.port).length === 2 && Date.now(), {
    timeout: SECONDS * 1000,
    interval: 20,
    what: 'the push connection',
  }).catch(() => null);
  await sleep(Math.max(0, liveAt + Math.min(3000, (SECONDS * 1000) / 2) - Date.now()));
  const pushCpu = cpuSplit(home);
  await sleep(Math.max(0, liveAt + SECONDS * 1000 - Date.now()));
  const pushing = pushCpu.stop();
  await Promise.all(holdUps);
  const ffmpegCpu = pid ? cpuSeconds(pid) : null;
  await clickButton(main, STOP);
  const live = (Date.now() - liveAt) / 1000;
  await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
  await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', { what: 'idle' });
  const code = await Promise.race([server.exited, new Promise((r) => setTimeout(r, 15000, 'timeout'))]);
  await waitFor(() => summaries.length > 0, { timeout: 3000, what: 'the summary' }).catch(() => null);

  const { videoSpan: v, audioSpan: a } = probe(out);
  const distinct = v ? distinctPictures(out) : 0;
  const [load] = readFileSync('/proc/loadavg', 'utf8').split(' ');
  console.log(
    `load average (1 min)       ${load}   sources: ${[CAMERA && 'camera', MIC && 'microphone'].filter(Boolean).join(', ') || 'board only'}`,
  );
  console.log(`start click to live        ${fixed((liveAt - clicked) / 1000)} s   listener exit: ${code}`);
  console.log(`live                       ${fixed(live)} s`);
  console.log(`live to the server reached ${fixed(reached && (reached - liveAt) / 1000)} s`);
  console.log(
    `picture received           ${fixed(v?.seconds)} s (${fixed(v && v.seconds / live, 3)} of live), ${v?.packets ?? 0} pictures`,
  );
  console.log(
    `sound received             ${fixed(a?.seconds)} s (${fixed(a && a.seconds / live, 3)} of live)`,
  );
  console.log(
    `pictures per second        ${fixed(v && v.packets / v.seconds)} in the stream, ${fixed(v && distinct / v.seconds)} distinct`,
  );
  console.log(`sound - picture at start   ${fixed(v && a ? (a.start - v.start) * 1000 : null, 0)} ms`);
  console.log(`sound - picture at end     ${fixed(v && a ? (a.end - v.end) * 1000 : null, 0)} ms`);
  console.log(
    `ffmpeg processor time      ${fixed(ffmpegCpu && v ? (ffmpegCpu / v.packets) * 1000 : null, 1)} ms a picture`,
  );
  console.log(`processor, idle in studio  ${cpuText(idle)}`);
  console.log(`processor, pushing         ${cpuText(pushing)}`);
  console.log(`threads, idle in studio    ${threadText(idle)}`);
  console.log(`threads, pushing           ${threadText(pushing)}`);
  for (const s of summaries) console.log(s);
} finally {
  server.stop();
  await app?.stop();
  await removeHome(home);
  await standin.close();
}
