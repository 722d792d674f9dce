// What the page needs of the engine on a real display: screen capture for
// the studio and clipboard writes for copying text, granted to the app page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';
import { launch, makeHome, removeHome } from './harness.mjs';

const haveXvfb = (() => {
  try {
    execFileSync('sh', ['-c', 'command -v xvfb-run'], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
})();

// The engine wants a user gesture for both: `arm` installs a one-time click
// handler that stores its promise in window.__clicked; then a real click.
async function afterClick(page, arm) {
  await page.evaluate(arm);
  await page.mouse.click(20, 20);
  return page.evaluate(() =>
    window.__clicked.then(
      (value) => value,
      (err) => `${err.name}: ${err.message}`,
    ),
  );
}

describe(
  'engine facilities on a display',
  { timeout: 60000, skip: !haveXvfb && 'xvfb-run is missing' },
  () => {
    let home;
    let app;
    let main;

    before(async () => {
      home = await makeHome();
      app = await launch({ home, xvfb: true });
      main = await app.page('main');
    });

    after(async () => {
      await app?.stop();
      if (home) await removeHome(home);
    });

    test('captures the screen', async () => {
      const kinds = await afterClick(main, () => {
        document.body.addEventListener(
          'click',
          () => {
            window.__clicked = navigator.mediaDevices.getDisplayMedia({ video: true }).then((stream) => {
              const found = stream.getTracks().map((t) => t.kind);
              stream.getTracks().forEach((t) => t.stop());
              return found;
            });
          },
          { once: true },
        );
      });
      assert.deepEqual(kinds, ['video']);
    });

    test('writes the clipboard but does not read it', async () => {
      const written = await afterClick(main, () => {
        document.body.addEventListener(
          'click',
          () => {
            window.__clicked = navigator.clipboard.writeText('复制的文章').then(() => 'written');
          },
          { once: true },
        );
      });
      assert.equal(written, 'written');
      const read = await main.evaluate(() =>
        navigator.clipboard.readText().then(
          () => 'read',
          (err) => err.name,
        ),
      );
      assert.equal(read, 'NotAllowedError');
    });
  },
);
