import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import {
  createAudioClock,
  createMixClock,
  createPictureReader,
  createSoundTimeline,
  encodeSoundMessage,
  evenRect,
  formatDuration,
  i420Bytes,
  rgbToI420,
  startLocalPush,
  stretchPcm,
  unionRect,
  validateTarget,
} from './pushClient';
import type { MixChunk } from './audioMixer';
import { createLiveDelay } from './liveDelay';
import { FakeAudioContext, FakeWebSocket, FakeWorker, fakeCanvas } from './mediaFakes';

describe('validateTarget', () => {
  it.each([
    ['  rtmp://live.example/app/key  ', true, '', 'rtmp://live.example/app/key'],
    ['RTMP://Live.Example/App', true, '', 'RTMP://Live.Example/App'],
    ['srt://10.0.0.1:9000?streamid=x', true, '', 'srt://10.0.0.1:9000?streamid=x'],
    ['', false, '请输入推流目标地址', ''],
    [null, false, '请输入推流目标地址', ''],
    ['live.example/app', false, '地址格式不正确', 'live.example/app'],
    ['https://live.example/app', false, '仅支持 rtmp:// rtmps:// srt:// 地址', 'https://live.example/app'],
    ['rtmp:///app/key', false, '地址缺少主机名', 'rtmp:///app/key'],
    ['rtmp://u:p@[::1]:1935/app', true, '', 'rtmp://u:p@[::1]:1935/app'],
  ])('%j', (text, ok, reason, url) => {
    expect(validateTarget(text)).toEqual({ ok, reason, url });
  });

  it('finds the host where the engine parses none for an unknown scheme', () => {
    // The desktop engine's parser leaves host and hostname empty for rtmp: and srt:.
    class HostlessUrl extends URL {
      get hostname() {
        return '';
      }
    }
    vi.stubGlobal('URL', HostlessUrl);
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    expect(validateTarget('rtmp://127.0.0.1:1935/live/x').ok).toBe(true);
    expect(validateTarget('srt://h:9000?streamid=a').ok).toBe(true);
    expect(validateTarget('rtmp:///live/x').reason).toBe('地址缺少主机名');
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '00:00:00'],
    [3_599_999, '00:59:59'],
    [3_600_000, '01:00:00'],
    [360_000_000, '100:00:00'],
    [-5000, '00:00:00'],
  ])('%d ms', (ms, text) => expect(formatDuration(ms)).toBe(text));
});

// A message's type byte and its time in microseconds.
function head(message: unknown): [number, number] {
  const bytes = message instanceof ArrayBuffer ? new Uint8Array(message) : (message as Uint8Array);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return [view.getUint8(0), Number(view.getBigUint64(1, true))];
}

// Frames of interleaved stereo, every one of them `value` on both sides.
const pcmOf = (frames: number, value = 1000) => new Int16Array(2 * frames).fill(value);
const framesOf = (m: ArrayBuffer) => (m.byteLength - 9) / 4;

/**
 * `count` chunks from an audio clock that runs off by `ppm` against the
 * page's: what the timeline sent, and the worst distance (ms) of a chunk's
 * place from where it belongs, after the first.
 */
function driftingClock(ppm: number, count: number) {
  const sent: ArrayBuffer[] = [];
  const sound = createSoundTimeline((m) => sent.push(m));
  const chunkMs = 2048 / 48;
  let worst = 0;
  for (let i = 0; i < count; i++) {
    const belongs = 20 + i * chunkMs * (1 + ppm / 1e6);
    sound.chunk(pcmOf(2048), belongs);
    if (i > 0) worst = Math.max(worst, Math.abs(head(sent[sent.length - 1])[1] / 1000 - belongs));
  }
  return { sent, worst };
}

describe('sound timeline', () => {
  it('fills the time before the first chunk with silence, then sends chunks end to end', () => {
    const sent: ArrayBuffer[] = [];
    const sound = createSoundTimeline((m) => sent.push(m));
    // The first chunk belongs 300 ms into the push: 300 ms of silence before it.
    sound.chunk(pcmOf(2048), 300);
    // Chunks a few milliseconds off (the clock's reading wavers) follow without a gap or a change.
    sound.chunk(pcmOf(2048), 300 + 2048 / 48 + 3);
    sound.chunk(pcmOf(2048), 300 + 4096 / 48 - 3);
    expect(sent.map(framesOf)).toEqual([4800, 4800, 4800, 2048, 2048, 2048]);
    expect(sent.map((m) => head(m))).toEqual([
      [1, 0],
      [1, 100_000],
      [1, 200_000],
      [1, 300_000],
      [1, 342_667],
      [1, 385_333],
    ]);
    expect(new Int16Array(sent[0].slice(9)).every((v) => v === 0)).toBe(true);
    expect([...new Int16Array(sent[3].slice(9, 17))]).toEqual([1000, 1000, 1000, 1000]);
    expect(encodeSoundMessage(pcmOf(1, -5), 7).byteLength).toBe(13);

    // The end: it answers where the sound got to, and takes nothing after it.
    expect(sound.close()).toBeCloseTo(300 + 6144 / 48, 6);
    sound.chunk(pcmOf(2048), 430);
    expect(sent).toHaveLength(6);
  });

  // The audio clock runs fast or slow against the page's by `ppm`: each
  // chunk belongs a little earlier or later than its frames say.
  it.each([
    ['slow', 1000],
    ['fast', -1000],
  ])('follows an audio clock that runs %s by stretching chunks a few frames, never with a gap', (_c, ppm) => {
    const { sent, worst } = driftingClock(ppm, 700);
    // About 30 s: a per mille is 30 ms of drift, taken up as it comes.
    expect(worst).toBeLessThan(5);
    const chunks = sent.slice(1); // after the silence before the first
    expect(chunks).toHaveLength(700);
    expect(chunks.every((m) => Math.abs(framesOf(m) - 2048) <= 10)).toBe(true);
    expect(chunks.some((m) => framesOf(m) !== 2048)).toBe(true);
    // Every message starts where the one before it ended, and none is silence.
    let joins = 0;
    for (let i = 1; i < sent.length; i++)
      if (Math.abs(head(sent[i])[1] - (head(sent[i - 1])[1] + (framesOf(sent[i - 1]) * 1e6) / 48000)) < 1)
        joins++;
    expect(joins).toBe(sent.length - 1);
    expect(
      chunks.every((m) =>
        [...new Int16Array(m.slice(9, 13)), ...new Int16Array(m.slice(-4))].every((v) => v === 1000),
      ),
    ).toBe(true);
  });

  // On a busy machine the engine's audio clock can lose (or win back) over
  // a per cent of its time for many seconds; sound must still keep within
  // a frame of the picture, and never with a gap.
  it.each([
    { way: 'loses', ppm: 15_000 },
    { way: 'gains', ppm: -15_000 },
  ])('keeps within 30 ms of an audio clock that $way 1.5 % of its time for 20 s', ({ ppm }) => {
    const { sent, worst } = driftingClock(ppm, 470);
    expect(worst).toBeLessThan(30);
    expect(sent.slice(1).every((m) => new Int16Array(m.slice(9, 13))[0] === 1000)).toBe(true);
  });

  it('catches up with sound that belongs a fifth of a second later within seconds, without a gap', () => {
    const sent: ArrayBuffer[] = [];
    const sound = createSoundTimeline((m) => sent.push(m));
    const chunkMs = 2048 / 48;
    const offBy = (i: number) => {
      const m = sent[sent.length - 1];
      return head(m)[1] / 1000 - (i * chunkMs + (i >= 10 ? 200 : 0));
    };
    let caughtUpAt = -1;
    for (let i = 0; i < 1200; i++) {
      // From the tenth chunk on the audio clock reads 200 ms later (its output stalled).
      sound.chunk(pcmOf(2048), i * chunkMs + (i >= 10 ? 200 : 0));
      if (i > 10 && caughtUpAt < 0 && Math.abs(offBy(i)) <= 5) caughtUpAt = i;
    }
    expect(sent.every((m) => new Int16Array(m.slice(9, 13))[0] === 1000)).toBe(true);
    expect(caughtUpAt * chunkMs).toBeGreaterThan(10_000);
    expect(caughtUpAt * chunkMs).toBeLessThan(40_000);
  });

  it('a chunk far later than the timeline follows silence; one far earlier loses what was already sent', () => {
    const sent: ArrayBuffer[] = [];
    const sound = createSoundTimeline((m) => sent.push(m));
    // The first chunk began before the push did: its first 10 ms are not part of it.
    sound.chunk(pcmOf(2048), -10);
    expect(sent.map(framesOf)).toEqual([2048 - 480]);
    expect(head(sent[0])).toEqual([1, 0]);
    // The audio clock stood still for more than a second.
    sound.chunk(pcmOf(2048), 1200);
    const late = sent.slice(1);
    expect(late.slice(0, -1).every((m) => new Int16Array(m.slice(9)).every((v) => v === 0))).toBe(true);
    expect(head(late[late.length - 1])).toEqual([1, 1_200_000]);
    // A chunk that belongs 600 ms back in time: only its part past the timeline goes out.
    const before = sent.length;
    sound.chunk(pcmOf(38_400), 1200 + 2048 / 48 - 600);
    expect(sent.length).toBe(before + 1);
    expect(framesOf(sent[sent.length - 1])).toBe(38_400 - 28_800);
  });

  it('stretches a chunk from end to end: its first and last frames stay, a ramp stays a ramp', () => {
    const ramp = new Int16Array(2 * 101);
    for (let i = 0; i <= 100; i++) ramp.set([100 * i, -100 * i], 2 * i);
    for (const frames of [96, 106]) {
      const out = stretchPcm(ramp, frames);
      expect(out.length).toBe(2 * frames);
      expect([out[0], out[1], out[2 * frames - 2], out[2 * frames - 1]]).toEqual([0, 0, 10_000, -10_000]);
      for (let j = 1; j < frames; j++)
        expect(out[2 * j] - out[2 * j - 2]).toBeCloseTo(10_000 / (frames - 1), -1);
    }
  });
});

describe('audio clock', () => {
  it("reads the audio clock by the least delay seen, whatever a busy page adds, and follows the clock's drift", () => {
    const clock = createAudioClock(48_000, 10_000);
    // The audio thread takes frame f at 5000 + f / 48 ms; the page sees
    // chunks up to 80 ms late, never earlier than 1 ms.
    const delays = [30, 1, 80, 12, 45, 2, 60];
    for (let i = 0; i < 70; i++) {
      const end = (i + 1) * 2048;
      clock.observe(end, 5000 + end / 48 + delays[i % delays.length]);
    }
    expect(clock.timeOf(48_000)).toBeCloseTo(5000 + 1000 + 1, 6);
    // The audio clock now runs one per mille slow for a minute: a reading
    // kept from the start would be 60 ms off, the moving window's is off by
    // what drifted within the window.
    let t = 5000 + (70 * 2048) / 48;
    let end = 70 * 2048;
    for (let i = 70; i < 70 + 1406; i++) {
      end += 2048;
      t += (2048 / 48) * 1.001;
      clock.observe(end, t + delays[i % delays.length]);
    }
    expect(clock.timeOf(end) - t).toBeGreaterThan(-11);
    expect(clock.timeOf(end) - t).toBeLessThan(2);
  });

  it('follows an audio clock losing 2 % closely where the audio thread timed the chunks', () => {
    // A starved audio thread renders 10 ms at a time, 2 % slower than the
    // page's clock; each chunk is timed (whole ms, as the wall clock reads)
    // when the call that took its last frame ran, and reaches the page up
    // to 150 ms later still.
    const timed = createMixClock();
    const arrived = createMixClock();
    const renderedAt = (frame: number) => 5000 + Math.ceil(frame / 480) * 10 * 1.02;
    let worst = { timed: 0, arrived: 0 };
    for (let i = 1; i < 700; i++) {
      const end = i * 2048;
      const taken = Math.floor(renderedAt(end));
      timed.observe(end, taken + ((i * 37) % 150), taken);
      arrived.observe(end, taken + ((i * 37) % 150));
      if (i < 100) continue;
      const truth = 5000 + (end / 48) * 1.02;
      worst = {
        timed: Math.max(worst.timed, Math.abs(timed.timeOf(end) - truth)),
        arrived: Math.max(worst.arrived, Math.abs(arrived.timeOf(end) - truth)),
      };
    }
    expect(worst.timed).toBeLessThan(11);
    expect(worst.arrived).toBeGreaterThan(50);
  });
});

describe('pictures as I420', () => {
  // One 2 x 2 block of a colour, and what ffmpeg makes of it.
  it.each([
    ['white', [255, 255, 255], [235, 128, 128]],
    ['black', [0, 0, 0], [16, 128, 128]],
    ['red', [255, 0, 0], [82, 90, 240]],
    ['blue', [0, 0, 255], [41, 240, 110]],
  ])('%s', (_name, [r, g, b], yuv) => {
    const rgba = new Uint8Array(16);
    const bgra = new Uint8Array(16);
    for (let p = 0; p < 16; p += 4) {
      rgba.set([r, g, b, 255], p);
      bgra.set([b, g, r, 255], p);
    }
    for (const [src, ri, bi] of [
      [rgba, 0, 2],
      [bgra, 2, 0],
    ] as const) {
      const out = new Uint8Array(1 + 6);
      rgbToI420(src, 8, 2, 2, ri, bi, out, 1);
      expect([...out]).toEqual([0, yuv[0], yuv[0], yuv[0], yuv[0], yuv[1], yuv[2]]);
    }
  });

  it('averages each 2 x 2 block into one chroma sample and rounds odd sizes up', () => {
    expect(i420Bytes(1280, 720)).toBe(1_382_400);
    expect(i420Bytes(3, 3)).toBe(9 + 2 * 4);
    // A white column beside black ones: the chroma of the half-white block stays neutral.
    const src = new Uint8Array(3 * 3 * 4);
    for (let row = 0; row < 3; row++) src.set([255, 255, 255, 255], row * 12);
    const out = new Uint8Array(17);
    rgbToI420(src, 12, 3, 3, 0, 2, out, 0);
    expect([...out.subarray(0, 3)]).toEqual([235, 16, 16]);
    expect([...out.subarray(9)]).toEqual([128, 128, 128, 128, 128, 128, 128, 128]);
  });

  it('reads the canvas through a video frame, row strides and pixel order taken from it', async () => {
    const copied: number[] = [];
    class FakeFrame {
      format = 'BGRA';
      allocationSize() {
        return 2 * 12; // two rows of 2 pixels, each row padded to 12 bytes
      }
      async copyTo(dest: Uint8Array) {
        copied.push(dest.length);
        for (let p of [0, 4, 12, 16]) dest.set([255, 0, 0, 255], p); // blue in BGRA
        return [{ offset: 0, stride: 12 }];
      }
      close() {}
    }
    vi.stubGlobal('VideoFrame', FakeFrame);
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    const reader = createPictureReader(fakeCanvas(2, 2) as unknown as HTMLCanvasElement)!;
    const out = new Uint8Array(6);
    await reader.read(out, 0, { x: 0, y: 0, w: 2, h: 2 });
    expect(copied).toEqual([24]);
    expect([...out]).toEqual([41, 41, 41, 41, 240, 110]);
  });

  it('falls back to the image data when the engine gives a frame it cannot read', async () => {
    class Nv12Frame {
      format = 'NV12';
      allocationSize() {
        return 6;
      }
      async copyTo() {
        return [];
      }
      close() {}
    }
    vi.stubGlobal('VideoFrame', Nv12Frame);
    onTestFinished(() => {
      vi.unstubAllGlobals();
    });
    const reader = createPictureReader(fakeCanvas(2, 2, 0) as unknown as HTMLCanvasElement)!;
    const out = new Uint8Array(6);
    await reader.read(out, 0, { x: 0, y: 0, w: 2, h: 2 });
    expect([...out]).toEqual([16, 16, 16, 16, 128, 128]);
  });
});

describe('startLocalPush', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeBridge();
    bridge.handle('local_push_start', () => 41234).handle('local_push_stop', () => null);
    FakeWebSocket.instances = [];
    FakeWorker.instances = [];
    FakeAudioContext.reset();
    vi.stubGlobal('WebSocket', FakeWebSocket);
    vi.stubGlobal('Worker', FakeWorker);
    vi.stubGlobal('AudioContext', FakeAudioContext);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    bridge.uninstall();
  });

  // A mix whose tap the test drives: `chunk` hands the push the frames the
  // audio thread took, starting at context frame `frame`.
  function fakeMixer(fail: Error | null = null) {
    const mix = {
      taps: 0,
      closed: 0,
      onChunk: null as ((c: MixChunk) => void) | null,
      async tap(onChunk: (c: MixChunk) => void) {
        mix.taps++;
        if (fail) throw fail;
        mix.onChunk = onChunk;
        return { sampleRate: 48_000, close: () => void mix.closed++ };
      },
      chunk(frame: number, frames: number, value = 1000, inputDelayMs?: number | null) {
        mix.onChunk?.({ frame, pcm: pcmOf(frames, value), inputDelayMs });
      },
    };
    return mix;
  }

  async function started(mixer: ReturnType<typeof fakeMixer> | null, canvas = fakeCanvas(4, 2)) {
    const pending = startLocalPush({
      canvas: canvas as unknown as HTMLCanvasElement,
      mixer,
      target: 'rtmp://x/y',
      fps: 15,
    });
    await vi.waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    FakeWebSocket.last().open();
    return pending;
  }

  // The push's clock: performance.now() answers `clock.now`.
  const clock = { now: 1000 };
  beforeEach(() => {
    clock.now = 1000;
    vi.spyOn(performance, 'now').mockImplementation(() => clock.now);
  });
  const pictures = (ws: FakeWebSocket) => ws.sent.filter((m) => m instanceof Uint8Array) as Uint8Array[];

  it('starts the session with the canvas size and sends each picture once, as I420 with its time', async () => {
    const handle = await started(null);
    expect(handle.port).toBe(41234);
    expect(bridge.callsOf('local_push_start')).toEqual([
      { target: 'rtmp://x/y', width: 4, height: 2, fps: 15 },
    ]);
    expect(FakeWebSocket.last().url).toBe('ws://127.0.0.1:41234');
    expect(FakeWorker.instances).toHaveLength(0);

    handle.picture(1000 + 200, 3);
    await vi.waitFor(() => expect(pictures(FakeWebSocket.last())).toHaveLength(1));
    handle.picture(1000 + 266.7, 3);
    await vi.waitFor(() => expect(pictures(FakeWebSocket.last())).toHaveLength(2));
    const [first, second] = pictures(FakeWebSocket.last());
    expect(first.length).toBe(9 + i420Bytes(4, 2));
    expect(head(first)).toEqual([0, 200_000]);
    expect(head(second)).toEqual([0, 266_700]);
    // fill 7 of the fake canvas is a near-black grey
    expect([...first.subarray(9)]).toEqual([22, 22, 22, 22, 22, 22, 22, 22, 128, 128, 128, 128]);
    // a picture due before the push began is not part of it
    handle.picture(999);
    await new Promise((r) => setTimeout(r, 0));
    expect(pictures(FakeWebSocket.last())).toHaveLength(2);
  });

  it('without a sound source sends silence up to each picture and builds no audio graph', async () => {
    const handle = await started(null);
    handle.picture(1000 + 100);
    await vi.waitFor(() => expect(pictures(FakeWebSocket.last())).toHaveLength(1));
    const [silence, picture] = FakeWebSocket.last().sent;
    expect(head(silence)).toEqual([1, 0]);
    expect((silence as ArrayBuffer).byteLength).toBe(9 + 4800 * 4);
    expect(head(picture)).toEqual([0, 100_000]);
    expect(FakeAudioContext.instances).toHaveLength(0);
    // the stop carries the sound to the end of the last picture's time
    clock.now = 1000 + 150;
    await handle.stop();
    const tail = FakeWebSocket.last().sent[2] as ArrayBuffer;
    expect(head(tail)).toEqual([1, 100_000]);
    expect(tail.byteLength).toBe(9 + 3200 * 4);
  });

  it("places the mix's chunks by the audio clock, however late the page gets them", async () => {
    const mixer = fakeMixer();
    await started(mixer);
    const ws = FakeWebSocket.last();
    // The audio thread takes frame f at 1000 + (f - 96_000) / 48 ms on the
    // page's clock. The first chunk ends 50 ms into the push; the busy page
    // sees the chunks up to 200 ms late, one of them 1 ms late.
    const delays = [80, 30, 120, 200, 90, 60, 150, 1, 40, 70, 110, 30, 200];
    delays.forEach((delay, i) => {
      const frame = 96_000 + 2400 - 2048 + i * 2048;
      clock.now = 1000 + (frame + 2048 - 96_000) / 48 + delay;
      mixer.chunk(frame, 2048, 1000 * (i + 1));
    });
    const sound = ws.sent as ArrayBuffer[];
    const chunks = sound.filter((m) => new Int16Array(m.slice(9, 11))[0] !== 0);
    // placed by the least delay seen (1 ms), one after the other
    expect(chunks.map((m) => [head(m)[1], framesOf(m), new Int16Array(m.slice(9, 11))[0]])).toEqual(
      delays.map((_d, i) => [
        Math.round(((2400 - 2048 + i * 2048 + 48) * 1e6) / 48000),
        2048,
        1000 * (i + 1),
      ]),
    );
  });

  // The audio thread takes frame f at 1000 + f / 48 ms on the page's clock, and
  // the page gets each chunk of 2048 frames as soon as its last frame is taken.
  // The first chunk starts 200 ms into the push.
  function chunksAt(mixer: ReturnType<typeof fakeMixer>, delays: (number | null)[], first = 0) {
    delays.forEach((inputDelayMs, k) => {
      const i = first + k;
      const frame = 9600 + i * 2048;
      clock.now = 1000 + (frame + 2048) / 48;
      mixer.chunk(frame, 2048, 1000 * (i + 1), inputDelayMs);
    });
  }
  const placed = (ws: FakeWebSocket) =>
    (ws.sent as ArrayBuffer[])
      .filter((m) => new Int16Array(m.slice(9, 11))[0] !== 0)
      .map((m) => [head(m)[1], new Int16Array(m.slice(9, 11))[0]]);

  it("places the mix earlier by its live input's measured delay, and holds the sound back while it is measured", async () => {
    const mixer = fakeMixer();
    await started(mixer);
    const ws = FakeWebSocket.last();
    chunksAt(mixer, Array(20).fill(null));
    expect(ws.sent).toEqual([]);
    // Measured: the input reached the mix 30 ms after the page had it.
    chunksAt(mixer, [30], 20);
    const sent = placed(ws);
    expect(sent).toHaveLength(21);
    expect(sent.slice(0, 2)).toEqual([
      [170_000, 1000],
      [Math.round(170_000 + (2048 * 1e6) / 48_000), 2000],
    ]);
  });

  it("keeps a live input's sound where the page had it while a loaded page reads the mix late and unevenly", async () => {
    const RATE = 48_000;
    const SECONDS = 24;
    // A microphone of noise, whose block k (10 ms) the engine captured at
    // the page's 1000 + 10 k ms. Its node puts sample c into the mix at
    // context frame c + 96,000 + the engine's buffer: 30 ms, then 55 ms from
    // 12 s on. The audio thread takes frame f at the page's
    // 1000 + (f - 96,000) / 48 ms, 10 ms of them at a time.
    const input = new Int16Array(SECONDS * RATE);
    let x = 12345;
    for (let i = 0; i < input.length; i++) {
      x = (x * 1103515245 + 12345) & 0x7fffffff;
      input[i] = (x >> 16) - 16384;
    }
    const buffer = (c: number) => (c < 12 * RATE ? 1440 : 2640);
    const mix = new Int16Array(96_000 + input.length + 2640);
    for (let c = 0; c < input.length; c++) mix[c + buffer(c)] = input[c];
    const takenMs = (end: number) => 1000 + (Math.ceil((end - 96_000) / 480) * 480) / 48;
    // The page is idle for its first second, then its main thread reads
    // the mix's chunks late, by 5 to 130 ms, slowly changing and differently
    // for each tap, each in its order; the microphone's many blocks up to
    // 40 ms late, a few of them still on time.
    const lag = (kind: number, t: number, k: number) => {
      if (t < 2000) return 0.5;
      if (kind === 0) return (k * 37) % 41;
      return 5 + 50 * (1 + Math.sin(t / (700 + 300 * kind) + kind)) + ((k * (37 + kind)) % 23);
    };
    const events: { at: number; run: () => void }[] = [];
    const inOrder = (kind: number, due: number[], run: (k: number, at: number) => void) => {
      let at = 0;
      due.forEach((t, k) => {
        at = Math.max(at, t + lag(kind, t, k));
        const got = at;
        events.push({ at: got, run: () => run(k, got) });
      });
    };
    const delay = createLiveDelay(RATE);
    const blocks = Array.from({ length: input.length / 480 }, (_v, k) => 1000 + (k + 1) * 10);
    inOrder(0, blocks, (k, got) =>
      delay.captured(5e9 + k * 10_000, input.slice(k * 480, (k + 1) * 480), RATE, got),
    );
    const probes = Array.from(
      { length: Math.floor(input.length / 1024) - 2 },
      (_v, i) => 96_000 + (i + 1) * 1024,
    );
    inOrder(1, probes.map(takenMs), (i, got) => {
      const end = probes[i];
      delay.mixed(end - 1024, mix.slice(end - 1024 - 96_000, end - 96_000), got, takenMs(end));
    });
    const mixer = fakeMixer();
    await started(mixer);
    const ws = FakeWebSocket.last();
    const taps = Array.from(
      { length: Math.floor(input.length / 2048) - 2 },
      (_v, i) => 96_000 + (i + 1) * 2048,
    );
    const handed: (number | null | undefined)[] = [];
    inOrder(2, taps.map(takenMs), (i, got) => {
      clock.now = got;
      const end = taps[i];
      handed.push(delay.delayMs());
      mixer.onChunk?.({
        frame: end - 2048,
        pcm: pcmOf(2048, i + 1),
        takenMs: takenMs(end),
        inputDelayMs: delay.delayMs(),
      });
    });
    events.sort((a, b) => a.at - b.at);
    for (const e of events) e.run();

    // Where each chunk went on the push's clock (it began at the page's
    // 1000 ms) against where the page had its sound.
    const off: [number, number][] = [];
    for (const m of ws.sent as ArrayBuffer[]) {
      const i = new Int16Array(m.slice(9, 11))[0] - 1;
      if (i < 0) continue;
      const frame = taps[i] - 2048;
      const c = frame - 96_000 - buffer(frame - 96_000 - 1440);
      off.push([(frame - 96_000) / 48, head(m)[1] / 1000 - c / 48]);
    }
    const worst = (from: number, to: number) =>
      Math.max(...off.filter(([t]) => t >= from && t < to).map(([, d]) => Math.abs(d)));
    expect(off.length).toBeGreaterThan(500);
    expect(worst(2000, 11_500)).toBeLessThan(5);
    // The sound moved earlier by the step at 0.4 %: no gap, no jump.
    expect(worst(19_000, 24_000)).toBeLessThan(5);
    // The delay taken off moved with the engine's buffer, and only then.
    const steps = handed.filter((d, k) => k > 0 && d !== handed[k - 1]);
    expect(steps.length).toBeLessThanOrEqual(3);
  });

  it('places the mix by the audio clock alone when the live input cannot be measured for long', async () => {
    const mixer = fakeMixer();
    await started(mixer);
    const ws = FakeWebSocket.last();
    chunksAt(mixer, Array(40).fill(null));
    expect(placed(ws)[0]).toEqual([200_000, 1000]);
  });

  it('ends picture and sound together: a last picture reaches where the sound got to', async () => {
    const mixer = fakeMixer();
    const handle = await started(mixer);
    const ws = FakeWebSocket.last();
    handle.picture(1000 + 100);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(1));
    // sound up to 500 ms; the pictures after the first were held back by the shell
    clock.now = 1000 + 500;
    for (let i = 0; i < 12; i++) mixer.chunk(i * 2000, 2000);
    await handle.stop();
    expect(pictures(ws).map((m) => head(m)[1])).toEqual([100_000, 433_333]);
    const sound = ws.sent.filter((m) => m instanceof ArrayBuffer) as ArrayBuffer[];
    const last = sound[sound.length - 1];
    expect(head(last)[1] + ((last.byteLength - 9) / 4 / 48) * 1000).toBeCloseTo(500_000, -1);
    expect(mixer.closed).toBe(1);
  });

  it('sends nothing once the shell has closed the connection, and stop still ends everything', async () => {
    const mixer = fakeMixer();
    const handle = await started(mixer);
    const ws = FakeWebSocket.last();
    ws.dropByPeer();
    handle.picture(1100);
    mixer.chunk(0, 2048);
    await new Promise((r) => setTimeout(r, 0));
    expect(ws.sent).toEqual([]);

    await handle.stop();
    expect(mixer.closed).toBe(1);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('sends a picture as it changed: the same again, or only its changed rectangle', async () => {
    // A grey canvas of 6 x 4 whose every pixel is 16 times its column plus its row.
    const canvas = {
      ...fakeCanvas(6, 4),
      getContext: () => ({
        getImageData: (x: number, y: number, w: number, h: number) => {
          const data = new Uint8ClampedArray(w * h * 4);
          for (let i = 0; i < w * h; i++)
            data.fill(16 * (x + (i % w)) + y + Math.floor(i / w), 4 * i, 4 * i + 4);
          return { data };
        },
      }),
    };
    const handle = await started(null, canvas);
    const ws = FakeWebSocket.last();
    const sentRect = (m: Uint8Array) =>
      [0, 1, 2, 3].map((i) => new DataView(m.buffer, m.byteOffset).getUint16(9 + 2 * i, true));
    handle.picture(1100, 1, null); // the first picture goes whole, whatever changed
    handle.picture(1166, 1, null);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(1));
    handle.picture(1166, 1, null);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(2));
    // A change at an odd place goes out grown to even sides; held back by the shell, it goes with the next picture.
    ws.bufferedAmount = 1 << 20;
    handle.picture(1233, 1, { x: 3, y: 1, w: 1, h: 1 });
    ws.bufferedAmount = 0;
    handle.picture(1300, 1, null);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(3));
    const [whole, same, part] = pictures(ws);
    expect(head(whole)).toEqual([0, 100_000]);
    expect(whole.length).toBe(9 + i420Bytes(6, 4));
    expect([head(same), same.length, sentRect(same)]).toEqual([[2, 166_000], 17, [0, 0, 0, 0]]);
    expect([head(part), sentRect(part)]).toEqual([
      [2, 300_000],
      [2, 0, 2, 2],
    ]);
    // The 2 x 2 rectangle at (2, 0) as I420: its luma, then one chroma sample each.
    const luma = [32, 48, 33, 49].map((v) => ((66 * v + 129 * v + 25 * v + 128) >> 8) + 16);
    expect([...part.subarray(17)]).toEqual([...luma, 128, 128]);
  });

  it.each([
    [
      { x: 3, y: 1, w: 1, h: 1 },
      { x: 2, y: 0, w: 2, h: 2 },
    ],
    [
      { x: 24, y: 516, w: 320, h: 180 },
      { x: 24, y: 516, w: 320, h: 180 },
    ],
    [
      { x: -4, y: 5, w: 2000, h: 2.5 },
      { x: 0, y: 4, w: 1280, h: 4 },
    ],
    [
      { x: 1279, y: 719, w: 5, h: 5 },
      { x: 1278, y: 718, w: 2, h: 2 },
    ],
    [{ x: 1300, y: 0, w: 10, h: 10 }, null],
  ])('grows %j to even sides inside the picture', (rect, even) => {
    expect(evenRect(rect, 1280, 720)).toEqual(even);
  });

  it('unites the changes held back', () => {
    expect(unionRect({ x: 24, y: 516, w: 320, h: 180 }, { x: 0, y: 0, w: 10, h: 10 })).toEqual({
      x: 0,
      y: 0,
      w: 344,
      h: 696,
    });
  });

  it('takes no picture while earlier ones still wait in the socket, and still sends the sound', async () => {
    const handle = await started(null);
    const ws = FakeWebSocket.last();
    ws.bufferedAmount = 10_000;
    handle.picture(1100);
    await new Promise((r) => setTimeout(r, 0));
    expect(ws.sent.map((m) => head(m)[0])).toEqual([1]);
    ws.bufferedAmount = 0;
    handle.picture(1166);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(1));
    expect(head(pictures(ws)[0])).toEqual([0, 166_000]);
  });

  it.each([
    ['the socket fails', '本地直推 WS 连接失败', true],
    ['the canvas has no 2D context', '合成画布不可读', false],
  ])('when %s it stops the shell session before rejecting', async (_case, message, failSocket) => {
    const canvas = fakeCanvas(4, 2, 0, false);
    const pending = startLocalPush({
      canvas: canvas as unknown as HTMLCanvasElement,
      mixer: null,
      target: 't',
      fps: 15,
    });
    await vi.waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    if (failSocket) FakeWebSocket.last().fail();
    else FakeWebSocket.last().open();
    await expect(pending).rejects.toThrow(message);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('when the mix cannot be tapped it ends the socket and shell session', async () => {
    const mixer = fakeMixer(new Error('当前环境不支持音频工作线程，无法推送声音'));
    await expect(started(mixer)).rejects.toThrow('当前环境不支持音频工作线程');
    expect(mixer.taps).toBe(1);
    expect(FakeWebSocket.last().readyState).toBe(FakeWebSocket.CLOSED);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('passes the shell failure on unchanged and starts nothing', async () => {
    bridge.handle('local_push_start', () => {
      throw 'ffmpeg 下载失败';
    });
    await expect(
      startLocalPush({
        canvas: fakeCanvas(4, 2) as unknown as HTMLCanvasElement,
        mixer: null,
        target: 't',
        fps: 15,
      }),
    ).rejects.toThrow('ffmpeg 下载失败');
    expect(FakeWebSocket.instances).toHaveLength(0);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(0);
  });
});
