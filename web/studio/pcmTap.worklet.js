// Audio-thread tap of the studio's mix for the local push: the mix as
// interleaved 16-bit stereo, in chunks of a fixed number of sample frames,
// each with the context's own frame number of its first sample and the wall
// clock's time (ms) when the audio thread took its last. Taking the sound
// here, not on the page's busy main thread, loses nothing when the page is
// late, and the frame number and the time say when the sound was, however
// late the page gets round to it: a busy page makes every arrival late by
// an amount of its own, and the audio thread keeps its pace.
// Loaded as a module file of the app's own origin (the policy admits no blob:
// scripts).

class PcmTapProcessor extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.frames = options?.processorOptions?.frames > 0 ? options.processorOptions.frames | 0 : 2048;
    this.open = true;
    this.fresh();
    this.port.onmessage = (e) => {
      if (e.data === 'stop') this.open = false;
    };
  }

  fresh() {
    this.chunk = new Int16Array(2 * this.frames);
    this.filled = 0;
    this.first = 0;
  }

  process(inputs) {
    if (!this.open) return false;
    const channels = inputs[0] ?? [];
    // An input with nothing connected has no channels: a quantum of silence.
    const left = channels[0] ?? null;
    const right = channels[1] ?? left;
    const n = left ? left.length : 128;
    for (let i = 0; i < n; i++) {
      if (this.filled === 0) this.first = currentFrame + i;
      const at = 2 * this.filled;
      this.chunk[at] = left ? toInt16(left[i]) : 0;
      this.chunk[at + 1] = right ? toInt16(right[i]) : 0;
      if (++this.filled === this.frames) {
        this.port.postMessage({ frame: this.first, pcm: this.chunk, at: Date.now() }, [this.chunk.buffer]);
        this.fresh();
      }
    }
    return true;
  }
}

function toInt16(sample) {
  if (Number.isNaN(sample)) return 0;
  return Math.trunc(Math.min(1, Math.max(-1, sample)) * 32767);
}

registerProcessor('pcm-tap', PcmTapProcessor);
