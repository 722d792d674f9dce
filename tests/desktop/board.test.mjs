// The board in the real executable: the feed's socket runs in a worker of
// the page (the engine must start one from the app's origin under its
// policy), a goal the feed brings reaches the row, and the rows are drawn
// with what the application's own engine can draw, their flashes by the
// compositor alone.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { oddsMessage } from '../../tools/standin/feed.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
import {
  largestLayoutUntilGone,
  launch,
  makeHome,
  longestFrameRun,
  ownThread,
  pageTrace,
  removeHome,
  signIn,
  sleep,
  waitFor,
} from './harness.mjs';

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

/** The live matches whose rows are on screen under the quick view "全部". */
async function liveOnScreen(main, ctx) {
  await main.$$eval('[data-view="board"] [role="toolbar"] button', (buttons) =>
    buttons.find((b) => b.textContent.trim() === '全部').click(),
  );
  const now = ctx.clock.now();
  const shown = await main.$$eval(ROW, (rows) => rows.map((r) => r.getAttribute('data-match-id')));
  return shown
    .map((id) => ctx.findMatch(id))
    .filter((m) => m && ctx.world.phase(m, now).status === 'IN_PLAY');
}

/** A live match on screen, once the board's feed is connected. */
async function liveOnFeed(main, ctx) {
  const [m] = await liveOnScreen(main, ctx);
  assert.ok(m, 'a live match on screen');
  // the board subscribes once its rows are painted
  await waitFor(() => ctx.feed.clients.size > 0, { what: 'the feed connection' });
  return m;
}

/** A feed message of `m`'s score with `goals` more for `side` ("home" or "away"), and that score. */
function goalMessage(ctx, m, side, goals = 1) {
  const msg = ctx.feed.scoreMessage(m);
  const score = JSON.parse(msg.data.score);
  score.fulltime[side] += goals;
  msg.data.score = JSON.stringify(score);
  return { msg, score };
}

/** The live matches on screen with a handicap price, each with its capture. */
async function pricedOnScreen(main, ctx) {
  const now = ctx.clock.now();
  return (await liveOnScreen(main, ctx))
    .map((m) => [m, ctx.odds.capture(m, 'Bet365', 'Asian Handicap', now)])
    .filter(([, c]) => c);
}

/** A feed message moving `m`'s handicap prices `step` away from capture `c`'s. */
function movedPrice(m, c, step) {
  const items = JSON.parse(c.odds).map((it, k) => ({
    ...it,
    odd: (Number(it.odd) + (k === 0 ? step : -step)).toFixed(2),
  }));
  return oddsMessage(m, 'Asian Handicap', { ...c, odds: JSON.stringify(items) });
}

/**
 * Marks "kavelt:shown" once the page has drawn what it holds now: after its
 * next frame. A selector wait answers in the task that changed the page,
 * before the frame that lays the change out.
 */
function markShown(page) {
  return page.evaluate(
    () =>
      new Promise((resolve) => {
        requestAnimationFrame(() =>
          setTimeout(() => {
            performance.mark('kavelt:shown');
            resolve();
          }),
        );
      }),
  );
}

/**
 * In a trace whose `during` marked "kavelt:shown" (`markShown`) once the change showed:
 * the page's own thread, the mark's time, and the layouts up to it.
 */
function untilShown(events) {
  const own = ownThread(events);
  const shownAt = own.find((e) => e.name === 'kavelt:shown').ts;
  return { own, shownAt, layouts: own.filter((e) => e.name === 'Layout' && e.ts <= shownAt) };
}

// A goal redraws its row and brings banners to the bottom right corner:
// each lays out its own box, not the page's nine hundred objects.
test('the feed, from its worker, brings a goal to its row and a banner', { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    const { ctx } = standin;
    const m = await liveOnFeed(main, ctx);
    assert.ok(
      main.workers().some((w) => w.url().startsWith('blob:')),
      'the feed socket runs in a worker',
    );

    const { msg, score } = goalMessage(ctx, m, 'home', 3);
    const row = `[data-view="board"] [data-match-id="${m.id}"]`;
    const events = await pageTrace(main, 'devtools.timeline,blink.user_timing', async () => {
      ctx.feed.broadcast(m.id, msg, { all: true });
      await main.waitForSelector(`${row}.flash-goal`, { timeout: 10000 });
      await main.waitForSelector('.goal-banner', { timeout: 10000 });
      await markShown(main);
      // through the banner's slide-in
      await sleep(500);
    });
    const flashedAt = Date.now();
    const text = await main.$eval(row, (el) => el.textContent);
    assert.match(text, new RegExp(`${score.fulltime.home} : ${score.fulltime.away}`));
    const { layouts } = untilShown(events);
    assert.ok(layouts.length > 0, 'the goal is laid out');
    for (const { args } of layouts)
      assert.ok(args.beginData.totalObjects < 300, `a layout over ${args.beginData.totalObjects} objects`);
    // The slide-in (its first 0.3 s) is the compositor's: the page's thread
    // draws no run of frames as it ends (the goal's own redraws come before).
    const ending = longestFrameRun(events, /goal-banner/, 260, 345);
    assert.ok(ending <= 2, `a run of ${ending} frames drawn by the page as the slide-in ends`);
    // the lowest banner, slid in: 16 px from the window's right and bottom edges, and under the pointer there
    const [right, bottom, hit] = await main.$$eval('.goal-banner', async (banners) => {
      const el = banners.at(-1);
      const r = el.getBoundingClientRect();
      const at = document.elementFromPoint(r.left + 4, r.top + r.height / 2);
      return [innerWidth - r.right, innerHeight - r.bottom, el.contains(at)];
    });
    assert.deepEqual([right, bottom, hit], [16, 16, true]);
    // the row's flash ends 8 s after the goal, and lays out no more than it
    await sleep(Math.max(0, flashedAt + 7000 - Date.now()));
    const ended = await largestLayoutUntilGone(main, `${row}.flash-goal`);
    assert.ok(ended < 300, `the flash's end lays out ${ended} objects`);
  }),
);

// A burst too big for one hand-over from the feed's worker still reaches the
// board as one: its rows are drawn, and its goals announced, once.
test('a burst of goals and prices is taken as one: its banners come once', { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    const { ctx } = standin;
    const live = await liveOnScreen(main, ctx);
    assert.ok(live.length >= 6, `${live.length} live matches on screen`);
    await waitFor(() => ctx.feed.clients.size > 0, { what: 'the feed connection' });
    await main.evaluate(() => {
      window.__bannersAdded = 0;
      new MutationObserver((records) => {
        for (const r of records)
          for (const n of r.addedNodes) if (n.classList?.contains('goal-banner')) window.__bannersAdded++;
      }).observe(document.body, { childList: true, subtree: true });
    });
    const now = ctx.clock.now();
    // a goal in each match, then forty prices each: hundreds of messages at once
    const burst = live.map((m) => {
      const { msg } = goalMessage(ctx, m, 'home');
      const c = ctx.odds.capture(m, 'Bet365', 'Asian Handicap', now);
      const prices = c ? Array.from({ length: 40 }, (_, step) => movedPrice(m, c, 0.01 * step)) : [];
      return [m, [msg, ...prices]];
    });
    const sent = burst.reduce((n, [, messages]) => n + messages.length, 0);
    assert.ok(sent > 100, `${sent} messages: more than two parts of a hand-over`);
    for (const [m, messages] of burst)
      for (const msg of messages) ctx.feed.broadcast(m.id, msg, { all: true });
    await main.waitForSelector('.goal-banner', { timeout: 10000 });
    await sleep(1500);
    const [added, shown] = await main.evaluate(() => [
      window.__bannersAdded,
      document.querySelectorAll('.goal-banner').length,
    ]);
    assert.deepEqual([added, shown], [5, 5]);
  }),
);

// A burst is taken in slices that change nothing on screen; the task after
// its last shows it whole, its prices with its minutes, for one frame to draw.
test('a burst of minutes and prices reaches the rows in one change', { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    const { ctx } = standin;
    const priced = await pricedOnScreen(main, ctx);
    assert.ok(priced.length >= 4, `${priced.length} live matches on screen with a handicap price`);
    await waitFor(() => ctx.feed.clients.size > 0, { what: 'the feed connection' });
    // the prices the subscriptions brought are a batch of their own, well before
    await sleep(1500);
    const burst = priced.map(([m, c]) => {
      const minute = ctx.feed.scoreMessage(m);
      minute.data.elapsed = 117;
      const price = movedPrice(m, c, 0.37);
      return { id: m.id, messages: [minute, price], odd: JSON.parse(price.data.odds)[0].odd };
    });
    await main.evaluate(
      (rows) => {
        const els = rows.map(({ id }) =>
          document.querySelector(`[data-view="board"] [data-match-id="${id}"]`),
        );
        // each task that changed the board: whether each row showed its new minute and its new price
        window.__changes = [];
        new MutationObserver(() =>
          window.__changes.push(
            els.map((el, i) => [el.textContent.includes("117'"), el.textContent.includes(rows[i].odd)]),
          ),
        ).observe(document.querySelector('[data-view="board"]'), {
          subtree: true,
          childList: true,
          characterData: true,
        });
      },
      burst.map(({ id, odd }) => ({ id, odd })),
    );
    for (const { id, messages } of burst)
      for (const msg of messages) ctx.feed.broadcast(id, msg, { all: true });
    await waitFor(() => main.evaluate(() => window.__changes.some((c) => c.every(([a, b]) => a && b))), {
      what: 'every row with its new minute and price',
    });
    const changes = await main.evaluate(() => window.__changes);
    const first = changes.find((c) => c.some(([a, b]) => a || b));
    const whole = first.filter(([a, b]) => a && b).length;
    assert.equal(whole, burst.length, `${whole} of ${burst.length} rows whole in the first change`);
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

// A price that moves lights its row for 1.6 s. Drawn by the page's own
// thread, that is a style pass at every frame (about 60 a second); drawn
// by the compositor, none but the few that start and end it. The new price
// lays out its row, not the table's nine hundred objects.
test('a moved price lays out its row alone and is lit by the compositor', { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    const { ctx } = standin;
    const [quote] = await pricedOnScreen(main, ctx);
    assert.ok(quote, 'a live match on screen with a handicap price');
    const [m, c] = quote;
    await waitFor(() => ctx.feed.clients.size > 0, { what: 'the feed connection' });
    const row = `[data-view="board"] [data-match-id="${m.id}"]`;
    // the first price the board holds, then a move from it
    const priced = (step) => {
      const msg = movedPrice(m, c, step);
      ctx.feed.broadcast(m.id, msg, { all: true });
      return JSON.parse(msg.data.odds)[0].odd;
    };
    const first = priced(0.05);
    await waitFor(async () => (await main.$eval(row, (el) => el.textContent)).includes(first), {
      what: 'the first price in the row',
    });
    // a new flash, not the end of one the first price may have started
    await waitFor(() => main.$eval(row, (el) => !/flash-(up|down)/.test(el.className)), {
      what: 'the row at rest',
    });
    let name = null;
    const events = await pageTrace(main, 'devtools.timeline,blink.user_timing', async () => {
      priced(0.1);
      await main.waitForSelector(`${row}.flash-up`, { timeout: 10000 });
      await markShown(main);
      name = await main.$eval(row, (el) => getComputedStyle(el, '::before').animationName);
      // through the fade, not yet to the flash's end at 1.7 s
      await sleep(1600);
    });
    assert.equal(name, 'price-flash');
    const { own, shownAt, layouts } = untilShown(events);
    assert.ok(layouts.length > 0, 'the new price is laid out');
    for (const { args } of layouts)
      assert.ok(args.beginData.totalObjects < 300, `a layout over ${args.beginData.totalObjects} objects`);
    const passes = own.filter(
      (e) => e.name === 'UpdateLayoutTree' && e.ts > shownAt && e.ts <= shownAt + 1e6,
    ).length;
    assert.ok(passes <= 15, `${passes} style passes in a second of the flash`);
    // nor a run of frames as the fade (1.6 s) ends
    const ending = longestFrameRun(events, /::before/, 1400, 1690);
    assert.ok(ending <= 2, `a run of ${ending} frames drawn by the page as the fade ends`);
    const ended = await largestLayoutUntilGone(main, `${row}.flash-up`);
    assert.ok(ended < 300, `the flash's end lays out ${ended} objects`);
  }),
);

// The banner's close button is a box of its own: the global button padding is
// wider than the room the banner keeps, which laid the ✕ against the score.
test("the goal banner's ✕ keeps clear of its text", { timeout: 120000 }, () =>
  onBoard(async (main, standin) => {
    const { ctx } = standin;
    const m = await liveOnFeed(main, ctx);
    const { msg } = goalMessage(ctx, m, 'away');
    ctx.feed.broadcast(m.id, msg, { all: true });
    await main.waitForSelector('.goal-banner .close', { timeout: 10000 });

    // The narrowest gap between the ✕ (the button, and its glyph) and any
    // line of the banner's text beside it.
    const [button, glyph] = await main.$eval('.goal-banner .close', (close) => {
      const box = close.getBoundingClientRect();
      const mark = document.createRange();
      mark.selectNodeContents(close);
      const glyphBox = mark.getBoundingClientRect();
      let toButton = Infinity;
      let toGlyph = Infinity;
      const walker = document.createTreeWalker(close.parentElement, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (close.contains(node) || !node.textContent.trim()) continue;
        const range = document.createRange();
        range.selectNodeContents(node);
        for (const r of range.getClientRects()) {
          if (r.bottom <= box.top || r.top >= box.bottom) continue;
          toButton = Math.min(toButton, box.left - r.right);
          toGlyph = Math.min(toGlyph, glyphBox.left - r.right);
        }
      }
      return [toButton, toGlyph];
    });
    assert.ok(button >= 0, `the close button covers the text by ${-button} px`);
    assert.ok(glyph >= 6, `the ✕ is ${glyph} px from the text`);
  }),
);
