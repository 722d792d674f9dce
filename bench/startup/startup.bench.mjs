#!/usr/bin/env node
// Start-up of the application against a bare Qt WebEngine window showing a
// static page, launched alternately on the same machine in one run.
//
//   node bench/startup/startup.bench.mjs [rounds=5]
//
// Needs the local build (cmake --build build/local, or KAVELT_BUILD_DIR) and
// starts the stand-in on port 17800 unless one answers there already. Runs
// under scripts/with-keyring by itself, so the application finds a Secret
// Service as it does on a desktop. Both programs run on the offscreen
// platform (QT_QPA_PLATFORM overrides), each with a profile of its own that
// the warm-up launch fills, as a user's second start finds it, less the
// page's local storage (see forgetLocalStorage). A third row keeps that
// storage too: a start within minutes of the last shows the kept list.
//
// Figures per program, medians over the rounds, in seconds from the launch:
//   first paint   the page's first contentful paint
//   rows visible  the frame that first shows the board's rows, as the page
//                 marks it ("board-rows"); the bare page's rows are in its
//                 HTML, so there it is the first paint
// and the resident memory (VmRSS) summed over the whole process tree, read
// 2 s after the rows are visible.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { freePort, homeEnv, makeHome } from '../../tests/desktop/harness.mjs';

const ROOT = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const BUILD = process.env.KAVELT_BUILD_DIR ?? join(ROOT, 'build/local');
const ROUNDS = Number(process.argv[2] ?? 5);
const SETTLE_MS = 2000;

if (!process.env.DBUS_SESSION_BUS_ADDRESS) {
  const args = [process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)];
  try {
    execFileSync(join(ROOT, 'scripts/with-keyring'), args, { stdio: 'inherit' });
  } catch (e) {
    process.exit(e.status ?? 1);
  }
  process.exit(0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check().catch(() => null);
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(20);
  }
}

// Every process below `root`, itself included.
function processTree(root) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(/\) \S (\d+)/.exec(stat)[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // ended meanwhile
    }
  }
  const tree = [];
  const queue = [root];
  while (queue.length) {
    const pid = queue.shift();
    tree.push(pid);
    queue.push(...(children.get(pid) ?? []));
  }
  return tree;
}

function residentMiB(root) {
  let kib = 0;
  const pids = processTree(root);
  for (const pid of pids) {
    try {
      kib += Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))?.[1] ?? 0);
    } catch {
      // ended meanwhile
    }
  }
  return { mib: kib / 1024, processes: pids.length };
}

const PROGRAMS = {
  bare: {
    label: 'bare WebEngine window',
    command: join(BUILD, 'bench/startup/bare_webengine_window'),
    args: [join(ROOT, 'bench/startup/bare.html')],
    isPage: (url) => url.startsWith('file:'),
    rows: false,
  },
  app: {
    label: 'application',
    command: join(BUILD, 'kaveltro-cn'),
    args: [],
    isPage: (url) => url.startsWith('kavelt://'),
    rows: true,
  },
  warm: {
    label: 'application, list kept',
    command: join(BUILD, 'kaveltro-cn'),
    args: [],
    isPage: (url) => url.startsWith('kavelt://'),
    rows: true,
    keepStorage: true,
  },
};

// The frame that first showed the board's rows, marked by the page.
function rowsMark() {
  const entry = performance.getEntriesByName('board-rows')[0];
  return entry ? performance.timeOrigin + entry.startTime : null;
}

function firstPaint() {
  const entry = performance.getEntriesByName('first-contentful-paint')[0];
  return entry ? performance.timeOrigin + entry.startTime : null;
}

// The page's local storage holds the board's last list, which a start within
// minutes shows at once; removed, the rows come from the stand-in, as at a
// day's first start.
function forgetLocalStorage(dir) {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (!entry.isDirectory()) continue;
    const path = join(dir, entry.name);
    if (entry.name === 'Local Storage') rmSync(path, { recursive: true, force: true });
    else forgetLocalStorage(path);
  }
}

async function launchOnce(program, home) {
  if (!program.keepStorage) forgetLocalStorage(home);
  const port = await freePort();
  const env = {
    ...process.env,
    ...homeEnv(home),
    QT_QPA_PLATFORM: process.env.QT_QPA_PLATFORM ?? 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
  };
  const launched = Date.now();
  const child = spawn(program.command, program.args, { env, stdio: 'ignore', detached: true });
  const exited = new Promise((r) => child.once('exit', r));
  let browser;
  try {
    const browserURL = `http://127.0.0.1:${port}`;
    await until(() => fetch(`${browserURL}/json/version`).then((r) => r.ok), 'the DevTools endpoint');
    browser = await puppeteer.connect({ browserURL, defaultViewport: null });
    const page = await until(
      async () => (await browser.pages()).find((p) => program.isPage(p.url())),
      'the page',
    );
    const paintAt = await until(() => page.evaluate(firstPaint), 'the first paint');
    const rowsAt = program.rows ? await until(() => page.evaluate(rowsMark), 'the board rows') : paintAt;
    await sleep(SETTLE_MS);
    const memory = residentMiB(child.pid);
    return { paint: (paintAt - launched) / 1000, rows: (rowsAt - launched) / 1000, ...memory };
  } finally {
    await browser?.disconnect().catch(() => {});
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // already gone
    }
    const timer = setTimeout(() => {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {
        // already gone
      }
    }, 5000);
    await exited;
    clearTimeout(timer);
  }
}

// A process of its own: in this one, the bench's polling would hold up its
// replies and the application's rows with them.
async function standin() {
  const health = () =>
    fetch('http://127.0.0.1:17800/__control/health').then(
      (r) => r.ok,
      () => false,
    );
  if (await health()) return null;
  const child = spawn(
    process.execPath,
    [join(ROOT, 'tools/standin/server.mjs'), '--port', '17800', '--quiet'],
    {
      stdio: 'ignore',
    },
  );
  await until(health, 'the stand-in');
  return child;
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

for (const program of Object.values(PROGRAMS)) {
  if (!existsSync(program.command)) {
    console.error(`startup: ${program.command} is missing; build with cmake --build ${BUILD}`);
    process.exit(1);
  }
}

const server = await standin();
const homes = { bare: await makeHome(), app: await makeHome(), warm: await makeHome() };
const results = { bare: [], app: [], warm: [] };
try {
  for (const name of Object.keys(PROGRAMS)) await launchOnce(PROGRAMS[name], homes[name]);
  for (let round = 0; round < ROUNDS; round++) {
    for (const name of Object.keys(PROGRAMS)) {
      await sleep(300);
      const r = await launchOnce(PROGRAMS[name], homes[name]);
      results[name].push(r);
      console.log(
        `round ${round + 1} ${name.padEnd(4)} paint ${r.paint.toFixed(3)} s  rows ${r.rows.toFixed(3)} s  ` +
          `${r.mib.toFixed(0)} MiB in ${r.processes} processes`,
      );
    }
  }
} finally {
  server?.kill();
  for (const home of Object.values(homes)) rmSync(home, { recursive: true, force: true });
}

const figures = {};
for (const [name, runs] of Object.entries(results)) {
  figures[name] = {
    paint: median(runs.map((r) => r.paint)),
    rows: median(runs.map((r) => r.rows)),
    mib: median(runs.map((r) => r.mib)),
  };
}
const { bare } = figures;
const load = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(`\nstart-up, median of ${ROUNDS} rounds (load average ${load})`);
console.log('                         first paint   rows visible   resident, tree');
for (const name of Object.keys(PROGRAMS)) {
  const f = figures[name];
  console.log(
    `${PROGRAMS[name].label.padEnd(24)} ${f.paint.toFixed(3).padStart(9)} s ${f.rows.toFixed(3).padStart(12)} s ` +
      `${f.mib.toFixed(0).padStart(11)} MiB`,
  );
}
for (const name of ['app', 'warm']) {
  const f = figures[name];
  console.log(
    `${`ratio, ${name}`.padEnd(24)} ${(f.paint / bare.paint).toFixed(2).padStart(9)} × ` +
      `${(f.rows / bare.rows).toFixed(2).padStart(12)} × ${(f.mib / bare.mib).toFixed(2).padStart(13)} ×`,
  );
}
