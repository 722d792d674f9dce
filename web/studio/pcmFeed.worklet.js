// Audio-thread player of the mixer's two PCM feeds. Loaded as a module file of
// the app's own origin: the page's policy admits no blob: scripts. The rules
// match pcmFeeds.ts, which plays the feeds where worklets are missing.

const MAX_PENDING = 48000;

class PcmFeedProcessor extends AudioWorkletProcessor {
  constructor() {
    super();
    this.q = [[], []];
    this.off = [0, 0];
    this.pending = [0, 0];
    this.gain = [1, 1];
    this.port.onmessage = (e) => this.onMessage(e.data);
  }

  onMessage(data) {
    if (data instanceof Float32Array) {
      this.enqueue(0, data);
      return;
    }
    if (!data || typeof data !== 'object') return;
    const ch = data.ch | 0;
    if (typeof data.gain === 'number') {
      if (ch === 0 || ch === 1) this.gain[ch] = Math.min(1, Math.max(0, data.gain));
      return;
    }
    if (ch !== 0 && ch !== 1) return;
    if (!(data.d instanceof Float32Array) || data.d.length === 0) return;
    this.enqueue(ch, data.d);
  }

  // Bounded latency: past half a second of queued stereo the oldest chunks
  // go, but the newest always stays.
  enqueue(ch, chunk) {
    const q = this.q[ch];
    q.push(chunk);
    this.pending[ch] += chunk.length;
    while (this.pending[ch] > MAX_PENDING && q.length > 1) {
      const head = q.shift();
      this.pending[ch] -= head.length - this.off[ch];
      this.off[ch] = 0;
    }
  }

  process(_inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out.length > 1 ? out[1] : null;
    for (let i = 0; i < left.length; i++) {
      let l = 0;
      let r = 0;
      for (let ch = 0; ch < 2; ch++) {
        if (this.pending[ch] < 2) continue;
        const q = this.q[ch];
        while (q.length && this.off[ch] >= q[0].length) {
          q.shift();
          this.off[ch] = 0;
        }
        if (!q.length) continue;
        const chunk = q[0];
        const at = this.off[ch];
        const g = this.gain[ch];
        l += chunk[at] * g;
        r += (at + 1 < chunk.length ? chunk[at + 1] : chunk[at]) * g;
        this.off[ch] += 2;
        this.pending[ch] -= 2;
      }
      left[i] = l;
      if (right) right[i] = r;
    }
    return true;
  }
}

registerProcessor('pcm-feed', PcmFeedProcessor);
