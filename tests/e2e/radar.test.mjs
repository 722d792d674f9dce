// The radar window in Chromium against the stand-in: hits arriving by event
// and by the stored log, locating a match, clearing, and the rule editor's
// sound choice reaching storage for the main window.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(async () => {
  await h?.close();
});

function hit(matchId, at, ruleName = '异动') {
  return {
    id: `${matchId}-${at}`,
    matchId,
    ruleName,
    reason: '临场12min · 亚盘降0.25',
    at,
    teams: `主${matchId} vs 客${matchId}`,
    league: '联赛',
    scoreText: '',
    atText: '12:00',
  };
}

const rowCount = (page) => page.$$eval('[role="row"].hit', (rows) => rows.length);

async function clickButton(page, text) {
  await page.evaluate((t) => {
    [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === t).click();
  }, text);
}

test('the radar window follows hits, locates, clears and stores the chosen sound', async () => {
  await h.seedSession('demo-user');
  const opened = await h.openPage('index.html?view=radar');
  const { page } = opened;
  await page.waitForFunction(() => document.body.textContent.includes('暂无命中'));
  // Watch what this window puts on the bus; emits reach the sender too.
  await page.evaluate(async () => {
    window.__got = [];
    const ipc = window.__KAVELT_IPC__;
    const inner = ipc.onevent;
    ipc.onevent = (e) => {
      window.__got.push(e.event);
      inner?.(e);
    };
    for (const event of ['radar://locate', 'radar://clear'])
      await ipc.invoke('plugin:event|listen', { event });
  });

  const now = Date.now();
  await h.invoke('plugin:event|emit', { event: 'radar://hit', payload: hit('m1', now) });
  await page.waitForFunction(() => document.querySelectorAll('[role="row"].hit').length === 1);

  // The board's log holds more than the event brought: the window settles on it.
  await page.evaluate(
    (list) => localStorage.setItem('kavelt.radar.hits.v1', JSON.stringify(list)),
    [hit('m1', now), hit('m2', now - 60_000, '绝杀')],
  );
  await page.waitForFunction(() => document.querySelectorAll('[role="row"].hit').length === 2, {
    timeout: 5000,
  });

  await page.click('[role="row"].hit');
  const locate = await page.evaluate(() => JSON.parse(localStorage.getItem('kavelt.radar.locate')));
  assert.equal(locate.matchId, 'm1');
  await page.waitForFunction(() => window.__got.includes('radar://locate'));

  await clickButton(page, '清空');
  assert.equal(await rowCount(page), 0);
  assert.equal(await page.evaluate(() => localStorage.getItem('kavelt.radar.hits.v1')), '[]');
  assert.ok(await page.evaluate(() => JSON.parse(localStorage.getItem('kavelt.radar.clear')).at > 0));
  await page.waitForFunction(() => window.__got.includes('radar://clear'));

  // the radar window's own size: a rule's switch and name share one line
  await page.setViewport({ width: 420, height: 640 });
  await clickButton(page, '规则');
  await page.waitForFunction(() => document.querySelectorAll('.rules li').length === 3);
  const split = await page.$$eval('.rules li', (rows) =>
    rows
      .filter((li) => {
        const box = li.querySelector('input[type="checkbox"]').getBoundingClientRect();
        const name = li.querySelector('strong').getBoundingClientRect();
        return name.left < box.right || name.top >= box.bottom;
      })
      .map((li) => li.querySelector('strong').textContent),
  );
  assert.deepEqual(split, []);
  await page.select('select[aria-label="提示音"]', 'bell');
  assert.equal(await page.evaluate(() => localStorage.getItem('kavelt.radar.sound.v2')), 'bell');

  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
  await h.invoke('token_clear', { account: 'session' });
});

test('a rule that holds on the board reaches the radar window, which locates and clears', async () => {
  await h.seedSession('demo-user');
  const radar = await h.openPage('index.html?view=radar');
  await radar.page.waitForFunction(() => document.body.textContent.includes('暂无命中'));
  // Every match past kickoff meets this rule at the board's first odds batch.
  await radar.page.evaluate(() => {
    const rule = {
      id: 'rule-e2e',
      name: '开赛即报',
      enabled: true,
      and: [{ key: 'elapsedMin', value: 0 }],
      or: [],
    };
    // Saved as the editor saves it: into the storage and the shell's durable
    // copy, which the board's window puts back over the storage at its start.
    localStorage.setItem('kavelt.radar.rules.v2', JSON.stringify([rule]));
    // The first test's commands are history; this board starts without them.
    localStorage.removeItem('kavelt.radar.clear');
    localStorage.removeItem('kavelt.radar.locate');
    return window.__KAVELT_IPC__.invoke('user_data_write', {
      changes: { 'kavelt.radar.rules.v2': JSON.stringify([rule]) },
    });
  });
  const main = await h.openPage('index.html');
  await main.page.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 10_000 });

  // Both windows run at once: the radar tab is in the background, where
  // animation frames stop, so waits poll on a timer.
  await radar.page.waitForFunction(() => document.querySelectorAll('[role="row"].hit').length > 0, {
    timeout: 15_000,
    polling: 200,
  });
  await new Promise((r) => setTimeout(r, 1500)); // one check of the stored log
  const { stored, shown } = await radar.page.evaluate(() => ({
    stored: JSON.parse(localStorage.getItem('kavelt.radar.hits.v1')),
    shown: [...document.querySelectorAll('[role="row"].hit')].map((r) => ({
      rule: r.querySelectorAll('[role="cell"]')[5].textContent,
      title: r.getAttribute('title'),
    })),
  }));
  assert.ok(stored.length > 0);
  assert.equal(shown.length, stored.length, 'each stored hit listed once');
  assert.equal(new Set(stored.map((x) => x.id)).size, stored.length);
  for (const row of shown) {
    assert.equal(row.rule, '开赛即报');
    assert.match(row.title, / vs .* · \d+'$/);
  }

  await radar.page.evaluate(() => document.querySelector('[role="row"].hit').click());
  await main.page.waitForFunction(
    (id) => document.querySelector(`[data-match-id="${id}"][aria-selected="true"]`),
    { timeout: 5000, polling: 200 },
    stored[0].matchId,
  );

  await clickButton(radar.page, '清空');
  await main.page.waitForFunction(() => localStorage.getItem('kavelt.radar.hits.v1') === '[]', {
    polling: 200,
  });
  // The board keeps its cooldown: the cleared hits do not come back.
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal(await rowCount(radar.page), 0);
  assert.deepEqual(main.pageErrors, []);
  assert.deepEqual(radar.pageErrors, []);
  await h.invoke('token_clear', { account: 'session' });
});
