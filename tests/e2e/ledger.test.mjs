// The results ledger in Chromium against the stand-in: a signed-in user opens
// it from the navigation, reads the summary, pages the signals and switches
// the time window.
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

async function clickButton(page, text) {
  const clicked = await page.evaluate((t) => {
    const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === t);
    if (!b) return false;
    b.click();
    return true;
  }, text);
  assert.ok(clicked, `no button ${text}`);
}

test('a signed-in user reads the ledger, pages its signals and changes the window', async () => {
  await h.seedSession('demo-user');
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await page.waitForFunction(() =>
    [...document.querySelectorAll('button, a')].some((b) => b.textContent.includes('战绩账本')),
  );
  await page.evaluate(() =>
    [...document.querySelectorAll('button, a')].find((b) => b.textContent.includes('战绩账本')).click(),
  );
  await page.waitForFunction(() => document.querySelector('[data-view="ledger"] .card'));
  const cards = await page.$$eval('[data-view="ledger"] .card', (els) => els.map((e) => e.textContent));
  assert.equal(cards.length, 8);
  assert.match(cards[0], /^总场次\d+$/);
  assert.match(cards[2], /^胜率(\d+\.\d\d%|—)$/);

  await page.waitForFunction(() => document.querySelectorAll('.signal-row:not(.heading)').length > 0);
  const pager = () =>
    page.$eval('[aria-label="信号明细"] .panel-head', (e) => /(\d+) \/ (\d+)/.exec(e.textContent).slice(1));
  const [first, count] = await pager();
  assert.equal(first, '1');
  if (Number(count) > 1) {
    await clickButton(page, '下一页');
    await page.waitForFunction(() =>
      /2 \/ \d+/.test(document.querySelector('[aria-label="信号明细"] .panel-head').textContent),
    );
  }
  // Team names come from the match lookups or the record; never both missing.
  const teams = await page.$$eval('.signal-row:not(.heading)', (rows) =>
    rows.map((r) => r.querySelectorAll('[role="cell"]')[2].textContent),
  );
  assert.ok(
    teams.every((t) => / vs /.test(t) && !t.startsWith('— vs —')),
    teams.join('\n'),
  );

  await clickButton(page, '近 90 天');
  await page.waitForFunction(() =>
    [...document.querySelectorAll('button[aria-pressed="true"]')].some(
      (b) => b.textContent.trim() === '近 90 天',
    ),
  );
  await page.waitForFunction(() => document.querySelector('[data-view="ledger"] .card'));
  assert.deepEqual(await h.cspViolations(opened), []);
  assert.deepEqual(opened.pageErrors, []);
  await h.invoke('token_clear', { account: 'session' });
});
