// The built page in Chromium through the harness: it loads under the app's
// content-security policy and reaches the stand-in through the bridge.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  // frozen at the real time, so that the page's own clock and the world agree
  h = await startHarness({ frozen: true });
});
afterEach(() => h.closePages());
after(() => h?.close());

test('the page loads with the bridge installed and no CSP violation', async () => {
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await page.waitForFunction(() => document.querySelector('#app')?.childElementCount > 0, {
    timeout: 10_000,
  });
  const meta = await page.evaluate(() => document.head.firstElementChild?.getAttribute('http-equiv'));
  assert.equal(meta, 'Content-Security-Policy');
  assert.equal(await page.evaluate(() => window.__KAVELT_IPC__.windowLabel), 'main');
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
});

test('api_request from the page answers a match list in the shell reply shape', async () => {
  const { page } = await h.openPage('index.html');
  const reply = await page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('api_request', {
      method: 'get',
      path: '/matches?status=IN_PLAY&pageSize=100&pageNum=1',
    }),
  );
  assert.equal(reply.status, 200);
  assert.equal(reply.retryAfter, null);
  const env = JSON.parse(reply.body);
  assert.equal(env.code, 0);
  assert.ok(env.data.records.length > 0);
  assert.ok(env.data.records.every((m) => m.status === 'IN_PLAY'));
  // refusals reach the page as rejected promises with the shell's text
  const refused = await page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('api_request', { path: '/matches' }).then(
      () => 'resolved',
      (e) => e,
    ),
  );
  assert.equal(
    refused,
    'invalid args `method` for command `api_request`: command api_request missing required key method',
  );
});

test('the policy refuses a connection outside the listed hosts', async () => {
  const opened = await h.openPage('index.html');
  await opened.page.evaluate(() => fetch('http://127.0.0.2:9/x').catch(() => {}));
  const violations = await h.cspViolations(opened);
  assert.ok(
    violations.some((v) => v.includes('connect-src')),
    violations.join('\n'),
  );
});

test("requests to the build's stand-in port reach this test's stand-in", async () => {
  await h.control('update', { minVersion: '0.9.0' });
  const { page } = await h.openPage('index.html');
  const policy = await page.evaluate(() =>
    fetch('http://127.0.0.1:17800/update/mirovane-cn/policy.json', { cache: 'no-store' }).then((r) =>
      r.json(),
    ),
  );
  assert.equal(policy.minVersion, '0.9.0');
  await h.control('reset', {});
});

test('app events reach every listening page with the sender label, across windows', async () => {
  const main = await h.openPage('index.html');
  const widget = await h.openPage('index.html?view=widget');
  const listen = (p) =>
    p.page.evaluate(async () => {
      window.__got = [];
      const ipc = window.__KAVELT_IPC__;
      ipc.onevent = (e) => window.__got.push(e);
      return ipc.invoke('plugin:event|listen', { event: 'live://pins' });
    });
  await listen(main);
  const widgetId = await listen(widget);
  await main.page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('plugin:event|emit', { event: 'live://pins', payload: ['42'] }),
  );
  for (const p of [main, widget]) {
    await p.page.waitForFunction(() => window.__got.length > 0, { timeout: 5000 });
    const [e] = await p.page.evaluate(() => window.__got);
    assert.equal(e.event, 'live://pins');
    assert.deepEqual(e.payload, ['42']);
    assert.equal(e.windowLabel, 'main');
  }
  assert.equal(typeof widgetId, 'number');
  await main.page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('plugin:event|emit_to', {
      target: 'widget',
      event: 'live://pins',
      payload: [],
    }),
  );
  await widget.page.waitForFunction(() => window.__got.length === 2, { timeout: 5000 });
  assert.equal(await main.page.evaluate(() => window.__got.length), 1);
});

test('a window the page creates opens as a page of the same session', async () => {
  const main = await h.openPage('index.html');
  await main.page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('plugin:webview|create_webview_window', {
      options: { label: 'radar', url: 'index.html?view=radar', title: '雷达', width: 420, height: 640 },
    }),
  );
  const labels = await main.page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('plugin:window|get_all_windows'),
  );
  assert.ok(labels.includes('radar'));
  const again = await main.page.evaluate(() =>
    window.__KAVELT_IPC__
      .invoke('plugin:webview|create_webview_window', {
        options: { label: 'radar', url: 'index.html?view=radar' },
      })
      .catch((e) => e),
  );
  assert.equal(again, 'a window with label `radar` already exists');
});

test('the page signs in through its form against the stand-in, with no CSP violation', async () => {
  const since = (await h.control('requests')).at(-1)?.seq ?? 0;
  const opened = await h.openPage('index.html');
  const { page } = opened;
  const byName = (name, role = 'button') =>
    page.waitForSelector(`::-p-aria([name="${name}"][role="${role}"])`, { timeout: 10_000 });
  await (await byName('登录 / 注册')).click();
  await (await byName('账号（用户名/邮箱）', 'textbox')).type('demo-user');
  await (await byName('密码', 'textbox')).type('demo1234');
  await (await byName('登录')).click();
  await byName('demo-user ▾');

  const stored = JSON.parse(await h.invoke('token_load', { account: 'session' }));
  assert.equal(stored.account, 'demo-user');
  assert.equal(stored.clientRole, 'USER');
  // the sign-in went through the bridge to the API; the password never reaches the log
  const log = await h.control(`requests?since=${since}&path=/api/tessaric/auth/login`);
  assert.deepEqual(
    log.map((r) => [r.method, r.status, r.body.password]),
    [['POST', 200, '***']],
  );
  // what the signed-in board loads next stays inside the policy too
  await new Promise((r) => setTimeout(r, 500));
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
  await h.invoke('token_clear', { account: 'session' });
});

// Pages that only need a user start from h.seedSession(account).
test('a seeded session is what the page restores', async () => {
  const record = await h.seedSession('demo-expert');
  const { page } = await h.openPage('index.html');
  const stored = await page.evaluate(() =>
    window.__KAVELT_IPC__.invoke('token_load', { account: 'session' }),
  );
  assert.deepEqual(JSON.parse(stored), record);
  // The page itself took it up: the account in the header, the expert's views
  // in the navigation, no guest mode.
  await page.waitForSelector('.account-name', { timeout: 10_000 });
  assert.equal(await page.$eval('.account-name', (b) => b.textContent.trim()), 'demo-expert ▾');
  const nav = await page.$$eval('nav[aria-label="主导航"] button', (bs) =>
    bs.map((b) => b.textContent.trim()),
  );
  assert.ok(nav.includes('写分析'), nav.join(' '));
  assert.equal(await page.evaluate(() => document.body.textContent.includes('游客只读模式')), false);
  assert.equal(await page.title(), 'KAVELTROPellarine · 看盘');
  await h.invoke('token_clear', { account: 'session' });
});
