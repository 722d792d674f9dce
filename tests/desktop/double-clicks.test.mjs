// A real double click of the X server at one fixed point, as a hand makes
// one: whatever the first click makes appear or move under the pointer must
// not take the second. The point is measured once, before the clicks; the
// engine's own click counting decides what is one sequence.
import assert from 'node:assert/strict';
import { chmodSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import {
  chooseOption,
  haveTool,
  launch,
  makeHome,
  signIn,
  sleep,
  startDisplay,
  tearDown,
  waitFor,
  xDoubleClick,
} from './harness.mjs';
import { FAKE_MEDIA, START, STOP, buttonState, clickButton, statusText } from './studioDrive.mjs';

const haveTools = ['Xvfb', 'xdotool'].every(haveTool);

// An ffmpeg that takes its input until the end: the push runs without a server.
function writeStubFfmpeg(home) {
  const stub = join(home, 'ffmpeg');
  writeFileSync(
    stub,
    `#!/bin/sh
[ "$1" = -version ] && { echo 'ffmpeg version 6.0 Copyright (c) 2000-2023 the FFmpeg developers'; exit 0; }
exec cat >/dev/null
`,
  );
  chmodSync(stub, 0o755);
  return stub;
}

describe(
  'a double click at one point',
  { timeout: 300000, skip: !haveTools && 'Xvfb or xdotool is missing' },
  () => {
    let x;
    let standin;
    let home;
    let app;
    let main;
    let windowId;

    before(async () => {
      x = await startDisplay();
      standin = await startStandin({ port: 0, quiet: true, frozen: true });
      home = await makeHome();
      app = await launch({
        home,
        env: {
          DISPLAY: x.display,
          QT_QPA_PLATFORM: 'xcb',
          QTWEBENGINE_CHROMIUM_FLAGS: FAKE_MEDIA,
          KAVELT_API_BASE: standin.apiBase,
          FFMPEG_PATH: writeStubFfmpeg(home),
        },
      });
      main = await app.page('main');
      await signIn(main, 'demo-host');
      await main.waitForSelector('button[aria-haspopup="menu"]', { timeout: 15000 });
      windowId = await x.findWindow('^KAVELTROPellarine$', 'the main window on the display');
    });

    after(() => tearDown({ app, home, standin, display: x }));

    const doubleClick = (element, window = windowId) => xDoubleClick(x, window, element);
    const button = (text, page = main) => page.waitForSelector(`button::-p-text(${text})`);
    // Picks an item of the account menu, opening it unless it is open.
    const menuItem = async (text) => {
      const menu = await main.waitForSelector('button[aria-haspopup="menu"]');
      if ((await menu.evaluate((el) => el.getAttribute('aria-expanded'))) !== 'true') await menu.click();
      await (await main.waitForSelector(`[role="menuitem"]::-p-text(${text})`)).click();
    };
    const requests = (path) => standin.ctx.requests.filter((r) => r.path.endsWith(path)).length;

    test('更多分析师 opens the analysts once', async () => {
      await (await main.waitForSelector('[role="row"]:not(.header)', { timeout: 20000 })).click();
      await (await main.waitForSelector('[role="tab"]::-p-text(分析)')).click();
      await doubleClick(await button('更多分析师'));
      await sleep(500);
      assert.ok(await main.$('button::-p-text(收起分析师)'), 'the analysts are not shown');
    });

    test('保存 of a new radar strategy saves it and opens no rule', async () => {
      await menuItem('📡 异动雷达小窗');
      const radar = await app.page('radar');
      const radarId = await x.findWindow('异动雷达$', 'the radar window on the display');
      await (await button('规则', radar)).click();
      await (await button('+ 新建策略', radar)).click();
      await (await radar.waitForSelector('input[aria-label="策略名称"]')).type('双击测试');
      await doubleClick(await button('保存', radar), radarId);
      await sleep(500);
      assert.ok(await radar.$('::-p-text(双击测试)'), 'the strategy was not saved');
      assert.equal(await radar.$('[role="group"][aria-label="编辑策略"]'), null, 'an editor is open');
      // The window may close before the call answers.
      await app.invoke(radar, 'plugin:window|close').catch(() => {});
    });

    test('一键生成文章 over written text asks and waits for an answer', async () => {
      await (await button('写分析')).click();
      const picker = await main.waitForSelector('input[role="combobox"]', { timeout: 15000 });
      await picker.click();
      await (await main.waitForSelector('[role="option"]', { timeout: 15000 })).click();
      const article = await main.waitForSelector('textarea[aria-label="分析正文"]');
      await article.type('专家自己写的正文');
      await chooseOption(main, '玩法', 'WIN_DRAW_WIN');
      await chooseOption(main, '选项', 'HOME');
      const generated = requests('/generate');

      await doubleClick(await button('一键生成文章'));
      await sleep(1500);
      assert.equal(await article.evaluate((el) => el.value), '专家自己写的正文');
      assert.ok(await main.$('[role="alertdialog"][aria-label="替换正文"]'), 'the question was answered');
      assert.equal(requests('/generate'), generated);
      await (await button('取消')).click();
    });

    test('停止推流 stops the push and starts no other', async () => {
      await menuItem('📡 推流 / 直播间');
      await waitFor(async () => (await buttonState(main, START)) === 'enabled', {
        timeout: 20000,
        what: 'the studio with matches selected',
      });
      const input = await main.waitForSelector('input[placeholder^="rtmp://"]');
      await input.click({ clickCount: 3 });
      await input.type('rtmp://127.0.0.1:1/live/key');
      await clickButton(main, START);
      await waitFor(async () => /^WebRTC：已连接 /.test(await statusText(main)), {
        timeout: 20000,
        what: 'the push to go live',
      });

      await doubleClick(await button(STOP));
      // Longer than the shell's status poll: a new push shows by then.
      await sleep(4000);
      assert.notEqual(await buttonState(main, START), 'absent', 'a push runs');
      assert.deepEqual(await app.invoke(main, 'local_push_status'), { ok: true, value: 'idle' });
    });
    test('登录 after a refusal tries once more and stays on the sign-in form', async () => {
      await menuItem('退出登录');
      const guest = await main
        .waitForSelector('button::-p-text(登录 / 注册)', { timeout: 3000 })
        .catch(() => null);
      await guest?.click();
      await (await main.waitForSelector('input[autocomplete="username"]')).type('demo-host');
      await (await main.waitForSelector('input[autocomplete="current-password"]')).type('not-the-password');
      await (await main.waitForSelector('button[type="submit"]')).click();
      await main.waitForSelector('form[aria-label="登录"] [role="alert"]', { timeout: 15000 });
      const before = requests('/auth/login');

      await doubleClick(await main.waitForSelector('button[type="submit"]'));
      await waitFor(() => requests('/auth/login') > before, { what: 'the second attempt' });
      await sleep(1500);
      assert.equal(await main.$('::-p-text(激活账号（跨侧）)'), null, 'the form turned to the activation');
      assert.ok(await main.$('form[aria-label="登录"] [role="alert"]'), 'the refusal is not shown');
      assert.equal(requests('/auth/login'), before + 1);
    });
  },
);
