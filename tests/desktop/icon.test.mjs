// Every window shows the executable's own icon. Runs on a virtual X display,
// where the icon is what the window manager reads: the window's _NET_WM_ICON.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, realpathSync } from 'node:fs';
import { test } from 'node:test';
import { EXECUTABLE, instancesOf, launch, makeHome, removeHome, waitFor } from './harness.mjs';

const haveTools = ['xvfb-run', 'xdotool', 'xprop'].every((tool) => {
  try {
    execFileSync('sh', ['-c', 'command -v "$0"', tool], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
});

// Title and the first icon's size of each named X window of process `pid`.
function windowIcons(pid, xEnv) {
  const env = { ...process.env, ...xEnv };
  const stdio = ['ignore', 'pipe', 'ignore'];
  let ids = [];
  try {
    ids = execFileSync('xdotool', ['search', '--pid', String(pid)], { env, stdio, encoding: 'utf8' }).split(
      '\n',
    );
  } catch {
    return [];
  }
  const found = [];
  const xprop = (id, ...args) =>
    execFileSync('xprop', ['-id', id, '-notype', ...args], { env, stdio, encoding: 'utf8' });
  for (const id of ids.filter(Boolean)) {
    const title = /^WM_NAME = "(.*)"$/m.exec(xprop(id, 'WM_NAME'))?.[1];
    if (!title) continue;
    // Its first image's size (xprop draws it; -len leaves the rest unread).
    const size = /^_NET_WM_ICON = \s*Icon \((\d+) x (\d+)\)/m.exec(xprop(id, '-len', '8', '_NET_WM_ICON'));
    found.push({ title, icon: size ? `${size[1]}x${size[2]}` : null });
  }
  return found.sort((a, b) => a.title.localeCompare(b.title));
}

test(
  '"main" and a window opened later carry the icon',
  { timeout: 90000, skip: !haveTools && 'X tools missing' },
  async () => {
    const home = await makeHome();
    const app = await launch({ home, keyring: false, xvfb: true });
    try {
      const main = await app.page('main');
      const opened = await app.invoke(main, 'plugin:webview|create_webview_window', {
        options: { label: 'widget', url: 'index.html', title: 'icon-probe' },
      });
      assert.equal(opened.ok, true, JSON.stringify(opened));
      await app.page('widget');

      const [pid] = await instancesOf(realpathSync(EXECUTABLE), home);
      // The virtual display and its cookie, as the application got them.
      const environ = readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
      const xEnv = Object.fromEntries(
        environ.filter((v) => /^(DISPLAY|XAUTHORITY)=/.test(v)).map((v) => v.split(/=(.*)/s).slice(0, 2)),
      );
      const windows = await waitFor(
        () => {
          const all = windowIcons(pid, xEnv);
          return all.some((w) => w.title === 'icon-probe') && all.length >= 2 && all;
        },
        { what: 'both windows on the display' },
      );
      for (const w of windows) assert.match(w.icon ?? 'none', /^\d+x\d+$/, `window "${w.title}" has no icon`);
    } finally {
      await app.stop();
      await removeHome(home);
    }
  },
);
