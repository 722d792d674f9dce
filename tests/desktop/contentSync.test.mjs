// The reading of sound against picture by content, proved on recordings
// made here with ffmpeg, whose offsets are known, before it judges a push:
// a picture ramping to white around each second's middle and 40 ms beeps
// placed against it, encoded the way the push encodes (H.264 without
// reordered frames, AAC) into FLV and MP4. No executable is started.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, describe, test } from 'node:test';
import { contentSync, lostInMix } from './contentSync.mjs';
import { HOLD_S, RAMP_S } from './oneClockSource.mjs';

const dir = mkdtempSync(join(tmpdir(), 'content-sync-'));
after(() => rmSync(dir, { recursive: true, force: true }));

// The ramps' middles fall 13 ms past the pictures' own grid, so that the
// pictures catch each ramp part-way, as a push's do.
const CENTRE = 0.513;

// A 12 s recording: ramps centred at CENTRE + k s, beeps `delayS` after
// them; `silenceAt` lists [from, to] spans (s) where the sound is cut, and
// the sound ends after `soundS`.
function record(name, { delayS, silenceAt = [], soundS = 12 }) {
  const file = join(dir, name);
  const phase = `mod(T-${CENTRE - 0.5},1)`;
  const lum = `16+219*clip((${phase}-${0.5 - RAMP_S / 2})/${RAMP_S},0,1)*lt(${phase},${0.5 + RAMP_S / 2 + HOLD_S})`;
  const cut = silenceAt.map(([a, b]) => `*not(between(t,${a},${b}))`).join('');
  const beep = `0.5*sin(2*PI*1000*t)*between(mod(t-${CENTRE + delayS},1),0,0.04)${cut}`;
  execFileSync('ffmpeg', [
    '-v',
    'error',
    '-f',
    'lavfi',
    '-i',
    `color=black:s=320x180:r=15:d=12,format=yuv420p,geq=lum='${lum}':cb=128:cr=128`,
    '-f',
    'lavfi',
    '-i',
    `aevalsrc='${beep}':s=48000:d=${soundS}`,
    '-c:v',
    'libx264',
    '-tune',
    'zerolatency',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-y',
    file,
  ]);
  return file;
}

describe('content sync reading', () => {
  for (const [name, delayS] of [
    ['late.flv', 0.05],
    ['early.flv', -0.03],
    ['late.mp4', 0.05],
    ['in-step.mp4', 0],
  ])
    test(`${name}: sound ${delayS * 1000} ms from the picture reads as such`, () => {
      const sync = contentSync(record(name, { delayS }));
      assert.ok(sync.flashes >= 11 && sync.beeps >= 11, JSON.stringify(sync));
      for (const p of sync.pairs)
        assert.ok(Math.abs(p.offsetMs - delayS * 1000) < 3, `${p.offsetMs} ms at ${p.beepAt} s`);
      for (const w of sync.windows) {
        assert.equal(w.dropouts, 0);
        assert.ok(w.spacingMinMs > 998 && w.spacingMaxMs < 1002, JSON.stringify(w));
      }
    });

  test('a beep cut short and a beep missing are dropouts, and the spacing shows the hole', () => {
    // The beep at 3.513 s loses 20 ms from its 15th ms on; the one at 6.513 s
    // is gone; the sound ends 20 ms into the one at 11.513 s and 100 ms
    // after it began, as when a push stops there, which is no dropout.
    const file = record('dropouts.flv', {
      delayS: 0,
      silenceAt: [
        [3.528, 3.548],
        [6.4, 6.6],
        [11.533, 12],
      ],
      soundS: 11.613,
    });
    const sync = contentSync(file);
    assert.deepEqual(
      sync.windows.map((w) => w.dropouts),
      [2, 0],
      JSON.stringify(sync.windows),
    );
    assert.ok(sync.windows[0].spacingMaxMs > 1990, 'two seconds across the missing beep');
    // The cut beep still starts where it should: its offset is unharmed.
    assert.ok(Math.abs(sync.offsetMs) < 3, `${sync.offsetMs}`);

    // The cut beep was already cut where the push took its sound: it is not
    // the push's dropout; the missing one, and a loss the recording does
    // not show, change nothing.
    const judged = contentSync(file, { inputLost: [3.49, 9.5] });
    assert.deepEqual(
      judged.windows.map((w) => [w.dropouts, w.inputLost]),
      [
        [1, 1],
        [0, 0],
      ],
    );
  });

  test("the mix's own lost beeps are placed on the push's timeline by when the page had them", () => {
    // Beeps from 0.5 s on, once a second: the one at 2.5 s has 10 ms of
    // silence 15 ms in, the one at 4.5 s never came. The mix's first sample
    // was the page's 1,000 ms, its blocks of 10 ms are read up to 40 ms late,
    // and the push started at the page's 1,200 ms.
    const samples = new Int16Array(6.6 * 48000);
    for (const s of [0.5, 1.5, 2.5, 3.5, 5.5, 6.5])
      for (let i = 0; i < 1920; i++)
        samples[s * 48000 + i] = Math.round(16000 * Math.sin((2 * Math.PI * i) / 48));
    samples.fill(0, 2.5 * 48000 + 720, 2.5 * 48000 + 1200);
    const blocks = [];
    for (let end = 480; end <= samples.length; end += 480)
      blocks.push([end, 1000 + end / 48 + ((end / 480) % 3) * 20]);
    const { beeps, lost } = lostInMix({ samples, blocks }, 1200);
    assert.equal(beeps, 5, 'the beep the sound ends in is not counted');
    assert.deepEqual(
      lost.map((s) => s.toFixed(3)),
      ['2.300', '4.300'],
    );
  });
});
