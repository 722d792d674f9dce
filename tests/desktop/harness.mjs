// Starts the real desktop executable with a fresh home and drives its windows
// over the DevTools protocol. Every launch gets its own profile, keyring and
// DevTools port; stop() always leaves no process behind.
import { execFileSync, spawn } from 'node:child_process';
import { mkdtemp, mkdir, readdir, readFile, readlink, rm } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';

export const APP_ORIGIN = 'kavelt://app';
const BUILD_DIR = process.env.KAVELT_BUILD_DIR ?? new URL('../../build/local', import.meta.url).pathname;
export const EXECUTABLE = join(BUILD_DIR, 'kaveltro-cn');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(check, { timeout = 15000, interval = 50, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(interval);
  }
}

/**
 * The trace events of `categories` in the page's renderer while `during`
 * runs (a function, or a number of ms to wait).
 */
export async function pageTrace(page, categories, during) {
  const cdp = await page.target().createCDPSession();
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((r) => cdp.once('Tracing.tracingComplete', r));
  await cdp.send('Tracing.start', { categories, transferMode: 'ReportEvents' });
  await page.evaluate(() => performance.mark('kavelt:trace'));
  await (typeof during === 'number' ? sleep(during) : during());
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  return events;
}

/** The events of the page's own thread in a trace of `pageTrace`. */
export function ownThread(events) {
  const mark = events.find((e) => e.name === 'kavelt:trace');
  if (!mark) throw new Error("the page's thread is not in the trace");
  return events.filter((e) => e.pid === mark.pid && e.tid === mark.tid);
}

/** The events named `name` of the page's own thread while `during` runs. */
export async function pageThreadEvents(page, name, during) {
  const events = await pageTrace(page, 'devtools.timeline,blink.user_timing', during);
  return ownThread(events).filter((e) => e.name === name);
}

/**
 * The longest run of frames the page's own thread drew back to back (a
 * style pass that restyled something, each within 25 ms of the last) in a
 * trace (`pageTrace`, with devtools.timeline), between `from` and `to` ms
 * after the first animation of an element whose name matches `node`
 * started. An animation the compositor draws takes no frames of the page's
 * thread; one the page's thread services takes one at every frame.
 */
export function longestFrameRun(events, node, from, to) {
  const start = events.find(
    (e) => e.name === 'Animation' && e.ph === 'b' && node.test(e.args?.data?.nodeName ?? ''),
  );
  if (!start) throw new Error(`no animation of ${node} in the trace`);
  const frames = ownThread(events)
    .filter(
      (e) =>
        e.name === 'UpdateLayoutTree' &&
        e.args?.elementCount > 0 &&
        e.ts >= start.ts + from * 1000 &&
        e.ts <= start.ts + to * 1000,
    )
    .map((e) => e.ts)
    .sort((a, b) => a - b);
  let longest = 0;
  let run = 0;
  frames.forEach((ts, i) => {
    run = i > 0 && ts - frames[i - 1] <= 25_000 ? run + 1 : 1;
    longest = Math.max(longest, run);
  });
  return longest;
}

/**
 * The most objects one layout of the page's own thread covered from now
 * until nothing matches `selector`, and for the frame after (0: no layout).
 */
export async function largestLayoutUntilGone(page, selector) {
  const layouts = await pageThreadEvents(page, 'Layout', async () => {
    await page.waitForSelector(selector, { hidden: true, timeout: 10000 });
    await sleep(200);
  });
  return Math.max(0, ...layouts.map((e) => e.args.beginData.totalObjects));
}

/**
 * The style passes of the page's own thread while `ms` pass: one for each
 * frame the page draws itself. An animation the compositor draws alone
 * takes none.
 */
export async function stylePassesDuring(page, ms) {
  return (await pageThreadEvents(page, 'UpdateLayoutTree', ms)).length;
}

// A home directory of its own: web profile, data directories and runtime dir.
export async function makeHome() {
  const home = await mkdtemp(join(tmpdir(), 'kavelt-desktop-'));
  for (const dir of ['.local/share', '.config', '.cache', 'runtime']) {
    await mkdir(join(home, dir), { recursive: true, mode: 0o700 });
  }
  return home;
}

// The environment that makes `home` the home of one launch: its data
// directories, its runtime dir, and the engine's sandbox, which cannot run as
// root (a normal user keeps it).
export function homeEnv(home) {
  const env = {
    HOME: home,
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_RUNTIME_DIR: join(home, 'runtime'),
  };
  if (process.getuid?.() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
  return env;
}

export async function removeHome(home) {
  await rm(home, { recursive: true, force: true });
}

// A session bus with a login keyring of its own in the test's home; a
// non-empty password unlocks it without a prompter.
const KEYRING_PASSWORD = 'kavelt-desktop';
export function haveTool(name) {
  try {
    execFileSync('sh', ['-c', 'command -v "$0"', name], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Process groups still running; taken down if the test process itself ends
// early, so no executable outlives its test.
const running = new Set();
process.on('exit', () => {
  for (const child of running) signalGroup(child, 'SIGKILL');
});

// Sends a signal to the whole process group the executable was started in
// (with a private keyring that is the bus and keyring daemons as well).
export function signalGroup(child, signal) {
  try {
    process.kill(-child.pid, signal);
  } catch {
    // already gone
  }
}

export class App {
  constructor(child, browser, home, readOutput, { env = {}, port = null, executable = EXECUTABLE } = {}) {
    this.child = child;
    this.browser = browser;
    this.home = home;
    this.readOutput = readOutput;
    this.env = env; // the executable's environment, for launching it again
    this.port = port; // its DevTools port
    this.executable = executable;
    this.exited = new Promise((resolve) => {
      if (child.exitCode !== null || child.signalCode !== null) resolve(child.exitCode);
      else child.once('exit', (code, signal) => resolve(code ?? signal));
    });
  }

  // What the executable wrote to stdout and stderr (the last 20 kB).
  get output() {
    return this.readOutput();
  }

  // The page of the window with this label (the label comes from the host).
  async page(label = 'main', { timeout = 15000 } = {}) {
    return waitFor(
      async () => {
        for (const page of await this.browser.pages()) {
          if (!page.url().startsWith(APP_ORIGIN)) continue;
          const own = await page
            .evaluate(() => window.__KAVELT_IPC__ && window.__KAVELT_IPC__.windowLabel)
            .catch(() => null);
          if (own === label) return page;
        }
        return null;
      },
      { timeout, interval: 100, what: `window "${label}"` },
    );
  }

  // Calls the bridge from a page; answers {ok, value} or {ok: false, error}.
  invoke(page, cmd, args) {
    return page.evaluate(
      (c, a) =>
        window.__KAVELT_IPC__.invoke(c, a).then(
          (value) => ({ ok: true, value }),
          (error) => ({ ok: false, error }),
        ),
      cmd,
      args,
    );
  }

  // Orderly end: closing "main" exits the application.
  async close({ timeout = 15000 } = {}) {
    const main = await this.page('main');
    await this.invoke(main, 'plugin:window|close').catch(() => {});
    const code = await Promise.race([
      this.exited,
      new Promise((r) => setTimeout(() => r('timeout'), timeout)),
    ]);
    await this.stop();
    return code;
  }

  async stop() {
    await this.browser.disconnect().catch(() => {});
    if (this.child.exitCode === null && this.child.signalCode === null) {
      signalGroup(this.child, 'SIGTERM');
      const timer = setTimeout(() => signalGroup(this.child, 'SIGKILL'), 5000);
      await this.exited;
      clearTimeout(timer);
    }
    // The bus and keyring daemons of a private keyring outlive the app.
    signalGroup(this.child, 'SIGKILL');
  }
}

// Starts the executable with `home` as its home and connects to it. With
// `keyring` (the default) it runs on a session bus of its own whose login
// keyring lives in `home`, so credential records stay within the test.
// With `xvfb` it runs on a virtual X display of its own instead of the
// offscreen platform (screen capture needs a real screen).
// `executable` runs another copy of the program (the updater tests replace it).
// `wrap` is a command line the whole launch runs under (for example nsenter
// into a mount namespace of the test's own).
export async function launch({
  home,
  env = {},
  keyring = true,
  xvfb = false,
  executable = EXECUTABLE,
  wrap = [],
} = {}) {
  const port = await freePort();
  const childEnv = {
    ...process.env,
    ...homeEnv(home),
    QT_QPA_PLATFORM: process.env.QT_QPA_PLATFORM ?? 'offscreen',
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`,
    ...env,
  };

  let argv = [executable];
  if (keyring && haveTool('dbus-run-session') && haveTool('gnome-keyring-daemon')) {
    childEnv.KAVELT_KEYRING_PASSWORD = KEYRING_PASSWORD;
    argv = [
      'dbus-run-session',
      '--',
      'sh',
      '-c',
      'printf %s "$KAVELT_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec "$@"',
      'sh',
      ...argv,
    ];
  }
  if (xvfb) {
    childEnv.QT_QPA_PLATFORM = 'xcb';
    argv = ['xvfb-run', '-a', '-s', '-screen 0 1600x1000x24', ...argv];
  }
  const [command, ...args] = [...wrap, ...argv];
  const child = spawn(command, args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  running.add(child);
  child.once('exit', () => running.delete(child));
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const failed = new Promise((_, reject) => {
    child.once('error', reject);
    child.once('exit', (code, signal) =>
      reject(new Error(`kaveltro-cn exited early (${code ?? signal}):\n${output}`)),
    );
  });
  failed.catch(() => {});

  const browserURL = `http://127.0.0.1:${port}`;
  try {
    await Promise.race([
      failed,
      waitFor(
        () =>
          fetch(`${browserURL}/json/version`).then(
            (r) => r.ok,
            () => false,
          ),
        { timeout: 20000, interval: 100, what: 'the DevTools endpoint' },
      ),
    ]);
    const browser = await Promise.race([failed, puppeteer.connect({ browserURL, defaultViewport: null })]);
    return new App(child, browser, home, () => output, { env: childEnv, port, executable });
  } catch (err) {
    signalGroup(child, 'SIGKILL');
    throw err;
  }
}

// Starts the executable once more with `env` (another launch of the same
// user session) and waits for it to end: {code, output, ms}, or code
// 'timeout' when it still runs after `timeout` ms (it is then killed).
export function launchAgain(env, { executable = EXECUTABLE, timeout = 10000, args = [] } = {}) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const child = spawn(executable, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    running.add(child);
    let output = '';
    const keep = (chunk) => {
      output = (output + chunk.toString()).slice(-20000);
    };
    child.stdout.on('data', keep);
    child.stderr.on('data', keep);
    const timer = setTimeout(() => {
      signalGroup(child, 'SIGKILL');
      resolve({ code: 'timeout', output, ms: Date.now() - started });
    }, timeout);
    child.once('error', reject);
    child.once('exit', (code, signal) => {
      clearTimeout(timer);
      running.delete(child);
      resolve({ code: code ?? signal, output, ms: Date.now() - started });
    });
  });
}

// Running processes of `executable` whose HOME is `home`: the instances of
// one test's user session, wherever they were started from.
export async function instancesOf(executable, home) {
  const pids = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const exe = (await readlink(`/proc/${entry}/exe`)).replace(/ \(deleted\)$/, '');
      if (exe !== executable) continue;
      const environ = (await readFile(`/proc/${entry}/environ`)).toString().split('\0');
      const stat = (await readFile(`/proc/${entry}/stat`)).toString();
      if (/^\d+ \(.*\) Z/.test(stat)) continue; // ended, not yet reaped
      if (environ.includes(`HOME=${home}`)) pids.push(Number(entry));
    } catch {
      // gone meanwhile, or not ours to read
    }
  }
  return pids;
}

/**
 * The renderer processes of the instance of `executable` started in `home`,
 * with their command lines as text, by pid: those descended from it (the engine's
 * zygote, their parent, runs with an emptied environment).
 */
export async function renderersOf(executable, home) {
  const [appPid] = await instancesOf(executable, home);
  const parent = new Map();
  const renderers = [];
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = (await readFile(`/proc/${entry}/stat`)).toString();
      parent.set(Number(entry), Number(/^\d+ \(.*\) \S+ (\d+)/.exec(stat)[1]));
      // one text: a process forked from the zygote rewrites its arguments as one
      const cmdline = (await readFile(`/proc/${entry}/cmdline`)).toString().replaceAll('\0', ' ');
      if (cmdline.includes(' --type=renderer ')) renderers.push({ pid: Number(entry), cmdline });
    } catch {
      // gone meanwhile
    }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === appPid) return true;
    return false;
  };
  return renderers.filter((r) => ours(r.pid)).sort((x, y) => x.pid - y.pid);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// An instance this test did not start (a restarted one runs in a session of
// its own): stands in for the child process the App class expects. Its exit
// code is not ours to read, so it ends as null.
class StartedElsewhere {
  constructor(pid) {
    this.pid = pid;
    this.exitCode = null;
    this.signalCode = null;
    this.done = waitFor(() => !alive(this.pid) || this.gone, {
      timeout: 24 * 3600 * 1000,
      interval: 100,
      what: `process ${pid} to end`,
    }).then(() => {
      this.gone = true;
      this.signalCode = 'ended';
    });
    running.add(this);
    this.done.then(() => running.delete(this));
  }
  once(event, callback) {
    if (event === 'exit') this.done.then(() => callback(null, 'ended'));
  }
}

// Connects to the instance `pid` of `executable` listening for DevTools on
// `port` (a restart keeps the environment, so the port too).
export async function adopt({ pid, port, home, executable = EXECUTABLE }) {
  const browserURL = `http://127.0.0.1:${port}`;
  await waitFor(
    () =>
      fetch(`${browserURL}/json/version`).then(
        (r) => r.ok,
        () => false,
      ),
    { timeout: 20000, interval: 100, what: 'the DevTools endpoint of the new instance' },
  );
  const browser = await puppeteer.connect({ browserURL, defaultViewport: null });
  return new App(new StartedElsewhere(pid), browser, home, () => '', { port, executable });
}

// A virtual X display of the test's own, 1600 × 1000 like a common screen:
// Xvfb picks a free display and writes its number to the given descriptor.
// Windows on it can be moved, sized and clicked with xdotool, which the
// answer runs on it: {display, xdotool(...args), findWindow(pattern, what),
// stop()}; findWindow waits for the first window whose name matches and
// answers its id.
export function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (!text.includes('\n')) return;
      const display = `:${text.trim()}`;
      const xdotool = (...args) =>
        execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString();
      // xdotool fails its search while no window has the name yet.
      const findWindow = (pattern, what = `a window named ${pattern}`) =>
        waitFor(
          () => {
            try {
              return xdotool('search', '--name', pattern).trim().split('\n')[0];
            } catch {
              return '';
            }
          },
          { what },
        );
      resolve({ display, xdotool, findWindow, stop: () => child.kill() });
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
}

// A real double click of the X server at the centre `element` has now: two
// clicks 80 ms apart at one point, as a hand makes them, nothing measured in
// between. `display` is an answer of startDisplay, `windowId` the X window.
export async function xDoubleClick(display, windowId, element) {
  await element.scrollIntoView();
  const [cx, cy] = await element.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  });
  display.xdotool(
    'mousemove',
    '--window',
    windowId,
    String(cx),
    String(cy),
    'click',
    '--repeat',
    '2',
    '--delay',
    '80',
    '1',
  );
}

// A box on the screen: {left, top, right, bottom} in screen pixels.
export const boxesOverlap = (a, b) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

// Where the window of `page` lies on the screen, its frame included.
export function windowBox(page) {
  return page.evaluate(() => ({
    left: screenX,
    top: screenY,
    right: screenX + outerWidth,
    bottom: screenY + outerHeight,
  }));
}

// Where `element` lies on the screen (a window without a frame, as on a
// display without a window manager).
export function elementScreenBox(element) {
  return element.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return {
      left: screenX + r.left,
      top: screenY + r.top,
      right: screenX + r.right,
      bottom: screenY + r.bottom,
    };
  });
}

// A real click of the X server at the centre of the screen box `box`;
// `display` is an answer of startDisplay.
export function xClickAt(display, box) {
  const x = Math.round((box.left + box.right) / 2);
  const y = Math.round((box.top + box.bottom) / 2);
  display.xdotool('mousemove', String(x), String(y), 'click', '1');
}

// Takes down what a desktop test started, whichever parts of it started.
// With `main`, the session is cleared first: the keyring outlives the test,
// and the next one must not find it signed in.
export async function tearDown({ app, main, home, standin, display }) {
  if (app && main) await app.invoke(main, 'token_clear', { account: 'session' }).catch(() => {});
  await app?.stop();
  if (home) await removeHome(home);
  await standin?.close();
  display?.stop();
}

// Drives `standin` through its test control (/__control/<path>); fails the
// test when the control refuses.
export function standinControl(standin) {
  return async (path, body, method = 'POST') => {
    const res = await fetch(`${standin.origin}/__control/${path}`, {
      method,
      headers: { 'Content-Type': 'application/json' },
      body: body == null ? undefined : JSON.stringify(body),
    });
    if (res.status !== 200) throw new Error(`control ${path}: ${res.status} ${await res.text()}`);
  };
}

// Clicks the first element showing `text` once it appears.
export async function clickText(page, text, { timeout = 15000 } = {}) {
  await (await page.waitForSelector(`::-p-text(${text})`, { timeout })).click();
}

// Signs `user` (a stand-in demo account) in from the header's sign-in button.
export async function signIn(page, user) {
  await clickText(page, '登录 / 注册');
  await (await page.waitForSelector('input[autocomplete="username"]')).type(user);
  await (await page.waitForSelector('input[autocomplete="current-password"]')).type('demo1234');
  await (await page.waitForSelector('button[type="submit"]')).click();
}

// Chooses `value` in the select under the label that starts with `caption`.
export async function chooseOption(page, caption, value) {
  await page.evaluate(
    (c, v) => {
      const label = [...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(c));
      const select = label.querySelector('select');
      select.value = v;
      select.dispatchEvent(new Event('change'));
    },
    caption,
    value,
  );
}
