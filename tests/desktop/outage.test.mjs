// A server outage as the user lives it, in the real windows on a virtual
// display: the board's feed status and the widget's badge stop calling the
// numbers live as soon as the first poll fails, and once the server is back
// the settings read the e-mail binding again by themselves.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { haveTool, launch, makeHome, signIn, sleep, standinControl, tearDown, waitFor } from './harness.mjs';

describe('a server outage', { skip: !haveTool('xvfb-run') && 'xvfb-run missing', timeout: 240000 }, () => {
  let standin;
  let home;
  let app;
  let main;

  const control = (...args) => standinControl(standin)(...args);
  const text = (page, selector) =>
    page.evaluate((s) => document.querySelector(s)?.textContent.replace(/\s+/g, ' ').trim() ?? '', selector);

  before(async () => {
    standin = await startStandin({ port: 0, quiet: true });
    home = await makeHome();
    app = await launch({ home, xvfb: true, env: { KAVELT_API_BASE: standin.apiBase } });
    main = await app.page('main');
    await signIn(main, 'demo-host');
    await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 30000 });
  });

  after(() => tearDown({ app, main, home, standin }));

  test('the feed status and the widget say so at once, and the settings recover by themselves', async () => {
    await (await main.waitForSelector('::-p-aria([name="🪟 比分小窗"])')).click();
    const widget = await app.page('widget');
    await widget.waitForSelector('[data-view="widget"] .wrow', { timeout: 20000 });
    const badge = () => text(widget, '.whead [role="status"]');
    assert.equal(await badge(), '主窗实时');

    // a live match selected: its feed status shows above its odds
    await main.$eval('[data-view="board"] [data-match-id]', (row) => row.click());
    const status = () => text(main, '.match-head .meta');
    await waitFor(async () => (await status()).includes('实时已连接'), { what: 'a live feed status' });

    await control('fault', { target: 'any', drop: true, times: 0 });
    await control('feed', { down: true });
    await waitFor(async () => (await status()).includes('实时未连接 · 轮询失败'), {
      timeout: 3000,
      what: 'the failed poll said in the feed status',
    });
    // The widget hears it through the board's ticks, seconds later at worst
    // (over 3 s in 2 of 3 full test runs), where it said "主窗实时" over
    // minute-old numbers for the whole outage.
    await waitFor(async () => (await badge()) === '主窗断线', {
      timeout: 10000,
      what: "the widget's badge to say the main window is cut off",
    });

    // what was read before the outage is no longer answered from the client's 10 s cache
    await sleep(10_000);
    await main.evaluate(() =>
      [...document.querySelectorAll('nav button')].find((b) => b.textContent.trim() === '设置').click(),
    );
    const email = () => text(main, '[aria-labelledby="settings-email-heading"]');
    // its read may wait behind the board's polls, which retry in the same client
    await waitFor(async () => (await email()).includes('暂时无法读取邮箱绑定状态'), {
      timeout: 60000,
      what: 'the binding unread',
    });

    await control('faults', undefined, 'DELETE');
    await control('feed', { down: false });
    // no click on "重试"
    await waitFor(async () => (await email()).includes('已绑定：'), {
      timeout: 25000,
      what: 'the binding read again by itself',
    });
  });
});
