// The signed update end to end with the real executable: the stand-in at the
// local build's update endpoint publishes a release signed with the
// development key; the page finds it, installs it with progress and the
// application restarts into the new version. A refused release leaves the
// installed file as it was.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { chmod, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { EXECUTABLE, adopt, instancesOf, launch, makeHome, removeHome, waitFor } from './harness.mjs';

const PROGRESS = 'kavelt://updater-progress';
// The exit code, or 'timeout'; the timer does not keep the test process up.
const exitCode = (app, ms = 15000) =>
  Promise.race([app.exited, new Promise((r) => setTimeout(r, ms, 'timeout').unref())]);
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

// The same program announcing another version: its one compiled-in version
// string, patched in place (same length, so nothing else moves).
function withVersion(bytes, from, to) {
  const needle = Buffer.from(`\0${from}\0`);
  const at = [];
  for (let i = bytes.indexOf(needle); i >= 0; i = bytes.indexOf(needle, i + 1)) at.push(i);
  assert.equal(at.length, 1, `expected exactly one version string ${from} in the executable`);
  const out = Buffer.from(bytes);
  out.write(`\0${to}\0`, at[0]);
  return out;
}

describe('signed update', { timeout: 180000 }, () => {
  let standin;
  let original;
  let newRelease;
  let home;
  let dir;
  let installed;
  const apps = [];

  const control = async (path, body) => {
    const res = await fetch(`http://127.0.0.1:17800/__control/${path}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
    });
    const answer = await res.json();
    assert.equal(res.status, 200, JSON.stringify(answer));
    return answer;
  };

  // Starts the installed copy and listens to the updater's progress in "main".
  const start = async () => {
    const app = await launch({ home, keyring: false, executable: installed });
    apps.push(app);
    const main = await app.page('main');
    await main.evaluate(async (event) => {
      window.__progress = [];
      // The page sets its own event handler when it first calls the shell,
      // which may be after this: keep a tap in front of whichever is set.
      const ipc = window.__KAVELT_IPC__;
      let handler = ipc.onevent;
      Object.defineProperty(ipc, 'onevent', {
        configurable: true,
        get: () => (e) => {
          if (e.event === event) window.__progress.push(e.payload);
          handler?.(e);
        },
        set: (f) => (handler = f),
      });
      await window.__KAVELT_IPC__.invoke('plugin:event|listen', { event });
    }, PROGRESS);
    return { app, main };
  };

  before(async () => {
    // The local build's update endpoint is the stand-in's fixed port.
    standin = await startStandin({ port: 17800, quiet: true });
    original = await readFile(EXECUTABLE);
    newRelease = withVersion(original, '0.6.0', '0.6.1');
  });
  after(async () => {
    await standin?.close();
  });

  beforeEach(async () => {
    await control('reset', {});
    home = await makeHome();
    dir = await mkdtemp(join(tmpdir(), 'kavelt-install-'));
    installed = join(dir, 'kaveltro-cn');
    await writeFile(installed, original);
    await chmod(installed, 0o755);
    const releaseFile = join(dir, 'release-0.6.1');
    await writeFile(releaseFile, newRelease);
    await control('update/publish', {
      version: '0.6.1',
      notes: '修复若干问题',
      packagePath: releaseFile,
      packageName: 'kaveltro-cn-0.6.1',
    });
    await rm(releaseFile);
  });
  afterEach(async () => {
    for (const app of apps.splice(0)) await app.stop();
    await removeHome(home);
    await rm(dir, { recursive: true, force: true });
  });

  test('finds, installs with progress and restarts into the new version', async () => {
    const { app, main } = await start();
    const found = await app.invoke(main, 'plugin:updater|check', { timeout: 20000 });
    assert.equal(found.ok, true, found.error);
    assert.equal(found.value.currentVersion, '0.6.0');
    assert.equal(found.value.version, '0.6.1');
    assert.equal(found.value.body, '修复若干问题');

    const done = await app.invoke(main, 'plugin:updater|download_and_install', { rid: found.value.rid });
    assert.deepEqual(done, { ok: true, value: null });
    const progress = await main.evaluate(() => window.__progress);
    assert.deepEqual(progress[0], { event: 'Started', data: { contentLength: newRelease.length } });
    assert.deepEqual(progress.at(-1), { event: 'Finished' });
    const chunks = progress.filter((p) => p.event === 'Progress').map((p) => p.data.chunkLength);
    assert.equal(
      chunks.reduce((a, b) => a + b, 0),
      newRelease.length,
    );
    assert.equal(sha(await readFile(installed)), sha(newRelease));
    assert.deepEqual(await readdir(dir), ['kaveltro-cn'], 'nothing staged is left behind');
    assert.deepEqual(await app.invoke(main, 'plugin:resources|close', { rid: found.value.rid }), {
      ok: true,
      value: null,
    });

    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('plugin:process|restart'), 0);
    });
    assert.equal(await exitCode(app), 0, app.output);
    const [pid] = await waitFor(
      async () => {
        const pids = await instancesOf(installed, home);
        return pids.length === 1 && pids[0] !== app.child.pid ? pids : null;
      },
      { what: 'the restarted instance' },
    );
    const restarted = await adopt({ pid, port: app.port, home, executable: installed });
    apps.push(restarted);
    const newMain = await restarted.page('main');
    assert.deepEqual(await restarted.invoke(newMain, 'plugin:app|version'), { ok: true, value: '0.6.1' });
    assert.deepEqual(await restarted.invoke(newMain, 'plugin:updater|check', {}), { ok: true, value: null });
  });

  test('a refused release leaves the installed executable untouched', async () => {
    const { app, main } = await start();
    // Each case builds on the one before it.
    const cases = [
      [
        'a manifest announcing another version than the signed one',
        { version: '0.6.2' },
        'The update was signed for version 0.6.1 but the update endpoint announced version 0.6.2. The endpoint response may have been tampered with to force installing a different release.',
      ],
      [
        'a package changed after signing',
        {
          packageBase64: Buffer.from('not the signed release').toString('base64'),
          packageName: 'kaveltro-cn-0.6.1',
        },
        'The signature verification failed',
      ],
    ];
    for (const [what, change, refusal] of cases) {
      await control('update', change);
      const found = await app.invoke(main, 'plugin:updater|check', { timeout: 20000 });
      assert.equal(found.ok, true, `${what}: ${found.error}`);
      const done = await app.invoke(main, 'plugin:updater|download_and_install', { rid: found.value.rid });
      assert.deepEqual(done, { ok: false, error: refusal }, what);
      assert.equal(sha(await readFile(installed)), sha(original), what);
      assert.deepEqual(await readdir(dir), ['kaveltro-cn'], what);
    }
    assert.deepEqual(await app.invoke(main, 'plugin:updater|download_and_install', { rid: 999 }), {
      ok: false,
      error: 'resource id 999 is invalid',
    });
  });
});
