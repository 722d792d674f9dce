// Page end-to-end harness: the stand-in on a free port serving the built
// page at /app/, and Debian's Chromium driven by puppeteer-core with the
// stand-in bridge installed before any page script runs.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, readdirSync, renameSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomUUID } from 'node:crypto';
import puppeteer from 'puppeteer-core';
import { startStandin } from '../../tools/standin/server.mjs';
import { bridgeScript } from '../../tools/standin/bridge-client.mjs';

const REPO = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
// The page built with the local settings reaches the stand-in's fixed port
// by itself (update policy, agent templates); a test's stand-in answers
// those requests in its place.
const BUILD_ORIGIN = 'http://127.0.0.1:17800';
const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless=new',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The built page: an explicit directory, the build tree's page, or web/dist.
// When web/dist is missing or older than the page's sources, the page is
// built into a directory of its own under build/, named after the sources'
// age, so that tests running beside each other never empty a page in use.
export function builtPage(dir = process.env.KAVELT_WEB_DIST) {
  if (dir) return resolve(dir);
  const buildDir = process.env.KAVELT_BUILD_DIR;
  if (buildDir && existsSync(join(buildDir, 'web-dist', 'index.html'))) return join(buildDir, 'web-dist');
  const dist = join(REPO, 'web', 'dist');
  const newest = newestSource(join(REPO, 'web'));
  if (existsSync(join(dist, 'index.html')) && statSync(join(dist, 'index.html')).mtimeMs >= newest)
    return dist;
  const out = join(REPO, 'build', 'e2e-page', Math.floor(newest).toString(36));
  if (existsSync(join(out, 'index.html'))) return out;
  const tmp = `${out}.${process.pid}`;
  // type checking belongs to the unit level; the bundle is all a page test needs
  execFileSync('npx', ['vite', 'build', '--config', 'web/vite.config.ts', '--logLevel', 'warn'], {
    cwd: REPO,
    stdio: ['ignore', 'ignore', 'inherit'],
    env: { ...process.env, KAVELT_WEB_OUT: tmp },
  });
  try {
    renameSync(tmp, out);
  } catch {
    rmSync(tmp, { recursive: true, force: true }); // another test built it first
  }
  return out;
}

function newestSource(dir) {
  let newest = 0;
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (entry.name === 'dist' || entry.name === 'node_modules') continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) newest = Math.max(newest, newestSource(path));
    else if (/\.(ts|js|vue|css|html|json)$/.test(entry.name) && !entry.name.endsWith('.test.ts')) {
      newest = Math.max(newest, statSync(path).mtimeMs);
    }
  }
  return newest;
}

/**
 * Starts a stand-in (options as startStandin: seed, frozen, now) and a
 * browser. Returns the harness; close() stops both. Leave `now` unset when
 * the page reads dates: the page keeps the browser's clock, and the world is
 * laid out around the stand-in's.
 */
export async function startHarness({ webDist, ...standinOptions } = {}) {
  const standin = await startStandin({
    port: 0,
    quiet: true,
    webDist: builtPage(webDist),
    ...standinOptions,
  });
  const userDataDir = mkdtempSync(join(tmpdir(), 'kavelt-e2e-'));
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: CHROMIUM,
      headless: true,
      userDataDir,
      args: CHROMIUM_ARGS,
    });
  } catch (e) {
    await standin.close();
    rmSync(userDataDir, { recursive: true, force: true });
    throw e;
  }
  const session = randomUUID();
  const pages = [];

  const harness = {
    standin,
    browser,
    session,
    origin: standin.origin,
    pages,

    /** Opens the page at /app/ + path in a new tab with the bridge (and `beforeScript`) installed. */
    async openPage(
      path = 'index.html',
      { label = null, waitUntil = 'load', routeBuildOrigin = true, beforeScript = null } = {},
    ) {
      const page = await browser.newPage();
      const view = new URL(path, 'http://x/').searchParams.get('view');
      const windowLabel = label ?? (view === 'widget' || view === 'radar' ? view : 'main');
      const opened = { page, label: windowLabel, consoleErrors: [], pageErrors: [] };
      page.on('console', (m) => {
        if (m.type() === 'error') opened.consoleErrors.push(m.text());
      });
      page.on('pageerror', (e) => opened.pageErrors.push(e.message));
      // a caller's own script, ahead of the bridge and every page script
      if (beforeScript) await page.evaluateOnNewDocument(beforeScript);
      await page.evaluateOnNewDocument(bridgeScript({ session, label }));
      if (routeBuildOrigin) await routeToStandin(page, standin.origin);
      pages.push(opened);
      await page.goto(`${standin.origin}/app/${path.replace(/^\/+/, '')}`, { waitUntil });
      return opened;
    },

    /** CSP violations seen by a page, from its event log and its console. */
    async cspViolations(opened) {
      const events = await opened.page.evaluate(() => window.__KAVELT_E2E_CSP__ ?? []);
      const consoleLines = opened.consoleErrors.filter((t) => /Content Security Policy/i.test(t));
      return [...events.map((e) => `${e.directive} ${e.blocked}`), ...consoleLines];
    },

    /** A command through the bridge of this harness's browser session, from the test. */
    async invoke(cmd, args = {}, label = 'main') {
      const res = await fetch(`${standin.origin}/__bridge/invoke`, {
        method: 'POST',
        headers: {
          'Content-Type': 'application/json',
          'X-Kavelt-Bridge-Session': session,
          'X-Kavelt-Window': label,
        },
        body: JSON.stringify({ cmd, args }),
      });
      const answer = await res.json();
      if (!answer.ok) throw new Error(answer.error);
      return answer.value;
    },

    /** A call to the stand-in's control surface. */
    async control(path, body, method = body === undefined ? 'GET' : 'POST') {
      const res = await fetch(`${standin.origin}/__control/${path.replace(/^\/+/, '')}`, {
        method,
        headers: { 'Content-Type': 'application/json' },
        body: body === undefined ? undefined : JSON.stringify(body),
      });
      const value = await res.json();
      if (!res.ok) throw new Error(value.error ?? `control ${path}: HTTP ${res.status}`);
      return value;
    },

    /**
     * Signs a demo account in on the server and stores the session record
     * where the page restores it from, so the next page opened starts signed
     * in. Sign-in through the form belongs to the sign-in view's own tests.
     */
    async seedSession(account, password = 'demo1234') {
      const res = await fetch(`${standin.apiBase}/auth/login`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ account, password }),
      });
      const { code, message, data } = await res.json();
      if (code !== 0) throw new Error(message);
      const record = {
        account,
        accessToken: data.accessToken,
        refreshToken: data.refreshToken,
        expiresAt: Date.now() + data.expiresIn * 1000,
        ...(data.clientRole ? { clientRole: data.clientRole } : {}),
      };
      await harness.invoke('token_store', { account: 'session', secret: JSON.stringify(record) });
      return record;
    },

    /** Closes every page opened so far. */
    async closePages() {
      for (const p of pages.splice(0)) await p.page.close().catch(() => {});
    },

    async close() {
      standin.ctx.bridge.windowHooks = null;
      await browser.close().catch(() => {});
      await standin.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };

  // Windows the page creates open as tabs of the same browser session
  standin.ctx.bridge.windowHooks = {
    open: async (options) => {
      await harness.openPage(String(options.url ?? 'index.html'), { label: options.label });
    },
    close: async (label) => {
      for (const p of pages.filter((x) => x.label === label)) {
        await p.page.close().catch(() => {});
      }
    },
  };
  return harness;
}

async function routeToStandin(page, origin) {
  await page.setRequestInterception(true);
  page.on('request', (req) => {
    const url = req.url();
    if (!url.startsWith(`${BUILD_ORIGIN}/`)) return void req.continue().catch(() => {});
    const headers = { ...req.headers() };
    delete headers.host;
    fetch(origin + url.slice(BUILD_ORIGIN.length), { method: req.method(), headers, body: req.postData() })
      .then(async (res) =>
        req.respond({
          status: res.status,
          headers: Object.fromEntries(res.headers),
          body: Buffer.from(await res.arrayBuffer()),
        }),
      )
      .catch(() => req.abort().catch(() => {}));
  });
}
