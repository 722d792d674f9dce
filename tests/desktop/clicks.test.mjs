// A double click in the real engine is one action. The engine numbers the
// clicks of a sequence; the second one can arrive after a quick answer to the
// first has enabled the button again.
import assert from 'node:assert/strict';
import { setTimeout as sleep } from 'node:timers/promises';
import { test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { clickText, launch, makeHome, removeHome } from './harness.mjs';

test('a double-clicked sign-in sends one request', { timeout: 120000 }, async () => {
  const standin = await startStandin({ port: 0, quiet: true, frozen: true });
  const home = await makeHome();
  let app;
  try {
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    const main = await app.page('main');
    await clickText(main, '登录 / 注册');
    await (await main.waitForSelector('input[autocomplete="username"]')).type('demo-user');
    // Refused, so the form stays and its button is enabled again at once.
    await (await main.waitForSelector('input[autocomplete="current-password"]')).type('not-the-password');
    const logins = () => standin.ctx.requests.filter((r) => r.path.endsWith('/auth/login')).length;
    // The refusal's line moves the button: it is clicked where it is each time.
    const clickSubmit = async (clickCount) => {
      const box = await (await main.waitForSelector('button[type="submit"]')).boundingBox();
      await main.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount });
    };

    await clickSubmit(1);
    await main.waitForSelector('form[aria-label="登录"] [role="alert"]', { timeout: 15000 });
    // The second click of the same sequence, after the refusal came back.
    await clickSubmit(2);
    await sleep(1000);
    assert.equal(logins(), 1);

    // A click of its own is a new attempt.
    await clickSubmit(1);
    await sleep(1000);
    assert.equal(logins(), 2);
  } finally {
    await app?.stop();
    await standin.close();
    await removeHome(home);
  }
});
