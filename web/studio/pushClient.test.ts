import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import {
  createPictureReader,
  createSoundTimeline,
  encodeAudioMessage,
  evenRect,
  formatDuration,
  i420Bytes,
  rgbToI420,
  startLocalPush,
  unionRect,
  validateTarget,
} from './pushClient';
import {
  FakeAudioContext,
  FakeMediaStream,
  FakeTrack,
  FakeWebSocket,
  FakeWorker,
  fakeCanvas,
} from './mediaFakes';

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

describe('audio and timing', () => {
  it('clamps, scales and truncates samples after the time; a one-channel block repeats left', () => {
    const left = new Float32Array([1.5, 1, 0.5, -1, NaN]);
    const msg = new DataView(encodeAudioMessage(left, left, 42_667));
    expect(msg.byteLength).toBe(9 + 5 * 4);
    expect(head(msg.buffer)).toEqual([1, 42_667]);
    const got = [0, 1, 2, 3, 4].map((i) => [msg.getInt16(9 + 4 * i, true), msg.getInt16(11 + 4 * i, true)]);
    expect(got).toEqual([
      [32767, 32767],
      [32767, 32767],
      [16383, 16383],
      [-32767, -32767],
      [0, 0],
    ]);
  });

  it('counts sound by its samples and fills the time nothing came with silence', () => {
    const sent: ArrayBuffer[] = [];
    const sound = createSoundTimeline((m) => sent.push(m));
    const block = new Float32Array(2048).fill(0.25);
    // The first block ends 300 ms into the push: the 257 ms before it are silence.
    sound.block(block, block, 300);
    // A block on time follows without a gap, whatever the clock says to the millisecond.
    sound.block(block, block, 345);
    // The page stalled: 500 ms without sound.
    sound.block(block, block, 900);
    const times = sent.map((m) => head(m)[1]);
    const frames = sent.map((m) => (m.byteLength - 9) / 4);
    expect(frames.slice(0, 4)).toEqual([4800, 4800, 2752, 2048]);
    expect(times.slice(0, 5)).toEqual([0, 100_000, 200_000, 257_333, 300_000]);
    // Every message starts where the one before it ended.
    for (let i = 1; i < sent.length; i++)
      expect(times[i]).toBeCloseTo(times[i - 1] + (frames[i - 1] * 1e6) / 48000, -1);
    expect(times.filter((_t, i) => frames[i] === 2048)).toEqual([257_333, 300_000, 857_333]);
    expect(new Int16Array(sent[0].slice(9)).every((v) => v === 0)).toBe(true);

    // The end: it answers where the sound got to, and takes nothing after it.
    expect(sound.close()).toBeCloseTo(900, 6);
    const count = sent.length;
    sound.block(block, block, 1000);
    expect(sent).toHaveLength(count);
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

  async function started(audio: MediaStream | null, canvas = fakeCanvas(4, 2)) {
    const pending = startLocalPush({
      canvas: canvas as unknown as HTMLCanvasElement,
      audio,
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
    const handle = await started(new FakeMediaStream([new FakeTrack('video')]) as unknown as MediaStream);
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

  it('feeds each audio block of the stream on its sample clock, muted locally', async () => {
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    await started(audio);
    const ctx = FakeAudioContext.last();
    expect(ctx.options.sampleRate).toBe(48000);
    const processor = ctx.nodes.find((n) => n.kind === 'processor')!;
    expect(processor.extra).toEqual({ size: 2048, inputs: 2, outputs: 2 });
    expect(ctx.nodes.find((n) => n.kind === 'gain')!.gain.value).toBe(0);
    const block = new Float32Array(2048).fill(0.5);
    clock.now = 1000 + 2048 / 48;
    processor.onaudioprocess!({ inputBuffer: { numberOfChannels: 1, getChannelData: () => block } });
    const sent = FakeWebSocket.last().sent;
    expect(sent).toHaveLength(1);
    expect((sent[0] as ArrayBuffer).byteLength).toBe(9 + 2048 * 4);
    expect(head(sent[0])).toEqual([1, 0]);
  });

  it('ends picture and sound together: a last picture reaches where the sound got to', async () => {
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    const handle = await started(audio);
    const ws = FakeWebSocket.last();
    handle.picture(1000 + 100);
    await vi.waitFor(() => expect(pictures(ws)).toHaveLength(1));
    // sound up to 500 ms; the pictures after the first were held back by the shell
    const processor = FakeAudioContext.last().nodes.find((n) => n.kind === 'processor')!;
    const block = new Float32Array(2400);
    clock.now = 1000 + 500;
    processor.onaudioprocess!({ inputBuffer: { numberOfChannels: 1, getChannelData: () => block } });
    await handle.stop();
    expect(pictures(ws).map((m) => head(m)[1])).toEqual([100_000, 433_333]);
    const sound = ws.sent.filter((m) => m instanceof ArrayBuffer) as ArrayBuffer[];
    const last = sound[sound.length - 1];
    expect(head(last)[1] + ((last.byteLength - 9) / 4 / 48) * 1000).toBeCloseTo(500_000, -1);
  });

  it('sends nothing once the shell has closed the connection, and stop still ends everything', async () => {
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    const handle = await started(audio);
    const ws = FakeWebSocket.last();
    ws.dropByPeer();
    handle.picture(1100);
    const ctx = FakeAudioContext.last();
    const processor = ctx.nodes.find((n) => n.kind === 'processor')!;
    processor.onaudioprocess!({
      inputBuffer: { numberOfChannels: 2, getChannelData: () => new Float32Array(4) },
    });
    await new Promise((r) => setTimeout(r, 0));
    expect(ws.sent).toEqual([]);

    await handle.stop();
    expect(processor.disconnected).toBe(1);
    expect(ctx.closed).toBe(1);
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
      audio: null,
      target: 't',
      fps: 15,
    });
    await vi.waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    if (failSocket) FakeWebSocket.last().fail();
    else FakeWebSocket.last().open();
    await expect(pending).rejects.toThrow(message);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('when the audio graph cannot be built it ends the socket and shell session', async () => {
    const refuse = vi.spyOn(FakeAudioContext.prototype, 'createScriptProcessor').mockImplementation(() => {
      throw new Error('NotSupportedError');
    });
    onTestFinished(() => refuse.mockRestore());
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    await expect(started(audio)).rejects.toThrow('NotSupportedError');
    expect(FakeWebSocket.last().readyState).toBe(FakeWebSocket.CLOSED);
    expect(FakeAudioContext.last().closed).toBe(1);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('passes the shell failure on unchanged and starts nothing', async () => {
    bridge.handle('local_push_start', () => {
      throw 'ffmpeg 下载失败';
    });
    await expect(
      startLocalPush({
        canvas: fakeCanvas(4, 2) as unknown as HTMLCanvasElement,
        audio: null,
        target: 't',
        fps: 15,
      }),
    ).rejects.toThrow('ffmpeg 下载失败');
    expect(FakeWebSocket.instances).toHaveLength(0);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(0);
  });
});
