// The board in Chromium against the stand-in: today's list with half-time
// matches kept, a selected match's odds and detail tabs, pins kept across a
// reload.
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

async function serverIds(token, status) {
  const reply = await h.invoke('api_request', {
    method: 'GET',
    path: `/matches?status=${status}&pageSize=100&pageNum=1`,
    token,
  });
  return JSON.parse(reply.body).data.records.map((m) => String(m.id));
}

const rowIds = (page) =>
  page.$$eval('[data-view="board"] [data-match-id]', (rows) =>
    rows.map((r) => r.getAttribute('data-match-id')),
  );

async function openBoard() {
  const opened = await h.openPage('index.html');
  await opened.page.waitForSelector('[data-view="board"] [role="table"]', { timeout: 10_000 });
  // Every quick view but "全部" narrows the list.
  await opened.page.$$eval('[data-view="board"] [role="toolbar"] button', (buttons) =>
    buttons.find((b) => b.textContent.trim() === '全部').click(),
  );
  return opened;
}

test("the board lists today's live, half-time and upcoming matches and shows a match's odds", async () => {
  const { accessToken } = await h.seedSession('demo-user');
  const expected = [
    ...(await serverIds(accessToken, 'IN_PLAY')),
    ...(await serverIds(accessToken, 'PAUSED')),
    ...(await serverIds(accessToken, 'NS')),
  ];
  assert.ok(expected.length > 0, 'the stand-in world has matches today');

  const opened = await openBoard();
  const { page } = opened;
  await page.waitForFunction(
    (n) => document.querySelectorAll('[data-view="board"] [data-match-id]').length >= n,
    { timeout: 10_000 },
    expected.length,
  );
  const shown = new Set(await rowIds(page));
  for (const id of expected) assert.ok(shown.has(id), `match ${id} is listed`);

  const first = (await rowIds(page))[0];
  await page.click(`[data-view="board"] [data-match-id="${first}"]`);
  await page.waitForFunction(
    () => /滚球盘|赛前盘|该场暂无盘口数据/.test(document.querySelector('[role="tabpanel"]')?.innerText ?? ''),
    { timeout: 10_000 },
  );
  const head = await page.$eval('.match-head', (el) => el.innerText);
  assert.match(head, /vs/);
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
});

test('a pin leads the list and survives a reload of the page', async () => {
  await h.seedSession('demo-user');
  let { page } = await openBoard();
  await page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });
  const ids = await rowIds(page);
  const last = ids[ids.length - 1];
  await page.click(`[data-view="board"] [data-match-id="${last}"] button[title="置顶"]`);
  assert.equal((await rowIds(page))[0], last);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('mrv-pinned-matches'))), [last]);

  await h.closePages();
  ({ page } = await openBoard());
  await page.waitForSelector(`[data-view="board"] [data-match-id="${last}"] button[title="取消置顶"]`, {
    timeout: 10_000,
  });
  assert.equal((await rowIds(page))[0], last);
  await page.click('[data-view="board"] button[title="取消全部置顶"]');
  assert.equal(await page.evaluate(() => localStorage.getItem('mrv-pinned-matches')), '[]');
});

test("a live match's detail tabs show what the server holds for it", async () => {
  await h.seedSession('demo-user');
  const { page, pageErrors } = await openBoard();
  await page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });
  // The list puts live matches first.
  await page.click('[data-view="board"] [data-match-id]');
  const expected = [
    ['变动', /项有变动 · 倒序（新→旧）[\s\S]*公司/],
    ['数据', /技术统计[\s\S]*控球率[\s\S]*半场比分/],
    ['近况', /主队近况[\s\S]*客队近况/],
    ['交锋', /历史交锋/],
    ['阵容', /阵型 [\s\S]*教练/],
    ['情报', /\S/],
    ['分析', /更多分析师|本场暂无分析/],
  ];
  for (const [label, pattern] of expected) {
    await page.$$eval(
      '[role="tab"]',
      (tabs, l) => tabs.find((t) => t.textContent.trim() === l).click(),
      label,
    );
    await page.waitForFunction(
      (source) => {
        const text = document.querySelector('[role="tabpanel"]')?.innerText ?? '';
        return !text.includes('加载中…') && new RegExp(source).test(text);
      },
      { timeout: 10_000 },
      pattern.source,
    );
    const text = await page.$eval('[role="tabpanel"]', (el) => el.innerText);
    assert.doesNotMatch(text, /NaN|undefined|\[object/, `tab ${label}`);
    assert.equal(await page.$('[role="tabpanel"] [role="alert"]'), null, `tab ${label} has no error`);
  }
  assert.deepEqual(pageErrors, []);
});

test('a hover tip near the bottom of the window stays inside it, and tag chips never break', async () => {
  await h.seedSession('demo-user');
  const { page } = await h.openPage('index.html');
  // a short window, so that a live match's tip (events, timing) runs past
  // the spot a row gives it
  await page.setViewport({ width: 1280, height: 600 });
  await page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });
  const broken = await page.$$eval('[data-view="board"] [role="row"] .tag', (tags) =>
    tags.filter((t) => t.getClientRects().length !== 1).map((t) => t.textContent),
  );
  assert.deepEqual(broken, []);

  // The list puts live matches first.
  await page.hover('[data-view="board"] [data-match-id] .time');
  await page.waitForSelector('[role="tooltip"]', { timeout: 10_000 });
  // the tip takes its height from its content after it opens
  await new Promise((r) => setTimeout(r, 300));
  const box = await page.$eval('[role="tooltip"]', (el) => {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: r.height };
  });
  assert.ok(box.height > 320, `a tall tip is tested (${box.height}px)`);
  assert.ok(box.top >= 0 && box.bottom <= 600, `tip ${box.top}..${box.bottom} inside 600`);
});
