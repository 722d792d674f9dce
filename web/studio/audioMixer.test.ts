import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { createAudioMixer, PCM_FEED_MODULE_URL, PCM_TAP_MODULE_URL, type MixChunk } from './audioMixer';
import { PcmFeeds } from './pcmFeeds';
import { FakeAudioContext, FakeAudioWorkletNode, FakeMediaStream, FakeTrack } from './mediaFakes';

// The worklet's processor, loaded as the audio thread would: the file registers its class.
interface Player {
  enqueue(ch: 0 | 1, chunk: Float32Array): void;
  mix(left: Float32Array, right: Float32Array | null): void;
  pending: number[];
  gain: number[];
  q: Float32Array[][];
}
let Processor: new () => {
  port: { onmessage: (e: { data: unknown }) => void };
  process(i: unknown, o: Float32Array[][]): boolean;
  pending: number[];
  gain: number[];
  q: Float32Array[][];
};

// The tap's processor, loaded the same way; `currentFrame` is the audio thread's global.
let Tap: new (options?: unknown) => {
  port: { onmessage: (e: { data: unknown }) => void; postMessage: (d: unknown, t?: unknown[]) => void };
  process(inputs: Float32Array[][]): boolean;
};

beforeAll(async () => {
  vi.stubGlobal(
    'AudioWorkletProcessor',
    class {
      port = { onmessage: null as unknown, postMessage: () => {} };
    },
  );
  let tap: unknown = null;
  vi.stubGlobal('registerProcessor', (name: string, cls: unknown) => {
    expect(name).toBe('pcm-tap');
    tap = cls;
  });
  const tapPath = './pcmTap.worklet.js';
  await import(/* @vite-ignore */ tapPath);
  vi.unstubAllGlobals();
  Tap = tap as typeof Tap;
});

beforeAll(async () => {
  let registered: { name: string; cls: unknown } | null = null;
  vi.stubGlobal(
    'AudioWorkletProcessor',
    class {
      port = { onmessage: null as unknown };
    },
  );
  vi.stubGlobal('registerProcessor', (name: string, cls: unknown) => (registered = { name, cls }));
  const path = './pcmFeed.worklet.js';
  await import(/* @vite-ignore */ path);
  vi.unstubAllGlobals();
  expect(registered!.name).toBe('pcm-feed');
  Processor = registered!.cls as typeof Processor;
});

// Both players follow one set of rules; each case runs against both.
function players(): [string, () => Player][] {
  return [
    ['page-side feeds', () => new PcmFeeds()],
    [
      'worklet processor',
      () => {
        const p = new Processor();
        return {
          enqueue: (ch, d) => p.port.onmessage({ data: { d, ch } }),
          mix: (left, right) => p.process([], [right ? [left, right] : [left]]),
          pending: p.pending,
          gain: p.gain,
          q: p.q,
        };
      },
    ],
  ];
}

describe.each(players())('PCM feed rules: %s', (_name, make) => {
  it('a lone sample waits for more; an odd chunk plays its last sample on both sides', () => {
    const p = make();
    p.enqueue(0, new Float32Array([0.5]));
    const l = new Float32Array(2);
    const r = new Float32Array(2);
    p.mix(l, r);
    expect([...l, ...r]).toEqual([0, 0, 0, 0]);
    p.enqueue(0, new Float32Array([0.25, -0.25, 0.125]));
    p.mix(l, r);
    expect([...l]).toEqual([0.5, 0.25]);
    expect([...r]).toEqual([0.5, -0.25]);
  });

  it('keeps at most 48000 pending samples but never drops the newest chunk', () => {
    const p = make();
    for (let i = 0; i < 11; i++) p.enqueue(1, new Float32Array(4800).fill(i));
    expect(p.pending[1]).toBe(48000);
    expect(p.q[1]).toHaveLength(10);
    expect(p.q[1][0][0]).toBe(1);
    const big = make();
    big.enqueue(0, new Float32Array(60000));
    expect(big.pending[0]).toBe(60000);
  });

  it('sums both feeds at their gains without clipping', () => {
    const p = make();
    p.enqueue(0, new Float32Array([1, 1]));
    p.enqueue(1, new Float32Array([1, -1]));
    const l = new Float32Array(1);
    const r = new Float32Array(1);
    p.mix(l, r);
    expect([l[0], r[0]]).toEqual([2, 0]);
  });
});

describe('pcm-feed processor messages', () => {
  it.each([
    [{ gain: 2, ch: 0 }, [1, 1]],
    [{ gain: -0.5 }, [0, 1]],
    [{ gain: 0.5, ch: 1, d: new Float32Array(4) }, [1, 0.5]],
    [{ gain: 0.5, ch: 2 }, [1, 1]],
  ])('gain message %j', (data, gains) => {
    const p = new Processor();
    p.port.onmessage({ data });
    expect(p.gain).toEqual(gains);
    expect(p.pending).toEqual([0, 0]);
  });

  it('takes a bare float array as feed 0 and ignores malformed samples', () => {
    const p = new Processor();
    p.port.onmessage({ data: new Float32Array([0.1, 0.2]) });
    p.port.onmessage({ data: { d: [0.1, 0.2], ch: 0 } });
    p.port.onmessage({ data: { d: new Float32Array(0), ch: 1 } });
    p.port.onmessage({ data: { d: new Float32Array(2), ch: 3 } });
    expect(p.pending).toEqual([2, 0]);
    expect(p.process([], [[new Float32Array(1)]])).toBe(true);
  });
});

describe('pcm-tap processor', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('hands over full chunks of interleaved 16-bit stereo with the frame number of their first frame', () => {
    const tap = new Tap({ processorOptions: { frames: 192 } });
    const posted: { data: MixChunk; transfer?: unknown[] }[] = [];
    tap.port.postMessage = (data, transfer) => posted.push({ data: data as MixChunk, transfer });
    const quantum = (left: number, right: number | null) =>
      right === null
        ? [new Float32Array(128).fill(left)]
        : [new Float32Array(128).fill(left), new Float32Array(128).fill(right)];
    vi.stubGlobal('currentFrame', 1000);
    expect(tap.process([quantum(0.5, -2)])).toBe(true);
    expect(posted).toHaveLength(0);
    vi.stubGlobal('currentFrame', 1128);
    tap.process([quantum(0.25, null)]); // one channel plays on both sides
    vi.stubGlobal('currentFrame', 1256);
    tap.process([[]]); // nothing connected: silence
    expect(posted.map((p) => p.data.frame)).toEqual([1000, 1192]);
    const [first, second] = posted.map((p) => p.data.pcm);
    expect(first.length).toBe(384);
    expect([first[0], first[1], first[254], first[255], first[256], first[257]]).toEqual([
      16383, -32767, 16383, -32767, 8191, 8191,
    ]);
    expect([second[0], second[127], second[128], second[383]]).toEqual([8191, 8191, 0, 0]);
    expect(posted[0].transfer).toEqual([first.buffer]);

    tap.port.onmessage({ data: 'stop' });
    expect(tap.process([quantum(1, 1)])).toBe(false);
  });
});

describe('createAudioMixer', () => {
  beforeEach(() => {
    FakeAudioContext.reset();
    vi.stubGlobal('AudioContext', FakeAudioContext);
    vi.stubGlobal('AudioWorkletNode', FakeAudioWorkletNode);
    vi.stubGlobal('MediaStream', FakeMediaStream);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('fails plainly without Web Audio', async () => {
    vi.stubGlobal('AudioContext', undefined);
    await expect(createAudioMixer()).rejects.toThrow('当前环境不支持 WebAudio');
  });

  it('loads the worklet from its packaged file and hands samples over by transfer', async () => {
    FakeAudioContext.withWorklet = true;
    const mixer = await createAudioMixer();
    const ctx = FakeAudioContext.last();
    expect(ctx.options.sampleRate).toBe(48000);
    expect(ctx.audioWorklet!.modules).toEqual([PCM_FEED_MODULE_URL]);
    expect(PCM_FEED_MODULE_URL.startsWith('blob:')).toBe(false);
    expect(mixer.track).toBe(ctx.outputTrack);
    const node = ctx.nodes.find((n) => n.kind === 'worklet')!;
    const bus = node.connectedTo[0];
    expect(bus.connectedTo.map((n) => n.kind)).toEqual(['destination']);

    mixer.feedPcm(new Float32Array(1));
    const chunk = new Float32Array([0.1, 0.2]);
    mixer.feedPcm(chunk, 1);
    mixer.setPcmGain(0, 2);
    mixer.setPcmGain(2, 0.5);
    expect(node.port.messages.map((m) => m.data)).toEqual([
      { d: chunk, ch: 1 },
      { gain: 1, ch: 0 },
    ]);
    expect(node.port.messages[0].transfer).toEqual([chunk.buffer]);
  });

  it('taps the whole mix in its own context and stops handing it over once closed', async () => {
    FakeAudioContext.withWorklet = true;
    const mixer = await createAudioMixer();
    const ctx = FakeAudioContext.last();
    const got: MixChunk[] = [];
    const tap = await mixer.tap((c) => got.push(c));
    expect(ctx.audioWorklet!.modules).toEqual([PCM_FEED_MODULE_URL, PCM_TAP_MODULE_URL]);
    const node = ctx.nodes.find((n) => n instanceof FakeAudioWorkletNode && n.name === 'pcm-tap')!;
    // what the output track carries goes to the tap too; the context's output pulls it
    const bus = ctx.nodes.find((n) => n.connectedTo.some((to) => to.kind === 'destination'))!;
    expect(bus.connectedTo).toContain(node);
    expect(node.connectedTo).toEqual([ctx.destination]);
    mixer.addTrack(new FakeTrack('audio') as unknown as MediaStreamTrack);
    expect(ctx.nodes.filter((n) => n.kind === 'gain').pop()!.connectedTo).toEqual([bus]);

    const chunk = { frame: 4096, pcm: new Int16Array(4) };
    const port = node.port as unknown as { onmessage: (e: { data: MixChunk }) => void };
    port.onmessage({ data: chunk });
    expect(got).toEqual([chunk]);
    tap.close();
    tap.close();
    expect(node.port.messages.map((m) => m.data)).toEqual(['stop']);
    expect(node.disconnected).toBe(1);
    await mixer.close();
  });

  it('without worklets refuses a tap with its own text', async () => {
    const mixer = await createAudioMixer();
    await expect(mixer.tap(() => undefined)).rejects.toThrow('当前环境不支持音频工作线程，无法推送声音');
  });

  it('a refused worklet module fails the mixer and closes its context', async () => {
    FakeAudioContext.withWorklet = true;
    FakeAudioContext.failModule = new Error('module refused');
    await expect(createAudioMixer()).rejects.toThrow('module refused');
    expect(FakeAudioContext.last().closed).toBe(1);
    expect(FakeAudioContext.last().nodes.some((n) => n.kind === 'processor')).toBe(false);
  });

  it('without worklets plays the feeds from a script processor', async () => {
    const mixer = await createAudioMixer();
    const processor = FakeAudioContext.last().nodes.find((n) => n.kind === 'processor')!;
    expect(processor.extra).toEqual({ size: 4096, inputs: 0, outputs: 2 });
    mixer.setPcmGain(0, 0.5);
    mixer.feedPcm(new Float32Array([1, 1]));
    const l = new Float32Array(1);
    const r = new Float32Array(1);
    processor.onaudioprocess!({
      outputBuffer: { numberOfChannels: 2, getChannelData: (c: number) => (c ? r : l) },
    });
    expect([l[0], r[0]]).toEqual([0.5, 0.5]);
  });

  it('fails with its own text when the destination has no track', async () => {
    vi.stubGlobal(
      'AudioContext',
      class extends FakeAudioContext {
        outputTrack = null;
      },
    );
    await expect(createAudioMixer()).rejects.toThrow('无法创建音频输出轨');
    expect(FakeAudioContext.last().closed).toBe(1);
  });

  it('tracks: clamped gains, removal on end, never stops the caller tracks, closes twice safely', async () => {
    const mixer = await createAudioMixer();
    const ctx = FakeAudioContext.last();
    const mic = new FakeTrack('audio');
    const stranger = new FakeTrack('audio');
    mixer.addTrack(mic as unknown as MediaStreamTrack, 5);
    const gain = ctx.nodes.filter((n) => n.kind === 'gain').pop()!;
    expect(gain.gain.value).toBe(1);
    mixer.setTrackGain(mic as unknown as MediaStreamTrack, 0.3);
    mixer.setTrackGain(stranger as unknown as MediaStreamTrack, 0.9);
    expect(gain.gain.value).toBe(0.3);

    mic.end();
    expect(gain.disconnected).toBe(1);
    mixer.setTrackGain(mic as unknown as MediaStreamTrack, 0.7);
    expect(gain.gain.value).toBe(0.3);

    await mixer.close();
    await mixer.close();
    expect(ctx.closed).toBe(1);
    expect(mic.stopped).toBe(0);
  });

  it("measures a live input's delay into the mix from its own blocks and its node's output, and lets it go when it ends", async () => {
    FakeAudioContext.withWorklet = true;
    const clock = { now: 1000 };
    vi.spyOn(performance, 'now').mockImplementation(() => clock.now);
    // The track's blocks, as the engine's track processor hands them over.
    let push: (block: unknown) => void = () => {};
    let cancelled = 0;
    vi.stubGlobal(
      'MediaStreamTrackProcessor',
      class {
        readable = new ReadableStream({
          start: (c) => void (push = (b) => c.enqueue(b)),
          cancel: () => void cancelled++,
        });
      },
    );
    const noise = Array.from({ length: 960 }, (_, i) => ((i * 7919) % 20001) - 10000);
    const block = (from: number, timestamp: number) => ({
      format: 'f32-planar',
      sampleRate: 48_000,
      numberOfFrames: 480,
      numberOfChannels: 2,
      timestamp,
      allocationSize: () => 480 * 4,
      copyTo: (dest: Float32Array) => dest.set(noise.slice(from, from + 480).map((v) => v / 32767)),
      close: () => {},
    });

    const mixer = await createAudioMixer();
    const ctx = FakeAudioContext.last();
    const got: MixChunk[] = [];
    await mixer.tap((c) => got.push(c));
    const tapPort = ctx.nodes.find((n) => n instanceof FakeAudioWorkletNode && n.name === 'pcm-tap')!
      .port as unknown as {
      onmessage: (e: { data: MixChunk }) => void;
    };
    tapPort.onmessage({ data: { frame: 0, pcm: new Int16Array(4) } });
    expect(got.pop()!.inputDelayMs).toBeUndefined(); // no live input

    const mic = new FakeTrack('audio');
    mixer.addTrack(mic as unknown as MediaStreamTrack);
    const source = ctx.nodes.filter((n) => n.kind === 'source').pop()!;
    await vi.waitFor(() =>
      expect(ctx.nodes.filter((n) => n instanceof FakeAudioWorkletNode)).toHaveLength(3),
    );
    const probe = ctx.nodes.filter((n) => n instanceof FakeAudioWorkletNode).pop()!;
    expect(source.connectedTo).toContain(probe);
    expect(probe.connectedTo).toEqual([ctx.destination]);
    tapPort.onmessage({ data: { frame: 0, pcm: new Int16Array(4) } });
    expect(got.pop()!.inputDelayMs).toBeNull(); // being measured

    // The page has the blocks at 1000 and 1010 ms; the mix takes them from
    // frame 240, its frames 0 to 1023 by 1030 ms: 1012.3 ms on the page's clock.
    const tick = () => new Promise((r) => setTimeout(r, 0)); // the reader takes what came
    push(block(0, 0));
    await tick();
    clock.now = 1010;
    push(block(480, 10_000));
    await tick();
    const probePort = probe.port as unknown as { onmessage: (e: { data: MixChunk }) => void };
    const mixed = (frame: number, at: number, from: number) => {
      clock.now = at;
      const pcm = new Int16Array(2048);
      for (let f = 0; f < 1024; f++) pcm[2 * f] = noise[frame + f - from] ?? 0;
      probePort.onmessage({ data: { frame, pcm } });
    };
    mixed(0, 1030, 240);
    mixed(1024, 1050, 240);
    mixed(2048, 1300, 240);
    tapPort.onmessage({ data: { frame: 0, pcm: new Int16Array(4) } });
    expect(got.pop()!.inputDelayMs).toBeCloseTo(22.3, 0);

    mic.end();
    expect(cancelled).toBe(1);
    expect(probe.disconnected).toBe(1);
    tapPort.onmessage({ data: { frame: 0, pcm: new Int16Array(4) } });
    expect(got.pop()!.inputDelayMs).toBeUndefined();
    await mixer.close();
  });
});
