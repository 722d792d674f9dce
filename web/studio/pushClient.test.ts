import { afterEach, beforeEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import {
  encodeAudioMessage,
  formatDuration,
  startLocalPush,
  tickPeriodMs,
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

describe('audio and timing', () => {
  it('clamps, scales and truncates samples; a one-channel block repeats left', () => {
    const left = new Float32Array([1.5, 1, 0.5, -1, NaN]);
    const msg = new DataView(encodeAudioMessage(left, left));
    expect(msg.byteLength).toBe(1 + 5 * 4);
    expect(msg.getUint8(0)).toBe(1);
    const got = [0, 1, 2, 3, 4].map((i) => [msg.getInt16(1 + 4 * i, true), msg.getInt16(3 + 4 * i, true)]);
    expect(got).toEqual([
      [32767, 32767],
      [32767, 32767],
      [16383, 16383],
      [-32767, -32767],
      [0, 0],
    ]);
  });

  it('rounds the tick period to whole milliseconds', () => {
    expect(tickPeriodMs(15)).toBe(67);
    expect(tickPeriodMs(30)).toBe(33);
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

  it('starts the session with the canvas size and streams whole pictures on each tick', async () => {
    const handle = await started(null);
    expect(handle.port).toBe(41234);
    expect(bridge.callsOf('local_push_start')).toEqual([
      { target: 'rtmp://x/y', width: 4, height: 2, fps: 15 },
    ]);
    expect(FakeWebSocket.last().url).toBe('ws://127.0.0.1:41234');

    const worker = FakeWorker.instances[0];
    worker.tick();
    worker.tick();
    const pictures = FakeWebSocket.last().sent.filter((m) => m instanceof Uint8Array) as Uint8Array[];
    expect(pictures).toHaveLength(2);
    expect(pictures[0].length).toBe(1 + 4 * 2 * 4);
    expect(pictures[0][0]).toBe(0);
    expect(pictures[0][1]).toBe(7);
  });

  it('without a sound source sends a tick of silence before each picture and builds no audio graph', async () => {
    await started(new FakeMediaStream([new FakeTrack('video')]) as unknown as MediaStream);
    FakeWorker.instances[0].tick();
    const [first, second] = FakeWebSocket.last().sent;
    expect(first).toBeInstanceOf(ArrayBuffer);
    const silence = new Uint8Array(first as ArrayBuffer);
    expect(silence[0]).toBe(1);
    expect(silence.length).toBe(1 + 3200 * 4);
    expect(silence.slice(1).every((b) => b === 0)).toBe(true);
    expect((second as Uint8Array)[0]).toBe(0);
    expect(FakeAudioContext.instances).toHaveLength(0);
  });

  it('feeds each audio block of the stream as one audio message, muted locally', async () => {
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    await started(audio);
    const ctx = FakeAudioContext.last();
    expect(ctx.options.sampleRate).toBe(48000);
    const processor = ctx.nodes.find((n) => n.kind === 'processor')!;
    expect(processor.extra).toEqual({ size: 4096, inputs: 2, outputs: 2 });
    expect(ctx.nodes.find((n) => n.kind === 'gain')!.gain.value).toBe(0);
    const block = new Float32Array(4096).fill(0.5);
    processor.onaudioprocess!({ inputBuffer: { numberOfChannels: 1, getChannelData: () => block } });
    const sent = FakeWebSocket.last().sent;
    expect(sent).toHaveLength(1);
    expect((sent[0] as ArrayBuffer).byteLength).toBe(16385);
  });

  it('sends nothing once the shell has closed the connection, and stop still ends everything', async () => {
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    const handle = await started(audio);
    const ws = FakeWebSocket.last();
    ws.dropByPeer();
    FakeWorker.instances[0].tick();
    const ctx = FakeAudioContext.last();
    const processor = ctx.nodes.find((n) => n.kind === 'processor')!;
    processor.onaudioprocess!({
      inputBuffer: { numberOfChannels: 2, getChannelData: () => new Float32Array(4) },
    });
    expect(ws.sent).toEqual([]);

    await handle.stop();
    expect(FakeWorker.instances[0].terminated).toBe(true);
    expect(processor.disconnected).toBe(1);
    expect(ctx.closed).toBe(1);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
  });

  it('skips ticks while earlier pictures still wait in the socket', async () => {
    await started(null);
    const ws = FakeWebSocket.last();
    ws.bufferedAmount = 10_000;
    FakeWorker.instances[0].tick();
    expect(ws.sent).toEqual([]);
    ws.bufferedAmount = 0;
    FakeWorker.instances[0].tick();
    expect(ws.sent).toHaveLength(2);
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
    expect(FakeWorker.instances).toHaveLength(0);
  });

  it('when the audio graph cannot be built it ends the timer, socket and shell session', async () => {
    const refuse = vi.spyOn(FakeAudioContext.prototype, 'createScriptProcessor').mockImplementation(() => {
      throw new Error('NotSupportedError');
    });
    onTestFinished(() => refuse.mockRestore());
    const audio = new FakeMediaStream([new FakeTrack('audio')]) as unknown as MediaStream;
    await expect(started(audio)).rejects.toThrow('NotSupportedError');
    expect(FakeWorker.instances[0].terminated).toBe(true);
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
