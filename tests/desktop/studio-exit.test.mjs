// The application ended while live, by a signal, or while a push still
// starts: no ffmpeg of its push may be left, and nothing may keep it. Only
// the application's own process is signalled, never its group, so an ffmpeg
// that outlives it stays where the test can see it.
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { EXECUTABLE, instancesOf, makeHome, removeHome, waitFor } from './harness.mjs';
import {
  established,
  goLive,
  openStudio,
  processState,
  processesIn,
  rtmpListener,
  running,
  startPush,
  within,
} from './studioDrive.mjs';

describe('ending the desktop executable while it pushes', { timeout: 180000 }, () => {
  let standin;
  let home;
  let app;
  let orphans = [];
  const listeners = [];

  before(async () => {
    standin = await startStandin({ port: 0, quiet: true });
  });
  after(async () => {
    await standin?.close();
  });
  beforeEach(async () => {
    home = await makeHome();
  });
  afterEach(async () => {
    for (const pid of orphans.splice(0)) {
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // gone
      }
    }
    for (const l of listeners.splice(0)) l.stop();
    await app?.stop();
    app = null;
    await removeHome(home);
  });

  // Live into `server`; answers the application's pid and the pid of the
  // ffmpeg it runs, once that ffmpeg has reached the server.
  async function live(server) {
    const opened = await openStudio(home, standin.apiBase);
    app = opened.app;
    await goLive(app, opened.main, server.url);
    const [pid] = await instancesOf(EXECUTABLE, home);
    const ffmpeg = processesIn(home, 'ffmpeg');
    assert.equal(ffmpeg.length, 1, 'one ffmpeg encodes the push');
    assert.equal(processState(ffmpeg[0]).ppid, pid, "ffmpeg is the application's child");
    orphans = [...ffmpeg];
    await waitFor(() => established(server.port).length === 2, { what: 'the push connection' });
    return { pid, ffmpeg: ffmpeg[0] };
  }

  async function rtmpServer() {
    const server = await rtmpListener(join(home, 'received.flv'));
    listeners.push(server);
    return server;
  }

  // An RTMP address whose server takes the connection and never answers:
  // ffmpeg waits in the handshake, where the end of its inputs goes unseen.
  async function silentServer() {
    const sockets = [];
    const server = createServer((socket) => sockets.push(socket));
    await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
    const { port } = server.address();
    listeners.push({ stop: () => (sockets.forEach((s) => s.destroy()), server.close()) });
    return { url: `rtmp://127.0.0.1:${port}/live/x`, port };
  }

  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
    test(`${signal} ends the push and then the application, with 0`, async () => {
      const { pid, ffmpeg } = await live(await rtmpServer());
      process.kill(pid, signal);
      // The executable runs in place of the shell its session started, so
      // the launched process ends with its code.
      assert.equal(await within(app.exited), 0, app.output);
      assert.equal(running(pid), false);
      assert.equal(running(ffmpeg), false, 'ffmpeg ended with the application');
    });
  }

  test('after SIGKILL, ffmpeg ends by itself within 2 s, even while its target keeps it waiting', async () => {
    const { pid, ffmpeg } = await live(await silentServer());
    process.kill(pid, 'SIGKILL');
    const killed = Date.now();
    await waitFor(() => !running(ffmpeg), {
      timeout: 2000,
      interval: 20,
      what: 'the orphaned ffmpeg to end',
    });
    assert.ok(Date.now() - killed <= 2000);
  });

  const ends = [
    { how: 'closing "main"', cmd: 'plugin:window|close' },
    { how: 'app_restart', cmd: 'app_restart' },
  ];
  for (const { how, cmd } of ends) {
    test(`${how} while the start still searches for ffmpeg ends the application at once`, async () => {
      // An ffmpeg first on PATH that never answers "-version": the start
      // waits on its probe, as it would on a slow download.
      const bin = join(home, 'bin');
      await mkdir(bin);
      await writeFile(join(bin, 'ffmpeg'), '#!/bin/sh\nexec sleep 60\n', { mode: 0o755 });
      const opened = await openStudio(home, standin.apiBase, { PATH: `${bin}:${process.env.PATH}` });
      app = opened.app;
      const [pid] = await instancesOf(EXECUTABLE, home);
      await startPush(opened.main, 'rtmp://127.0.0.1:1/live/x');
      const [probe] = await waitFor(
        () => {
          const found = processesIn(home, 'sleep').filter((p) => processState(p)?.ppid === pid);
          return found.length ? found : null;
        },
        { what: 'the probe of the hanging ffmpeg' },
      );
      orphans = [probe];

      // The page may go before the call answers: call it after this
      // evaluation has answered.
      await opened.main.evaluate((c) => {
        setTimeout(() => window.__KAVELT_IPC__.invoke(c).catch(() => {}), 0);
      }, cmd);
      const asked = Date.now();
      assert.equal(await within(app.exited), 0, app.output);
      const took = Date.now() - asked;
      assert.ok(took < 1500, `the application took ${took} ms to end`);
      assert.equal(running(probe), false, 'the probe went with the start');
      if (cmd === 'app_restart') {
        const [next] = await waitFor(
          async () => {
            const pids = (await instancesOf(EXECUTABLE, home)).filter((p) => p !== pid);
            return pids.length ? pids : null;
          },
          { what: 'the restarted instance' },
        );
        orphans.push(next);
      }
    });
  }
});
