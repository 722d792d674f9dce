// What the page needs of the engine on a real display: screen capture for
// the studio, which this engine can only take as the whole screen and so
// asks the user about first, and clipboard writes for copying text, granted
// to the app page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { haveTool, launch, makeHome, removeHome, sleep, startDisplay, waitFor } from './harness.mjs';

const haveTools = ['Xvfb', 'xdotool'].every(haveTool);

// The clicks of one test land on one point: each waits out the double-click
// interval, or the page takes it as the second click of a double click and
// drops it.
const DOUBLE_CLICK_GAP_MS = 800;

// The engine wants a user gesture for both: `arm` installs a one-time click
// handler that stores its promise in window.__clicked; then a real click.
async function afterClick(page, arm) {
  await page.evaluate(arm);
  await sleep(DOUBLE_CLICK_GAP_MS);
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
  { timeout: 90000, skip: !haveTools && 'Xvfb or xdotool is missing' },
  () => {
    let x;
    let home;
    let app;
    let main;

    before(async () => {
      x = await startDisplay();
      home = await makeHome();
      app = await launch({ home, env: { DISPLAY: x.display, QT_QPA_PLATFORM: 'xcb' } });
      main = await app.page('main');
    });

    after(async () => {
      await app?.stop();
      if (home) await removeHome(home);
      x?.stop();
    });

    const armDisplayCapture = () => {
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
    };

    // The question about sharing the whole screen, answered with `keys`.
    async function answerScreenQuestion(keys) {
      const id = await waitFor(
        () => {
          try {
            return x.xdotool('search', '--onlyvisible', '--name', '共享整个屏幕').trim().split('\n')[0];
          } catch {
            return null; // not shown yet
          }
        },
        { what: 'the question before the screen is shared' },
      );
      x.xdotool('windowfocus', '--sync', id, 'key', ...keys);
      return id;
    }

    test('shares the screen only once the user agrees, and nothing when the user cancels', async () => {
      const cancelled = afterClick(main, armDisplayCapture);
      await answerScreenQuestion(['Escape']);
      // The studio reads this refusal as the picker cancelled (the engine's
      // text for it is its own).
      assert.match(await cancelled, /^NotAllowedError: /);

      const agreed = afterClick(main, armDisplayCapture);
      await answerScreenQuestion(['alt+s']);
      assert.deepEqual(await agreed, ['video']);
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
