#!/usr/bin/env node
// Every goal of the stand-in's world against the board's goal banners, in
// the real executable, with the world's clock running: the stand-in serves
// `matches` matches, the board shows them all ("全部"), and the pointer
// moves now and then so that the board never pauses itself.
//
//   KAVELT_BUILD_DIR=$PWD/build/local QT_QPA_PLATFORM=offscreen ./scripts/with-keyring \
//     node bench/board/goals.bench.mjs [--matches=2000] [--minutes=10] [--executable=PATH]
//
// It prints, each with the load average at the time:
// - the goals the world scored in the listed matches while it watched, how
//   many got a banner, how many none (with the seconds since their match's
//   kickoff) and the banners that no goal claimed (a goal announced again,
//   or announced with another score); the delay from the goal to its
//   banner, median, 99th percentile and worst;
// - every minute: the rows on screen that stand "not started" while their
//   match is in play, and the finished rows above a live one.
import { EXECUTABLE, launch, makeHome, removeHome, signIn } from '../../tests/desktop/harness.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
import { loadText, option } from '../options.mjs';
import { isGoal } from '../../tools/standin/world.mjs';

const MATCHES = Number(option('matches', 2000));
const MINUTES = Number(option('minutes', 10));
const EXECUTABLE_PATH = option('executable', EXECUTABLE);
// a goal this close to the start or the end may fall outside what was watched
const EDGE_MS = 5000;

const sleep = (t) => new Promise((r) => setTimeout(r, t));
const line = (label, text) => console.log(`  ${label.padEnd(44)} ${text}   [load ${loadText()}]`);
const quantile = (xs, q) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(q * xs.length))];
const seconds = (x) => (x === undefined ? 'n/a' : `${(x / 1000).toFixed(2)} s`);

/** The ids the board's today load lists: in play, half time and not started, 600 of each at most. */
async function listedIds(apiBase) {
  const ids = new Set();
  for (const status of ['IN_PLAY', 'PAUSED', 'NS']) {
    for (let page = 1, seen = 0; page <= 6 && seen < 600; page++) {
      const reply = await (
        await fetch(`${apiBase}/matches?status=${status}&pageSize=100&pageNum=${page}`)
      ).json();
      const records = reply?.data?.records ?? [];
      for (const r of records) ids.add(String(r.id));
      seen += records.length;
      if (records.length === 0 || seen >= (reply?.data?.total ?? 0)) break;
    }
  }
  return ids;
}

const name = (team) => team.zh || team.name;

// The rows on screen, in order, as the page shows them.
const rowsOnScreen = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('[data-view="board"] [data-match-id]')].map((r) => {
      const status = r.querySelector('.status');
      return {
        id: r.dataset.matchId,
        text: status?.textContent.trim() ?? '',
        live: !!status?.classList.contains('live'),
      };
    }),
  );

const standin = await startStandin({ port: 0, quiet: true, frozen: false, matches: MATCHES });
const { world } = standin.ctx;
const home = await makeHome();
let app;
try {
  console.log(
    `goals against banners in the real executable (${EXECUTABLE_PATH}), ${MATCHES} matches, ${MINUTES} min`,
  );
  app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase }, executable: EXECUTABLE_PATH });
  const main = await app.page('main');
  await signIn(main, 'demo-user');
  await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 120_000 });
  await main.evaluate(() => {
    const banners = [];
    window.__benchBanners = banners;
    // a banner the renderer moves within the stack is added again: counted once
    const counted = new WeakSet();
    new MutationObserver((records) => {
      for (const r of records)
        for (const node of r.addedNodes) {
          if (!(node instanceof HTMLElement) || !node.classList.contains('goal-banner')) continue;
          if (counted.has(node)) continue;
          counted.add(node);
          const score = node.querySelectorAll('.hot')[1]?.textContent.trim() ?? '';
          const teams = (node.querySelector('.muted')?.textContent ?? '').split(' · ')[0].trim();
          banners.push({ at: Date.now(), key: `${teams}|${score}` });
        }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await main.evaluate(() =>
    [...document.querySelectorAll('[data-view="board"] [role="toolbar"] button')]
      .find((b) => b.textContent.trim() === '全部')
      .click(),
  );
  await sleep(5000);
  const listed = await listedIds(standin.apiBase);
  const from = Date.now();
  const until = from + MINUTES * 60_000;
  console.log(`  load average at start: ${loadText()}`);
  const orderSamples = [];
  for (let minute = 1; Date.now() < until; minute++) {
    await sleep(Math.min(60_000, until - Date.now()));
    // a user at the board: it never pauses itself
    await main.mouse.move(200 + (minute % 2) * 40, 60);
    const rows = await rowsOnScreen(main);
    const now = standin.ctx.clock.now();
    const staleNotStarted = rows.filter((r) => {
      const m = world.byId.get(r.id);
      return r.text === '' && m && ['IN_PLAY', 'PAUSED'].includes(world.phase(m, now).status);
    }).length;
    const lastLive = rows.findLastIndex((r) => r.live);
    const finishedAbove = rows.slice(0, Math.max(0, lastLive)).filter((r) => r.text === '完').length;
    orderSamples.push({ minute, rows: rows.length, staleNotStarted, finishedAbove });
  }

  const banners = await main.evaluate(() => window.__benchBanners);
  const goals = [];
  for (const m of world.matches) {
    if (!listed.has(String(m.id))) continue;
    for (const e of m.events) {
      if (!isGoal(e)) continue;
      const at = world.timeAtClock(m, e.clock);
      if (at < from + EDGE_MS || at > until - EDGE_MS) continue;
      const score = world.goalsAt(m, e.clock);
      goals.push({ m, at, key: `${name(m.home)} vs ${name(m.away)}|${score.home} : ${score.away}` });
    }
  }
  // Two matches of the day may have the same teams: each goal takes the first
  // banner of its teams and score not taken by an earlier goal.
  const unclaimed = new Map();
  for (const b of banners) unclaimed.set(b.key, [...(unclaimed.get(b.key) ?? []), b]);
  const delays = [];
  const missed = [];
  for (const g of goals.sort((a, b) => a.at - b.at)) {
    const left = unclaimed.get(g.key) ?? [];
    const i = left.findIndex((b) => b.at >= g.at - 1000);
    if (i < 0) missed.push(g);
    else delays.push(left.splice(i, 1)[0].at - g.at);
  }
  // banners inside the watch that no goal claimed: a goal announced again,
  // or one announced wrong (another score, no team names). The first seconds
  // may bring the banner of a goal just before the watch.
  const unmatched = [...unclaimed.values()]
    .flat()
    .filter((b) => b.at >= from + EDGE_MS + 3000 && b.at <= until - EDGE_MS)
    .sort((a, b) => a.at - b.at);
  console.log(`\ngoals of listed matches, ${MINUTES} min, clock running, 全部`);
  line('goals scored', String(goals.length));
  line('announced (a banner)', String(delays.length));
  line('never announced', String(missed.length));
  for (const g of missed)
    line(
      `  ${g.key} (${g.m.id})`,
      `${((g.at - g.m.kickoff) / 1000).toFixed(0)} s after its kickoff, at ${new Date(g.at).toISOString()}`,
    );
  line('banners no goal claimed', String(unmatched.length));
  for (const b of unmatched) line(`  ${b.key}`, `at ${new Date(b.at).toISOString()}`);
  line(
    'goal to banner',
    `median ${seconds(quantile(delays, 0.5))}, p99 ${seconds(quantile(delays, 0.99))}, worst ${seconds(Math.max(...delays))}`,
  );
  line('announced later than 2.5 s', String(delays.filter((d) => d > 2500).length));
  console.log('\nrows on screen each minute (全部)');
  for (const s of orderSamples)
    line(
      `minute ${s.minute}: ${s.rows} rows`,
      `${s.staleNotStarted} "not started" while in play, ${s.finishedAbove} finished above a live one`,
    );
} finally {
  await app?.stop();
  await standin.close();
  await removeHome(home);
}
