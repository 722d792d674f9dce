// The studio view in Chromium against the stand-in: an approved host opens
// the studio, finds the matches in play offered with a default selection,
// sees the board scene drawn on the preview canvas, changes the selection
// and starts and stops a local preview.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startHarness } from './harness.mjs';

let h;
before(async () => {
  h = await startHarness();
});
after(() => h?.close());

const VIEW = '[data-view="stream"]';

function waitForText(page, text) {
  return page.waitForFunction(
    (t) => document.querySelector('[data-view="stream"]')?.innerText.includes(t),
    { timeout: 15_000 },
    text,
  );
}

function byRole(page, name, role = 'button') {
  return page.waitForSelector(`::-p-aria([name="${name}"][role="${role}"])`, { timeout: 10_000 });
}

async function selectedCount(page) {
  const head = await page.$eval(`${VIEW} .picker-head`, (el) => el.innerText);
  return Number(/已选\s*(\d+)\/8/.exec(head)[1]);
}

// RGB of one pixel of the preview canvas, in canvas pixels.
function pixel(page, x, y) {
  return page.$eval(
    `${VIEW} canvas.board`,
    (c, x, y) => [...c.getContext('2d').getImageData(x, y, 1, 1).data.slice(0, 3)],
    x,
    y,
  );
}

test('a host opens the studio, picks matches for the board scene and previews it live', async () => {
  await h.seedSession('demo-host');
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await (await byRole(page, 'demo-host ▾')).click();
  await (await byRole(page, '📡 推流 / 直播间', 'menuitem')).click();
  await page.waitForSelector(VIEW);

  // The list arrives and the default selection is made once.
  await page.waitForFunction(() => document.querySelectorAll('[data-view="stream"] .picker li').length > 0, {
    timeout: 15_000,
  });
  const offered = await page.$$eval(`${VIEW} .picker li`, (items) => items.length);
  // Each checkbox sits beside its match, not on a line of its own.
  const [box, teams] = await page.$eval(`${VIEW} .picker li`, (li) =>
    ['input', '.teams'].map((s) => li.querySelector(s).getBoundingClientRect().toJSON()),
  );
  assert.ok(
    box.width < 40 && box.right <= teams.left && box.bottom > teams.top,
    JSON.stringify({ box, teams }),
  );
  const first = await selectedCount(page);
  assert.equal(first, Math.min(5, offered));

  // The frame loop paints the board scene: header band, brand strip under it, footer band.
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-view="stream"] canvas.board');
      const [r, g, b] = c.getContext('2d').getImageData(5, 82, 1, 1).data;
      return r === 0x38 && g === 0xbd && b === 0xf8;
    },
    { timeout: 10_000 },
  );
  assert.deepEqual(await pixel(page, 5, 5), [0x1e, 0x29, 0x3b]);
  assert.deepEqual(await pixel(page, 5, 715), [0x1e, 0x29, 0x3b]);

  // Unticking a selected match takes it off the board.
  const boxes = await page.$$(`${VIEW} .picker li input[type="checkbox"]`);
  await boxes[0].click();
  await page.waitForFunction(
    (n) => document.querySelector('[data-view="stream"] .picker-head').innerText.includes(`已选 ${n}/8`),
    { timeout: 5000 },
    first - 1,
  );

  // An empty target starts the local preview, which the stop button ends.
  await (await byRole(page, '开始推流')).click();
  await waitForText(page, 'WebRTC：已连接 · 转推：未知 · SRS 流：—');
  await (await byRole(page, '停止推流')).click();
  await byRole(page, '开始推流');

  assert.deepEqual(opened.pageErrors, []);
  assert.deepEqual(await h.cspViolations(opened), []);
});

// The picked "window" is a page canvas whose colour the test sets; the
// system picker is replaced by a function that hands out its stream.
async function fakeWindowSource(page) {
  await page.evaluate(() => {
    const source = document.createElement('canvas');
    source.width = 640;
    source.height = 360;
    const ctx = source.getContext('2d');
    window.__windowColour = '#ff0000';
    setInterval(() => {
      // "split": the left half red, the right half green
      const split = window.__windowColour === 'split';
      ctx.fillStyle = split ? '#ff0000' : window.__windowColour;
      ctx.fillRect(0, 0, 640, 360);
      if (split) {
        ctx.fillStyle = '#00ff00';
        ctx.fillRect(320, 0, 320, 360);
      }
    }, 30);
    navigator.mediaDevices.getDisplayMedia = async () => {
      window.__windowStream = source.captureStream(15);
      return window.__windowStream;
    };
  });
}

test('a captured window fills the picture, a drag crops it, dark frames keep the last picture, and a system stop falls back to the board', async () => {
  await h.seedSession('demo-host');
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await (await byRole(page, 'demo-host ▾')).click();
  await (await byRole(page, '📡 推流 / 直播间', 'menuitem')).click();
  await page.waitForSelector(VIEW);
  await fakeWindowSource(page);

  await (await page.waitForSelector(`${VIEW} input[type="radio"][value="window"]`)).click();
  await (await byRole(page, '选择窗口…（系统弹窗）')).click();
  await waitForText(page, '采集中：系统选择器窗口 · 无窗口音频');
  const red = (x, y) =>
    page.waitForFunction(
      (x, y) => {
        const c = document.querySelector('[data-view="stream"] canvas.board');
        const [r, g, b] = c.getContext('2d').getImageData(x, y, 1, 1).data;
        return r > 240 && g < 15 && b < 15;
      },
      { timeout: 10_000 },
      x,
      y,
    );
  await red(640, 360);
  // the note band darkens the foot of the window picture
  const [r] = await pixel(page, 5, 715);
  assert.ok(r < 200, `note band over the window: ${r}`);

  // A drag on the region picker crops the picture to the right half.
  await page.evaluate(() => (window.__windowColour = 'split'));
  await (await page.waitForSelector('::-p-text(手动框选播放区域)')).click();
  const pickerEl = await page.waitForSelector(`${VIEW} canvas.crop-pick`);
  await pickerEl.evaluate((el) => el.scrollIntoView({ block: 'center' }));
  const picker = await pickerEl.boundingBox();
  const at = (fx, fy) => [picker.x + fx * picker.width, picker.y + fy * picker.height];
  await page.mouse.move(...at(0.6, 0.1));
  await page.mouse.down();
  await page.mouse.move(...at(0.95, 0.9));
  await page.mouse.up();
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-view="stream"] canvas.board');
      const [r, g] = c.getContext('2d').getImageData(100, 360, 1, 1).data;
      return g > 240 && r < 15;
    },
    { timeout: 10_000 },
  );
  await (await byRole(page, '清除框选')).click();
  await red(100, 360);
  await page.evaluate(() => (window.__windowColour = '#ff0000'));
  await red(640, 360);

  // A black window picture keeps showing the last bright one.
  await page.evaluate(() => (window.__windowColour = '#000000'));
  await new Promise((resolve) => setTimeout(resolve, 600));
  await red(640, 360);
  // with the hold off the dark picture itself is shown
  await (await page.waitForSelector('::-p-text(黑屏保持上一帧)')).click();
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-view="stream"] canvas.board');
      const [r, g, b] = c.getContext('2d').getImageData(640, 360, 1, 1).data;
      return r + g + b < 15;
    },
    { timeout: 10_000 },
  );

  // The system ends the sharing: its text shows and the board scene returns.
  await page.evaluate(() => window.__windowStream.getVideoTracks()[0].dispatchEvent(new Event('ended')));
  await waitForText(page, '窗口共享已被系统停止');
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-view="stream"] canvas.board');
      const [r, g, b] = c.getContext('2d').getImageData(5, 82, 1, 1).data;
      return r === 0x38 && g === 0xbd && b === 0xf8;
    },
    { timeout: 10_000 },
  );
  assert.deepEqual(opened.pageErrors, []);
});

test('the camera shows in the bottom-left box, whole while keying cannot load its model', async () => {
  await h.seedSession('demo-host');
  const opened = await h.openPage('index.html');
  const { page } = opened;
  await (await byRole(page, 'demo-host ▾')).click();
  await (await byRole(page, '📡 推流 / 直播间', 'menuitem')).click();
  await page.waitForSelector(VIEW);
  // the "camera": a green canvas
  await page.evaluate(() => {
    const source = document.createElement('canvas');
    source.width = 640;
    source.height = 480;
    const ctx = source.getContext('2d');
    setInterval(() => {
      ctx.fillStyle = '#00ff00';
      ctx.fillRect(0, 0, 640, 480);
    }, 30);
    navigator.mediaDevices.getUserMedia = async () => source.captureStream(15);
  });
  await (await page.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
  await waitForText(page, '抠像不可用，已降级为整帧画中画');
  await page.waitForFunction(
    () => {
      const c = document.querySelector('[data-view="stream"] canvas.board');
      const inside = c.getContext('2d').getImageData(184, 606, 1, 1).data;
      const outside = c.getContext('2d').getImageData(400, 606, 1, 1).data;
      return inside[1] > 240 && inside[0] < 15 && outside[1] < 200;
    },
    { timeout: 10_000 },
  );
  // turning it off empties the box again
  await (await page.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
  await page.waitForFunction(
    () =>
      document
        .querySelector('[data-view="stream"] canvas.board')
        .getContext('2d')
        .getImageData(184, 606, 1, 1).data[1] < 200,
    { timeout: 10_000 },
  );
  assert.deepEqual(opened.pageErrors, []);
});
