// The live-score widget window in Chromium against the stand-in: it lists the
// live matches by itself at start, mirrors the main window's ticks, hands a
// clicked match to the main window and closes for good from its own button.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness({ frozen: true });
});
afterEach(async () => {
  await h.closePages();
  await h.invoke('token_clear', { account: 'session' }).catch(() => {});
});
after(() => h?.close());

async function openWidget() {
  const opened = await h.openPage('index.html?view=widget');
  await opened.page.waitForSelector('[data-view="widget"]', { timeout: 10_000 });
  return opened;
}

const rowNames = (page) =>
  page.$$eval('[data-view="widget"] [role="button"][aria-label]', (rows) =>
    rows.map((r) => r.getAttribute('aria-label')),
  );

test('the widget lists the live matches with their lines by itself at start', async () => {
  const { accessToken } = await h.seedSession('demo-user');
  const reply = await h.invoke('api_request', {
    method: 'GET',
    path: '/matches?status=IN_PLAY&pageSize=100',
    token: accessToken,
  });
  const live = JSON.parse(reply.body).data.records;
  assert.ok(live.length > 0, 'the stand-in world has live matches');

  const opened = await openWidget();
  const { page } = opened;
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-view="widget"] [role="button"][aria-label]').length === n,
    { timeout: 10_000 },
    live.length,
  );
  const name = (m, side) => m[`${side}TeamNameI18n`] || m[`${side}TeamName`];
  assert.deepEqual(
    new Set(await rowNames(page)),
    new Set(live.map((m) => `${name(m, 'home')} 对 ${name(m, 'away')}`)),
  );
  await page.waitForFunction(() => document.querySelector('[data-view="widget"]').innerText.includes('亚 '), {
    timeout: 10_000,
  });
  const text = await page.$eval('[data-view="widget"]', (el) => el.innerText);
  assert.match(text, /主窗实时/);
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
});

test("the widget mirrors a tick and sends a clicked row's match to the main window", async () => {
  await h.seedSession('demo-user');
  const { page } = await openWidget();
  await page.evaluate(() => {
    window.__selected = [];
    const ipc = window.__KAVELT_IPC__;
    const own = ipc.onevent;
    ipc.onevent = (e) => {
      if (e.event === 'widget://select') window.__selected.push(e.payload);
      own?.(e);
    };
    return ipc.invoke('plugin:event|listen', { event: 'widget://select' });
  });
  const tick = {
    matches: [
      {
        id: 'tick-1',
        homeTeamName: 'Home FC',
        awayTeamName: 'Away FC',
        homeTeamNameI18n: '主场队',
        awayTeamNameI18n: null,
        status: 'IN_PLAY',
        statusShort: '2H',
        elapsed: 77,
        score: JSON.stringify({ fulltime: { home: 2, away: 1 } }),
        kickoffTime: '2024-05-01 10:00:00',
      },
    ],
    odds: {},
    ts: Date.now(),
  };
  await h.invoke('plugin:event|emit', { event: 'live://tick', payload: tick }, 'main');
  await page.waitForFunction(
    () => document.querySelectorAll('[data-view="widget"] [role="button"][aria-label]').length === 1,
    { timeout: 10_000 },
  );
  assert.deepEqual(await rowNames(page), ['主场队 对 Away FC']);
  const rowText = await page.$eval('[aria-label="主场队 对 Away FC"]', (el) => el.innerText);
  assert.match(rowText, /2 : 1/);
  assert.match(rowText, /77'/);

  await page.click('[aria-label="主场队 对 Away FC"]');
  await page.waitForFunction(() => window.__selected.length > 0, { timeout: 5000 });
  assert.deepEqual(await page.evaluate(() => window.__selected), ['tick-1']);
});

test('closing from its own button writes "0" and closes the window', async () => {
  await h.seedSession('demo-user');
  const other = await h.openPage('index.html?view=radar'); // a second window of the same storage
  const { page } = await openWidget();
  await page.evaluate(() => localStorage.setItem('mrv-widget-open', '1'));
  const pin = await page.waitForSelector('::-p-aria([name="窗口置顶"][role="button"])');
  await pin.click();
  await page.waitForFunction(() =>
    document.querySelector('[aria-label="窗口置顶"]')?.textContent.includes('📍'),
  );
  const closed = new Promise((resolve) => page.once('close', resolve));
  await (await page.waitForSelector('::-p-aria([name="关闭"][role="button"])')).click();
  await closed;
  assert.equal(await other.page.evaluate(() => localStorage.getItem('mrv-widget-open')), '0');
});
