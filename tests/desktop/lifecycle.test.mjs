// The process lifecycle of the real executable: one instance per user
// session, closing "main" ends the application, restarting leaves exactly
// one new instance.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { after, afterEach, beforeEach, describe, test } from 'node:test';
import {
  EXECUTABLE,
  adopt,
  instancesOf,
  launch,
  launchAgain,
  makeHome,
  removeHome,
  waitFor,
} from './harness.mjs';

const REAL_EXECUTABLE = realpathSync(EXECUTABLE);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// A synchronous pause of a fraction of a millisecond: no timer may let the
// watched process run on unseen.
const spinBriefly = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 0.2);
// The exit code, or 'timeout'; the timer does not keep the test process up.
const exitCode = (app, ms = 15000) =>
  Promise.race([app.exited, new Promise((r) => setTimeout(r, ms, 'timeout').unref())]);

// Running children of `parent` with the command name `name`.
function childrenNamed(parent, name) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const [, comm, state, ppid] = /^\d+ \((.*)\) (\S) (\d+)/.exec(
        readFileSync(`/proc/${entry}/stat`, 'utf8'),
      );
      if (comm === name && state !== 'Z' && Number(ppid) === parent) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids.length ? pids : null;
}

describe('application lifecycle', { timeout: 180000 }, () => {
  let home;
  const apps = [];
  const start = async (options = {}) => {
    const app = await launch({ home, keyring: false, ...options });
    apps.push(app);
    return app;
  };
  const open = (app, page, label) =>
    app.invoke(page, 'plugin:webview|create_webview_window', {
      options: { label, url: 'index.html', title: label },
    });
  const windows = async (app, page) => (await app.invoke(page, 'plugin:window|get_all_windows')).value.sort();

  beforeEach(async () => {
    home = await makeHome();
  });
  afterEach(async () => {
    for (const app of apps.splice(0)) await app.stop();
    await removeHome(home);
  });
  after(() => {});

  test('a second launch hands over, opens nothing and ends with 0; "main" gets the focus back', async () => {
    const app = await start();
    const main = await app.page('main');
    assert.deepEqual((await open(app, main, 'widget')).ok, true);
    const widget = await app.page('widget');
    await app.invoke(main, 'plugin:window|set_focus', { label: 'widget' });
    await waitFor(() => widget.evaluate(() => document.hasFocus()), { what: 'the widget to have the focus' });
    assert.equal(await main.evaluate(() => document.hasFocus()), false);

    const second = await launchAgain(app.env, { args: ['--ignored', 'kavelt://anything'] });
    assert.equal(second.code, 0, second.output);
    assert.ok(second.ms < 5000, `the second launch took ${second.ms} ms`);
    assert.equal(second.output, '');

    await waitFor(() => main.evaluate(() => document.hasFocus()), { what: '"main" to get the focus' });
    assert.deepEqual(await windows(app, main), ['main', 'widget']);
    assert.deepEqual(await instancesOf(REAL_EXECUTABLE, home), [app.child.pid]);
    assert.equal(app.child.exitCode, null);
  });

  test('closing "main" closes "widget" and "radar" and ends the process with 0', async () => {
    const app = await start();
    const main = await app.page('main');
    for (const label of ['widget', 'radar']) assert.equal((await open(app, main, label)).ok, true);
    await Promise.all(['widget', 'radar'].map((l) => app.page(l)));
    const destroyed = [];
    app.browser.on('targetdestroyed', (t) => destroyed.push(t));

    // The page's own window goes while the call is under way: call it after
    // this evaluation has answered.
    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('plugin:window|close').catch(() => {}), 0);
    });
    const code = await exitCode(app);
    assert.equal(code, 0, app.output);
    assert.equal(destroyed.length, 3, 'every window went before the process ended');
  });

  test('closing "widget", "radar" or a window labelled "Main" leaves the application running', async () => {
    const app = await start();
    const main = await app.page('main');
    for (const label of ['widget', 'radar', 'Main']) {
      assert.equal((await open(app, main, label)).ok, true, label);
      await app.page(label);
      assert.deepEqual(await app.invoke(main, 'plugin:window|close', { label }), { ok: true, value: null });
      await waitFor(async () => !(await windows(app, main)).includes(label), { what: `"${label}" to close` });
    }
    await sleep(500);
    assert.equal(app.child.exitCode, null);
    assert.deepEqual(await windows(app, main), ['main']);
  });

  test('a local push survives closing "widget" and ends with "main"', async () => {
    const app = await start({ env: { FFMPEG_PATH: '/usr/bin/ffmpeg' } });
    const main = await app.page('main');
    // Nothing feeds the push, so ffmpeg waits for its input until stopped.
    const started = await app.invoke(main, 'local_push_start', {
      target: 'rtmp://127.0.0.1:9/live',
      width: 64,
      height: 36,
      fps: 5,
    });
    assert.equal(started.ok, true, started.error);
    const ffmpeg = await waitFor(() => childrenNamed(app.child.pid, 'ffmpeg'), { what: 'ffmpeg to run' });

    assert.equal((await open(app, main, 'widget')).ok, true);
    await app.page('widget');
    await app.invoke(main, 'plugin:window|close', { label: 'widget' });
    await waitFor(async () => !(await windows(app, main)).includes('widget'), { what: '"widget" to close' });
    assert.deepEqual(await app.invoke(main, 'local_push_status'), { ok: true, value: 'running' });

    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('plugin:window|close').catch(() => {}), 0);
    });
    assert.equal(await exitCode(app), 0, app.output);
    for (const pid of ffmpeg) assert.equal(existsSync(`/proc/${pid}`), false, 'ffmpeg was ended');
  });

  test('a launch while the instance is exiting waits for its clean-up, then runs as the one instance', async () => {
    const app = await start();
    const main = await app.page('main');
    const guardDir = readdirSync(join(home, 'runtime'))
      .map((name) => join(home, 'runtime', name))
      .find((dir) => existsSync(join(dir, 'instance.lock')));
    const socket = join(guardDir, 'instance.sock');
    assert.ok(existsSync(socket));

    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('plugin:window|close').catch(() => {}), 0);
    });
    // Frozen as soon as its exit begins (the hand-over socket goes first),
    // the instance stays in its clean-up for as long as the test wants.
    const until = Date.now() + 15000;
    while (existsSync(socket) && Date.now() < until) spinBriefly();
    process.kill(app.child.pid, 'SIGSTOP');
    const state = () => /^\d+ \(.*\) (\S)/.exec(readFileSync(`/proc/${app.child.pid}/stat`, 'utf8'))[1];
    await waitFor(() => state() !== 'R' && state() !== 'S' && state() !== 'D', {
      what: 'the instance to stop',
    });
    assert.equal(state(), 'T', 'the instance was still in its exit when frozen');

    const next = start();
    next.catch(() => {});
    await sleep(1500);
    assert.equal(existsSync(socket), false, 'no second instance runs beside the exiting one');
    assert.equal((await instancesOf(REAL_EXECUTABLE, home)).length, 2, 'the new launch waits');

    process.kill(app.child.pid, 'SIGCONT');
    assert.equal(await exitCode(app), 0, app.output);
    const newer = await next;
    const newMain = await newer.page('main');
    assert.deepEqual(await newer.invoke(newMain, 'plugin:window|get_all_windows'), {
      ok: true,
      value: ['main'],
    });
    assert.deepEqual(await instancesOf(REAL_EXECUTABLE, home), [newer.child.pid]);
    assert.ok(existsSync(socket), 'the new instance takes further launches');
  });

  test('app_restart leaves exactly one new instance, which answers a further launch', async () => {
    const app = await start();
    const main = await app.page('main');
    const oldPid = app.child.pid;
    // The answer may never arrive (the exit is already under way), so the
    // call starts after this evaluation has answered.
    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('app_restart').catch(() => {}), 0);
    });
    assert.equal(await exitCode(app), 0, app.output);

    const [pid] = await waitFor(
      async () => {
        const pids = await instancesOf(REAL_EXECUTABLE, home);
        return pids.length === 1 && pids[0] !== oldPid ? pids : null;
      },
      { what: 'the restarted instance' },
    );
    const restarted = await adopt({ pid, port: app.port, home });
    apps.push(restarted);
    const newMain = await restarted.page('main');
    assert.deepEqual(await restarted.invoke(newMain, 'plugin:window|get_all_windows'), {
      ok: true,
      value: ['main'],
    });

    const further = await launchAgain(app.env);
    assert.equal(further.code, 0, further.output);
    assert.deepEqual(await instancesOf(REAL_EXECUTABLE, home), [pid]);

    await restarted.invoke(newMain, 'plugin:window|close').catch(() => {});
    await waitFor(async () => (await instancesOf(REAL_EXECUTABLE, home)).length === 0, {
      what: 'the restarted instance to end after closing "main"',
    });
  });
});
