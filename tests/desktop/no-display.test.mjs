// Without a display the executable ends with its own failure line and code
// instead of an abort inside Qt.
import assert from 'node:assert/strict';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { homeEnv, launchAgain, makeHome, removeHome } from './harness.mjs';

describe('start-up without a display', { timeout: 60000 }, () => {
  let home;
  beforeEach(async () => {
    home = await makeHome();
  });
  afterEach(async () => {
    await removeHome(home);
  });

  const sessionEnv = () => ({ PATH: process.env.PATH, ...homeEnv(home) });

  const cases = [
    { name: 'nothing set', env: {}, reason: /DISPLAY is not set/ },
    {
      name: 'an X display nobody serves',
      env: { DISPLAY: ':943' },
      reason: /cannot connect to display :943/,
    },
    { name: 'xcb asked for by name', env: { QT_QPA_PLATFORM: 'xcb' }, reason: /xcb: DISPLAY is not set/ },
    { name: 'Wayland asked for by name', env: { QT_QPA_PLATFORM: 'wayland' }, reason: /WAYLAND_DISPLAY/ },
    { name: 'a display named on the command line', env: {}, args: ['-display', ':944'], reason: /:944/ },
    // A Wayland variable left over from another session names a socket
    // nobody serves: the X check still decides.
    {
      name: 'a Wayland name with no compositor',
      env: { WAYLAND_DISPLAY: 'wayland-nowhere' },
      reason: /wayland: no compositor at .*\/runtime\/wayland-nowhere; xcb: DISPLAY is not set/,
    },
    {
      name: 'a Wayland name and an X display nobody serves',
      env: { WAYLAND_DISPLAY: 'wayland-nowhere', DISPLAY: ':945' },
      reason: /wayland-nowhere.*cannot connect to display :945/,
    },
    {
      name: 'a Wayland session with no compositor',
      env: { WAYLAND_DISPLAY: 'wayland-nowhere', XDG_SESSION_TYPE: 'wayland' },
      reason: /wayland: no compositor at/,
    },
    {
      name: 'Wayland by name with no compositor',
      env: { WAYLAND_DISPLAY: 'wayland-nowhere', QT_QPA_PLATFORM: 'wayland' },
      reason: /\(wayland: no compositor at .*wayland-nowhere\)$/,
    },
    {
      name: 'a Wayland socket path that is no socket',
      env: { WAYLAND_DISPLAY: '/dev/null', QT_QPA_PLATFORM: 'wayland' },
      reason: /no compositor at \/dev\/null/,
    },
  ];
  for (const c of cases) {
    test(`${c.name}: exit 101 with the failure line`, async () => {
      const run = await launchAgain({ ...sessionEnv(), ...c.env }, { args: c.args ?? [] });
      assert.equal(run.code, 101, run.output);
      const lines = run.output.trim().split('\n');
      assert.equal(lines.length, 1, run.output);
      assert.match(lines[0], /^error while running mirovane: no display to open windows on \(/);
      assert.match(lines[0], c.reason);
    });
  }
});
