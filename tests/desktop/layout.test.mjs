// Every view as a person sees it in the real window: at the default size
// (1280 × 820) and at the smallest (1024 × 700), on a 1600 × 1000 screen,
// nothing is cut off without a way to scroll to it, no figure breaks over
// lines, no label breaks inside a word, no control is too narrow to see or
// drawn in light colours; the same for the update bars and the two extra
// windows; and the always-on-top radar window leaves "退出登录" in the
// account menu usable. Signed in by e-mail, as after a registration: the
// header then shows the whole address.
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
  standinControl,
  startDisplay,
  tearDown,
  waitFor,
  windowBox,
  xClickAt,
} from './harness.mjs';
import { walkMainWindow, walkRadarWindow, walkUpdateBars, walkWidgetWindow } from './layoutCheck.mjs';

const ACCOUNT = 'demo-host@kaveltro.example';

const haveTools = ['Xvfb', 'xdotool'].every(haveTool);

// Faults of one kind at one place, counted, with one example each: a
// hundred rows cut the same way read as one line.
function summary(faults) {
  const groups = new Map();
  for (const fault of faults) {
    const key = fault.replace(/ "[^"]*"/g, '');
    const group = groups.get(key) ?? { example: fault, count: 0 };
    group.count++;
    groups.set(key, group);
  }
  return [...groups.values()].map((g) => (g.count > 1 ? `${g.example} (×${g.count})` : g.example)).join('\n');
}

describe(
  'views at real window sizes',
  { skip: !haveTools && 'Xvfb or xdotool missing', timeout: 600000 },
  () => {
    let standin;
    let screen;
    let home;
    let app;
    let main;
    const innerSize = (page) => page.evaluate(() => `${innerWidth}x${innerHeight}`);

    const control = (...args) => standinControl(standin)(...args);

    before(async () => {
      // the updater asks the update server at its fixed address
      standin = await startStandin({ port: 17800, quiet: true });
      screen = await startDisplay();
      home = await makeHome();
      app = await launch({
        home,
        env: { KAVELT_API_BASE: standin.apiBase, DISPLAY: screen.display, QT_QPA_PLATFORM: 'xcb' },
      });
      main = await app.page('main');
      // an expert with an approved host application: every view is open to it
      await signIn(main, ACCOUNT);
      await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 30000 });
    });

    after(() => tearDown({ app, main, home, standin, display: screen }));

    for (const [width, height] of [
      [1280, 820],
      [1024, 700],
    ]) {
      test(`every main view fits at ${width} × ${height}`, async () => {
        const id = await screen.findWindow('^KAVELTROPellarine$', 'the main window on the display');
        screen.xdotool('windowsize', id, String(width), String(height));
        await waitFor(async () => (await innerSize(main)) === `${width}x${height}`, {
          what: 'the window size',
        });
        const faults = [...(await walkMainWindow(main)), ...(await walkUpdateBars(main, control))];
        assert.equal(summary(faults), '');
      });
    }

    let radar;
    const menuButton = () => main.waitForSelector(`::-p-aria([name="${ACCOUNT} ▾"])`);

    test('the radar window fits at its default size', async () => {
      await (await menuButton()).click();
      await (await main.waitForSelector('::-p-aria([name="📡 异动雷达小窗"][role="menuitem"])')).click();
      radar = await app.page('radar');
      await waitFor(async () => (await innerSize(radar)) === '460x560', { what: 'the radar window size' });
      assert.equal(summary(await walkRadarWindow(radar)), '');
    });

    test('the widget window fits at its default size', async () => {
      await (await main.waitForSelector('::-p-aria([name="🪟 比分小窗"])')).click();
      const widget = await app.page('widget');
      await waitFor(async () => (await innerSize(widget)) === '380x480', { what: 'the widget size' });
      assert.equal(summary(await walkWidgetWindow(widget)), '');
    });

    test('"退出登录" stays usable beside the radar window', async () => {
      // The menu open again: the point a user would click on "退出登录", on the
      // screen, must not fall inside the radar window.
      await (await menuButton()).click();
      const item = await main.waitForSelector('::-p-aria([name="退出登录"][role="menuitem"])');
      const onScreen = await elementScreenBox(item);
      const radarBox = await windowBox(radar);
      assert.equal(
        boxesOverlap(onScreen, radarBox),
        false,
        `"退出登录" ${JSON.stringify(onScreen)} under the radar window ${JSON.stringify(radarBox)}`,
      );

      // and a real click there reaches it: the user is signed out
      xClickAt(screen, onScreen);
      await main.waitForSelector('input[autocomplete="username"]', { timeout: 10000 });
    });
  },
);
