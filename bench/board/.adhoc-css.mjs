// ad-hoc: click-to-paint under CSS variants in one app (not committed)
import { launch, makeHome, removeHome, signIn } from '../../tests/desktop/harness.mjs';
import { startStandin } from '../../tools/standin/server.mjs';
const exe = process.argv[2];
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const standin = await startStandin({ port: 0, quiet: true, frozen: true, matches: 2000 });
const home = await makeHome();
let app;
const VARIANTS = {
  base: '',
  strict: '.match-table .row:not(.header){contain:strict}',
  layoutpaint: '.match-table .row:not(.header){contain:layout paint style}',
  rows40: '.match-table .row:not(.header){grid-template-rows:40px}',
  both: '.match-table .row:not(.header){contain:strict;grid-template-rows:40px}',
};
try {
  app = await launch({ home, env: { KAVELT_API_BASE: standin.apiBase }, executable: exe });
  const main = await app.page('main');
  await signIn(main, 'demo-user');
  await main.waitForSelector('[data-view="board"] [data-match-id]', { timeout: 120000 });
  await main.hover('[data-view="board"] [role="toolbar"] button');
  await sleep(5000);
  const sel = (q, label) =>
    `[...document.querySelectorAll('${q}')].find((b) => b.textContent.trim() === '${label}')`;
  const Q = '[data-view="board"] [role="toolbar"] button';
  const S = '[data-view="board"] .filter-row > button';
  const click = (q, l) =>
    main.evaluate(
      `(async () => { const b = ${sel(q, l)}; const t0 = performance.now(); b.click(); await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))); return performance.now() - t0; })()`,
    );
  const seq = [
    [Q, '全部'],
    [S, '未开赛'],
    [S, '全部'],
    [Q, '精选主流'],
    [S, '进行中'],
    [Q, '有信号'],
    [S, '全部'],
    [Q, '滚球高热'],
  ];
  const res = Object.fromEntries(Object.keys(VARIANTS).map((k) => [k, []]));
  for (let r = 0; r < 4; r++)
    for (const [name, css] of Object.entries(VARIANTS)) {
      await main.evaluate((c) => {
        let s = document.getElementById('adhoc');
        if (!s) {
          s = document.createElement('style');
          s.id = 'adhoc';
          document.head.append(s);
        }
        s.textContent = c;
      }, css);
      await sleep(300);
      for (const [q, l] of seq) {
        res[name].push(await click(q, l));
        await sleep(250);
      }
    }
  const med = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
  for (const [k, xs] of Object.entries(res))
    console.log(
      k.padEnd(12),
      'median',
      med(xs).toFixed(1),
      'p90',
      [...xs].sort((a, b) => a - b)[Math.floor(xs.length * 0.9)].toFixed(1),
      'max',
      Math.max(...xs).toFixed(1),
    );
} finally {
  await app?.stop();
  await removeHome(home);
  await standin.close();
}
