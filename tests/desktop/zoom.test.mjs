// App windows keep their scale: Ctrl + wheel does not zoom the page, while a
// plain wheel still reaches it. Real X input needs a display of our own.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { launch, makeHome, removeHome, startDisplay, waitFor } from './harness.mjs';

test(
  'Ctrl + wheel leaves the page unzoomed; a plain wheel still reaches it',
  { timeout: 90000 },
  async () => {
    const { display, xdotool, stop } = await startDisplay();
    const home = await makeHome();
    const app = await launch({ home, keyring: false, env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    try {
      const main = await app.page('main');
      await main.evaluate(() => {
        window.__wheels = 0;
        addEventListener('wheel', () => window.__wheels++, { passive: true });
      });
      const id = await waitFor(() => xdotool('search', '--name', 'KAVELTROPellarine').trim().split('\n')[0], {
        what: 'the main window on the display',
      });
      xdotool('mousemove', '--window', id, '400', '400');
      const scale = () => main.evaluate(() => [innerWidth, devicePixelRatio]);
      const before = await scale();

      for (let i = 0; i < 5; i++) xdotool('keydown', 'ctrl', 'click', '4', 'keyup', 'ctrl');
      xdotool('click', '5');
      await waitFor(() => main.evaluate(() => window.__wheels > 0), { what: 'the plain wheel event' });
      assert.deepEqual(await scale(), before);
      assert.equal(await main.evaluate(() => window.__wheels), 1);
    } finally {
      await app.stop();
      await removeHome(home);
      stop();
    }
  },
);
