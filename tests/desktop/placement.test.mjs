// Where the always-on-top extra windows open on a real screen (1600 × 1000)
// beside a maximized main window: neither covers the other, and neither
// covers the account menu, whose "退出登录" a real click still reaches.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import {
  boxesOverlap,
  elementScreenBox,
  haveTool,
  launch,
  makeHome,
  signIn,
  startDisplay,
  tearDown,
  waitFor,
  windowBox,
  xClickAt,
} from './harness.mjs';

describe(
  'extra windows beside a maximized main window',
  { skip: !(haveTool('Xvfb') && haveTool('xdotool')) && 'Xvfb or xdotool missing', timeout: 180000 },
  () => {
    let standin;
    let screen;
    let home;
    let app;
    let main;

    before(async () => {
      standin = await startStandin({ port: 0, quiet: true });
      screen = await startDisplay();
      home = await makeHome();
      app = await launch({
        home,
        env: { KAVELT_API_BASE: standin.apiBase, DISPLAY: screen.display, QT_QPA_PLATFORM: 'xcb' },
      });
      main = await app.page('main');
      await signIn(main, 'demo-host');
      await main.waitForSelector('::-p-aria([name="demo-host ▾"])', { timeout: 30000 });
      // Maximized: the whole screen (the virtual display has no window manager to ask).
      const id = await screen.findWindow('^KAVELTROPellarine', 'the main window on the display');
      screen.xdotool('windowmove', id, '0', '0');
      screen.xdotool('windowsize', id, '1600', '1000');
      await waitFor(async () => (await main.evaluate(() => innerWidth)) === 1600, {
        what: 'the maximized window',
      });
    });

    after(() => tearDown({ app, main, home, standin, display: screen }));

    test('the widget and the radar window leave each other and "退出登录" clear', async () => {
      await (await main.waitForSelector('::-p-aria([name="🪟 比分小窗"])')).click();
      const widget = await app.page('widget');
      await (await main.waitForSelector('::-p-aria([name="demo-host ▾"])')).click();
      await (await main.waitForSelector('::-p-aria([name="📡 异动雷达小窗"][role="menuitem"])')).click();
      const radar = await app.page('radar');
      await waitFor(async () => (await radar.evaluate(() => innerWidth)) === 460, {
        what: 'the radar window',
      });
      const widgetBox = await windowBox(widget);
      const radarBox = await windowBox(radar);
      assert.equal(
        boxesOverlap(widgetBox, radarBox),
        false,
        `widget ${JSON.stringify(widgetBox)} and radar ${JSON.stringify(radarBox)} overlap`,
      );

      await (await main.waitForSelector('::-p-aria([name="demo-host ▾"])')).click();
      const item = await main.waitForSelector('::-p-aria([name="退出登录"][role="menuitem"])');
      const onScreen = await elementScreenBox(item);
      for (const [name, box] of [
        ['widget', widgetBox],
        ['radar', radarBox],
      ])
        assert.equal(
          boxesOverlap(onScreen, box),
          false,
          `"退出登录" ${JSON.stringify(onScreen)} under the ${name}`,
        );

      // a real click there signs out
      xClickAt(screen, onScreen);
      await main.waitForSelector('input[autocomplete="username"]', { timeout: 10000 });
    });
  },
);
