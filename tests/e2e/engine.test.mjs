// The built page runs in the desktop host's engine, not in the newer
// Chromium of the page tests: nothing in its styles or scripts may be newer
// than that engine, or the engine drops the declaration or throws.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { builtPage } from './harness.mjs';
import {
  ENGINE_CHROME,
  missingScriptFeatures,
  missingStyleFeatures,
  scriptChecks,
} from './engineSupport.mjs';

test(`the built page uses nothing Chromium ${ENGINE_CHROME} lacks`, () => {
  const dir = builtPage();
  const checks = scriptChecks();
  const found = {};
  for (const name of ['index.html', ...readdirSync(join(dir, 'assets')).map((f) => join('assets', f))]) {
    const text = readFileSync(join(dir, name), 'utf8');
    let missing = [];
    if (name.endsWith('.css')) missing = missingStyleFeatures(text);
    else if (name.endsWith('.js')) missing = missingScriptFeatures(text, checks);
    else if (name.endsWith('.html'))
      missing = [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].flatMap(([, css]) =>
        missingStyleFeatures(css),
      );
    if (missing.length) found[name] = missing;
  }
  assert.deepEqual(found, {});
});

test('the check names what the engine lacks and passes what it has', () => {
  const style = [
    ['.a{background:color-mix(in srgb,var(--live) 8%,transparent)}', ['color-mix()']],
    ['.a{height:100dvh;width:10cqw}', ['unit dvh', 'unit cqw']],
    ['.a:has(.b){color:red}', [':has']],
    ['.a{color:red;&:hover{color:blue}}', ['nested rule &:hover']],
    ['@container (min-width:400px){.a{color:red}}', ['@container']],
    ['@media (width>=600px){.a{color:red}}', ['@media range syntax']],
    ['.a{text-wrap:balance}', ['text-wrap', 'text-wrap: balance']],
    ['.a{display:grid;grid-template-columns:subgrid}', ['grid-template-columns: subgrid']],
    [
      '@layer base{.a{inset:0;aspect-ratio:16/9;gap:4px}}.b:is(.c,.d)::after{content:"a;b{"}' +
        '@media (prefers-reduced-motion:reduce){.e{animation:none}}@keyframes k{from{opacity:0}to{opacity:1}}' +
        '.f{font-family:ui-monospace,monospace;background:rgba(251,191,36,.08);width:clamp(1px,2vw,3px)}',
      [],
    ],
  ];
  for (const [css, missing] of style) assert.deepEqual(missingStyleFeatures(css), missing, css);

  const checks = scriptChecks();
  const script = [
    ['a.toSorted((x,y)=>x-y)', ['Array.toSorted (by name)', 'TypedArray.toSorted (by name)']],
    ['const s=AbortSignal.timeout(5e3)', ['AbortSignal.timeout']],
    ['Object.groupBy(list,f)', ['Map.groupBy (by name)', 'Object.groupBy', 'Object.groupBy (by name)']],
    ['a.union(b)', ['Set.union (by name)']],
    // Vue's reactive arrays forward each method; the page never calls it
    ['toSorted(e){return cn(this).toSorted(e)},toSpliced(...e){return cn(this).toSpliced(...e)}', []],
    ['a.at(-1);a.findLast(f);structuredClone(x);Object.hasOwn(o,"k");m.dispose();app.install(v)', []],
  ];
  for (const [js, missing] of script) assert.deepEqual(missingScriptFeatures(js, checks), missing, js);
});
