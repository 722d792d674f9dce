// The account flows of the main window in Chromium against the stand-in:
// guest start, sign-in and sign-out through the page, a refused sign-in, and
// the forced upgrade that the maker's policy demands.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { bridgeScript } from '../../tools/standin/bridge-client.mjs';

// The page asks for the policy at the update base it was built with (the
// local profile's fixed stand-in port); those requests are answered by this
// test's stand-in instead.
const BUILT_UPDATE_ORIGIN = 'http://127.0.0.1:17800';

// A clock for the page's timers that the test can move forward: every
// setTimeout still fires in order, but `__advanceTo(t)` moves the clock to t
// and brings due times closer, so that a 15 s wait costs no real time.
// `__firstTimerAt(delay)` tells when the page first armed a timer of that
// delay, so that a test can step to just before and just after it.
function timerShim() {
  const realSet = window.setTimeout.bind(window);
  const realClear = window.clearTimeout.bind(window);
  const pending = new Map();
  const firstArmed = new Map();
  let skew = 0;
  let seq = 1;
  const now = () => performance.now() + skew;
  window.setTimeout = (fn, delay = 0, ...args) => {
    const id = seq++;
    if (!firstArmed.has(Number(delay))) firstArmed.set(Number(delay), now());
    const entry = { due: now() + Number(delay || 0), real: 0 };
    entry.arm = () => {
      entry.real = realSet(
        () => {
          pending.delete(id);
          if (typeof fn === 'function') fn(...args);
        },
        Math.max(0, entry.due - now()),
      );
    };
    pending.set(id, entry);
    entry.arm();
    return id;
  };
  window.clearTimeout = (id) => {
    const entry = pending.get(id);
    if (!entry) return;
    realClear(entry.real);
    pending.delete(id);
  };
  window.__firstTimerAt = (delay) => firstArmed.get(delay) ?? null;
  window.__advanceTo = (t) => {
    skew = Math.max(skew, t - performance.now());
    for (const entry of pending.values()) {
      realClear(entry.real);
      entry.arm();
    }
  };
}

let h;
const opened = [];
before(async () => {
  h = await startHarness({ frozen: true });
});
afterEach(async () => {
  for (const page of opened.splice(0)) await page.close().catch(() => {});
  await h.closePages();
  await h.control('reset', {});
});
after(() => h?.close());

// Opens the main window with the stand-in bridge, optionally the timer shim,
// and the policy redirect installed before any page script runs.
async function openApp({ shim = false } = {}) {
  const page = await h.browser.newPage();
  opened.push(page);
  await page.evaluateOnNewDocument(bridgeScript({ session: h.session }));
  if (shim) await page.evaluateOnNewDocument(timerShim);
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    if (!req.url().startsWith(`${BUILT_UPDATE_ORIGIN}/update/`)) return void req.continue();
    fetch(h.origin + req.url().slice(BUILT_UPDATE_ORIGIN.length))
      .then(async (res) =>
        req.respond({
          status: res.status,
          headers: { 'Access-Control-Allow-Origin': '*', 'Content-Type': 'application/json' },
          body: Buffer.from(await res.arrayBuffer()),
        }),
      )
      .catch(() => req.abort().catch(() => {}));
  });
  await page.goto(`${h.origin}/app/index.html`);
  await page.waitForFunction(
    () => !document.body.innerText.includes('正在恢复会话…') && document.querySelector('header'),
    {
      timeout: 10_000,
    },
  );
  return page;
}

// Elements are found the way a user finds them: by role and visible text.
async function clickButton(page, text, role = 'button') {
  const button = await page.waitForSelector(`::-p-aria([name="${text}"][role="${role}"])`, { timeout: 5000 });
  await button.click();
}

async function fill(page, label, value) {
  const input = await page.waitForSelector(`::-p-aria([name="${label}"])`, { timeout: 5000 });
  await input.click({ clickCount: 3 });
  await input.type(value);
}

const bodyText = (page) => page.evaluate(() => document.body.innerText);
const waitForText = (page, text, timeout = 5000) =>
  page.waitForFunction((t) => document.body.innerText.includes(t), { timeout }, text);
const navLabels = (page) =>
  page.$$eval('nav[aria-label="主导航"] button', (buttons) => buttons.map((b) => b.textContent.trim()));

test('a signed-out start browses the board as a guest and signs in through the form', async () => {
  const page = await openApp();
  assert.deepEqual(await navLabels(page), ['看盘']);
  assert.match(await bodyText(page), /游客只读模式/);
  assert.equal(await page.title(), 'KAVELTROPellarine');

  await clickButton(page, '登录 / 注册');
  await fill(page, '账号（用户名/邮箱）', 'demo-user');
  await fill(page, '密码', 'demo1234');
  await clickButton(page, '登录');
  await page.waitForSelector('::-p-aria([name="demo-user ▾"])', { timeout: 5000 });
  assert.deepEqual(await navLabels(page), ['看盘', '战绩账本', '设置']);
  assert.equal(await page.title(), 'KAVELTROPellarine · 看盘');
  assert.doesNotMatch(await bodyText(page), /游客只读模式/);
  const stored = JSON.parse(await h.invoke('token_load', { account: 'session' }));
  assert.equal(stored.account, 'demo-user');
});

test('signing out shows the sign-in form and removes the account keys', async () => {
  await h.seedSession('demo-expert');
  const page = await openApp();
  await page.evaluate(() => {
    localStorage.setItem('mrv-quant-pick', '{}');
    localStorage.setItem('kavelt.radar.hits.v1', '[]');
    localStorage.setItem('mrv-pinned-matches', '["1"]');
  });
  await clickButton(page, 'demo-expert ▾');
  await clickButton(page, '退出登录', 'menuitem');
  await page.waitForSelector('form[aria-label="登录"]', { timeout: 5000 });
  assert.doesNotMatch(await bodyText(page), /游客只读模式/);
  // The session-scoped keys go; what the board keeps for anyone stays.
  const keys = await page.evaluate(() => Object.keys(localStorage));
  const sessionScoped = [
    'mrv-widget-open',
    'mrv-quant-pick',
    'mrv-stream-target',
    'kavelt.radar.hits.v1',
    'kavelt.radar.locate',
    'kavelt.radar.clear',
  ];
  assert.deepEqual(
    keys.filter((k) => sessionScoped.includes(k)),
    [],
  );
  assert.ok(keys.includes('mrv-pinned-matches'));
  assert.equal(await h.invoke('token_load', { account: 'session' }), null);
});

test('a refused sign-in shows the server message and stays on the form', async () => {
  const page = await openApp();
  await clickButton(page, '登录 / 注册');
  await fill(page, '账号（用户名/邮箱）', 'demo-user');
  await fill(page, '密码', 'wrong-password');
  await clickButton(page, '登录');
  const alert = await page.waitForSelector('form [role="alert"]', { timeout: 5000 });
  assert.equal(await alert.evaluate((e) => e.textContent.trim()), '账号或密码错误');
  assert.deepEqual(await navLabels(page), ['看盘']);
});

test('registers with an e-mail code and starts signed in', async () => {
  const page = await openApp();
  await clickButton(page, '登录 / 注册');
  await clickButton(page, '没有账号？注册');
  await fill(page, '昵称', '新球迷');
  await fill(page, '用户名', 'e2e_fan');
  await fill(page, '绑定邮箱', 'e2e_fan@example.com');
  await clickButton(page, '获取验证码');
  await waitForText(page, '60s');
  const [mail] = await h.control('mail?email=e2e_fan@example.com');
  await fill(page, '邮箱验证码', mail.code);
  await fill(page, '设置密码', 'secret-1');
  const birth = await page.waitForSelector('::-p-aria([name="出生日期"])');
  await birth.evaluate((e) => {
    e.value = '1990-01-02';
    e.dispatchEvent(new Event('input', { bubbles: true }));
  });
  await (await page.waitForSelector('::-p-aria([name="常住国家/地区"])')).select('MO');
  await clickButton(page, '我已阅读并同意《隐私政策》', 'checkbox');
  await clickButton(page, '我已阅读并同意《平台服务协议》', 'checkbox');
  await clickButton(page, '注册并登录');
  await page.waitForSelector('::-p-aria([name="e2e_fan@example.com ▾"])', { timeout: 5000 });
  assert.deepEqual(await navLabels(page), ['看盘', '战绩账本', '设置']);
});

test('a policy above the running version shows the forced upgrade 15 s after start', async () => {
  await h.control('update', { minVersion: '9.0.0' });
  const page = await openApp({ shim: true });
  // The first check is armed at start; step to 1 s before it is due.
  const armedAt = await page.waitForFunction(() => window.__firstTimerAt(15_000));
  const start = await armedAt.jsonValue();
  await page.evaluate((t) => window.__advanceTo(t), start + 14_000);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(await h.control('requests?path=/update/mirovane-cn/policy.json'), []);
  assert.equal(await page.$('[role="alertdialog"]'), null);

  await page.evaluate((t) => window.__advanceTo(t), start + 15_000);
  const dialog = await page.waitForSelector('::-p-aria([name="必须升级"][role="alertdialog"])', {
    timeout: 5000,
  });
  assert.match(await dialog.evaluate((e) => e.textContent), /当前版本过旧（需 ≥ v9\.0\.0）/);
  assert.equal((await h.control('requests?path=/update/mirovane-cn/policy.json')).length, 1);
  // The stand-in offers no newer package: the upgrade ends in the manual download, still forced.
  await clickButton(page, '立即升级');
  await waitForText(page, '请手动下载安装');
  await clickButton(page, '手动下载');
  let openedUrl;
  for (let i = 0; i < 50 && !openedUrl; i++) {
    openedUrl = (await h.control(`bridge?session=${h.session}`))?.opened.at(-1);
    if (!openedUrl) await new Promise((r) => setTimeout(r, 100));
  }
  assert.match(openedUrl, /\/downloads\/KAVELTRO-CN_9\.0\.0_linux-x86_64$/);
  assert.ok(await page.$('[role="alertdialog"]'));
});
