// The studio as a streamer works it, on an X display of our own and with an
// ffmpeg of Ubuntu 22.04's release (4.4): the start, its error and the status
// stay in view at the default and at the smallest window size; a real double
// click on the start starts one push and stops nothing; when ffmpeg ends by
// itself, the studio shows ffmpeg's own reason, without the stream key.
import assert from 'node:assert/strict';
import { writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { makeHome, startDisplay, tearDown, waitFor, xDoubleClick } from './harness.mjs';
import { START, STOP, buttonState, clickButton, openStudio, startPush, statusText } from './studioDrive.mjs';

const KEY = 'sk_live_9f8e7d6c';
const TARGET = `rtmp://127.0.0.1:1/live/${KEY}`;

// Answers "-version" as Ubuntu 22.04's ffmpeg does and refuses the newer
// "-fps_mode" as it does. Otherwise it takes its input until the end, or,
// when the file beside it says "refuse", fails as a target refusing the key
// would, naming the target with its key.
function writeStubFfmpeg(home) {
  const stub = join(home, 'ffmpeg');
  writeFileSync(`${stub}.mode`, 'run');
  writeFileSync(
    stub,
    `#!/bin/sh
if [ "$1" = -version ]; then
  echo 'ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021 the FFmpeg developers'; exit 0
fi
for a in "$@"; do
  if [ "$a" = -fps_mode ]; then
    echo "Unrecognized option 'fps_mode'." >&2
    echo 'Error splitting the argument list: Option not found' >&2; exit 1
  fi
  last="$a"
done
if [ "$(cat "$0.mode")" = refuse ]; then
  sleep 1
  echo '[rtmp @ 0x55d0c2] Server error: Authentication failed' >&2
  echo "$last: Input/output error" >&2; exit 1
fi
exec cat >/dev/null
`,
  );
  chmodSync(stub, 0o755);
  return stub;
}

describe('studio controls on a display', { timeout: 240000 }, () => {
  let x;
  let standin;
  let home;
  let stub;
  let app;
  let main;
  let windowId;

  before(async () => {
    x = await startDisplay();
    standin = await startStandin({ port: 0, quiet: true });
    home = await makeHome();
    stub = writeStubFfmpeg(home);
    ({ app, main } = await openStudio(home, standin.apiBase, {
      DISPLAY: x.display,
      QT_QPA_PLATFORM: 'xcb',
      FFMPEG_PATH: stub,
    }));
    windowId = await x.findWindow('KAVELTROPellarine', 'the main window on the display');
  });

  after(() => tearDown({ app, home, standin, display: x }));

  const setTarget = async (text) => {
    const input = await main.waitForSelector('input[placeholder^="rtmp://"]');
    await input.click({ clickCount: 3 });
    await main.keyboard.press('Backspace');
    if (text) await input.type(text);
  };

  // Where the element is on the page, and whether it lies wholly inside the
  // window and is the topmost thing at its centre (nothing scrolled or laid over it).
  const placeOf = (selector) =>
    main.$eval(selector, (el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        rect: [r.left, r.top, r.right, r.bottom].map(Math.round),
        window: [innerWidth, innerHeight],
        inView: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth,
        onTop: el.contains(top),
        text: el.textContent.trim(),
      };
    });

  test('the go-live error and the status line are in view at 1280 × 820 and at 1024 × 700', async () => {
    for (const [width, height] of [
      [1280, 820],
      [1024, 700],
    ]) {
      x.xdotool('windowsize', windowId, String(width), String(height));
      await waitFor(
        async () => String(await main.evaluate(() => [innerWidth, innerHeight])) === `${width},${height}`,
        {
          what: `the window at ${width} × ${height}`,
        },
      );

      await setTarget('http://example.com/live');
      await clickButton(main, START);
      const error = await waitFor(() => placeOf('[data-view="stream"] [role="alert"]').catch(() => null), {
        what: 'the go-live error',
      });
      assert.equal(error.text, '仅支持 rtmp:// rtmps:// srt:// 地址');
      assert.ok(error.inView && error.onTop, `${width} × ${height}: ${JSON.stringify(error)}`);

      await setTarget('');
      await clickButton(main, START);
      await waitFor(async () => /^WebRTC：已连接 /.test(await statusText(main)), {
        what: 'the local preview',
      });
      const status = await placeOf('[data-view="stream"] [role="status"]');
      assert.ok(status.inView && status.onTop, `${width} × ${height}: ${JSON.stringify(status)}`);
      await clickButton(main, STOP);
      await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
    }
  });

  test('a double click on the start starts one push and leaves it running', async () => {
    await setTarget(TARGET);
    await xDoubleClick(x, windowId, await main.waitForSelector(`button::-p-text(${START})`));

    await waitFor(async () => /^WebRTC：已连接 /.test(await statusText(main)), {
      timeout: 20000,
      what: 'the push to go live',
    });
    // Longer than the shell's status poll: a stopped or failed push shows by then.
    await new Promise((r) => setTimeout(r, 4000));
    assert.equal(await buttonState(main, STOP), 'enabled');
    assert.match(await statusText(main), /^WebRTC：已连接 .* 时长 00:00:0[3-9]$/);
    assert.deepEqual(await app.invoke(main, 'local_push_status'), { ok: true, value: 'running' }, app.output);
    assert.equal(await main.$('[data-view="stream"] [role="alert"]'), null);

    await clickButton(main, STOP);
    await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
    await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', {
      what: 'the push to be idle',
    });
  });

  test("ffmpeg's own reason ends the push, with the stream key masked", async () => {
    writeFileSync(`${stub}.mode`, 'refuse');
    await startPush(main, TARGET);
    const error = await waitFor(() => placeOf('[data-view="stream"] [role="alert"]').catch(() => null), {
      timeout: 20000,
      what: "ffmpeg's reason",
    });
    assert.equal(
      error.text,
      '本机直推 ffmpeg 退出：exited(1)：Server error: Authentication failed ' +
        'rtmp://127.0.0.1:1/live/***: Input/output error',
    );
    assert.ok(!error.text.includes(KEY));
    assert.ok(error.inView && error.onTop, JSON.stringify(error));
    assert.notEqual(await buttonState(main, START), 'absent', 'the push ended');
  });
});
