// The board in the real executable: the feed's socket runs in a worker of
// the page (the engine must start one from the app's origin under its
// policy), a goal the feed brings reaches the row, and the rows are drawn
// with what the application's own engine can draw.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { launch, makeHome, removeHome, signIn, waitFor } from './harness.mjs';

const ROW = '[data-view="board"] [data-match-id]';

/** Runs `body` on the main window of a signed-in user once the board shows its rows. */
async function onBoard(body) {
  const standin = await startStandin({ port: 0, quiet: true, frozen: true });
  const home = await makeHome();
  let app;
  try {
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    const main = await app.page('main');
    await signIn(main, 'demo-user');
    await main.waitForSelector(ROW, { timeout: 20000 });
    await body(main, standin);
  } finally {
    await app?.stop();
    await standin.close();
    await removeHome(home);
  }
}

test('the feed, from its worker, brings a goal to the board row', { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    await main.$$eval('[data-view="board"] [role="toolbar"] button', (buttons) =>
      buttons.find((b) => b.textContent.trim() === '全部').click(),
    );

    const { ctx } = standin;
    const now = ctx.clock.now();
    const shown = await main.$$eval(ROW, (rows) => rows.map((r) => r.getAttribute('data-match-id')));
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
  }),
);

test(
  "a pinned row has the live colour's faint background in the application's own engine",
  { timeout: 120000 },
  () =>
    onBoard(async (main) => {
      // clicked without the pointer, whose hover colour would hide the tint
      await main.$eval(`${ROW} .pin`, (b) => b.click());
      await main.waitForSelector('[data-view="board"] .row.pinned', { timeout: 10000 });
      const background = await main.$eval(
        '[data-view="board"] .row.pinned',
        (el) => getComputedStyle(el).backgroundColor,
      );
      assert.equal(background, 'rgba(251, 191, 36, 0.08)');
    }),
);
