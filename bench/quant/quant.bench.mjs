#!/usr/bin/env node
// Times the quant model and the odds readers over a full day's board.
//
//   node bench/quant/quant.bench.mjs [matches=1500] [rounds=5]
//
// The page modules are TypeScript; the script bundles them with the esbuild
// that Vite ships into a temporary ES module and imports that. The board is
// synthetic but shaped like the server's replies (deterministic, seeded):
// per match two ten-match recent-form lists, four markets with six bookmakers
// and three captures each, and an odds history of 96 captures. Each figure is
// the median over the rounds, after one warm-up pass.
import { build } from 'esbuild';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { performance } from 'node:perf_hooks';

const ROOT = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
const MATCHES = Number(process.argv[2] ?? 1500);
const ROUNDS = Number(process.argv[3] ?? 5);

async function loadModules() {
  const dir = mkdtempSync(join(tmpdir(), 'quant-bench-'));
  try {
    const entry = join(dir, 'entry.ts');
    writeFileSync(
      entry,
      [
        `export * from ${JSON.stringify(join(ROOT, 'web/quant/model.ts'))};`,
        `export * from ${JSON.stringify(join(ROOT, 'web/quant/form.ts'))};`,
        `export * from ${JSON.stringify(join(ROOT, 'web/quant/pick.ts'))};`,
        `export * from ${JSON.stringify(join(ROOT, 'web/live/odds.ts'))};`,
      ].join('\n'),
    );
    const out = join(dir, 'bundle.mjs');
    await build({
      entryPoints: [entry],
      bundle: true,
      format: 'esm',
      platform: 'node',
      outfile: out,
      logLevel: 'error',
      nodePaths: [join(ROOT, 'node_modules')],
    });
    return await import(pathToFileURL(out).href);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

const BOOKMAKERS = ['Bet365', 'Crown', 'Macauslot', 'Pinnacle', 'SBO', '188Bet'];

function board(count) {
  const rnd = seeded(20240501);
  const odd = (p) => (1 / Math.max(0.05, Math.min(0.95, p)) / 1.05).toFixed(2);
  const time = (m) =>
    `2024-05-01 ${String(8 + Math.floor(m / 60)).padStart(2, '0')}:${String(m % 60).padStart(2, '0')}:00`;
  const formList = (teamId) =>
    Array.from({ length: 10 }, (_, i) => ({
      id: `f${i}`,
      homeTeamId: i % 2 ? teamId : teamId + 1,
      score: JSON.stringify({ fulltime: { home: Math.floor(rnd() * 4), away: Math.floor(rnd() * 3) } }),
    }));
  const items = (market, drift) => {
    const p = 0.3 + rnd() * 0.4 + drift;
    if (market === 'Match Winner')
      return [
        ['Home', odd(p)],
        ['Draw', odd(0.27)],
        ['Away', odd(1 - p - 0.27)],
      ];
    if (market === 'Asian Handicap')
      return [
        ['Home -0.5', odd(p)],
        ['Away 0.5', odd(1 - p)],
      ];
    return [
      ['Over 2.5', odd(p)],
      ['Under 2.5', odd(1 - p)],
    ];
  };
  const text = (pairs) => JSON.stringify(pairs.map(([value, o]) => ({ value, odd: o })));
  const markets = ['Match Winner', 'Asian Handicap', 'Goal Line', 'Over/Under'];
  return Array.from({ length: count }, (_, i) => {
    const odds = {
      markets: markets.map((market) => ({
        market,
        bookmakers: BOOKMAKERS.flatMap((bookmaker) =>
          [0, 1, 2].map((c) => ({
            bookmaker,
            capturedAt: time(c * 30),
            handicapLine: -0.5,
            odds: text(items(market, c * 0.01)),
          })),
        ),
      })),
    };
    const history = markets.slice(0, 3).flatMap((market) =>
      BOOKMAKERS.slice(0, 4).flatMap((bookmaker) =>
        Array.from({ length: 8 }, (_, c) => ({
          bookmaker,
          market,
          capturedAt: time(c * 15),
          handicapLine: c < 4 ? -0.5 : -0.75,
          odds: text(items(market, c * 0.005)),
        })),
      ),
    );
    const live = i % 3 === 0;
    return {
      homeTeamId: i * 2,
      awayTeamId: i * 2 + 100000,
      homeRecent: formList(i * 2),
      awayRecent: formList(i * 2 + 100000),
      odds,
      history,
      stats: live ? { homeXg: rnd() * 2, awayShotsOnTarget: Math.floor(rnd() * 6) } : null,
      elapsed: live ? 35 + Math.floor(rnd() * 50) : null,
    };
  });
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function measure(name, pass) {
  pass();
  const times = [];
  for (let r = 0; r < ROUNDS; r++) {
    const t0 = performance.now();
    pass();
    times.push(performance.now() - t0);
  }
  const ms = median(times);
  console.log(
    `${name.padEnd(44)} ${ms.toFixed(1).padStart(8)} ms per board  ${((ms * 1000) / MATCHES).toFixed(1).padStart(8)} µs per match`,
  );
}

const m = await loadModules();
const day = board(MATCHES);
let sink = 0;

console.log(`quant bench: ${MATCHES} matches, median of ${ROUNDS} rounds (node ${process.version})`);
measure('odds snapshot (parse + preferred quotes)', () => {
  for (const x of day) sink += m.buildOddsSnapshot(x.odds, 0).ah ? 1 : 0;
});
measure('odds series (history, all markets)', () => {
  for (const x of day) sink += m.buildOddsSeries(x.history, null, null).length;
});
measure('recent form (both sides)', () => {
  for (const x of day)
    sink +=
      m.computeForm(x.homeRecent, x.homeTeamId).played + m.computeForm(x.awayRecent, x.awayTeamId).played;
});
const inputs = day.map((x) => ({
  homeForm: m.computeForm(x.homeRecent, x.homeTeamId),
  awayForm: m.computeForm(x.awayRecent, x.awayTeamId),
  odds: x.odds,
  history: x.history,
  stats: x.stats,
  elapsed: x.elapsed,
}));
measure('runQuantModel', () => {
  for (const input of inputs) sink += m.runQuantModel(input).edges.length;
});
measure('runQuantModel + pickTopSelection', () => {
  for (const input of inputs) sink += m.pickTopSelection(m.runQuantModel(input))?.reasons.length ?? 0;
});
if (sink < 0) console.log(sink);
