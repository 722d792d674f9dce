// How long a live input (a microphone, a captured window's sound) takes from
// reaching the page to its place in the mix. The engine carries a track into
// an audio context through a buffer of its own whose fill differs from one
// run to the next (20 to 55 ms here) and steps after an audio glitch; the
// push places the mix by the audio clock, so that delay would put the sound
// late by as much. It is measured by content: the track's own blocks are
// found again, sample for sample, in what the track's node put into the mix.
// A block is only trusted where it fits one place alone (silence and a pure
// tone fit many); while none has fitted, nothing is said.
//
// A block is timed at the earliest the page could have had it: the camera's
// pictures, which the sound is put against, come through the engine as late
// as its sound does, and a busy machine makes both later (timed by their
// capture times, the blocks put the sound up to 200 ms before the picture
// at a load of 30 on 8 cores). What the mix holds is not timed by when the
// page got round to it: its chunks are few, and on a busy machine the page
// reads them late for seconds on end, the two taps' chunks by different
// amounts, so that a delay read from those times wandered by tens of
// milliseconds with the load and the sound with it. A chunk is timed by the
// audio thread's own reading of the time as it took it.

import { createAudioClock, createMixClock } from './pushClient';

/** Sound the mix holds of the input: this many sample frames back. */
const RING_FRAMES = 1 << 16;
/** Blocks of the input are kept this long for finding in the mix. */
const KEEP_MS = 1_500;
/** A block is looked for once the mix has surely taken it. */
const SETTLE_MS = 120;
/** Looking goes at most this often; the delay changes only in steps. */
const LOOK_EVERY_MS = 200;
/**
 * The mix is searched for a block only where the block could be: from a
 * little before the page had it to this long after. Sound that repeats
 * exactly (a signal tone) is then still told apart from its last repeat.
 */
const LONGEST_DELAY_MS = 400;
const EARLIEST_MS = 50;
/** A block whose loudest sample is quieter than this has nothing to find it by. */
const DISTINCT_LEVEL = 64;
/** The mix's copy of a sample may differ from the block's by the rounding of the conversion. */
const SAMPLE_TOLERANCE = 1;
/** The delay said is the middle of this many findings. */
const FINDINGS = 5;
/**
 * The delay said stays until the findings' middle is this far (ms) from it:
 * what is left of the timing's wobble does not move the sound, a step of the
 * engine's buffer does.
 */
const STEP_MS = 3;
/**
 * A block captured this much later than the count of sample frames before it
 * says means blocks went missing (the engine lost them, or the page was too
 * slow to take them): the count skips them too. The capture times of a track
 * made by an audio context waver by up to 30 ms; lost sound is not counted
 * against them block by block but against their earliest line.
 */
const MISSED_MS = 60;

interface Block {
  /** Sample frames of the input before this block. */
  at: number;
  samples: Int16Array;
  receivedMs: number;
}

export interface LiveDelay {
  /**
   * One channel of what the input's node put into the mix from context
   * frame `frame`, reaching the page at `receivedMs`; `takenMs` is when the
   * audio thread took its last sample frame (the page's clock), where known.
   */
  mixed(frame: number, samples: Int16Array, receivedMs: number, takenMs?: number): void;
  /** One channel of a block of the input as the track gave it, captured at `timestampUs` (the engine's clock), reaching the page at `receivedMs`. */
  captured(timestampUs: number, samples: Int16Array, rate: number, receivedMs: number): void;
  /** The measured delay (ms) from the page having the input's sound to the mix having it; null while unknown. */
  delayMs(): number | null;
}

export function createLiveDelay(rate = 48_000): LiveDelay {
  const mixClock = createMixClock(rate);
  const inputClock = createAudioClock(rate);
  const ring = new Int16Array(RING_FRAMES);
  const mask = RING_FRAMES - 1;
  let mixStart = 0;
  let mixEnd = -1;
  const blocks: Block[] = [];
  let counted = 0;
  // The blocks' capture times (ms) against the count of sample frames.
  const stamps = createAudioClock(rate);
  let previous: Block | null = null;
  let lastLook = -Infinity;
  const findings: number[] = [];
  let said: number | null = null;

  // Where `block` is in the mix: its first frame there, or null when it is
  // not there (yet) or fits more than one place.
  function find(block: Block): number | null | 'many' {
    const { samples } = block;
    let key = -1;
    for (let i = 0; i < samples.length && key < 0; i++) if (Math.abs(samples[i]) >= DISTINCT_LEVEL) key = i;
    if (key < 0) return 'many';
    // The mix's frame at a time on the page's clock.
    const frameAt = (ms: number) => Math.round(((ms - mixClock.timeOf(0)) * rate) / 1000);
    const had = inputClock.timeOf(block.at);
    const from = Math.max(mixStart, mixEnd - RING_FRAMES, frameAt(had - EARLIEST_MS));
    const to = Math.min(mixEnd, frameAt(had + LONGEST_DELAY_MS) + samples.length);
    let found: number | null = null;
    for (let q = from; q + samples.length <= to; q++) {
      if (Math.abs(ring[(q + key) & mask] - samples[key]) > SAMPLE_TOLERANCE) continue;
      let j = 0;
      while (j < samples.length && Math.abs(ring[(q + j) & mask] - samples[j]) <= SAMPLE_TOLERANCE) j++;
      if (j < samples.length) continue;
      if (found !== null) return 'many';
      found = q;
    }
    return found;
  }

  function look(now: number): void {
    if (now - lastLook < LOOK_EVERY_MS) return;
    lastLook = now;
    while (blocks.length && blocks[0].receivedMs < now - KEEP_MS) blocks.shift();
    // The newest settled block first: it says the delay as it is now.
    for (let i = blocks.length - 1; i >= 0; i--) {
      const block = blocks[i];
      if (block.receivedMs > now - SETTLE_MS) continue;
      const frame = find(block);
      if (frame === 'many') {
        blocks.splice(i, 1);
        continue;
      }
      if (frame === null) continue;
      findings.push(mixClock.timeOf(frame) - inputClock.timeOf(block.at));
      if (findings.length > FINDINGS) findings.shift();
      const middle = [...findings].sort((a, b) => a - b)[Math.floor(findings.length / 2)];
      if (said === null || Math.abs(middle - said) >= STEP_MS) said = middle;
      blocks.splice(0, i + 1);
      return;
    }
  }

  return {
    mixed(frame, samples, receivedMs, takenMs) {
      if (frame !== mixEnd) mixStart = frame;
      for (let i = 0; i < samples.length; i++) ring[(frame + i) & mask] = samples[i];
      mixEnd = frame + samples.length;
      mixClock.observe(mixEnd, receivedMs, takenMs);
      look(receivedMs);
    },
    captured(timestampUs, samples, blockRate, receivedMs) {
      if (blockRate !== rate || samples.length === 0) return;
      const missed = timestampUs / 1000 - stamps.timeOf(counted);
      if (counted > 0 && missed > MISSED_MS) counted += Math.round((missed * rate) / 1000);
      stamps.observe(counted, timestampUs / 1000);
      // Each block is looked for together with the one before it: where a
      // sound starts or ends at a block's edge (a steady tone begun on one),
      // the block alone fits every period of the tone, the two only one place.
      const span = previous && previous.at + previous.samples.length === counted ? previous : null;
      previous = { at: counted, samples, receivedMs };
      const joined = new Int16Array((span?.samples.length ?? 0) + samples.length);
      if (span) joined.set(span.samples);
      joined.set(samples, span?.samples.length ?? 0);
      blocks.push({ at: span?.at ?? counted, samples: joined, receivedMs });
      counted += samples.length;
      inputClock.observe(counted, receivedMs);
      look(receivedMs);
    },
    delayMs() {
      return said;
    },
  };
}
