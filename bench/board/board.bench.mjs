#!/usr/bin/env node
// The board with a full day of matches, in the real executable: the
// stand-in serves `matches` matches, the desktop harness starts the
// application (main window 1280 × 820) and drives its windows over the
// DevTools protocol.
//
//   KAVELT_BUILD_DIR=$PWD/build/local QT_QPA_PLATFORM=offscreen ./scripts/with-keyring \
//     node bench/board/board.bench.mjs [--matches=2000] [--rounds=3] [--executable=PATH]
//     [--memory[=minutes]] [--snapshots=DIR[:m1,m2,...]] [--profile] [--breakdown] [--ticks=5]
//     [--allocation] [--only=filters|ticks|radar] [--radar-seconds=60]
//
// It prints, each with the load average at the time:
// - filter change: a click on every quick view and every status button, to
//   the end of the next frame painted after it, median and worst of
//   `rounds` clicks each (every click starts from another choice);
// - pin: a pin (the row moves to the top) and the unpin of all, to paint;
// - live tick: the feed brings score and odds messages for 100 live matches
//   at once; main-thread work of the board's renderer (sum of its tasks, from
//   a trace) over the 1.6 s that follow (the 400 ms odds batch, the radar, the
//   widget's tick) and its longest task, median of `ticks` (every other one
//   brings a goal in each match; the longest task of all with its thread
//   time and the collecting and compiling inside it); the same by the
//   thread's own time (a task's length less the time its thread waited: for
//   a processor, or for a helper thread); first with the widget window
//   closed, then open, when the widget's own renderer is measured in the same
//   trace; each tick's figure in order, and, measured just before the ticks,
//   three windows of the same length without a tick (what the board does
//   anyway: its timers, the background statistics of its live matches);
// - radar: the board's own measure of each radar task (a user's five rules over
//   every match; a pass may take several tasks) during those ticks, median
//   and worst; whole passes, their tasks summed; the first pass of the run
//   apart from the later ones (the first runs cold code), and the time the
//   engine spent collecting garbage and compiling within the tasks (from the
//   ticks' traces; compiling also by thread time, and the compiling done at
//   once, on-stack replacement, apart);
// - the radar window: its main-thread work a second at rest with 100 hits
//   and its longest task; its main-thread work for a burst of 1,000 hit
//   events with 10,000 hits stored; then the board's radar passes with the
//   five rules while the stand-in's clock runs for `radar-seconds` (the feed
//   moves the odds, so the drop conditions find earlier readings): tasks and
//   whole passes, median and worst, the passes over 5 ms, and the first;
//   from the trace, each pass's thread time (its tasks' summed) beside its
//   length and the compiling in it, pass by pass, so that a pass that was
//   long for want of a processor is told from one that worked that long;
// - with --breakdown: each filter change and pin under a trace of the
//   board's renderer, its main-thread time split into script, style, layout,
//   paint and garbage collection (self time; the trace itself slows it);
// - with --profile: the heaviest functions (self time) of each window's
//   CPU profile over those ticks, and of the radar window's over the burst;
// - with --breakdown, also the live ticks under a timeline trace: the longest
//   task of each window over them, split the same way, with its events of
//   1 ms or more as a tree (the trace slows the ticks: their figures are
//   not the ones to quote);
// - with --memory: the stand-in's clock runs and its feed sends what changes
//   each second, in real time for `minutes` (20 unless given) with the widget
//   open; sampled every 30 s, the lowest reading of each fifth printed: for
//   each window, its JS heap in use and committed, its documents, nodes and
//   listeners, and its renderer's resident memory, whole and by what backs
//   it (anonymous, file-backed, shared); then each renderer's resident memory
//   by mapping at the start and the end of each fifth, where it moved by
//   1 MB or more (to tell an engine's heap by its region, see
//   residentByMapping). Not part of the test run: it takes as long as it says.
// - with --memory and --snapshots=DIR: a heap snapshot of the board's window
//   at each given minute (3, 10 and the end unless given), written to DIR,
//   for bench/board/heapdiff.mjs to compare. Writing a snapshot leaves the
//   renderer holding tens of MB more of malloc's memory (70 MB for the
//   board at 5 minutes) for the rest of the run: take resident figures from
//   a run without snapshots.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  EXECUTABLE,
  launch,
  makeHome,
  removeHome,
  renderersOf,
  signIn,
  waitFor,
} from '../../tests/desktop/harness.mjs';
import { oddsMessage } from '../../tools/standin/feed.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
import { loadText, option } from '../options.mjs';

const MATCHES = Number(option('matches', 2000));
const ROUNDS = Number(option('rounds', 3));
const EXECUTABLE_PATH = option('executable', EXECUTABLE);
const memoryOption = option('memory', null);
const MEMORY_MINUTES = memoryOption === null ? 0 : memoryOption === true ? 20 : Number(memoryOption);
const PROFILE = Boolean(option('profile', false));
const BREAKDOWN = Boolean(option('breakdown', false));
// windows of a tick's length, traced without a tick, before the ticks
const QUIET_WINDOWS = 3;
const ALLOCATION = Boolean(option('allocation', false));
const snapshotOption = option('snapshots', null);
const SNAPSHOT_DIR = typeof snapshotOption === 'string' ? snapshotOption.split(':')[0] : null;
const SNAPSHOT_MINUTES =
  typeof snapshotOption === 'string' && snapshotOption.includes(':')
    ? snapshotOption.split(':')[1].split(',').map(Number)
    : [3, 10, MEMORY_MINUTES];
const TICKS = Number(option('ticks', 5));
// `--only=filters` or `--only=ticks`: one part of the run (the bridge figures
// come with either)
const ONLY = option('only', null);
const TICK_MATCHES = 100;
const BOARD_MARK = 'bench:board';
const WIDGET_MARK = 'bench:widget';
const SAMPLE_MS = 30_000;

// A user's five rules, of the conditions the editor offers: minutes, draws,
// shots and the three drops (the radar's tests use the same five).
const RULES = JSON.parse(
  readFileSync(new URL('../../web/quant/userRules.fixture.json', import.meta.url), 'utf8'),
);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => (x === null || x === undefined || !Number.isFinite(x) ? 'n/a' : `${x.toFixed(1)} ms`);
const mb = (x) => `${(x / 1048576).toFixed(1)} MB`;
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const line = (label, text) => console.log(`  ${label.padEnd(39)} ${text}   [load ${loadText()}]`);
const spread = (label, xs) => {
  const kept = xs.filter((x) => x !== null);
  line(label, kept.length ? `median ${ms(median(kept))}, worst ${ms(Math.max(...kept))}` : 'n/a');
};

const QUICK_VIEWS = ['精选主流', '有信号', '滚球高热', '盘口异动', '全部'];
const STATUSES = ['全部', '进行中', '未开赛', '完场(48h)'];

// A click in the page, timed to the end of the next painted frame: the frame's
// callbacks, then a task queued from them, which runs once that frame's
// style, layout and paint are done.
function clickToPaint(page, find, arg) {
  return page.evaluate(
    async (source, a) => {
      const target = new Function('a', `return (${source})(a)`)(a);
      if (!target) return null;
      const t0 = performance.now();
      target.click();
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      return performance.now() - t0;
    },
    find.toString(),
    arg,
  );
}
const quickButton = (label) =>
  [...document.querySelectorAll('[data-view="board"] [role="toolbar"] button')].find(
    (b) => b.textContent.trim() === label,
  );
const statusButton = (label) =>
  [...document.querySelectorAll('[data-view="board"] .filter-row > button')].find(
    (b) => b.textContent.trim() === label,
  );
const lastPinButton = () => {
  const buttons = document.querySelectorAll('[data-view="board"] [data-match-id] button[title="置顶"]');
  return buttons[buttons.length - 1];
};
const unpinAllButton = () => document.querySelector('[data-view="board"] button[title="取消全部置顶"]');
const boardRows = (page) =>
  page.evaluate(() => document.querySelectorAll('[data-view="board"] [data-match-id]').length);

/**
 * Main-thread tasks of the renderer whose thread carries `mark`, from a
 * trace: their sum and the longest, in ms; null when the mark is not in it.
 */
function mainThreadTasks(events, mark) {
  const marked = events.find((e) => e.name === mark);
  if (!marked) return null;
  // `cpu`: the thread's own time, which leaves out what the thread spent
  // waiting (for a processor, or for a helper thread) within its tasks
  const t = { sum: 0, cpu: 0, max: 0, maxCpu: 0, longest: null };
  let longest = null;
  for (const e of events) {
    if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask') continue;
    if (e.pid !== marked.pid || e.tid !== marked.tid) continue;
    t.sum += e.dur / 1000;
    t.cpu += (e.tdur ?? e.dur) / 1000;
    t.maxCpu = Math.max(t.maxCpu, (e.tdur ?? e.dur) / 1000);
    if (!longest || e.dur > longest.dur) longest = e;
  }
  if (longest) {
    t.max = longest.dur / 1000;
    [t.longest] = engineWork(events, [
      { pid: longest.pid, tid: longest.tid, from: longest.ts, to: longest.ts + longest.dur },
    ]);
  }
  return t;
}

/**
 * The collector's work on the main thread of the renderer whose thread
 * carries `mark`, from a trace: its time (nested and overlapping events
 * counted once), its longest pause (one stretch of collection without a
 * break), the scavenges and the atomic pauses of full collections, and why
 * each of those was made, where the trace says.
 */
function collectionsOf(events, mark) {
  const marked = events.find((e) => e.name === mark);
  if (!marked) return null;
  const own = events.filter((e) => e.ph === 'X' && e.pid === marked.pid && e.tid === marked.tid && e.dur > 0);
  const spans = own
    .filter((e) => /^(V8\.GC|MajorGC|MinorGC|BlinkGC|CppGC)/.test(e.name))
    .map((e) => [e.ts, e.ts + e.dur])
    .sort((x, y) => x[0] - y[0]);
  const gc = { ms: 0, longest: 0, scavenges: 0, full: 0, reasons: [] };
  let from = -Infinity;
  let to = -Infinity;
  const close = () => {
    if (to <= from) return;
    gc.ms += (to - from) / 1000;
    gc.longest = Math.max(gc.longest, (to - from) / 1000);
  };
  for (const [a, b] of spans) {
    if (a > to) {
      close();
      from = a;
      to = b;
    } else to = Math.max(to, b);
  }
  close();
  const inside = (e, name) =>
    own
      .filter((x) => x.name === name && x.ts >= e.ts && x.ts + x.dur <= e.ts + e.dur)
      .reduce((n, x) => n + x.dur / 1000, 0);
  let markingFrom = null;
  let steps = 0;
  for (const e of own) {
    if (e.name === 'V8.GC_SCAVENGER') gc.scavenges++;
    else if (e.name === 'V8.GCIncrementalMarkingStart') {
      markingFrom = e.ts;
      steps = 0;
    } else if (e.name === 'V8.GCIncrementalMarking') steps++;
    else if (e.name === 'V8.GC_MARK_COMPACTOR') {
      gc.full++;
      // the timeline's own event around the pause carries its reason
      const around = own.find((x) => x.name === 'MajorGC' && x.ts <= e.ts && x.ts + x.dur >= e.ts + e.dur);
      const parts = [
        `marking left to the pause ${inside(e, 'V8.GC_MC_MARK_MAIN').toFixed(1)}`,
        `the page's objects ${inside(e, 'V8.GC_HEAP_EMBEDDER_TRACING_EPILOGUE').toFixed(1)}, compacted ${inside(e, 'CppGC.AtomicCompact').toFixed(1)}`,
        `evacuation ${inside(e, 'V8.GC_MC_EVACUATE').toFixed(1)}`,
        markingFrom === null
          ? 'marking started before the trace'
          : `${((e.ts - markingFrom) / 1000).toFixed(0)} ms and ${steps} steps after marking started`,
      ];
      if (around?.args?.type) parts.push(around.args.type);
      gc.reasons.push(`${(e.dur / 1000).toFixed(1)} ms (${parts.join('; ')})`);
      markingFrom = null;
    }
  }
  // the old generation after each collection, for what ticks promote
  gc.heaps = events
    .filter((e) => e.name === 'V8.GC_Heap_Stats' && e.pid === marked.pid && e.tid === marked.tid)
    .map((e) => {
      const stats = JSON.parse(e.args.stats);
      const used = (name) => stats.spaces.find((x) => x.name === name)?.used_size ?? 0;
      return { ts: e.ts, old: used('old_space') + used('map_space') + used('large_object_space') };
    });
  return gc;
}

/**
 * How fast the old generation fills, in bytes a second, from the readings
 * after each collection over the ticks (taken in order, the gaps between
 * traces included): its rises summed (what scavenges promoted and what was
 * made old at once), its falls (full collections) left out.
 */
function oldGrowth(readings) {
  const sorted = [...readings].sort((a, b) => a.ts - b.ts);
  if (sorted.length < 2) return null;
  let rise = 0;
  for (let i = 1; i < sorted.length; i++) rise += Math.max(0, sorted[i].old - sorted[i - 1].old);
  return rise / ((sorted.at(-1).ts - sorted[0].ts) / 1e6);
}

// One live tick: a score change (a goal every other tick; the step back
// announces nothing) and moved handicap and goal-line quotes for each match.
function tickSender(ctx, ids) {
  const matches = ids.map((id) => ctx.findMatch(id));
  const base = matches.map((m) => JSON.parse(ctx.feed.scoreMessage(m).data.score));
  const now = ctx.clock.now();
  const quotes = matches.map((m) =>
    // the bookmaker the board prefers, whose prices its rows show
    ['Asian Handicap', 'Goal Line'].map((market) => [market, ctx.odds.capture(m, 'Bet365', market, now)]),
  );
  let n = 0;
  return () => {
    n++;
    matches.forEach((m, i) => {
      const msg = ctx.feed.scoreMessage(m);
      const score = structuredClone(base[i]);
      score.fulltime.home += n % 2;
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

// The board keeps only its last radar task in the timeline: an observer
// collects every one. A pass over many matches may take several tasks; all
// but its last are marked `more`.
const watchRadar = (page) =>
  page.evaluate(() => {
    window.__radarPasses = [];
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.name === 'board:radar')
          window.__radarPasses.push({ ms: e.duration, more: e.detail?.more === true });
      }
    }).observe({ type: 'measure' });
  });
const radarEntries = (page) => page.evaluate(() => window.__radarPasses);

/** Whole passes, in ms: each the sum of its tasks. */
function radarPassTimes(tasks) {
  const passes = [];
  let sum = 0;
  for (const t of tasks) {
    sum += t.ms;
    if (!t.more) {
      passes.push(sum);
      sum = 0;
    }
  }
  return passes;
}

/**
 * The engine's own work inside each radar task of a trace, in ms: garbage
 * collection, and compilation (optimising code, installing and throwing away
 * optimised code; on the main thread, whichever function it is for). Events
 * on the task's thread, overlapping ones counted once. `jitCpu`: the thread
 * time of that compilation; far less than its wall time when the thread was
 * not running in it (waiting, or put aside by the system for another).
 * `osr`: compilation the engine does at once rather than in the background
 * (on-stack replacement of a running loop). `cpu`: the thread time of the
 * scheduler task that ran it (null when the trace cut it off); a task far
 * longer than its thread time was waiting for a processor, not working.
 */
function radarEngineWork(events) {
  const passes = [];
  const open = new Map();
  for (const e of events) {
    if (e.name !== 'board:radar' || e.cat !== 'blink.user_timing') continue;
    const key = `${e.pid}:${e.id ?? e.id2?.local}`;
    if (e.ph === 'b') open.set(key, e);
    else if (e.ph === 'e' && open.has(key)) {
      const b = open.get(key);
      open.delete(key);
      passes.push({ pid: b.pid, tid: b.tid, from: b.ts, to: e.ts });
    }
  }
  return engineWork(events, passes);
}

/** The engine's work within each of `spans` ({pid, tid, from, to}, trace time), as radarEngineWork gives it. */
function engineWork(events, spans) {
  const within = (p, pick, time = (e, from, to) => to - from) => {
    const spans = events
      .filter(
        (e) =>
          e.ph === 'X' &&
          pick(e) &&
          e.pid === p.pid &&
          e.tid === p.tid &&
          e.ts < p.to &&
          e.ts + e.dur > p.from,
      )
      .map((e) => [Math.max(e.ts, p.from), Math.min(e.ts + e.dur, p.to), e])
      .sort((x, y) => x[0] - y[0]);
    let sum = 0;
    let end = -Infinity;
    for (const [from, to, e] of spans) {
      if (to <= end) continue;
      sum += time(e, Math.max(from, end), to);
      end = to;
    }
    return sum / 1000;
  };
  const compiling = (e) => e.cat === 'disabled-by-default-v8.compile' || e.name === 'V8.DeoptimizeCode';
  // the part of an outermost event's thread time that falls within [from, to)
  const threadTime = (e, from, to) => ((e.tdur ?? e.dur) * (to - from)) / Math.max(e.dur, 1);
  // the scheduler task the mark falls in: the one it overlaps most, since the
  // page's clock is coarser than the trace's
  const taskOf = (p) => {
    let best = null;
    let most = 0;
    for (const e of events) {
      if (e.ph !== 'X' || e.name !== 'ThreadControllerImpl::RunTask' || e.pid !== p.pid || e.tid !== p.tid)
        continue;
      const overlap = Math.min(e.ts + e.dur, p.to) - Math.max(e.ts, p.from);
      if (overlap > most) [best, most] = [e, overlap];
    }
    return best?.tdur === undefined ? null : best.tdur / 1000;
  };
  return spans.map((p) => ({
    from: p.from,
    to: p.to,
    ms: (p.to - p.from) / 1000,
    cpu: taskOf(p),
    gc: within(p, (e) => e.name.startsWith('V8.GC')),
    jit: within(p, compiling),
    jitCpu: within(p, compiling, threadTime),
    osr: within(p, (e) => e.name === 'V8.OptimizeNonConcurrent'),
  }));
}

// A trace of the whole application: a page's own tracing covers only its
// renderer, and the widget's window has one of its own.
const TASK_CATEGORIES = ['toplevel', '__metadata', 'blink.user_timing'];
const TIMELINE_CATEGORIES = [
  ...TASK_CATEGORIES,
  'devtools.timeline',
  'disabled-by-default-devtools.timeline',
  'v8',
  'blink.console',
];
async function traceOf(browserSession, during, categories = TASK_CATEGORIES) {
  const done = new Promise((resolve) => browserSession.once('Tracing.tracingComplete', resolve));
  await browserSession.send('Tracing.start', {
    transferMode: 'ReturnAsStream',
    traceConfig: {
      // only the scheduler's task events and the marks: the devtools timeline's
      // many events per task would cost the page more than a message's own work
      includedCategories: categories,
      excludedCategories: ['*'],
    },
  });
  await during();
  await browserSession.send('Tracing.end');
  const { stream } = await done;
  let text = '';
  for (;;) {
    const chunk = await browserSession.send('IO.read', { handle: stream });
    text += chunk.base64Encoded ? Buffer.from(chunk.data, 'base64').toString('utf8') : chunk.data;
    if (chunk.eof) break;
  }
  await browserSession.send('IO.close', { handle: stream });
  const parsed = JSON.parse(text);
  return Array.isArray(parsed) ? parsed : parsed.traceEvents;
}

// What each trace event's own time counts as; events not named here count
// as "other" (the engine's own bookkeeping, message handling).
const KIND_OF = new Map([
  ...[
    'FunctionCall',
    'EvaluateScript',
    'v8.callFunction',
    'v8.compile',
    'TimerFire',
    'FireAnimationFrame',
    'EventDispatch',
    'RunMicrotasks',
    'V8.Execute',
    'v8.run',
  ].map((n) => [n, 'script']),
  ...['UpdateLayoutTree', 'RecalculateStyles', 'ScheduleStyleRecalculation', 'ParseAuthorStyleSheet'].map(
    (n) => [n, 'style'],
  ),
  ...['Layout', 'UpdateLayout', 'LayoutShift'].map((n) => [n, 'layout']),
  ...[
    'Paint',
    'PrePaint',
    'PaintImage',
    'UpdateLayer',
    'UpdateLayerTree',
    'Layerize',
    'CompositeLayers',
    'Commit',
    'RasterTask',
  ].map((n) => [n, 'paint']),
  ...[
    'MinorGC',
    'MajorGC',
    'V8.GCScavenger',
    'V8.GCIncrementalMarking',
    'V8.GCFinalizeMC',
    'V8.GC_MC_BACKGROUND_MARKING',
    'BlinkGC.AtomicPhase',
    'BlinkGC.IncrementalMarkingStep',
    'V8.GCCompactor',
    'V8.GCMarkCompactor',
    'V8.GCIncrementalMarkingStart',
    'V8.GCIncrementalMarkingFinalize',
    'ThreadState::performIdleLazySweep',
    'CppGC.AtomicMark',
    'CppGC.IncrementalMark',
  ].map((n) => [n, 'gc']),
]);
const KINDS = ['script', 'style', 'layout', 'paint', 'gc', 'other'];

/**
 * Self time by kind of the main-thread events of the renderer whose thread
 * carries `mark`: each event's time less that of the events nested in it.
 */
function breakdownOf(events, mark) {
  const marked = events.find((e) => e.name === mark);
  const out = Object.fromEntries(KINDS.map((k) => [k, 0]));
  // the "other" time by event name, to tell what it is
  out.others = new Map();
  if (!marked) return out;
  const own = events
    .filter((e) => e.ph === 'X' && e.pid === marked.pid && e.tid === marked.tid && e.dur > 0)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const stack = [];
  const close = (upTo) => {
    while (stack.length && stack.at(-1).end <= upTo) stack.pop();
  };
  for (const e of own) {
    close(e.ts);
    const kind = KIND_OF.get(e.name) ?? (stack.length ? stack.at(-1).kind : 'other');
    const frame = { end: e.ts + e.dur, kind };
    const parent = stack.at(-1);
    if (parent && KIND_OF.has(e.name)) out[parent.kind] -= e.dur / 1000;
    if (!parent || KIND_OF.has(e.name)) out[kind] += e.dur / 1000;
    if (kind === 'other') out.others.set(e.name, (out.others.get(e.name) ?? 0) + e.dur / 1000);
    stack.push(frame);
  }
  return out;
}
const breakdownText = (b) =>
  `${KINDS.map((k) => `${k} ${b[k].toFixed(1)}`).join(', ')}\n      other, longest events: ${[...b.others]
    .sort((x, y) => y[1] - x[1])
    .slice(0, 4)
    .map(([n, t]) => `${n} ${t.toFixed(1)}`)
    .join(', ')}`;

// Self time by function over a CPU profile, the heaviest first; with `from`
// and `to` (the trace's clock, in µs), over the samples between them only.
function heaviest(profile, count = 12, from = -Infinity, to = Infinity) {
  const byNode = new Map(profile.nodes.map((n) => [n.id, n]));
  const self = new Map();
  let at = profile.startTime;
  profile.samples.forEach((id, i) => {
    at += profile.timeDeltas[i] ?? 0;
    if (at < from || at > to) return;
    const { functionName, url, lineNumber, columnNumber } = byNode.get(id).callFrame;
    const key = `${functionName || '(anonymous)'} ${url.split('/').pop()}:${lineNumber + 1}:${columnNumber + 1}`;
    self.set(key, (self.get(key) ?? 0) + (profile.timeDeltas[i + 1] ?? 0) / 1000);
  });
  return [...self]
    .sort((a, b) => b[1] - a[1])
    .slice(0, count)
    .map(([key, t]) => `${t.toFixed(1)} ms ${key}`);
}

// Runs `during`; with --profile, under a CPU profile of each of `pages`
// ([name, page] pairs), whose heaviest functions are then printed; and for
// each page that `longest` holds a task of by then, those of that task.
async function profiled(pages, label, during, longest = new Map()) {
  if (!PROFILE) return during();
  const sessions = await Promise.all(pages.map(([, page]) => page.createCDPSession()));
  for (const s of sessions) {
    await s.send('Profiler.enable');
    await s.send('Profiler.setSamplingInterval', { interval: 200 });
    await s.send('Profiler.start');
  }
  const result = await during();
  for (const [i, s] of sessions.entries()) {
    const { profile } = await s.send('Profiler.stop');
    const name = pages[i][0];
    console.log(`  CPU profile, ${label}: ${name}, self time`);
    for (const text of heaviest(profile)) console.log(`    ${text}`);
    const task = longest.get(name);
    if (task) {
      console.log(`  CPU profile, ${label}: ${name}, its longest task (${ms(task.dur)}), self time`);
      for (const text of heaviest(profile, 12, task.ts, task.ts + task.dur * 1000))
        console.log(`    ${text}`);
    }
    await s.detach();
  }
  return result;
}

// Runs `during`; with --allocation, with the engine's allocation tracker on in
// each of `pages` ([name, page] pairs), then prints the bytes allocated on
// each page's JS heap per tick (kept or not) and the functions that
// allocated most. The tracker slows allocation: the ticks' other figures of
// such a run are not the ones to quote.
async function allocationTracked(pages, label, during) {
  if (!ALLOCATION) return during();
  const sessions = await Promise.all(pages.map(([, page]) => page.createCDPSession()));
  for (const s of sessions) {
    await s.send('HeapProfiler.enable');
    await s.send('HeapProfiler.startTrackingHeapObjects', { trackAllocations: true });
  }
  const result = await during();
  for (const [i, s] of sessions.entries()) {
    const chunks = [];
    const onChunk = ({ chunk }) => chunks.push(chunk);
    s.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
    await s.send('HeapProfiler.stopTrackingHeapObjects', { reportProgress: false });
    s.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
    await s.send('HeapProfiler.disable');
    await s.detach();
    const { total, top, stacks } = allocationsOf(JSON.parse(chunks.join('')));
    line(`${label}: ${pages[i][0]}, allocated`, `${(total / TICKS / 1024).toFixed(0)} KB a tick`);
    const print = (list) => {
      for (const [key, bytes] of list)
        console.log(`    ${(bytes / TICKS / 1024).toFixed(1).padStart(8)} KB a tick  ${key}`);
    };
    print(top);
    console.log(`    by stack (${STACK_DEPTH} frames):`);
    print(stacks);
  }
  return result;
}

/**
 * Bytes allocated over a tracked stretch, from the allocation tree of its
 * snapshot: the total, and the heaviest functions by what they allocated
 * themselves (the top frame of each allocation).
 */
const STACK_DEPTH = 5;
function allocationsOf(snapshot, count = 25) {
  const { meta } = snapshot.snapshot;
  const infoFields = meta.trace_function_info_fields;
  const nodeFields = meta.trace_node_fields;
  const infos = snapshot.trace_function_infos;
  const strings = snapshot.strings;
  const at = (name) => nodeFields.indexOf(name);
  const [fiAt, sizeAt, childrenAt] = [at('function_info_index'), at('size'), at('children')];
  const byFunction = new Map();
  const byStack = new Map();
  let total = 0;
  const nameOf = (index) => {
    const fi = index * infoFields.length;
    const info = (name) => infos[fi + infoFields.indexOf(name)];
    const script = strings[info('script_name')] ?? '';
    return `${strings[info('name')] || '(anonymous)'} ${String(script).split('/').pop()}:${info('line') + 1}:${info('column') + 1}`;
  };
  const walk = (nodes, callers) => {
    for (let i = 0; i < nodes.length; i += nodeFields.length) {
      const size = nodes[i + sizeAt];
      const name = nameOf(nodes[i + fiAt]);
      total += size;
      if (size > 0) {
        byFunction.set(name, (byFunction.get(name) ?? 0) + size);
        const stack = [name, ...callers.slice(-STACK_DEPTH + 1).reverse()].join(' < ');
        byStack.set(stack, (byStack.get(stack) ?? 0) + size);
      }
      walk(nodes[i + childrenAt], [...callers, name]);
    }
  };
  walk(snapshot.trace_tree, []);
  const heaviest = (map) => [...map].sort((a, b) => b[1] - a[1]).slice(0, count);
  return { total, top: heaviest(byFunction), stacks: heaviest(byStack) };
}

/**
 * The longest main-thread task of the renderer whose thread carries `mark`:
 * its duration, its self time by kind, and its events of `minMs` or more
 * as indented lines (name, what it ran, total ms); null when not found.
 */
function longestTask(events, mark, minMs = 1) {
  const marked = events.find((e) => e.name === mark);
  if (!marked) return null;
  const own = events.filter((e) => e.ph === 'X' && e.pid === marked.pid && e.tid === marked.tid);
  const task = own.filter((e) => e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => b.dur - a.dur)[0];
  if (!task) return null;
  const inside = own
    .filter((e) => e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur)
    .sort((a, b) => a.ts - b.ts || b.dur - a.dur);
  const stack = [];
  const lines = [];
  for (const e of inside) {
    while (stack.length && stack.at(-1) <= e.ts) stack.pop();
    if (e.dur / 1000 >= minMs) {
      const d = e.args?.data ?? e.args?.beginData ?? {};
      const what = [d.functionName, d.url && `${d.url.split('/').pop()}:${d.lineNumber ?? ''}`, d.type]
        .filter(Boolean)
        .join(' ');
      lines.push(
        `${'  '.repeat(stack.length)}${e.name}${what ? ` (${what})` : ''} ${(e.dur / 1000).toFixed(1)}`,
      );
    }
    stack.push(e.ts + e.dur);
  }
  return { ts: task.ts, dur: task.dur / 1000, split: breakdownOf(inside.concat(marked), mark), lines };
}

/**
 * The whole of one tick in the renderer whose thread carries `mark`: its
 * self time by kind over every task, how many tasks, frames (style, layout
 * and paint passes) it took, and each task of `minMs` or more with what it
 * ran (the functions its script events called, by name).
 */
function tickAnatomy(events, mark, minMs = 0.5) {
  const marked = events.find((e) => e.name === mark);
  if (!marked) return null;
  const own = events.filter((e) => e.ph === 'X' && e.pid === marked.pid && e.tid === marked.tid);
  const tasks = own.filter((e) => e.name === 'ThreadControllerImpl::RunTask').sort((a, b) => a.ts - b.ts);
  const count = (name) => own.filter((e) => e.name === name).length;
  const listed = [];
  // every task by what it ran first (its first event inside), with how many and how long
  const kinds = new Map();
  for (const task of tasks) {
    const first = own.find((e) => e.ts >= task.ts && e.ts < task.ts + task.dur && e !== task && e.dur > 0);
    const call = own.find((e) => e.ts >= task.ts && e.ts < task.ts + task.dur && e.name === 'FunctionCall');
    const d = call?.args?.data ?? first?.args?.data ?? {};
    const where = d.functionName || (d.url ? `${d.url.split('/').pop()}:${d.lineNumber ?? ''}` : '');
    const name = first ? `${first.name}${where ? `:${where}` : ''}` : '(nothing)';
    const k = kinds.get(name) ?? [0, 0];
    kinds.set(name, [k[0] + 1, k[1] + task.dur / 1000]);
  }
  listed.push(
    `by first event: ${[...kinds]
      .sort((a, b) => b[1][1] - a[1][1])
      .map(([n, [c, t]]) => `${n} ×${c} ${t.toFixed(1)}`)
      .join('; ')}`,
  );
  for (const task of tasks) {
    if (task.dur / 1000 < minMs) continue;
    const inside = own.filter((e) => e.ts >= task.ts && e.ts + e.dur <= task.ts + task.dur && e !== task);
    const ran = new Map();
    for (const e of inside) {
      const d = e.args?.data ?? {};
      const what =
        e.name === 'FunctionCall' || e.name === 'TimerFire' || e.name === 'FireAnimationFrame'
          ? `${e.name === 'FunctionCall' ? '' : `${e.name}:`}${d.functionName || (d.url ? `${d.url.split('/').pop()}:${d.lineNumber ?? ''}` : '?')}`
          : ['UpdateLayoutTree', 'Layout', 'Paint', 'MinorGC', 'MajorGC', 'V8.GCScavenger'].includes(e.name)
            ? e.name
            : null;
      // a layout's dirty and total objects, a style pass's elements: how much of the page each redid
      const b = e.args?.beginData ?? {};
      const size =
        e.name === 'Layout' && b.dirtyObjects !== undefined
          ? `[${b.dirtyObjects}/${b.totalObjects}${b.partialLayout ? ' partial' : ''}]`
          : e.name === 'UpdateLayoutTree' && d.elementCount !== undefined
            ? `[${d.elementCount}]`
            : '';
      if (what) ran.set(what + size, (ran.get(what + size) ?? 0) + e.dur / 1000);
    }
    listed.push(
      `${((task.ts - marked.ts) / 1000).toFixed(0).padStart(5)} ms +${(task.dur / 1000).toFixed(1)}: ${[
        ...ran,
      ]
        .map(([k, t]) => `${k} ${t.toFixed(1)}`)
        .join(', ')}`,
    );
  }
  return {
    split: breakdownOf(own.concat(marked), mark),
    tasks: tasks.length,
    frames: { style: count('UpdateLayoutTree'), layout: count('Layout'), paint: count('Paint') },
    listed,
  };
}

// One traced window of a tick's length: each page's mark, then `send` (when
// there is one) and 1.6 s.
function traceWindow(browserSession, pages, send, categories) {
  return traceOf(
    browserSession,
    async () => {
      for (const [, page, mark] of pages) await page.evaluate((name) => performance.mark(name), mark);
      send?.();
      await sleep(1600);
    },
    categories,
  );
}

// With --breakdown, what a window's tasks on the page's thread were.
function logAnatomy(label, events, mark) {
  const a = BREAKDOWN ? tickAnatomy(events, mark) : null;
  if (!a) return;
  console.log(
    `  ${label}: ${a.tasks} tasks; style ${a.frames.style}, layout ${a.frames.layout}, paint ${a.frames.paint} passes; ${breakdownText(a.split)}`,
  );
  for (const text of a.listed) console.log(`      ${text}`);
}

// `TICKS` ticks, each under a trace of the whole application: the main-thread
// tasks of every page in `pages` ([name, page, mark]) are added to `ticks`,
// with --breakdown the longest task of each page to `longest`, and the radar
// tasks the trace holds, with the engine's work in them, to `passes`.
async function traceTicks(browserSession, pages, send, ticks, longest, passes, quiet) {
  // First windows of the same length without a tick: what the board does
  // anyway (its timers, the background statistics of the live matches)
  for (let i = 0; i < QUIET_WINDOWS; i++) {
    const events = await traceWindow(
      browserSession,
      pages,
      null,
      BREAKDOWN ? TIMELINE_CATEGORIES : TASK_CATEGORIES,
    );
    for (const [name, , mark] of pages) {
      const t = mainThreadTasks(events, mark);
      if (t) quiet.get(name).push(t);
      logAnatomy(`window without a tick ${i + 1}, ${name}`, events, mark);
    }
    await sleep(400);
  }
  for (let i = 0; i < TICKS; i++) {
    const events = await traceWindow(
      browserSession,
      pages,
      send,
      // with the collector's and the compiler's own events: a handful per second
      [
        ...(BREAKDOWN ? TIMELINE_CATEGORIES : TASK_CATEGORIES),
        'disabled-by-default-v8.gc',
        'cppgc',
        'disabled-by-default-cppgc',
        'disabled-by-default-v8.compile',
      ],
    );
    for (const [name, , mark] of pages) {
      const t = mainThreadTasks(events, mark);
      if (t) ticks.get(name).push({ ...t, gc: collectionsOf(events, mark) });
      logAnatomy(`tick ${i + 1}, ${name}`, events, mark);
      const l = BREAKDOWN ? longestTask(events, mark) : null;
      if (l && (!longest.get(name) || longest.get(name).dur < l.dur)) longest.set(name, l);
    }
    passes.push(...radarEngineWork(events));
    await sleep(400);
  }
}

// The main-thread task during which `mark` was set, in ms; null when the
// mark is not in the trace.
function taskAround(events, mark) {
  const marked = events.find((e) => e.name === mark);
  if (!marked) return null;
  const task = events.find(
    (e) =>
      e.ph === 'X' &&
      e.name === 'ThreadControllerImpl::RunTask' &&
      e.pid === marked.pid &&
      e.tid === marked.tid &&
      e.ts <= marked.ts &&
      marked.ts <= e.ts + e.dur,
  );
  return task ? task.dur / 1000 : null;
}

// One large command answer and one large app event through the page's
// bridge: the board's main-thread task in which each arrives (the answer's
// promise settles, the event reaches the listener), median and worst of five.
// The answer is a page of the in-play list as the board loads it. Also the
// caller's time to send the event's call (the call returns before it is
// answered).
async function bridgeFigures(browserSession, main) {
  const path = '/matches?status=IN_PLAY&pageSize=100&pageNum=1';
  const answers = [];
  const events = [];
  const calls = [];
  const sizes = await main.evaluate(async (p) => {
    const ipc = window.__KAVELT_IPC__;
    await ipc.invoke('plugin:event|listen', { event: 'bench://echo' });
    const reply = await ipc.invoke('api_request', { method: 'GET', path: p });
    // about the size of a live tick at 2,000 matches
    const { data } = JSON.parse(reply.body);
    window.__benchPayload = { records: Array.from({ length: 5 }, () => data.records).flat() };
    return [reply.body.length, JSON.stringify(window.__benchPayload).length];
  }, path);
  for (let i = 0; i < 5; i++) {
    const answer = await traceOf(browserSession, () =>
      main.evaluate(
        (p) =>
          window.__KAVELT_IPC__
            .invoke('api_request', { method: 'GET', path: p })
            .then(() => performance.mark('bench:answered')),
        path,
      ),
    );
    answers.push(taskAround(answer, 'bench:answered'));
    await sleep(300);
    const event = await traceOf(browserSession, () =>
      main.evaluate(async () => {
        const ipc = window.__KAVELT_IPC__;
        const before = ipc.onevent;
        const arrived = new Promise((resolve) => {
          ipc.onevent = (e) => {
            if (e.event !== 'bench://echo') return before?.(e);
            performance.mark('bench:event');
            ipc.onevent = before;
            resolve();
          };
        });
        const started = performance.now();
        const sent = ipc.invoke('plugin:event|emit_to', {
          event: 'bench://echo',
          target: 'main',
          payload: window.__benchPayload,
        });
        window.__benchCall = performance.now() - started;
        await sent;
        await arrived;
      }),
    );
    events.push(taskAround(event, 'bench:event'));
    calls.push(await main.evaluate(() => window.__benchCall));
    await sleep(300);
  }
  // held by the page, it would add to what every collection of the ticks marks
  await main.evaluate(() => delete window.__benchPayload);
  console.log(`\nthe page's bridge (main window), the task in which it arrives`);
  spread(`one answer of ${Math.round(sizes[0] / 1024)} KB`, answers);
  spread(`one event of ${Math.round(sizes[1] / 1024)} KB`, events);
  console.log(`the page's bridge (main window), the caller's time to send a call`);
  spread(`one call of ${Math.round(sizes[1] / 1024)} KB`, calls);
}

async function liveTicks(browserSession, main, pages, send, label, passes) {
  const ticks = new Map(pages.map(([name]) => [name, []]));
  const quiet = new Map(pages.map(([name]) => [name, []]));
  const radarBefore = (await radarEntries(main)).length;
  const longest = new Map();
  await allocationTracked(pages, `live ticks, widget ${label}`, () =>
    profiled(
      pages,
      `live ticks, widget ${label}`,
      () => traceTicks(browserSession, pages, send, ticks, longest, passes, quiet),
      longest,
    ),
  );
  for (const [name, list] of ticks) {
    line(
      `live tick, widget ${label}: ${name}`,
      list.length
        ? `${ms(median(list.map((t) => t.sum)))} main-thread work, longest task ${ms(Math.max(...list.map((t) => t.max)))}`
        : 'its thread was not found in the trace',
    );
    // a tick brings goals every other time: odd ticks have them
    if (list.length) line(`  each tick, in order`, `${list.map((t) => t.sum.toFixed(1)).join(', ')} ms`);
    const still = quiet.get(name);
    if (still.length)
      line(
        `  a window without a tick`,
        `${ms(median(still.map((t) => t.sum)))} main-thread work (${still.map((t) => t.sum.toFixed(1)).join(', ')})`,
      );
    if (list.length)
      line(
        `  by its thread's time`,
        `${ms(median(list.map((t) => t.cpu)))} a tick, most in one task ${ms(Math.max(...list.map((t) => t.maxCpu)))}`,
      );
    const worst = list.reduce((a, t) => (a && a.max >= t.max ? a : t), null)?.longest;
    if (worst)
      line(
        `  its longest task`,
        `${ms(worst.ms)} (thread time ${worst.cpu === null ? '-' : ms(worst.cpu)}): collecting ${ms(worst.gc)}, ` +
          `compiling ${ms(worst.jit)} (thread time ${ms(worst.jitCpu)})`,
      );
    const gcs = list.map((t) => t.gc).filter(Boolean);
    if (gcs.length === 0) continue;
    const sum = (pick) => gcs.reduce((n, g) => n + pick(g), 0);
    line(
      `  collection in it`,
      `median ${ms(median(gcs.map((g) => g.ms)))} a tick, longest pause ${ms(Math.max(...gcs.map((g) => g.longest)))}; ` +
        `${sum((g) => g.scavenges)} scavenges, ${sum((g) => g.full)} full in ${gcs.length} ticks`,
    );
    const growth = oldGrowth(gcs.flatMap((g) => g.heaps));
    if (growth !== null) line(`  old generation's growth`, `${(growth / 1024).toFixed(0)} KB a second`);
    const reasons = gcs.flatMap((g) => g.reasons);
    for (const r of reasons.slice(0, 12)) console.log(`      full collection's pause ${r}`);
  }
  for (const [name, l] of longest) {
    console.log(`  longest task, widget ${label}: ${name}, ${ms(l.dur)}: ${breakdownText(l.split)}`);
    for (const text of l.lines.slice(0, 40)) console.log(`      ${text}`);
  }
  return (await radarEntries(main)).slice(radarBefore);
}

// Resident memory of the application's renderer processes, by pid: the
// whole, and by what backs it.
async function rendererMemory(home) {
  const found = [];
  for (const { pid } of await renderersOf(EXECUTABLE_PATH, home)) {
    try {
      const status = readFileSync(`/proc/${pid}/status`, 'utf8');
      const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)?.[1] ?? 0) * 1024;
      found.push([
        pid,
        { rss: kb('VmRSS'), anon: kb('RssAnon'), file: kb('RssFile'), shmem: kb('RssShmem') },
      ]);
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

// A full heap snapshot of one page, after a collection, as a file; returns
// the heap in use after that collection (what the page really holds).
async function heapSnapshot(session, file) {
  await session.send('HeapProfiler.enable');
  await session.send('HeapProfiler.collectGarbage');
  const { usedSize } = await session.send('Runtime.getHeapUsage');
  const chunks = [];
  const onChunk = ({ chunk }) => chunks.push(chunk);
  session.on('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await session.send('HeapProfiler.takeHeapSnapshot', { reportProgress: false });
  session.off('HeapProfiler.addHeapSnapshotChunk', onChunk);
  await session.send('HeapProfiler.disable');
  writeFileSync(file, chunks.join(''));
  return usedSize;
}

// Which renderer process draws each page: each page leaves a mark in one
// short trace, and the mark's pid names its renderer.
async function rendererOwners(browserSession, pages) {
  const marks = pages.map(([name]) => `bench:memory:${name}`);
  const events = await traceOf(browserSession, async () => {
    for (const [i, [, page]] of pages.entries())
      await page.evaluate((name) => performance.mark(name), marks[i]);
  });
  const owners = new Map();
  for (const e of events) if (marks.includes(e.name)) owners.set(e.pid, pages[marks.indexOf(e.name)][0]);
  return owners;
}

// Resident memory of a renderer by mapping: a file by its name; anonymous
// memory by the region of adjacent mappings it lies in, named by the region's
// size and place. The engine reserves a region for each of its heaps (4 GB for
// a script heap's cage or the DOM heap's, 16 GB for the partition
// allocator's pool, 64 MB steps for malloc's arenas), so the region tells the
// heap; regions under 64 MB count together.
function residentByMapping(pid) {
  const sizes = new Map();
  const add = (name, kb) => sizes.set(name, (sizes.get(name) ?? 0) + kb * 1024);
  let region = null;
  let name = null;
  const close = () => {
    if (!region) return;
    const size = (region.end - region.start) / 1048576n;
    add(
      size >= 64n
        ? `anonymous region ${size} MB at 0x${region.start.toString(16)}`
        : 'anonymous, small regions',
      region.kb,
    );
    region = null;
  };
  for (const text of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = /^([0-9a-f]+)-([0-9a-f]+) \S+ \S+ \S+ \S+\s*(.*)$/.exec(text);
    if (head) {
      const [start, end] = [BigInt(`0x${head[1]}`), BigInt(`0x${head[2]}`)];
      name = head[3];
      if (name !== '' || region?.end !== start) close();
      if (name === '') region ??= { start, end, kb: 0 };
      if (region) region.end = end;
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(text);
    if (!rss) continue;
    if (name === '') region.kb += Number(rss[1]);
    // shared memory of the engine, under names made up for each piece
    else add(name.includes('.org.chromium.') ? 'shared memory' : name.split('/').at(-1), Number(rss[1]));
  }
  close();
  return sizes;
}

function residentByMappingIfAlive(pid) {
  try {
    return residentByMapping(pid);
  } catch {
    return new Map(); // gone meanwhile
  }
}

const COUNTERS = [
  ['documents', 'documents'],
  ['nodes', 'nodes'],
  ['jsEventListeners', 'listeners'],
];
const BACKING = [
  ['anon', 'anonymous'],
  ['file', 'file-backed'],
  ['shmem', 'shared'],
];

// What each page holds once its garbage is collected: its heap in use and
// its DOM's counts, which between collections count garbage too.
async function heldAfterCollection(sessions, pages, when) {
  for (const [i, s] of sessions.entries()) {
    await s.send('HeapProfiler.collectGarbage');
    const { usedSize } = await s.send('Runtime.getHeapUsage');
    const counters = await s.send('Memory.getDOMCounters');
    line(
      `${pages[i][0]} after a collection, ${when}`,
      `heap ${mb(usedSize)}, ${COUNTERS.map(([key, label]) => `${counters[key]} ${label}`).join(', ')}`,
    );
  }
}

async function memoryRun(app, home, pages) {
  const sessions = await Promise.all(pages.map(([, page]) => page.createCDPSession()));
  const owners = await rendererOwners(await app.browser.target().createCDPSession(), pages);
  const samples = [];
  const mappings = [];
  await heldAfterCollection(sessions, pages, 'at the start');
  const started = Date.now();
  const end = started + MEMORY_MINUTES * 60_000;
  const parts = 5;
  console.log(`\nmemory in real time, ${MEMORY_MINUTES} min, widget open, the stand-in's clock running`);
  const snapshotsDue = SNAPSHOT_DIR ? [...SNAPSHOT_MINUTES].sort((a, b) => a - b) : [];
  // each renderer's mappings at the start and at the end of each fifth
  const mappingsDue = Array.from({ length: parts + 1 }, (_, p) => (p * MEMORY_MINUTES) / parts);
  if (SNAPSHOT_DIR) mkdirSync(SNAPSHOT_DIR, { recursive: true });
  for (;;) {
    const minute = (Date.now() - started) / 60_000;
    while (snapshotsDue.length > 0 && snapshotsDue[0] <= minute + 0.01) {
      const due = snapshotsDue.shift();
      const file = join(SNAPSHOT_DIR, `board-${String(due).padStart(2, '0')}min.heapsnapshot`);
      const held = await heapSnapshot(sessions[0], file);
      line(`board heap after a collection, ${minute.toFixed(1)} min`, `${mb(held)}, snapshot ${file}`);
    }
    if (mappingsDue.length > 0 && mappingsDue[0] <= minute + 0.01) {
      mappingsDue.shift();
      mappings.push({
        minute,
        byPid: new Map([...owners.keys()].map((pid) => [pid, residentByMappingIfAlive(pid)])),
      });
    }
    if (Date.now() >= end && mappingsDue.length === 0) break;
    if (Date.now() < end) {
      const heaps = [];
      const counters = [];
      for (const s of sessions) {
        heaps.push(await s.send('Runtime.getHeapUsage'));
        counters.push(await s.send('Memory.getDOMCounters'));
      }
      samples.push({ at: Date.now() - started, heaps, counters, renderers: await rendererMemory(home) });
    }
    const next = Math.min(started + (mappingsDue[0] ?? Infinity) * 60_000, Date.now() + SAMPLE_MS);
    await sleep(Math.max(0, next - Date.now()));
  }
  await heldAfterCollection(sessions, pages, 'at the end');
  const fifths = [];
  for (let p = 0; p < parts; p++) {
    const from = (p * (end - started)) / parts;
    const to = ((p + 1) * (end - started)) / parts;
    const inPart = samples.filter((s) => s.at >= from && s.at < to);
    if (inPart.length > 0) fifths.push(inPart);
  }
  // the lowest reading of each fifth
  const floors = (pick, show = mb) =>
    fifths.map((inPart) => show(Math.min(...inPart.map(pick)))).join(' -> ');
  const rendererOf = (s, name, key) =>
    s.renderers.filter(([pid]) => owners.get(pid) === name).reduce((sum, [, m]) => sum + m[key], 0);
  console.log('  lowest reading per fifth:');
  pages.forEach(([name], i) => {
    line(
      `JS heap, ${name}, in use`,
      floors((s) => s.heaps[i].usedSize),
    );
    line(
      '  committed',
      floors((s) => s.heaps[i].totalSize),
    );
    for (const [key, label] of COUNTERS)
      line(
        `  ${label}`,
        floors((s) => s.counters[i][key], String),
      );
    line(
      '  its renderer, resident',
      floors((s) => rendererOf(s, name, 'rss')),
    );
    for (const [key, label] of BACKING)
      line(
        `    ${label}`,
        floors((s) => rendererOf(s, name, key)),
      );
  });
  line(
    `renderers' memory (${samples.at(-1)?.renderers.length ?? 0} processes)`,
    floors((s) => s.renderers.reduce((sum, [, m]) => sum + m.rss, 0)),
  );
  // what grew: the mappings that moved by 1 MB or more between the first and
  // the last reading
  console.log(`  resident by mapping, at minutes ${mappings.map((m) => m.minute.toFixed(1)).join(', ')}`);
  for (const [pid, name] of owners) {
    const series = mappings.map((m) => m.byPid.get(pid));
    const keys = [...new Set(series.flatMap((m) => [...m.keys()]))];
    const moved = keys
      .map((key) => [key, series.map((m) => m.get(key) ?? 0)])
      .filter(([, xs]) => Math.abs(xs.at(-1) - xs[0]) >= 1048576)
      .sort((x, y) => y[1].at(-1) - y[1][0] - (x[1].at(-1) - x[1][0]));
    console.log(`    ${name} (pid ${pid}):${moved.length ? '' : ' nothing moved by 1 MB'}`);
    for (const [key, xs] of moved) console.log(`      ${key.padEnd(48)}${xs.map(mb).join(' -> ')}`);
  }
}

// The engine's work within the radar tasks of `traced` (radarEngineWork's
// figures): how many held collection or compilation, and the tasks without it.
function engineWorkLines(traced) {
  for (const [kind, label] of [
    ['gc', 'garbage collection'],
    ['jit', 'compilation'],
    ['jitCpu', 'compilation (thread time)'],
    ['osr', 'compilation at once'],
  ]) {
    const hit = traced.filter((p) => p[kind] > 0);
    line(
      `radar task, ${label} inside`,
      `${hit.length} of ${traced.length} traced tasks${hit.length ? `, worst ${ms(Math.max(...hit.map((p) => p[kind])))}` : ''}`,
    );
  }
  spread(
    "radar task, less the engine's work",
    traced.map((p) => p.ms - p.gc - p.jit),
  );
  const timed = traced.filter((p) => p.cpu !== null);
  spread(
    `radar task, its thread's time (${timed.length} tasks)`,
    timed.map((p) => p.cpu),
  );
  // A pass's tasks follow one another at once, and passes come seconds
  // apart: tasks less than PASS_GAP_MS apart are one pass. Its thread's time
  // against its length tells the pass's own work from waiting for a processor.
  const passes = [];
  for (const p of timed) {
    const last = passes.at(-1);
    if (last && p.from - last.to < PASS_GAP_MS * 1000) {
      last.ms += p.ms;
      last.cpu += p.cpu;
      last.jitCpu += p.jitCpu;
      last.to = p.to;
    } else passes.push({ ms: p.ms, cpu: p.cpu, jitCpu: p.jitCpu, to: p.to });
  }
  const cpus = passes.map((p) => p.cpu);
  spread(`radar pass, its tasks' thread time summed (${passes.length})`, cpus);
  line(
    'radar passes over 5 ms: by length, by thread time',
    `${passes.filter((p) => p.ms > 5).length}, ${cpus.filter((t) => t > 5).length} of ${passes.length}`,
  );
  line(
    'radar passes in order: length/thread/compiling',
    passes.map((p) => `${p.ms.toFixed(1)}/${p.cpu.toFixed(1)}/${p.jitCpu.toFixed(1)}`).join(' '),
  );
}

const PASS_GAP_MS = 100;

// Hits as the board logs them, newest first: `count` of them, one every
// `apart` ms back from `now`, ids unique by `tag`.
function radarHits(count, now, apart, tag) {
  return Array.from({ length: count }, (_, i) => {
    const at = now - i * apart;
    const d = new Date(at);
    return {
      id: `${tag}${i}-${at}`,
      matchId: `${tag}${i}`,
      ruleName: '亚盘降',
      reason: '亚盘降0.25',
      at,
      teams: `主队${i} vs 客队${i}`,
      league: '联赛',
      scoreText: '1 : 1',
      atText: `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`,
    };
  });
}

const RADAR_MARK = 'bench:radar-window';
const radarTopTeams = (radar) =>
  radar.evaluate(
    () => document.querySelector('[role="row"].hit [role="cell"]:nth-child(3)')?.textContent ?? '',
  );

// The radar window (opened from the account menu): its own main-thread work
// at rest with 100 hits, a second at a time, and for a burst of 1,000 hit
// events over 10,000 stored hits; then the board's radar passes with the
// five rules while the stand-in's clock runs and its feed moves the odds.
async function radarFigures(browserSession, main, standin) {
  await main.click('::-p-aria([name="demo-user ▾"])');
  await main.click('::-p-aria([name="📡 异动雷达小窗"][role="menuitem"])');
  const radar = await app.page('radar');
  await radar.waitForSelector('[data-view="radar"]');
  const store = (hits) =>
    radar.evaluate((text) => localStorage.setItem('kavelt.radar.hits.v1', text), JSON.stringify(hits));
  const radarTasks = (events) => mainThreadTasks(events, RADAR_MARK);

  console.log('\nthe radar window');
  // 100 hits, a few of them younger than the highlight's 12 s, so that
  // highlights end during the window
  await store(radarHits(100, Date.now(), 2000, 'rest'));
  await sleep(2500);
  const REST_SECONDS = 10;
  const restEvents = await traceOf(
    browserSession,
    async () => {
      await radar.evaluate((name) => performance.mark(name), RADAR_MARK);
      await sleep(REST_SECONDS * 1000);
    },
    BREAKDOWN ? TIMELINE_CATEGORIES : TASK_CATEGORIES,
  );
  const rest = radarTasks(restEvents);
  line(
    `at rest, 100 hits (${REST_SECONDS} s)`,
    rest
      ? `${ms(rest.sum / REST_SECONDS)} main-thread work a second, longest task ${ms(rest.max)}`
      : 'its thread was not found in the trace',
  );

  if (BREAKDOWN) console.log(`  at rest: ${breakdownText(breakdownOf(restEvents, RADAR_MARK))}`);

  await store(radarHits(10_000, Date.now(), 500, 'stored'));
  await sleep(2500);
  const BURST = 1000;
  const burst = radarHits(BURST, Date.now() + BURST, -1, 'burst');
  let waited = null;
  const events = await traceOf(
    browserSession,
    () =>
      profiled([['radar', radar]], 'the burst', async () => {
        await radar.evaluate((name) => performance.mark(name), RADAR_MARK);
        const t0 = Date.now();
        await main.evaluate(
          (hits) =>
            Promise.all(
              hits.map((payload) =>
                window.__KAVELT_IPC__.invoke('plugin:event|emit', { event: 'radar://hit', payload }),
              ),
            ),
          burst,
        );
        await waitFor(async () => (await radarTopTeams(radar)) === burst.at(-1).teams.split(' vs ')[0], {
          timeout: 300_000,
          interval: 100,
          what: "the burst's last hit on top of the radar window",
        });
        waited = Date.now() - t0;
        await sleep(500);
      }),
    BREAKDOWN ? TIMELINE_CATEGORIES : TASK_CATEGORIES,
  );
  const b = radarTasks(events);
  line(
    `burst of ${BURST} hits over 10,000 stored`,
    b
      ? `${ms(b.sum)} main-thread work, longest task ${ms(b.max)}; last hit on top after ${ms(waited)}`
      : 'its thread was not found in the trace',
  );
  // with --breakdown both were traced with the timeline: where the time went
  if (BREAKDOWN) {
    console.log(`  the burst: ${breakdownText(breakdownOf(events, RADAR_MARK))}`);
    const l = longestTask(events, RADAR_MARK);
    if (l) {
      console.log(`  the burst's longest task, ${ms(l.dur)}: ${breakdownText(l.split)}`);
      for (const text of l.lines.slice(0, 40)) console.log(`      ${text}`);
    }
  }

  // The radar's passes with the clock running: the feed moves the odds every
  // second, the board evaluates after each batch.
  const RUN_SECONDS = Number(option('radar-seconds', 60));
  const frozenPasses = radarPassTimes(await radarEntries(main));
  const before = (await radarEntries(main)).length;
  standin.ctx.clock.resume();
  const running = await traceOf(
    browserSession,
    () => profiled([['board', main]], 'radar, the clock running', () => sleep(RUN_SECONDS * 1000)),
    [...TASK_CATEGORIES, 'disabled-by-default-v8.gc', 'disabled-by-default-v8.compile'],
  );
  standin.ctx.clock.freeze();
  const entries = (await radarEntries(main)).slice(before);
  const passes = radarPassTimes(entries);
  console.log(`\nradar, five rules, the clock running (${RUN_SECONDS} s)`);
  spread(
    `radar task (${entries.length} tasks)`,
    entries.map((t) => t.ms),
  );
  spread(`radar pass, its tasks summed (${passes.length})`, passes);
  line('radar passes over 5 ms', `${passes.filter((t) => t > 5).length} of ${passes.length}`);
  line('radar pass, first with the clock running', passes.length ? ms(passes[0]) : 'n/a');
  engineWorkLines(radarEngineWork(running));
  line(
    'radar passes before, clock frozen',
    frozenPasses.length ? `${frozenPasses.map((t) => t.toFixed(1)).join(', ')} ms` : 'none seen',
  );
}

const standin = await startStandin({ port: 0, quiet: true, frozen: MEMORY_MINUTES === 0, matches: MATCHES });
const home = await makeHome();
let app;
try {
  console.log(`board benchmark in the real executable (${EXECUTABLE_PATH}), ${MATCHES} matches`);
  console.log(`  load average at start: ${loadText()}`);
  app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase }, executable: EXECUTABLE_PATH });
  const main = await app.page('main');
  await main.evaluate(
    (key, rules) => localStorage.setItem(key, rules),
    'kavelt.radar.rules.v2',
    JSON.stringify(RULES),
  );
  console.log(`  main window ${String(await main.evaluate(() => [innerWidth, innerHeight]))}`);
  await signIn(main, 'demo-user');
  await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 120_000 });
  await watchRadar(main);
  // The pointer rests on the quick views, where a user choosing a filter has
  // it: left over the table, it would hold a row's hover tip open, whose
  // placement is measured again on every update of the board.
  await main.hover('[data-view="board"] [role="toolbar"] button');
  // the finished load and the first odds settle
  await sleep(5000);

  if (MEMORY_MINUTES === 0) {
    const browserSession = await app.browser.target().createCDPSession();
    if (ONLY !== 'radar') await bridgeFigures(browserSession, main);
    const filters = new Map();
    const breakdowns = new Map();
    // A click to paint; with --breakdown, under a trace whose split is kept
    // with the click's time.
    const timed = async (key, find, arg) => {
      if (!BREAKDOWN) return clickToPaint(main, find, arg);
      let t = null;
      const events = await traceOf(
        browserSession,
        async () => {
          await main.evaluate((name) => performance.mark(name), BOARD_MARK);
          t = await clickToPaint(main, find, arg);
        },
        TIMELINE_CATEGORIES,
      );
      breakdowns.set(key, [...(breakdowns.get(key) ?? []), [t, breakdownOf(events, BOARD_MARK)]]);
      return t;
    };
    const pins = [];
    const unpins = [];
    if (ONLY === null || ONLY === 'filters')
      await profiled([['board', main]], 'filter changes and pins', async () => {
        for (let round = 0; round < ROUNDS; round++) {
          for (const label of QUICK_VIEWS) {
            const key = `quick view ${label}`;
            filters.set(key, [...(filters.get(key) ?? []), await timed(key, quickButton, label)]);
            await sleep(300);
          }
          for (const label of STATUSES) {
            const key = `status ${label}`;
            filters.set(key, [...(filters.get(key) ?? []), await timed(key, statusButton, label)]);
            // the finished list loads over the network: its answer paints later
            await sleep(label.startsWith('完场') ? 1500 : 300);
          }
        }
        await clickToPaint(main, statusButton, '全部');
        await sleep(1500);
        for (let i = 0; i < 4; i++) {
          pins.push(await timed('pin (row to the top)', lastPinButton));
          await sleep(300);
          unpins.push(await timed('unpin all', unpinAllButton));
          await sleep(300);
        }
      });
    if (ONLY === null || ONLY === 'filters') {
      console.log(`\nfilter change to paint (main window, ${ROUNDS} clicks each)`);
      for (const [key, xs] of filters) spread(key, xs);
      line('rows in the DOM under "全部"', String(await boardRows(main)));
      spread('pin (row to the top)', pins);
      spread('unpin all', unpins);
    }
    if (BREAKDOWN && (ONLY === null || ONLY === 'filters')) {
      console.log('\nwhere the slowest click of each went (traced; self time in ms)');
      for (const [key, list] of breakdowns) {
        const [t, b] = list.filter(([x]) => x !== null).sort((x, y) => y[0] - x[0])[0] ?? [null, null];
        if (b) console.log(`  ${key.padEnd(24)}${ms(t)}: ${breakdownText(b)}`);
      }
    }

    ticks: {
      if (ONLY !== null && ONLY !== 'ticks') break ticks;
      const { ctx } = standin;
      const now = ctx.clock.now();
      // Spread evenly over the live matches in kickoff order, the order both
      // windows list them in: about one row in five in view changes each tick.
      const live = ctx.world.matches
        .filter((m) => ctx.world.phase(m, now).status === 'IN_PLAY')
        .sort((a, b) => a.kickoff - b.kickoff)
        .map((m) => m.id);
      const step = Math.max(1, Math.floor(live.length / TICK_MATCHES));
      const send = tickSender(ctx, live.filter((_, i) => i % step === 0).slice(0, TICK_MATCHES));
      console.log(`\nlive tick of ${TICK_MATCHES} matches (${live.length} live)`);
      const traced = [];
      const radarRun = await radarEntries(main);
      const radar = await liveTicks(
        browserSession,
        main,
        [['board', main, BOARD_MARK]],
        send,
        'closed',
        traced,
      );

      await main.click('::-p-aria([name="🪟 比分小窗"][role="button"])');
      const widget = await app.page('widget');
      await waitFor(() => widget.evaluate(() => document.querySelectorAll('.wrow').length > 0), {
        timeout: 60_000,
        what: 'the widget rows',
      });
      await sleep(3000);
      await widget.evaluate(() => {
        // the ticks the widget takes: whole, or changes only
        const ipc = window.__KAVELT_IPC__;
        const before = ipc.onevent;
        window.__benchTicks = [0, 0];
        ipc.onevent = (e) => {
          if (e.event === 'live://tick') window.__benchTicks[Array.isArray(e.payload?.ids) ? 1 : 0]++;
          before?.(e);
        };
      });
      radar.push(
        ...(await liveTicks(
          browserSession,
          main,
          [
            ['board', main, BOARD_MARK],
            ['widget', widget, WIDGET_MARK],
          ],
          send,
          'open',
          traced,
        )),
      );
      line(
        'widget rows in the DOM / listed',
        (
          await widget.evaluate(() => [
            document.querySelectorAll('.wrow').length,
            // rows of one height: the list's full height gives their number
            Math.round(
              document.querySelector('.wrows').scrollHeight /
                (document.querySelector('.wrow')?.offsetHeight || 1),
            ),
          ])
        ).join(' / '),
      );
      const [whole, changes] = await widget.evaluate(() => window.__benchTicks);
      line('ticks the widget took: whole; changes', `${whole}; ${changes}`);
      const tasks = radar.map((t) => t.ms);
      const passes = radarPassTimes(radar);
      spread(`radar task (${tasks.length} tasks)`, tasks);
      spread(`radar pass, its tasks summed (${passes.length})`, passes);
      // the first pass of the run runs cold code; passes before the ticks are
      // the feed's own odds, if any
      const firstOfRun = radarRun.length === 0;
      line(
        'radar pass, first of the run',
        firstOfRun && passes.length > 0
          ? ms(passes[0])
          : `before the ticks: ${radarPassTimes(radarRun)
              .map((t) => t.toFixed(1))
              .join(', ')} ms`,
      );
      if (firstOfRun) spread('radar pass, later ones', passes.slice(1));
      engineWorkLines(traced);
    }
    if (ONLY === null || ONLY === 'radar') await radarFigures(browserSession, main, standin);
  } else {
    await main.click('::-p-aria([name="🪟 比分小窗"][role="button"])');
    const widget = await app.page('widget');
    await memoryRun(app, home, [
      ['board', main],
      ['widget', widget],
    ]);
  }
  console.log(`  load average at end: ${loadText()}`);
} finally {
  await app?.stop();
  await removeHome(home);
  await standin.close();
}
