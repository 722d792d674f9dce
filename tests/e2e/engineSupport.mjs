// What the desktop host's web engine (Chromium 102) lacks of what a built
// page uses, by the browser compatibility data: style features (at-rules,
// media features, selectors, properties, their keywords, functions and
// units) and script built-ins and interfaces newer than the engine. A style
// declaration the engine cannot parse is dropped whole, and a missing method
// throws, while the page tests run in a newer Chromium that has them all.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const bcd = createRequire(import.meta.url)('@mdn/browser-compat-data');

/** The engine's version, as the page's build targets it. */
export const ENGINE_CHROME = Number(
  /ENGINE_CHROME = (\d+)/.exec(readFileSync(new URL('../../web/vite.config.ts', import.meta.url), 'utf8'))[1],
);

function version(v) {
  if (v === true) return 0;
  if (typeof v !== 'string' || !/^≤?\d/.test(v)) return Infinity;
  return Number.parseFloat(v.replace('≤', ''));
}

/** Whether the engine has a feature; a feature the data does not know counts as had. */
export function engineHas(compat) {
  const chrome = compat?.support?.chrome;
  if (!chrome) return true;
  return [chrome]
    .flat()
    .some(
      (e) =>
        !e.flags &&
        !e.prefix &&
        !e.alternative_name &&
        version(e.version_added) <= ENGINE_CHROME &&
        !(version(e.version_removed) <= ENGINE_CHROME),
    );
}

// ---- style --------------------------------------------------------------------

/** Every entry under a part of the data, by its last name (the first one met wins). */
function byName(tree, into = new Map()) {
  for (const [key, node] of Object.entries(tree)) {
    if (key === '__compat' || !node || typeof node !== 'object') continue;
    if (node.__compat && !into.has(key)) into.set(key, node.__compat);
    byName(node, into);
  }
  return into;
}

const cssFunctions = byName(bcd.css.types);
const UNIT_GROUPS = [
  [
    /^(dv|sv|lv)(h|w|i|b|min|max)$/,
    (u) => `viewport_percentage_units_${{ dv: 'dynamic', sv: 'small', lv: 'large' }[u.slice(0, 2)]}`,
  ],
  [/^cq(w|h|i|b|min|max)$/, () => 'container_query_length_units'],
  [/^(lh|rlh|cap|rcap|ic|ric|rex|rch)$/, (u) => u],
];
const RULE_LISTS = new Set([
  'media',
  'supports',
  'container',
  'layer',
  'document',
  'scope',
  'starting-style',
]);

function unitCompat(unit) {
  for (const [pattern, key] of UNIT_GROUPS)
    if (pattern.test(unit)) return bcd.css.types.length[key(unit)]?.__compat;
  return undefined;
}

/** Splits minified or plain style text into at-rules, selectors and declarations. */
function walkCss(source, visit) {
  const text = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'/g, '""');
  let i = 0;
  const declarations = () => {
    for (;;) {
      const start = i;
      let depth = 0;
      while (i < text.length && !(depth === 0 && ';{}'.includes(text[i]))) {
        if (text[i] === '(') depth++;
        else if (text[i] === ')') depth--;
        i++;
      }
      const part = text.slice(start, i).trim();
      const end = text[i++];
      if (end === '{') {
        visit.nested(part);
        declarations();
        continue;
      }
      if (part) visit.declaration(part);
      if (end !== ';') return;
    }
  };
  const rules = (keyframes) => {
    while (i < text.length) {
      const start = i;
      while (i < text.length && !';{}'.includes(text[i])) i++;
      const prelude = text.slice(start, i).trim();
      const end = text[i++];
      if (end === '}') return;
      if (end === ';') {
        if (prelude.startsWith('@')) visit.atRule(prelude);
        continue;
      }
      if (prelude.startsWith('@')) {
        const name = visit.atRule(prelude);
        if (RULE_LISTS.has(name)) rules(false);
        else if (name.endsWith('keyframes')) rules(true);
        else declarations();
      } else {
        if (!keyframes) visit.selector(prelude);
        declarations();
      }
    }
  };
  rules(false);
}

/** The style features of a sheet the engine lacks, one text each, without repeats. */
export function missingStyleFeatures(css) {
  const missing = new Set();
  const need = (compat, what) => {
    if (compat && !engineHas(compat)) missing.add(what);
  };
  walkCss(css, {
    atRule(prelude) {
      const name = /^@([\w-]+)/.exec(prelude)?.[1] ?? '';
      if (name.startsWith('-')) return name;
      need(bcd.css['at-rules'][name]?.__compat, `@${name}`);
      if (name === 'media') {
        for (const [, feature] of prelude.matchAll(/\(\s*([a-z][\w-]*)\s*[:<>=)]/g))
          need(bcd.css['at-rules'].media[feature]?.__compat, `@media (${feature})`);
        if (/[<>]/.test(prelude))
          need(bcd.css['at-rules'].media.range_syntax?.__compat, '@media range syntax');
      }
      return name;
    },
    selector(selector) {
      for (const [, colons, name] of selector.matchAll(/(::?)([a-z][\w-]*)/g))
        need(bcd.css.selectors[name]?.__compat, `${colons}${name}`);
      if (selector.includes('&')) need(bcd.css.selectors.nesting?.__compat, 'nesting (&)');
    },
    nested(selector) {
      need(bcd.css.selectors.nesting?.__compat, `nested rule ${selector}`);
    },
    declaration(declaration) {
      const colon = declaration.indexOf(':');
      if (colon < 0) return;
      const name = declaration.slice(0, colon).trim().toLowerCase();
      if (name.startsWith('--') || name.startsWith('-')) return;
      const value = declaration.slice(colon + 1).replace(/!important\s*$/, '');
      const property = bcd.css.properties[name];
      need(property?.__compat, name);
      for (const [, fn] of value.matchAll(/([a-z][\w-]*)\(/gi))
        need(cssFunctions.get(fn.toLowerCase())?.__compat ?? cssFunctions.get(fn.toLowerCase()), `${fn}()`);
      for (const [, unit] of value.matchAll(/(?<![\w-])[\d.]+([a-z]+)\b/gi))
        need(unitCompat(unit.toLowerCase()), `unit ${unit}`);
      // A family the engine does not know is passed over for the next one.
      if (property && name !== 'font-family')
        for (const [word] of value.matchAll(/[a-z][\w-]*/gi))
          if (word in property && word !== '__compat') need(property[word].__compat, `${name}: ${word}`);
    },
  });
  return [...missing];
}

// ---- script -----------------------------------------------------------------

/** The constructor or namespace object of a built-in, where this run time has it. */
function builtIn(owner) {
  if (owner === 'TypedArray') return Object.getPrototypeOf(Uint8Array);
  return globalThis[owner];
}

/** Names of members the engine has somewhere (built-ins and interfaces alike). */
function namesHad() {
  const had = new Set();
  for (const tree of [bcd.javascript.builtins, bcd.api])
    for (const node of Object.values(tree))
      for (const [key, member] of Object.entries(node))
        if (key !== '__compat' && member.__compat && engineHas(member.__compat))
          had.add(key.replace(/_static$/, ''));
  return had;
}

function scriptChecks() {
  const had = namesHad();
  const checks = [];
  for (const [tree, kind] of [
    [bcd.javascript.builtins, 'built-in'],
    [bcd.api, 'interface'],
  ]) {
    for (const [owner, node] of Object.entries(tree)) {
      if (!node.__compat) continue;
      if (!engineHas(node.__compat)) {
        checks.push([`${kind} ${owner}`, new RegExp(`(?<![\\w$.])${owner}(?=\\s*[.(])|\\bnew ${owner}\\b`)]);
        continue;
      }
      for (const [key, member] of Object.entries(node)) {
        if (key === '__compat' || !member.__compat || engineHas(member.__compat)) continue;
        const name = key.replace(/_static$/, '');
        if (!/^[A-Za-z_$][\w$]*$/.test(name)) continue;
        const what = `${owner}.${name}`;
        if (key.endsWith('_static') || kind === 'built-in')
          checks.push([what, new RegExp(`\\b${owner}\\.${name}\\b`)]);
        // A built-in's method called on a value is judged by its name, when
        // the engine has that name nowhere else; an interface's members are
        // named too plainly (install, dispose) to be told apart that way.
        const isStatic = key.endsWith('_static') || Object.hasOwn(builtIn(owner) ?? {}, name);
        if (kind === 'built-in' && !isStatic && !had.has(name))
          checks.push([`${what} (by name)`, new RegExp(`\\.${name}\\(`)]);
      }
    }
  }
  return checks;
}

// Vue's reactive arrays define each array method as one that calls the same
// method of the plain array: that runs only when the page calls the method,
// which the check finds where the page does.
const FORWARDING_METHOD = /\b([\w$]+)\([\w$,.]*\)\{return [\w$]+\(this\)\.\1\(/g;

/** The built-ins and interfaces a script uses that the engine lacks. */
export function missingScriptFeatures(js, checks = scriptChecks()) {
  const code = js.replace(FORWARDING_METHOD, '');
  return checks.filter(([, pattern]) => pattern.test(code)).map(([what]) => what);
}

export { scriptChecks };
