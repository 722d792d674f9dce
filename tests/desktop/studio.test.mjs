// The studio in the real executable: a host signs in through the page's form,
// opens the studio and goes live through the local push into an RTMP
// listener of our own; what arrives there is probed. Keying without its
// model falls back to the whole camera picture, and closing "main" while
// live ends the push with the application.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { cpus, loadavg } from 'node:os';
import { join } from 'node:path';
import { after, afterEach, before, beforeEach, describe, test } from 'node:test';
import { startStandin } from '../../tools/standin/server.mjs';
import { PIP_CROP, contentSync, pushFlashBeep } from './contentSync.mjs';
import { makeHome, pageTrace, removeHome, waitFor } from './harness.mjs';
import {
  START,
  STOP,
  buttonState,
  clickButton,
  distinctPictures,
  established,
  goLive as goLiveIn,
  openStudio as openStudioIn,
  probe,
  processesIn,
  rtmpListener,
  statusText,
  within,
} from './studioDrive.mjs';

// The spread of grey levels in the stream's last picture, scaled down: a
// blank or single-colour canvas spreads nothing.
function lastPictureSpread(file) {
  const grey = execFileSync('ffmpeg', [
    '-v',
    'error',
    '-sseof',
    '-1',
    '-i',
    file,
    '-frames:v',
    '1',
    '-vf',
    'scale=64:36,format=gray',
    '-f',
    'rawvideo',
    '-',
  ]);
  assert.equal(grey.length, 64 * 36, 'one picture decoded');
  return Math.max(...grey) - Math.min(...grey);
}

// Mean red, green and blue of a PNG, decoded by ffmpeg.
function meanColour(png) {
  const rgb = execFileSync(
    'ffmpeg',
    ['-v', 'error', '-i', 'pipe:0', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    {
      input: png,
    },
  );
  const sum = [0, 0, 0];
  for (let i = 0; i < rgb.length; i++) sum[i % 3] += rgb[i];
  return sum.map((v) => v / (rgb.length / 3));
}

// The compositor's tile rasterisations in the page while `ms` pass.
async function rastersDuring(page, ms) {
  return (await pageTrace(page, 'cc', ms)).filter((e) => e.name === 'RasterTask').length;
}

// The most the middle offset of sound from picture over a push may be, by
// content (ms). In step, it stays within ±30 ms, on a loaded machine too;
// sound placed by the mix's clock alone, without the engine's delay from the
// microphone into the mix taken off, is 20 to 85 ms late and may pass
// it, and a push that misplaces its sound by a picture's time shows beyond it.
const OFFSET_BOUND_MS = 45;
// A step in the source's reading of its audio clock (ms) beyond which the
// engine's audio had stalled; below it the reading wavers by a few ms.
const SOURCE_STALL_MS = 25;

describe('studio in the desktop executable', { timeout: 180000 }, () => {
  let standin;
  let home;
  let app;
  let main;
  const listeners = [];

  // The host signs in through the form, then opens the studio from the
  // account menu; the matches in play are selected for it.
  async function openStudio() {
    ({ app, main } = await openStudioIn(home, standin.apiBase));
  }

  async function goLive(target) {
    await goLiveIn(app, main, target);
  }

  before(async () => {
    // A port of its own: the shell's API base (and with it the feed) follows
    // KAVELT_API_BASE, and the local push needs nothing of the cloud agent,
    // so a stand-in already on the build's fixed port is left alone.
    standin = await startStandin({ port: 0, quiet: true });
  });
  after(async () => {
    await standin?.close();
  });

  beforeEach(async () => {
    home = await makeHome();
  });
  afterEach(async () => {
    for (const l of listeners.splice(0)) l.stop();
    await app?.stop();
    app = null;
    await removeHome(home);
  });

  test('local push: three seconds live reach the RTMP server as 720p H.264 and 48 kHz AAC, picture and sound in step', async () => {
    const out = join(home, 'received.flv');
    const server = await rtmpListener(out);
    listeners.push(server);
    await openStudio();
    const clickedAt = Date.now();
    await goLive(server.url);
    const liveAt = Date.now();
    assert.equal(await main.evaluate(() => localStorage.getItem('mrv-stream-target')), server.url);
    assert.equal(processesIn(home, 'ffmpeg').length, 1, 'one ffmpeg encodes the push');
    await waitFor(async () => /时长 00:00:0[3-9]$/.test(await statusText(main)), {
      timeout: 10000,
      what: 'three seconds live',
    });

    await clickButton(main, STOP);
    const live = (Date.now() - liveAt) / 1000;
    // The push began between the start click and the test seeing the status
    // line turn (a loaded machine sees it late), so it lasts at least the
    // time seen live and at most the time since the click.
    const sinceClick = (Date.now() - clickedAt) / 1000;
    await waitFor(async () => (await buttonState(main, START)) !== 'absent', { what: 'the stop' });
    await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', {
      what: 'the push to be idle',
    });
    await waitFor(() => processesIn(home, 'ffmpeg').length === 0, { what: "the shell's ffmpeg to end" });
    assert.equal(await within(server.exited), 0, server.errors);

    const { video, audio, videoSpan, audioSpan } = probe(out);
    assert.deepEqual(
      { codec: video?.codec_name, width: video?.width, height: video?.height, pix: video?.pix_fmt },
      { codec: 'h264', width: 1280, height: 720, pix: 'yuv420p' },
    );
    assert.deepEqual({ codec: audio?.codec_name, rate: audio?.sample_rate }, { codec: 'aac', rate: '48000' });
    // Each stream lasts the live time (the click to stop takes a moment
    // after the push ends, so not more than a little over it either), and
    // the two begin and end together.
    const spans = JSON.stringify({ live, sinceClick, videoSpan, audioSpan });
    const lastsLive = (s) => s.seconds >= 0.95 * live && s.seconds <= 1.05 * sinceClick;
    assert.ok(lastsLive(videoSpan), `picture: ${spans}`);
    assert.ok(lastsLive(audioSpan), `sound: ${spans}`);
    assert.ok(Math.abs(audioSpan.start - videoSpan.start) <= 0.1, `in step at the start: ${spans}`);
    assert.ok(Math.abs(audioSpan.end - videoSpan.end) <= 0.1, `in step at the end: ${spans}`);
    assert.ok(lastPictureSpread(out) > 64, 'the board scene is in the picture');
    assert.equal(await statusText(main), '', 'the status line goes with the push');
  });

  // A camera and microphone from one clock, flashing and beeping once a
  // second: the pushed sound must keep its place against the picture and
  // lose nothing. The bound leaves room for a loaded machine (the picture is
  // taken 15 times a second and the camera's pictures come later when the
  // renderer is busy) and still fails sound a few frames late or early.
  test('local push: over 20 s the sound stays in step with the picture by content, no beep cut', async (t) => {
    // Past one and a half runnable tasks a core (on this kind of machine)
    // the engine's own audio thread misses its turns and loses microphone
    // input before any of the app's code sees it: nothing the push does can
    // be judged by content then.
    const load = loadavg()[0];
    if (load > 1.5 * cpus().length) {
      t.skip(`load average ${load.toFixed(1)} on ${cpus().length} cores`);
      return;
    }
    const pushed = await pushFlashBeep({ home, apiBase: standin.apiBase, seconds: 20 });
    app = pushed.app;
    // The source's own audio clock jumped: the engine's audio stalled for
    // that long (a starved machine), and its beeps and pictures no longer
    // tell what the push did.
    if (pushed.source.leadStepMs > SOURCE_STALL_MS) {
      // A test that skips does not get its after-each hook: the app is
      // stopped and its home removed now, or they would outlive the suite.
      await app.stop();
      app = null;
      await removeHome(home);
      t.skip(`the engine's audio clock stalled ${pushed.source.leadStepMs.toFixed(0)} ms`);
      return;
    }
    // Beeps the mix itself received cut short are the engine's: under load,
    // its buffer between the microphone's track and the mix's audio context
    // can run dry inside a beep and leave 10 ms of silence there, before any
    // of the studio's code has the sound. The push is judged against what
    // it was given.
    const sync = contentSync(pushed.out, { crop: PIP_CROP, inputLost: pushed.mix.lost });
    const report = JSON.stringify({
      windows: sync.windows,
      source: { ...pushed.source, beeps: undefined },
      mix: pushed.mix,
      summaries: pushed.summaries,
    });
    assert.ok(sync.pairs.length >= 15 && sync.beeps >= 19, `the push has its flashes and beeps: ${report}`);
    const inputLost = sync.windows.reduce((n, w) => n + w.inputLost, 0);
    if (inputLost)
      t.diagnostic(
        `${inputLost} beep(s) reached the mix already cut, not counted against the push: ${report}`,
      );
    // No beep is cut or missing, and the beeps stay a second apart: the
    // sound is neither lost nor caught up with a jump (catching up with a
    // busy machine's audio clock stretches a second by 2 %, on top of what
    // that clock lost).
    for (const w of sync.windows) {
      assert.equal(w.dropouts, 0, `no beep cut or missing in the window at ${w.from} s: ${report}`);
      if (w.spacingMinMs !== null)
        assert.ok(w.spacingMinMs > 950 && w.spacingMaxMs < 1050, `beeps a second apart: ${report}`);
    }
    // The middle over the push, not each window: on a loaded machine the
    // engine's stand-in audio output loses time now and then, and the sound
    // is a few seconds early while it catches up; a push that places its
    // sound late or early throughout moves the middle with it.
    assert.ok(
      Math.abs(sync.offsetMs) < OFFSET_BOUND_MS,
      `sound ${sync.offsetMs.toFixed(0)} ms from the picture: ${report}`,
    );
  });

  test('keying without its model falls back to the whole camera picture', async () => {
    await openStudio();
    const camera = await main.waitForSelector('::-p-text(摄像头（左下角画中画）)');
    await camera.click();
    // Keying is on by default, so the camera alone asks for the model.
    await main.waitForSelector('::-p-text(抠像不可用，已降级为整帧画中画)', { timeout: 15000 });
    const state = await main.evaluate(() => {
      const videos = [...document.querySelectorAll('video')];
      return {
        camera: videos.some((v) => v.srcObject && v.srcObject.getVideoTracks().length > 0),
        alerts: [...document.querySelectorAll('[role="alert"]')].map((el) => el.textContent.trim()),
      };
    });
    assert.deepEqual(state, { camera: true, alerts: [] }, 'the fake camera runs without an error');
  });

  // The preview changes with every camera picture. It is shown as a surface
  // of its own: the page's tiles are not rasterised again for it.
  test('the preview shows the moving camera without rasterising the page again', async () => {
    await openStudio();
    await (await main.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
    await main.waitForSelector('::-p-text(抠像不可用，已降级为整帧画中画)', { timeout: 15000 });
    // The camera's box on screen, from its place in the 1280 x 720 canvas.
    const clip = await main.evaluate(() => {
      const r = document.querySelector('canvas.board').getBoundingClientRect();
      const k = r.width / 1280;
      return { x: r.left + 64 * k, y: r.top + 546 * k, width: 240 * k, height: 120 * k };
    });
    const shots = [];
    for (let i = 0; i < 4; i++) {
      shots.push(await main.screenshot({ clip }));
      await new Promise((r) => setTimeout(r, 250));
    }
    const [red, green, blue] = meanColour(shots[0]);
    assert.ok(
      green > 2 * Math.max(red, blue),
      `the camera's green picture is on screen: ${[red, green, blue]}`,
    );
    assert.ok(new Set(shots.map((b) => b.toString('base64'))).size > 1, 'the camera moves in the preview');
    // Before, every camera picture re-rasterised the whole preview: some 100 a
    // second. The page's other updates (a status line, a clock) paint a few
    // tiles of their own, up to 22 in 2 s seen on a busy machine.
    const rasters = await rastersDuring(main, 2000);
    assert.ok(rasters < 40, `${rasters} tiles rasterised in 2 s`);
  });

  // Only the camera's box changes from picture to picture, so the page sends
  // just that box and the shell writes it over its copy of the picture.
  test('local push with the camera: the camera box moves in the stream, sent as changes of the box', async () => {
    const out = join(home, 'received.flv');
    const server = await rtmpListener(out);
    listeners.push(server);
    await openStudio();
    const summaries = [];
    main.on('console', (m) => {
      if (m.text().startsWith('local push:')) summaries.push(m.text());
    });
    await (await main.waitForSelector('::-p-text(摄像头（左下角画中画）)')).click();
    await main.waitForSelector('::-p-text(抠像不可用，已降级为整帧画中画)', { timeout: 15000 });
    await goLive(server.url);
    await waitFor(async () => /时长 00:00:0[3-9]$/.test(await statusText(main)), {
      timeout: 10000,
      what: 'three seconds live',
    });
    await clickButton(main, STOP);
    await waitFor(async () => (await app.invoke(main, 'local_push_status')).value === 'idle', {
      what: 'the push to be idle',
    });
    assert.equal(await within(server.exited), 0, server.errors);
    await waitFor(() => summaries.length > 0, { what: "the push's summary" });

    const [, sent, parts, unreadable] = /(\d+) pictures sent .*, (\d+) in part\).* (\d+) unreadable/.exec(
      summaries[0],
    );
    assert.ok(Number(parts) >= Number(sent) / 2, summaries[0]);
    assert.equal(unreadable, '0', summaries[0]);
    const { videoSpan } = probe(out);
    const distinct = distinctPictures(out);
    assert.ok(distinct >= videoSpan.packets / 3, `${distinct} of ${videoSpan.packets} pictures differ`);
    assert.ok(lastPictureSpread(out) > 64, 'the board scene is in the picture');
  });

  test('closing "main" while live ends the push and the application with 0', async () => {
    const server = await rtmpListener(join(home, 'received.flv'));
    listeners.push(server);
    await openStudio();
    await goLive(server.url);
    assert.equal(processesIn(home, 'ffmpeg').length, 1, 'ffmpeg runs while live');
    // ffmpeg reaches the server once both its inputs have data.
    await waitFor(() => established(server.port).length === 2, { what: 'the push connection' });

    // The page's own window goes while the call is under way: call it after
    // this evaluation has answered.
    await main.evaluate(() => {
      setTimeout(() => window.__KAVELT_IPC__.invoke('plugin:window|close').catch(() => {}), 0);
    });
    assert.equal(await within(app.exited), 0, app.output);
    assert.deepEqual(processesIn(home, 'ffmpeg'), [], "the shell's ffmpeg went before the process ended");
    // ffmpeg's own RTMP server does not notice a publisher that ends
    // without unpublishing, so the dropped connection is what shows the end.
    assert.deepEqual(established(server.port), [], 'the push connection is closed');
  });
});
