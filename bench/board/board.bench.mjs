#!/usr/bin/env node
// The board with a full day of matches, in the real engine: the stand-in
// (frozen world, `matches` option) serves the built page to Debian's
// Chromium, as the page end-to-end tests do.
//
//   node bench/board/board.bench.mjs [sizes=500,1000,2000] [ticks=600] [tickEveryMs=200] [--widget]
//
// With --widget the live-score widget window is open beside the board (its
// own tab), so that the board sends it ticks and goals; without it the board
// has no receiver for them and sends none.
//
// For each size it prints:
// - first render: from the last reply reaching the page to the first
//   frame painted with the table's rows (the board opens on "精选主流");
// - filter change: a click on a quick view ("全部" <-> "精选主流") to the
//   next painted frame, median and worst of 6;
// - sort change: a pin (the row moves to the top) to the next painted
//   frame, median and worst of 4;
// - live tick: the feed brings score and odds messages for 100 live matches
//   at once; busy time of the board's main thread (sum of tasks, from a
//   trace) over the 1.6 s that follow (the 400 ms odds batch, the radar, the
//   1 s widget tick), and the longest of those tasks; median of 5;
// - radar pass: the board's own measure of its last radar pass (three
//   rules over every match), median over the ticks above;
// - longest main-thread block: the longest task the page reported from its
//   start to the end of the run;
// - heap after ten minutes of ticks: used JS heap before the ticks, then the
//   lowest reading (sampled every 5 ticks) of each quarter of them. Ten minutes of live traffic (one feed
//   tick a second, 100 matches changing score and odds in each) are sent as
//   `ticks` ticks, one every `tickEveryMs`: the same messages, sooner.
import { performance } from 'node:perf_hooks';
import { execFileSync } from 'node:child_process';
import { loadavg } from 'node:os';
import { startHarness } from '../../tests/e2e/harness.mjs';
import { oddsMessage } from '../../tools/standin/feed.mjs';

const WIDGET = process.argv.includes('--widget');
const args = process.argv.slice(2).filter((a) => !a.startsWith('--'));
const SIZES = (args[0] ?? '500,1000,2000').split(',').map(Number);
const TICKS = Number(args[1] ?? 600);
const TICK_EVERY_MS = Number(args[2] ?? 200);
const TICK_MATCHES = 100;
const BOARD_MARK = 'bench:board';
const MAX_LAG_MS = 60_000;

const RULES = [
  {
    id: 'b1',
    name: '压制',
    enabled: true,
    and: [
      { key: 'dangerDiff', value: 45 },
      { key: 'elapsedMin', value: 60 },
    ],
    or: [],
  },
  { id: 'b2', name: '降盘', enabled: true, and: [{ key: 'ahDrop', value: 0.75 }], or: [] },
  {
    id: 'b3',
    name: '平局射正',
    enabled: true,
    and: [{ key: 'draw', value: null }],
    or: [
      { key: 'shotsOn', value: 14 },
      { key: 'ouDrop', value: 1 },
    ],
  },
];

// Runs in the page before its own scripts.
const INSTRUMENT = `(() => {
  const b = (window.__bench = { jsonAt: 0, first: null, longest: 0 });
  const json = Response.prototype.json;
  Response.prototype.json = function () {
    return json.call(this).then((v) => ((b.jsonAt = performance.now()), v));
  };
  // the bridge's answers (the list replies among them) come over a socket
  const onmessage = Object.getOwnPropertyDescriptor(WebSocket.prototype, 'onmessage');
  Object.defineProperty(WebSocket.prototype, 'onmessage', {
    ...onmessage,
    set(fn) {
      onmessage.set.call(this, fn && function (e) {
        b.jsonAt = performance.now();
        return fn.call(this, e);
      });
    },
  });
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) b.longest = Math.max(b.longest, e.duration);
  }).observe({ type: 'longtask', buffered: true });
  const mo = new MutationObserver(() => {
    if (b.first || !document.querySelector('[data-view="board"] [data-match-id]')) return;
    mo.disconnect();
    b.first = { from: b.jsonAt, rows: document.querySelectorAll('[data-view="board"] [data-match-id]').length };
    requestAnimationFrame(() => setTimeout(() => (b.first.painted = performance.now()), 0));
  });
  document.addEventListener('DOMContentLoaded', () => mo.observe(document.body, { childList: true, subtree: true }));
  localStorage.setItem('kavelt.radar.rules.v2', ${JSON.stringify(JSON.stringify(RULES))});
})();`;

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => (x === null || x === undefined ? 'n/a' : `${x.toFixed(1)} ms`);
const mb = (x) => `${(x / 1048576).toFixed(1)} MB`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));

const loadText = () =>
  loadavg()
    .map((x) => x.toFixed(2))
    .join(' ');
const line = (label, text) => console.log(`  ${label.padEnd(30)}${text}`);
const spread = (label, xs) => {
  const kept = xs.filter((x) => x !== null);
  line(label, `median ${ms(median(kept))}, worst ${ms(Math.max(...kept))}`);
};
const LATE = Symbol('late');
const withinMinute = (promise) => Promise.race([promise, sleep(MAX_LAG_MS).then(() => LATE)]);
const rowCount = (page) =>
  page.evaluate(() => document.querySelectorAll('[data-view="board"] [data-match-id]').length);

async function clickToPaint(page, selectorFn, arg) {
  return page.evaluate(
    async (source, a) => {
      const target = new Function('a', `return (${source})(a)`)(a);
      if (!target) return null;
      const t0 = performance.now();
      target.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    },
    selectorFn.toString(),
    arg,
  );
}

const quickButton = (label) =>
  [...document.querySelectorAll('[data-view="board"] [role="toolbar"] button')].find(
    (b) => b.textContent.trim() === label,
  );
const lastPinButton = () => {
  const buttons = document.querySelectorAll('[data-view="board"] [data-match-id] button[title="置顶"]');
  return buttons[buttons.length - 1];
};
const unpinAllButton = () => document.querySelector('[data-view="board"] button[title="取消全部置顶"]');

// A forced collection while the feed pours in has brought the browser down
// here; the lowest reading over each quarter is the heap's floor instead.
async function heap(cdp) {
  return (await cdp.send('Runtime.getHeapUsage')).usedSize;
}

/**
 * Main-thread tasks of the board's renderer from a trace: their sum and the
 * longest, in ms. The board's thread is the one its `BOARD_MARK` mark is on
 * (the widget's tab has a renderer of its own).
 */
function mainThreadTasks(trace) {
  const events = JSON.parse(Buffer.from(trace).toString('utf8')).traceEvents;
  const marked = events.find((e) => e.name === BOARD_MARK);
  const mains = new Set(
    events
      .filter((e) => e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain')
      .map((e) => `${e.pid}:${e.tid}`),
  );
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask' || !mains.has(`${e.pid}:${e.tid}`))
      continue;
    const t = byThread.get(`${e.pid}:${e.tid}`) ?? { sum: 0, max: 0 };
    t.sum += e.dur / 1000;
    t.max = Math.max(t.max, e.dur / 1000);
    byThread.set(`${e.pid}:${e.tid}`, t);
  }
  if (marked) return byThread.get(`${marked.pid}:${marked.tid}`) ?? { sum: 0, max: 0 };
  return [...byThread.values()].sort((a, b) => b.sum - a.sum)[0] ?? { sum: 0, max: 0 };
}

function tickSender(h, ids) {
  const { ctx } = h.standin;
  const matches = ids.map((id) => ctx.findMatch(id));
  const base = matches.map((m) => JSON.parse(ctx.feed.scoreMessage(m).data.score));
  const now = ctx.clock.now();
  const quotes = matches.map((m) =>
    ['Asian Handicap', 'Goal Line'].map((market) => [market, ctx.odds.capture(m, 'Crown', market, now)]),
  );
  let n = 0;
  return () => {
    n++;
    matches.forEach((m, i) => {
      const msg = ctx.feed.scoreMessage(m);
      const score = structuredClone(base[i]);
      score.fulltime.home += n % 2; // a goal every other tick; the step back announces nothing
      msg.data.score = JSON.stringify(score);
      ctx.feed.broadcast(m.id, msg, { all: true });
      for (const [market, c] of quotes[i]) {
        if (!c) continue;
        const items = JSON.parse(c.odds).map((it, k) => ({
          ...it,
          odd: (Number(it.odd) + (k === 0 ? 1 : -1) * 0.01 * (n % 5)).toFixed(2),
        }));
        ctx.feed.broadcast(m.id, oddsMessage(m, market, { ...c, odds: JSON.stringify(items) }), {
          all: true,
        });
      }
    });
  };
}

async function runSize(size) {
  const h = await startHarness({ frozen: true, matches: size });
  try {
    await h.seedSession('demo-user');
    const { page } = await h.openPage('index.html', { beforeScript: INSTRUMENT });
    await page.setViewport({ width: 1440, height: 900 });
    const cdp = await page.createCDPSession();
    await page.waitForFunction(() => window.__bench.first?.painted, { timeout: 120_000 });
    if (WIDGET) {
      await h.openPage('index.html?view=widget');
      await page.bringToFront();
    }
    // the finished load and the first odds settle
    await sleep(4000);
    const first = await page.evaluate(() => window.__bench.first);
    // each figure is printed once measured: a page that falls behind still shows the earlier ones
    console.log(`\n${size} matches (${first.rows} rows in the DOM at first render)`);
    line('first render of the list', ms(first.painted - first.from));

    const filters = [];
    for (let i = 0; i < 3; i++) {
      filters.push(await clickToPaint(page, quickButton, '全部'));
      await sleep(300);
      filters.push(await clickToPaint(page, quickButton, '精选主流'));
      await sleep(300);
    }
    await clickToPaint(page, quickButton, '全部');
    spread('filter change', filters);
    const sorts = [];
    for (let i = 0; i < 4; i++) {
      sorts.push(await clickToPaint(page, lastPinButton));
      await sleep(300);
      await clickToPaint(page, unpinAllButton);
      await sleep(300);
    }

    spread('sort change (pin to top)', sorts);
    line('rows in the DOM under "全部"', String(await rowCount(page)));

    const w = h.standin.ctx.world;
    const now = h.standin.ctx.clock.now();
    const live = w.matches.filter((m) => w.phase(m, now).status === 'IN_PLAY').map((m) => m.id);
    const step = Math.max(1, Math.floor(live.length / TICK_MATCHES));
    const ids = live.filter((_, i) => i % step === 0).slice(0, TICK_MATCHES);
    const send = tickSender(h, ids);

    const ticks = [];
    const radar = [];
    for (let i = 0; i < 5; i++) {
      // only the scheduler's task events and the board's mark: the devtools
      // timeline's many events per task cost the page ~0.05 ms a task, more
      // than a feed message's own work
      await page.tracing.start({ categories: ['toplevel', '__metadata', 'blink.user_timing'] });
      await page.evaluate((name) => performance.mark(name), BOARD_MARK);
      send();
      await sleep(1600);
      ticks.push(mainThreadTasks(await page.tracing.stop()));
      const r = await withinMinute(
        page.evaluate(() => performance.getEntriesByName('board:radar').at(-1)?.duration ?? null),
      );
      if (r === LATE) {
        line('live tick (100 matches)', 'the page did not answer within a minute of a tick');
        return;
      }
      if (r !== null) radar.push(r);
    }
    line(
      'live tick (100 matches)',
      `${ms(median(ticks.map((t) => t.sum)))} main-thread work, longest task ${ms(Math.max(...ticks.map((t) => t.max)))}`,
    );

    await sleep(3000);
    const heaps = [await heap(cdp)];
    let floor = Infinity;
    const started = performance.now();
    let sent = 0;
    for (let i = 1; i <= TICKS; i++) {
      sent = i;
      send();
      const due = started + i * TICK_EVERY_MS;
      await sleep(Math.max(0, due - performance.now()));
      if (i % 5 === 0) floor = Math.min(floor, await heap(cdp));
      if (i % Math.round(TICKS / 4) === 0) {
        heaps.push(floor);
        floor = Infinity;
      }
      if (i % 20 === 0) {
        const r = await page.evaluate(
          () => performance.getEntriesByName('board:radar').at(-1)?.duration ?? null,
        );
        if (r !== null) radar.push(r);
        // a page that cannot keep up would take hours to drain: its lag is the figure
        if (performance.now() - due > MAX_LAG_MS) {
          if (floor < Infinity) heaps.push(floor);
          break;
        }
      }
    }
    const lag = performance.now() - started - sent * TICK_EVERY_MS;
    line('radar pass', ms(radar.length ? median(radar) : null));
    line('longest main-thread block', ms(await page.evaluate(() => window.__bench.longest)));
    line(
      'heap over the ticks',
      heaps.map(mb).join(' -> ') +
        (sent < TICKS ? ` (stopped after ${sent} of ${TICKS} ticks: the page ran a minute behind)` : '') +
        (lag > 1000 ? ` (the page answered ${(lag / 1000).toFixed(1)} s late)` : ''),
    );
    line('load after', loadText());
  } finally {
    await h.close();
  }
}

console.log(
  `board benchmark: Chromium ${execFileSync('/usr/bin/chromium', ['--version'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  })
    .toString()
    .trim()}, ` + `load ${loadText()}`,
);
console.log(
  `ten minutes of live traffic (600 feed ticks of ${TICK_MATCHES} matches) sent as ${TICKS} ticks, one every ${TICK_EVERY_MS} ms; widget window ${WIDGET ? 'open' : 'closed'}`,
);
for (const size of SIZES) await runSize(size);
