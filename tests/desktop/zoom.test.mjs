// App windows keep their scale: Ctrl + wheel does not zoom the page, while a
// plain wheel still reaches it. Real X input needs a display of our own.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { test } from 'node:test';
import { launch, makeHome, removeHome, waitFor } from './harness.mjs';

// Xvfb picks a free display and writes its number to the given descriptor.
function startDisplay() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ display: `:${text.trim()}`, stop: () => child.kill() });
    });
    child.once('exit', (code) => reject(new Error(`Xvfb exited (${code})`)));
  });
}

test(
  'Ctrl + wheel leaves the page unzoomed; a plain wheel still reaches it',
  { timeout: 90000 },
  async () => {
    const { display, stop } = await startDisplay();
    const home = await makeHome();
    const app = await launch({ home, keyring: false, env: { DISPLAY: display, QT_QPA_PLATFORM: 'xcb' } });
    try {
      const main = await app.page('main');
      await main.evaluate(() => {
        window.__wheels = 0;
        addEventListener('wheel', () => window.__wheels++, { passive: true });
      });
      const xdotool = (...args) =>
        execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString();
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
