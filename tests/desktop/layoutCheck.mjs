// What a person would call a broken layout, found in the page as drawn:
// content cut off by a box that does not scroll, a figure broken over two
// lines, and form controls too narrow to see. Runs inside the page
// (page.evaluate), so it must stay self-contained.
//
// Deliberate cuts are allowed: a name that ends in an ellipsis, or a chip cut
// by its line, where a hover title (its own or a near ancestor's) gives it
// whole. A figure (a time, score, price or count) is never allowed to be cut
// or broken over lines: reading it whole is why the user is looking.
export function layoutFaults() {
  const faults = [];
  const EPS = 1;
  const FIGURE = /^[\p{Script=Han}]{0,2}\s*[\d+\-−–:.@%'/() ]*\d[\d+\-−–:.@%'/() ]*$/u;

  const describe = (el) => {
    const parts = [];
    for (let e = el; e && e !== document.body && parts.length < 4; e = e.parentElement) {
      let part = e.tagName.toLowerCase();
      const label = e.getAttribute('aria-label') || e.getAttribute('data-view');
      if (label) part += `[${label}]`;
      else if (typeof e.className === 'string' && e.className.trim())
        part += `.${e.className.trim().split(/\s+/).join('.')}`;
      parts.unshift(part);
    }
    const text = (el.innerText ?? el.textContent ?? '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${parts.join(' > ')} "${text}"`;
  };
  const visible = (el) => {
    if (!el.getClientRects().length) return false;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    // a control squeezed to no width is there all the same, only unseen
    return (r.width > 0 || /^(INPUT|SELECT|TEXTAREA|BUTTON)$/.test(el.tagName)) && r.height > 0;
  };
  const ownText = (el) =>
    [...el.childNodes]
      .filter((n) => n.nodeType === Node.TEXT_NODE)
      .map((n) => n.textContent)
      .join('')
      .trim();
  const clips = (style) => style.overflowX !== 'visible' || style.overflowY !== 'visible';
  // The nearest ancestor that cuts what sticks out of it (the viewport when none).
  const clipperOf = (el) => {
    if (getComputedStyle(el).position === 'fixed') return null;
    for (let a = el.parentElement; a && a !== document.documentElement; a = a.parentElement) {
      if (a === document.body) return null;
      const style = getComputedStyle(a);
      if (clips(style)) return a;
      if (style.position === 'fixed') return null;
    }
    return null;
  };
  // The part of a box its content may use: inside the borders, outside any scrollbar.
  const innerBox = (a) => {
    if (!a) return { left: 0, top: 0, right: document.documentElement.clientWidth, bottom: innerHeight };
    const r = a.getBoundingClientRect();
    const left = r.left + a.clientLeft;
    const top = r.top + a.clientTop;
    return { left, top, right: left + a.clientWidth, bottom: top + a.clientHeight };
  };
  const scrolls = (a, axis) => {
    if (!a) return false;
    const style = getComputedStyle(a)[axis === 'x' ? 'overflowX' : 'overflowY'];
    if (style !== 'auto' && style !== 'scroll') return false;
    return axis === 'x' ? a.scrollWidth > a.clientWidth : a.scrollHeight > a.clientHeight;
  };
  const titled = (el) => {
    for (let e = el, up = 0; e && up < 3; e = e.parentElement, up++) if (e.getAttribute('title')) return true;
    return false;
  };
  const lineCount = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((q) => q.width > 0).map((q) => Math.round(q.top))).size;
  };

  if (document.documentElement.scrollWidth > document.documentElement.clientWidth + EPS)
    faults.push(`the page itself is wider than the window (${document.documentElement.scrollWidth} px)`);

  for (const el of document.body.querySelectorAll('*')) {
    if (el.closest('svg, option, [aria-hidden="true"]') && el.tagName.toLowerCase() !== 'svg') continue;
    if (!visible(el)) continue;
    const tag = el.tagName.toLowerCase();
    const control = /^(input|select|textarea|button)$/.test(tag) && el.type !== 'hidden';
    const r = el.getBoundingClientRect();
    if (control && r.width < 10) faults.push(`control ${Math.round(r.width)} px wide: ${describe(el)}`);
    if (control && tag !== 'button') {
      // Native parts (drop-down lists, pickers, check marks) follow the
      // colour scheme; the box itself its background.
      const style = getComputedStyle(el);
      const [red, green, blue, alpha = 1] = (style.backgroundColor.match(/[\d.]+/g) ?? []).map(Number);
      const light = alpha > 0 && (0.2126 * red + 0.7152 * green + 0.0722 * blue) / 255 > 0.6;
      if (!style.colorScheme.includes('dark') || light)
        faults.push(`control in light colours: ${describe(el)}`);
    }

    const text = ownText(el);
    if (!text && !control && tag !== 'svg' && tag !== 'img') continue;
    const style = getComputedStyle(el);
    const figure = FIGURE.test(el.textContent.trim());
    // A cut is deliberate when a title gives the whole text; never for a figure.
    const excused = !figure && titled(el);

    // Its own text cut by its own box.
    if (text && clips(style) && el.scrollWidth > el.clientWidth + EPS && !excused)
      faults.push(`${figure ? 'figure' : 'text'} cut by its own box: ${describe(el)}`);

    // A figure broken over lines.
    for (const node of el.childNodes) {
      const part = node.nodeType === Node.TEXT_NODE ? node.textContent.trim() : '';
      if (part && part.length <= 16 && FIGURE.test(part) && lineCount(node) > 1)
        faults.push(`figure broken over lines: ${describe(el)}`);
    }

    // Sticking out of whatever cuts it.
    const clipper = clipperOf(el);
    if (excused) continue;
    const box = innerBox(clipper);
    const outX = r.right > box.right + EPS || r.left < box.left - EPS;
    const outY = r.bottom > box.bottom + EPS || r.top < box.top - EPS;
    if (outX && !scrolls(clipper, 'x'))
      faults.push(`cut at the side by ${clipper ? describe(clipper) : 'the window'}: ${describe(el)}`);
    if (outY && clipper && !scrolls(clipper, 'y'))
      faults.push(`cut at top or bottom by ${describe(clipper)}: ${describe(el)}`);
  }
  return [...new Set(faults)];
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until the view shows no loading line (or gives up after a while: a
// view that never finishes loading is still checked as it stands).
async function settle(page) {
  const deadline = Date.now() + 8000;
  while (Date.now() < deadline) {
    const loading = await page.evaluate(() => /加载中|正在加载|载入中/.test(document.body.innerText));
    if (!loading) break;
    await sleep(200);
  }
  await sleep(400);
}

// Checks the page as it stands; a fault already seen in an earlier state of
// the walk (the board's filter row under every tab) is reported once.
function checker(page) {
  const seen = new Set();
  const check = async (where) => {
    await settle(page);
    for (const fault of await page.evaluate(layoutFaults)) {
      if (seen.has(fault)) continue;
      seen.add(fault);
      check.found.push(`${where}: ${fault}`);
    }
  };
  check.found = [];
  return check;
}

async function clickButton(page, text, scope = 'body') {
  await page.waitForFunction(
    (s, t) => [...document.querySelectorAll(`${s} button`)].some((b) => b.textContent.trim() === t),
    { timeout: 15000 },
    scope,
    text,
  );
  await page.evaluate(
    (s, t) => [...document.querySelectorAll(`${s} button`)].find((b) => b.textContent.trim() === t).click(),
    scope,
    text,
  );
}

async function choose(page, label, value) {
  await page.$eval(
    `select[aria-label="${label}"]`,
    (el, v) => {
      el.value = v;
      el.dispatchEvent(new Event('change', { bubbles: true }));
    },
    value,
  );
}

// Walks the main window's views as a signed-in expert would see them and
// answers the faults of each state, each line prefixed with where it was seen.
export async function walkMainWindow(page) {
  const check = checker(page);
  const board = '[data-view="board"]';

  await clickButton(page, '看盘', 'nav');
  await page.waitForSelector(`${board} [data-match-id]`, { timeout: 20000 });
  await check('board');
  await clickButton(page, '全部', `${board} [role="toolbar"]`);
  await clickButton(page, '完场(48h)', board);
  await check('board, finished');
  await clickButton(page, '全部', `${board} .filter-row`);
  await choose(page, '日期范围', 'custom');
  await check('board, custom date');
  await choose(page, '日期范围', 'today');
  await clickButton(page, '进行中', board);
  await page.waitForSelector(`${board} [data-match-id]`, { timeout: 20000 });
  await page.$eval(`${board} [data-match-id]`, (row) => row.click());
  const tabs = await page.$$eval(`${board} [role="tab"]`, (list) => list.map((t) => t.textContent.trim()));
  for (const tab of tabs) {
    await clickButton(page, tab, `${board} [role="tablist"]`);
    await check(`board, tab ${tab}`);
  }
  await clickButton(page, '全部', board);
  await clickButton(page, '极简', board);
  await check('board, minimal');
  await clickButton(page, '完整列表', board);

  for (const [nav, view] of [
    ['战绩账本', 'ledger'],
    ['写分析', 'write'],
    ['设置', 'settings'],
    ['推流', null],
  ]) {
    const present = await page.$$eval('nav button', (b, t) => b.some((x) => x.textContent.trim() === t), nav);
    if (!present) continue;
    await clickButton(page, nav, 'nav');
    if (view) await page.waitForSelector(`[data-view="${view}"]`, { timeout: 15000 });
    await check(nav);
  }
  return check.found;
}

// The radar window: its hit list and its rule editor.
export async function walkRadarWindow(page) {
  const check = checker(page);
  await page.waitForSelector('[data-view="radar"]', { timeout: 15000 });
  await check('radar window, list');
  await clickButton(page, '规则', '[data-view="radar"]');
  await check('radar window, rules');
  await clickButton(page, '+ 新建策略', '[data-view="radar"]');
  await check('radar window, editor');
  await clickButton(page, '列表', '[data-view="radar"]');
  return check.found;
}
