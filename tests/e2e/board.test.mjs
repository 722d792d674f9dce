// The board in Chromium against the stand-in: today's list with half-time
// matches kept, a selected match's odds and detail tabs, pins kept across a
// reload.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';
import { oddsMessage } from '../../tools/standin/feed.mjs';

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

// Only the rows near the view exist: the whole list is read by scrolling the
// table through it, and the scroll is put back afterwards.
const listedIds = (page) =>
  page.$eval('[data-view="board"] [role="table"]', async (table) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    const kept = table.scrollTop;
    const ids = [];
    for (let top = 0; ; top += table.clientHeight) {
      table.scrollTop = top;
      await frame();
      for (const row of table.querySelectorAll('[data-match-id]')) {
        const id = row.getAttribute('data-match-id');
        if (!ids.includes(id)) ids.push(id);
      }
      if (top + table.clientHeight >= table.scrollHeight) break;
    }
    table.scrollTop = kept;
    await frame();
    return ids;
  });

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
  await page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });
  const shown = new Set(await listedIds(page));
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
  assert.equal((await listedIds(page))[0], last);
  assert.deepEqual(JSON.parse(await page.evaluate(() => localStorage.getItem('mrv-pinned-matches'))), [last]);

  await h.closePages();
  ({ page } = await openBoard());
  await page.waitForSelector(`[data-view="board"] [data-match-id="${last}"] button[title="取消置顶"]`, {
    timeout: 10_000,
  });
  assert.equal((await listedIds(page))[0], last);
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
    // the stand-in's brief: labelled form and injury notes, not the empty text
    ['情报', /近况\s*\S+近 5 场 \d 胜[\s\S]*伤停\s*\S+主力后卫伤缺/],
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

test('at the smallest window the table keeps its odds column whole', async () => {
  await h.seedSession('demo-user');
  const { page } = await h.openPage('index.html');
  await page.setViewport({ width: 1024, height: 700 });
  await page.waitForSelector('[data-view="board"] [data-match-id] .odds', { timeout: 10_000 });
  const fit = await page.$eval('[data-view="board"] [role="table"]', (table) => {
    const box = table.getBoundingClientRect();
    const odds = [...table.querySelectorAll('[data-match-id] .odds')].map((el) => el.getBoundingClientRect());
    return {
      overflow: table.scrollWidth - table.clientWidth,
      cut: odds.filter((r) => r.right > box.left + table.clientWidth + 0.5 || r.width < 100).length,
    };
  });
  assert.deepEqual(fit, { overflow: 0, cut: 0 });
});

// Counts the page's pending timers and its window and document listeners.
const PROBE = `(() => {
  const timers = new Set();
  const st = window.setTimeout, si = window.setInterval, ct = window.clearTimeout, ci = window.clearInterval;
  window.setTimeout = function (fn, ms, ...args) {
    const id = st.call(window, (...a) => { timers.delete(id); if (typeof fn === 'function') fn(...a); }, ms, ...args);
    timers.add(id);
    return id;
  };
  window.setInterval = function (...args) { const id = si.apply(window, args); timers.add(id); return id; };
  window.clearTimeout = function (id) { timers.delete(id); return ct.call(window, id); };
  window.clearInterval = function (id) { timers.delete(id); return ci.call(window, id); };
  const held = new Map();
  let listeners = 0;
  for (const [name, target] of [['w', window], ['d', document]]) {
    const add = target.addEventListener, remove = target.removeEventListener;
    const key = (type, opts) => name + '|' + type + '|' + (typeof opts === 'boolean' ? opts : !!(opts && opts.capture));
    target.addEventListener = function (type, fn, opts) {
      if (fn) {
        let keys = held.get(fn);
        if (!keys) held.set(fn, (keys = new Set()));
        if (!keys.has(key(type, opts))) { keys.add(key(type, opts)); listeners++; }
      }
      return add.call(this, type, fn, opts);
    };
    target.removeEventListener = function (type, fn, opts) {
      if (fn && held.get(fn)?.delete(key(type, opts))) listeners--;
      return remove.call(this, type, fn, opts);
    };
  }
  window.__probe = () => ({ timers: timers.size, listeners });
})();`;

test('hundreds of feed ticks leave timers, listeners and heap where they were, and a goal flashes its row', async () => {
  await h.seedSession('demo-user');
  const { page } = await h.openPage('index.html', { beforeScript: PROBE });
  await page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });
  await page.$$eval('[data-view="board"] [role="toolbar"] button', (buttons) =>
    buttons.find((b) => b.textContent.trim() === '全部').click(),
  );
  const { ctx } = h.standin;
  const now = ctx.clock.now();
  const live = ctx.world.matches.filter((m) => ctx.world.phase(m, now).status === 'IN_PLAY');
  assert.ok(live.length > 0);
  let n = 0;
  // every live match moves its minute and its handicap prices at each tick
  const tick = () => {
    n++;
    for (const m of live) {
      const score = ctx.feed.scoreMessage(m);
      score.data.elapsed = 1 + (n % 80);
      ctx.feed.broadcast(m.id, score, { all: true });
      const c = ctx.odds.capture(m, 'Crown', 'Asian Handicap', now);
      if (!c) continue;
      const items = JSON.parse(c.odds).map((it) => ({
        ...it,
        odd: (Number(it.odd) + 0.01 * (n % 7)).toFixed(2),
      }));
      ctx.feed.broadcast(m.id, oddsMessage(m, 'Asian Handicap', { ...c, odds: JSON.stringify(items) }), {
        all: true,
      });
    }
  };
  const cdp = await page.createCDPSession();
  const measure = async () => {
    await new Promise((r) => setTimeout(r, 1500));
    await cdp.send('HeapProfiler.collectGarbage');
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    return { ...(await page.evaluate(() => window.__probe())), heap: usedSize };
  };
  const run = async (count) => {
    for (let i = 0; i < count; i++) {
      tick();
      await new Promise((r) => setTimeout(r, 25));
    }
  };
  await run(100);
  const before = await measure();
  await run(400);
  const after = await measure();
  assert.ok(after.timers <= before.timers + 1, `timers ${before.timers} -> ${after.timers}`);
  assert.equal(after.listeners, before.listeners);
  const grown = (after.heap - before.heap) / 1048576;
  assert.ok(grown < 3, `heap grew ${grown.toFixed(1)} MB over 400 ticks`);

  // a goal: the row carries the flash, visibly, for its 8 s and then lets go
  const id = await page.$eval('[data-view="board"] [data-match-id]', (row) =>
    row.getAttribute('data-match-id'),
  );
  const m = ctx.findMatch(id);
  const msg = ctx.feed.scoreMessage(m);
  const score = JSON.parse(msg.data.score);
  score.fulltime.home += 1;
  msg.data.score = JSON.stringify(score);
  ctx.feed.broadcast(id, msg, { all: true });
  const row = `[data-view="board"] [data-match-id="${id}"]`;
  await page.waitForSelector(`${row}.flash-goal`, { timeout: 5000 });
  const look = await page.$eval(row, (el) => getComputedStyle(el, '::after').animationName);
  assert.equal(look, 'goal-flash');
  await page.waitForSelector(`${row}:not(.flash-goal)`, { timeout: 10_000 });
});
