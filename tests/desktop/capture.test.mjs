// Screen capture for the studio: granted to the app page on a real display.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import { launch, makeHome, removeHome } from './harness.mjs';

const haveXvfb = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v xvfb-run'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

test(
  'captures the screen for the app page',
  { timeout: 60000, skip: !haveXvfb && 'xvfb-run is missing' },
  async () => {
    const home = await makeHome();
    const app = await launch({ home, xvfb: true });
    try {
      const main = await app.page('main');
      // The engine asks for a user gesture before it shares a screen.
      await main.evaluate(() => {
        document.body.addEventListener(
          'click',
          () => {
            window.__capture = navigator.mediaDevices.getDisplayMedia({ video: true }).then(
              (stream) => {
                const kinds = stream.getTracks().map((t) => t.kind);
                stream.getTracks().forEach((t) => t.stop());
                return kinds;
              },
              (err) => `${err.name}: ${err.message}`,
            );
          },
          { once: true },
        );
      });
      await main.mouse.click(20, 20);
      assert.deepEqual(await main.evaluate(() => window.__capture), ['video']);
    } finally {
      await app.stop();
      await removeHome(home);
    }
  },
);
