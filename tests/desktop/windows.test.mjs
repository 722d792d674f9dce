// The page opens its extra windows in the real executable: the live-score
// widget and the radar window with their sizes, a second open focuses the
// window that exists, a goal's flash is drawn by the compositor, and the
// widget comes back at the next start.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import {
  largestLayoutUntilGone,
  launch,
  makeHome,
  sleep,
  stylePassesDuring,
  tearDown,
  waitFor,
} from './harness.mjs';

const TITLE = 'KAVELTROPellarine';

describe('extra windows', { timeout: 120000 }, () => {
  let standin;
  let home;
  let app;
  let main;

  // A signed-in main window: the session record goes where the page restores
  // it from, then the page starts again.
  async function signIn(page, account) {
    const res = await fetch(`${standin.apiBase}/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ account, password: 'demo1234' }),
    });
    const { data } = await res.json();
    const record = {
      account,
      accessToken: data.accessToken,
      refreshToken: data.refreshToken,
      expiresAt: Date.now() + data.expiresIn * 1000,
      clientRole: data.clientRole,
    };
    const stored = await app.invoke(page, 'token_store', {
      account: 'session',
      secret: JSON.stringify(record),
    });
    assert.deepEqual(stored, { ok: true, value: null }, 'the session store needs an unlocked keyring');
    await page.reload();
    await page.waitForSelector(`::-p-aria(${account} ▾)`, { timeout: 15000 });
  }

  // A role of null matches by name alone: this engine exposes a button with a
  // menu as a combo box.
  const clickByName = async (page, name, role = 'button') => {
    const query = role ? `[name="${name}"][role="${role}"]` : `[name="${name}"]`;
    await (await page.waitForSelector(`::-p-aria(${query})`, { timeout: 10000 })).click();
  };
  const windows = async () => (await app.invoke(main, 'plugin:window|get_all_windows')).value.sort();
  const viewport = (page) => page.evaluate(() => [window.innerWidth, window.innerHeight]);

  before(async () => {
    standin = await startStandin({ port: 0, quiet: true });
    home = await makeHome();
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    main = await app.page('main');
    await signIn(main, 'demo-user');
  });

  after(() => tearDown({ app, main, home, standin }));

  test('opens the widget at 380 × 480 and focuses it on a second open', async () => {
    await clickByName(main, '🪟 比分小窗');
    const widget = await app.page('widget');
    assert.equal(widget.url().endsWith('index.html?view=widget'), true);
    await waitFor(async () => String(await viewport(widget)) === '380,480', { what: 'the widget size' });
    assert.equal(await widget.title(), `${TITLE} · 实时比分`);
    assert.deepEqual(await app.invoke(widget, 'plugin:window|title'), {
      ok: true,
      value: `${TITLE} · 实时比分`,
    });

    await app.invoke(main, 'plugin:window|set_focus', { label: 'main' });
    await waitFor(async () => !(await widget.evaluate(() => document.hasFocus())), {
      what: 'the widget unfocused',
    });
    await clickByName(main, '🪟 比分小窗');
    await waitFor(() => widget.evaluate(() => document.hasFocus()), { what: 'the widget focused' });
    assert.deepEqual(await windows(), ['main', 'widget']);
    assert.equal(await main.evaluate(() => localStorage.getItem('mrv-widget-open')), '1');
    assert.equal(await main.$('[role="alert"]'), null);
  });

  test("the widget starts from a whole tick of the board's and then takes only its changes", async () => {
    const widget = await app.page('widget');
    // What reaches the widget from now on; a whole tick, asked for as on opening.
    await widget.evaluate(() => {
      window.__ticks = [];
      const ipc = window.__KAVELT_IPC__;
      const own = ipc.onevent;
      ipc.onevent = (e) => {
        if (e.event === 'live://tick') window.__ticks.push(e.payload);
        own?.(e);
      };
      return ipc.invoke('plugin:event|emit', { event: 'live://resync', payload: null });
    });
    const ticks = () => widget.evaluate(() => window.__ticks);
    await waitFor(async () => (await ticks()).length > 0, { what: 'a tick' });
    const [whole] = await ticks();
    assert.equal(whole.ids, undefined);
    assert.ok(whole.matches.length > 0);
    const first = whole.matches[0];

    // A score from the feed for the widget's first row: a tick of changes carries it.
    const { ctx } = standin;
    const match = ctx.findMatch(first.id);
    const message = ctx.feed.scoreMessage(match);
    message.data.score = JSON.stringify({ fulltime: { home: 9, away: 8 } });
    ctx.feed.broadcast(match.id, message, { all: true });
    const changeOf = (list) => list.find((t) => t.ids && t.matches.some((m) => m.id === first.id));
    await waitFor(async () => changeOf(await ticks()), { what: 'the change in a tick' });
    const change = changeOf(await ticks());
    assert.ok(change.ids.includes(first.id));
    // the clock runs: a few other matches may have moved in the same second, not all
    assert.ok(change.matches.length < change.ids.length, `${change.matches.length} of ${change.ids.length}`);
    await waitFor(
      () => widget.evaluate(() => document.querySelector('.wrow .score')?.textContent.trim() === '9 : 8'),
      { what: "the first row's new score" },
    );
  });

  // A goal lights the widget's row for ten seconds. Drawn by the page's own
  // thread, that is a style pass at every frame; by the compositor, none.
  test("a goal lights the widget's row without the page drawing every frame", async () => {
    const widget = await app.page('widget');
    const id = await widget.evaluate(() => window.__ticks[0].matches[0].id);
    const { ctx } = standin;
    const match = ctx.findMatch(id);
    const message = ctx.feed.scoreMessage(match);
    message.data.score = JSON.stringify({ fulltime: { home: 10, away: 8 } });
    ctx.feed.broadcast(match.id, message, { all: true });
    await widget.waitForSelector('.wrow.flash', { timeout: 10000 });
    // the component's own name for it, as the page build scopes it
    assert.match(
      await widget.$eval('.wrow.flash', (el) => getComputedStyle(el, '::before').animationName),
      /^widget-goal-flash/,
    );
    const passes = await stylePassesDuring(widget, 1000);
    assert.ok(passes <= 15, `${passes} style passes in a second of the flash`);
    // ten seconds after the goal the flash ends, and lays out no more than it
    await sleep(8000);
    const ended = await largestLayoutUntilGone(widget, '.wrow.flash');
    assert.ok(ended < 100, `the flash's end lays out ${ended} objects`);
  });

  test('opens the radar window at 460 × 560 from the account menu', async () => {
    await clickByName(main, 'demo-user ▾', null);
    await clickByName(main, '📡 异动雷达小窗', 'menuitem');
    const radar = await app.page('radar');
    await waitFor(async () => String(await viewport(radar)) === '460,560', { what: 'the radar size' });
    assert.equal(await radar.title(), `${TITLE} · 异动雷达`);
    assert.deepEqual(await windows(), ['main', 'radar', 'widget']);
  });

  test('reopens the widget at the next start and closes both windows at sign-out', async () => {
    assert.equal(await app.close(), 0);
    app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase } });
    main = await app.page('main');
    await app.page('widget');
    assert.deepEqual(await windows(), ['main', 'widget']);

    await clickByName(main, 'demo-user ▾', null);
    await clickByName(main, '退出登录', 'menuitem');
    await waitFor(async () => String(await windows()) === 'main', { what: 'the widget closed' });
    assert.equal(await main.evaluate(() => localStorage.getItem('mrv-widget-open')), null);
  });
});
