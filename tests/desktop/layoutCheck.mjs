// What a person would call a broken layout, found in the page as drawn:
// content cut off by a box that does not scroll, a figure broken over two
// lines, a label broken inside a word, and form controls too narrow to see.
// Runs inside the page (page.evaluate), so it must stay self-contained.
//
// Deliberate cuts are allowed: a name that ends in an ellipsis, or a chip cut
// by its line, where a hover title (its own or a near ancestor's) gives the
// whole of what is cut. A figure (a time, score, price, count or a lottery
// number) is never allowed to be cut or broken over lines: reading it whole
// is why the user is looking. A label (a short text: a button, a heading, a
// column) may go over two lines only between words, never inside one
// ("手动下/载", "命中/率").
export function layoutFaults() {
  const faults = [];
  const EPS = 1;
  const FIGURE = /^[\p{Script=Han}\s]{0,6}[\d+\-−–:.@%'/() ]*\d[\d+\-−–:.@%'/() ]*$/u;
  // Longer texts are prose, which wraps where it must.
  const LABEL_MAX = 24;
  // A character of a word: letters of any script (each Han character is one,
  // and a line may not part two of them in a label) and digits.
  const WORD = /[\p{L}\p{N}]/u;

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
  // The characters of an element's own text that its box cuts off (past its
  // content's right edge, or below its bottom), from its short lines only: a
  // long line is prose, which an ellipsis may shorten, numbers and all.
  const hiddenText = (el) => {
    const r = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    const right = r.left + el.clientLeft + el.clientWidth - parseFloat(style.paddingRight);
    const bottom = r.top + el.clientTop + el.clientHeight;
    const range = document.createRange();
    let hidden = '';
    for (const node of el.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE) continue;
      const text = node.textContent;
      for (let i = 0; i < text.length; i++) {
        const start = text.lastIndexOf('\n', i - 1) + 1;
        const end = text.indexOf('\n', i);
        if ((end < 0 ? text.length : end) - start > LABEL_MAX) continue;
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const q = [...range.getClientRects()].find((x) => x.width > 0);
        if (q && (q.right > right + EPS || q.top >= bottom - EPS)) hidden += text[i];
      }
    }
    return hidden;
  };
  // Whether the lines of a text node part inside a word: between two word
  // characters, the second starting a new line.
  const brokenInWord = (node) => {
    const text = node.textContent;
    const range = document.createRange();
    let lastTop = null;
    let last = '';
    for (let i = 0; i < text.length; i++) {
      const ch = text[i];
      if (/\s/.test(ch)) {
        last = ch;
        continue;
      }
      range.setStart(node, i);
      range.setEnd(node, i + 1);
      const rect = [...range.getClientRects()].find((q) => q.width > 0);
      if (!rect) continue;
      if (lastTop !== null && rect.top > lastTop + 2 && WORD.test(last) && WORD.test(ch)) return true;
      lastTop = rect.top;
      last = ch;
    }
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

    // Its own text cut by its own box. A title excuses a name cut short, not
    // a number or a marker (the "▾" of a menu button) that the cut hides.
    const cutX = el.scrollWidth > el.clientWidth + EPS;
    const cutY = el.scrollHeight > el.clientHeight + EPS;
    if (text && clips(style) && (cutX || cutY)) {
      const hidden = hiddenText(el);
      if (/\p{N}/u.test(hidden)) faults.push(`number cut off by its own box: ${describe(el)}`);
      else if (/[\p{So}\p{Sm}]/u.test(hidden)) faults.push(`marker cut off by its own box: ${describe(el)}`);
      else if (cutX && !excused)
        faults.push(`${figure ? 'figure' : 'text'} cut by its own box: ${describe(el)}`);
    }

    // A figure broken over lines; a label broken inside a word.
    for (const node of el.childNodes) {
      const part = node.nodeType === Node.TEXT_NODE ? node.textContent.trim() : '';
      if (!part || part.length > LABEL_MAX || lineCount(node) < 2) continue;
      if (FIGURE.test(part)) faults.push(`figure broken over lines: ${describe(el)}`);
      else if (brokenInWord(node)) faults.push(`label broken inside a word: ${describe(el)}`);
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

// The widget window: its rows as the main window's ticks fill them.
export async function walkWidgetWindow(page) {
  const check = checker(page);
  await page.waitForSelector('[data-view="widget"] .wrow', { timeout: 20000 });
  await check('widget window');
  return check.found;
}

// The update bars under the header, as a check from the settings brings
// them: the error bar (the update server failing) and the bar of an
// available version. `control(path, body)` drives the stand-in.
export async function walkUpdateBars(page, control) {
  const check = checker(page);
  const shows = (text) =>
    page.waitForFunction((t) => document.body.innerText.includes(t), { timeout: 30000 }, text);
  await clickButton(page, '设置', 'nav');
  await page.waitForSelector('[data-view="settings"]', { timeout: 15000 });
  await control('fault', { target: 'update', path: '/update/', status: 500, times: 0 });
  await clickButton(page, '检查更新');
  await shows('手动下载');
  await check('update error bar');
  await control('faults', null, 'DELETE');
  await control('update/publish', {
    version: '9.9.9',
    notes: '修复若干问题。',
    packageBase64: Buffer.from('stand-in package').toString('base64'),
  });
  await clickButton(page, '检查更新');
  await shows('去设置升级');
  await check('update available bar');
  await control('update', { version: '0.6.0', notes: '当前为最新版本。' });
  await clickButton(page, '检查更新');
  await shows('已是最新版本');
  return check.found;
}
