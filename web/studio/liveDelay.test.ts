import { describe, expect, it } from 'vitest';
import { createLiveDelay } from './liveDelay';

const RATE = 48_000;
const BLOCK = 480; // the engine hands a track's sound over in 10 ms blocks
const CHUNK = 1024; // the mix's tap

// A busy page: most blocks reach it late, by up to 40 ms, a few at once.
const late = (i: number) => (i % 7 === 0 ? 0 : (i * 37) % 41);

/**
 * Plays `input` through a mix that puts sample s at context frame
 * `frameOf(s)` (silence between), the mix's frame f being taken at
 * 1000 + f / 48 + 25 ms on the page's clock, and hands both to a fresh
 * measure in the order the page gets them. Answers the delays said, one per
 * 100 ms of input.
 */
function play(
  input: Int16Array,
  frameOf: (s: number) => number,
  lost: (block: number) => boolean = () => false,
): (number | null)[] {
  const delay = createLiveDelay(RATE);
  const frames = frameOf(input.length - 1) + 1;
  const mix = new Int16Array(frames);
  for (let s = 0; s < input.length; s++) if (!lost(Math.floor(s / BLOCK))) mix[frameOf(s)] = input[s];
  const events: { at: number; run: () => void }[] = [];
  // Each in its order: a late one holds back those after it.
  let at = 0;
  for (let k = 0; (k + 1) * BLOCK <= input.length; k++) {
    at = Math.max(at, 1000 + ((k + 1) * BLOCK * 1000) / RATE + late(k));
    if (lost(k)) continue;
    const samples = input.slice(k * BLOCK, (k + 1) * BLOCK);
    const got = at;
    events.push({ at, run: () => delay.captured(5e9 + k * 10_000, samples, RATE, got) });
  }
  at = 0;
  for (let c = 0; (c + 1) * CHUNK <= frames; c++) {
    at = Math.max(at, 1000 + ((c + 1) * CHUNK * 1000) / RATE + 25 + late(c + 3));
    const samples = mix.slice(c * CHUNK, (c + 1) * CHUNK);
    const got = at;
    events.push({ at, run: () => delay.mixed(c * CHUNK, samples, got) });
  }
  events.sort((a, b) => a.at - b.at);
  const said: (number | null)[] = [];
  let next = 1000;
  for (const e of events) {
    e.run();
    if (e.at >= next) {
      said.push(delay.delayMs());
      next += 100;
    }
  }
  return said;
}

function noise(frames: number): Int16Array {
  const out = new Int16Array(frames);
  let x = 12345;
  for (let i = 0; i < frames; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    out[i] = (x >> 16) - 16384;
  }
  return out;
}

describe('createLiveDelay', () => {
  it('finds how long after the page had it the mix took the input, and follows it when it steps', () => {
    // The engine's buffer holds 960 frames (20 ms) until 2 s in, then 2160 (45 ms).
    const said = play(noise(4 * RATE), (s) => s + (s < 2 * RATE ? 960 : 2160));
    expect(said[0]).toBeNull();
    const settled = (from: number, to: number) => said.slice(from, to).filter((d) => d !== null);
    expect(Math.min(...settled(10, 20))).toBeGreaterThan(44);
    expect(Math.max(...settled(10, 20))).toBeLessThan(46);
    expect(Math.min(...settled(32, 40))).toBeGreaterThan(69);
    expect(Math.max(...settled(32, 40))).toBeLessThan(71);
  });

  it('is not misled by blocks the engine lost on their way to both', () => {
    // 90 ms of the input never comes, to the page or to the mix.
    const said = play(
      noise(5 * RATE),
      (s) => s + 960,
      (k) => k >= 200 && k < 209,
    );
    const after = said.slice(10).filter((d) => d !== null) as number[];
    expect(Math.min(...after)).toBeGreaterThan(44);
    expect(Math.max(...after)).toBeLessThan(46);
  });

  it('tells a tone that repeats exactly from its last repeat, and says nothing of silence', () => {
    // A 1 kHz beep of 40 ms each second, every beep the same to the sample,
    // starting and ending on the edges of the track's blocks.
    const beeps = new Int16Array(8 * RATE);
    for (let s = 0; s < beeps.length; s++)
      if (s % RATE < 0.04 * RATE) beeps[s] = Math.round(8000 * Math.sin((2 * Math.PI * 1000 * s) / RATE));
    // 30 ms in the engine's buffer, 55 from 2.5 s on.
    const said = play(beeps, (s) => s + (s < 2.5 * RATE ? 1440 : 2640));
    expect(said[24]).toBeGreaterThan(54);
    expect(said[24]).toBeLessThan(56);
    expect(said[said.length - 1]).toBeGreaterThan(79);
    expect(said[said.length - 1]).toBeLessThan(81);

    expect(play(new Int16Array(2 * RATE), (s) => s + 1440).every((d) => d === null)).toBe(true);
  });
});
