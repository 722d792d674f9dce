// The mixer's two PCM feeds on the page's thread, for web views without audio
// worklets; the same rules as pcmFeed.worklet.js, which plays them elsewhere.

const MAX_PENDING = 48_000;

export class PcmFeeds {
  readonly q: Float32Array[][] = [[], []];
  readonly off = [0, 0];
  readonly pending = [0, 0];
  readonly gain = [1, 1];

  /** Appends a chunk; past half a second queued the oldest go, the newest always stays. */
  enqueue(ch: 0 | 1, chunk: Float32Array): void {
    const q = this.q[ch];
    q.push(chunk);
    this.pending[ch] += chunk.length;
    while (this.pending[ch] > MAX_PENDING && q.length > 1) {
      const head = q.shift() as Float32Array;
      this.pending[ch] -= head.length - this.off[ch];
      this.off[ch] = 0;
    }
  }

  /** Fills one output block; an underrun is silence, and the sum is not limited. */
  mix(left: Float32Array, right: Float32Array | null): void {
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
  }
}
