// Links meant for a new window leave the app for the user's browser, as far
// as the opener's scope allows. Runs on a virtual display: the offscreen
// platform has no URL handler. A stand-in xdg-open records what it is given.
import assert from 'node:assert/strict';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { APP_ORIGIN, launch, makeHome, removeHome, waitFor } from './harness.mjs';

const ALLOWED = 'http://127.0.0.1:17800/downloads/';

test('a new-window link opens in the browser only as the scope allows', { timeout: 120000 }, async () => {
  const home = await makeHome();
  const bin = join(home, 'bin');
  const log = join(home, 'opened.txt');
  await mkdir(bin);
  await writeFile(join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const app = await launch({ home, keyring: false, xvfb: true, env: { PATH: `${bin}:${process.env.PATH}` } });
  try {
    const main = await app.page('main');
    // [link attributes, keys held, whether the browser gets it]
    const cases = [
      [{ href: `${ALLOWED}blank`, target: '_blank' }, [], true],
      [{ href: `${ALLOWED}ctrl` }, ['Control'], true],
      [{ href: `${ALLOWED}shift` }, ['Shift'], true],
      [{ href: `${ALLOWED}alt`, target: '_blank' }, ['Alt'], false],
      [{ href: `${ALLOWED}taken`, target: '_blank', taken: true }, [], false],
      [{ href: 'http://other.test/', target: '_blank' }, [], false],
      [{ href: 'ftp://127.0.0.1:17800/x', target: '_blank' }, [], false],
      [{ href: `${ALLOWED}plain` }, [], false],
      [{ href: `${ALLOWED}base`, base: '_blank' }, [], true],
    ];
    for (const [link, keys] of cases) {
      const handle = await main.evaluateHandle(({ href, target, taken, base }) => {
        document.querySelectorAll('a.probe, base').forEach((e) => e.remove());
        if (base) {
          const b = document.createElement('base');
          b.target = base;
          document.head.append(b);
        }
        const a = document.createElement('a');
        a.className = 'probe';
        a.href = href;
        if (target) a.target = target;
        a.textContent = 'probe';
        a.style.cssText = 'position:fixed;left:10px;top:10px;z-index:99999;padding:20px;background:#fff';
        if (taken) a.addEventListener('click', (e) => e.preventDefault());
        document.body.append(a);
        return a;
      }, link);
      for (const key of keys) await main.keyboard.down(key);
      await handle.click();
      for (const key of keys) await main.keyboard.up(key);
    }
    const expected = cases.filter(([, , opened]) => opened).map(([link]) => link.href);
    const opened = await waitFor(
      async () => {
        const lines = (await readFile(log, 'utf8').catch(() => '')).split('\n').filter(Boolean);
        return lines.length >= expected.length && lines;
      },
      { what: 'the browser to be asked' },
    );
    // Give a wrongly opened link the time to show up as well.
    await new Promise((r) => setTimeout(r, 500));
    const final = (await readFile(log, 'utf8')).split('\n').filter(Boolean);
    assert.deepEqual(final.sort(), expected.sort());
    assert.equal(opened.length, expected.length);
    assert.ok(main.url().startsWith(APP_ORIGIN));
  } finally {
    await app.stop();
    await removeHome(home);
  }
});
