// The board's live feed in the real executable: its socket runs in a worker
// of the page (the engine must start one from the app's origin under its
// policy), and a goal the feed brings reaches the row.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { launch, makeHome, removeHome, signIn, waitFor } from './harness.mjs';

test('the feed, from its worker, brings a goal to the board row', { timeout: 120000 }, async () => {
  const standin = await startStandin({ port: 0, quiet: true, frozen: true });
  const home = await makeHome();
  let app;
  try {
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    const main = await app.page('main');
    await signIn(main, 'demo-user');
    await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 20000 });
    await main.$$eval('[data-view="board"] [role="toolbar"] button', (buttons) =>
      buttons.find((b) => b.textContent.trim() === '全部').click(),
    );

    const { ctx } = standin;
    const now = ctx.clock.now();
    const shown = await main.$$eval('[data-view="board"] [data-match-id]', (rows) =>
      rows.map((r) => r.getAttribute('data-match-id')),
    );
    const m = shown
      .map((id) => ctx.findMatch(id))
      .find((x) => x && ctx.world.phase(x, now).status === 'IN_PLAY');
    assert.ok(m, 'a live match on screen');
    // the board subscribes once its rows are painted
    await waitFor(() => ctx.feed.clients.size > 0, { what: 'the feed connection' });
    assert.ok(
      main.workers().some((w) => w.url().startsWith('blob:')),
      'the feed socket runs in a worker',
    );

    const msg = ctx.feed.scoreMessage(m);
    const score = JSON.parse(msg.data.score);
    score.fulltime.home += 3;
    msg.data.score = JSON.stringify(score);
    ctx.feed.broadcast(m.id, msg, { all: true });
    const row = `[data-view="board"] [data-match-id="${m.id}"]`;
    await main.waitForSelector(`${row}.flash-goal`, { timeout: 10000 });
    const text = await main.$eval(row, (el) => el.textContent);
    assert.match(text, new RegExp(`${score.fulltime.home} : ${score.fulltime.away}`));
  } finally {
    await app?.stop();
    await standin.close();
    await removeHome(home);
  }
});

test(
  "a pinned row has the live colour's faint background in the application's own engine",
  { timeout: 120000 },
  async () => {
    const standin = await startStandin({ port: 0, quiet: true, frozen: true });
    const home = await makeHome();
    let app;
    try {
      app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
      const main = await app.page('main');
      await signIn(main, 'demo-user');
      const first = '[data-view="board"] [data-match-id]';
      await main.waitForSelector(first, { timeout: 20000 });
      // the pointer leaves the row, whose hover colour would hide the tint
      await main.$eval(`${first} .pin`, (b) => b.click());
      await main.waitForSelector('[data-view="board"] .row.pinned', { timeout: 10000 });
      const background = await main.$eval(
        '[data-view="board"] .row.pinned',
        (el) => getComputedStyle(el).backgroundColor,
      );
      assert.equal(background, 'rgba(251, 191, 36, 0.08)');
    } finally {
      await app?.stop();
      await standin.close();
      await removeHome(home);
    }
  },
);
