import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  chooseGoLiveWay,
  clockText,
  COMPAT_NEEDS_TARGET,
  fetchEgressStatus,
  fetchTurn,
  footerText,
  isLocalPushEnded,
  requestEgressStart,
  statusLine,
} from './goLive';
import {
  createFrameSchedule,
  FRAME_TICK_MS,
  cropPixels,
  pointerFraction,
  probeBrightness,
  regionFromDrag,
} from './frameMath';
import type { RelayStatus } from './agentRelay';

describe('chooseGoLiveWay', () => {
  it.each([
    ['', false, true, { way: 'preview' }],
    ['  webrtc://anything at all ', false, true, { way: 'direct', bearer: 'webrtc://anything at all' }],
    [' rtmp://live.example/app/key ', false, true, { way: 'local', url: 'rtmp://live.example/app/key' }],
    ['srt://live.example:9000', false, false, { way: 'srs', url: 'srt://live.example:9000' }],
    ['rtmps://live.example/a', true, true, { way: 'relay', url: 'rtmps://live.example/a' }],
    ['', true, true, { way: 'refused', reason: COMPAT_NEEDS_TARGET }],
    ['webrtc://x', true, false, { way: 'refused', reason: COMPAT_NEEDS_TARGET }],
    ['http://live.example/a', false, true, { way: 'refused', reason: '仅支持 rtmp:// rtmps:// srt:// 地址' }],
    ['rtmp:///a', true, true, { way: 'refused', reason: '地址缺少主机名' }],
    ['no url', false, true, { way: 'refused', reason: '地址格式不正确' }],
  ])('%j compat=%s local=%s', (target, compat, local, way) => {
    expect(chooseGoLiveWay(target, compat, local)).toEqual(way);
  });
});

describe('watchdog and clock', () => {
  it.each([
    ['exited(0)', true],
    ['exited(1)', true],
    ['error: spawn failed', true],
    ['idle', false],
    ['running', false],
    [null, false],
  ])('local push status %j ended: %s', (status, ended) => expect(isLocalPushEnded(status)).toBe(ended));

  it('counts only while live', () => {
    expect(clockText({ phase: 'live', startedAt: 1000 }, 3_662_000)).toBe('01:01:01');
    expect(clockText({ phase: 'reconnecting', startedAt: 1000 }, 5000)).toBe('00:00:00');
    expect(clockText(null, 5000)).toBe('00:00:00');
  });
});

describe('status texts', () => {
  const relay = (over: Partial<RelayStatus>): RelayStatus => ({
    phase: 'live',
    ws: 'open',
    ffmpeg: 'running',
    message: '推流中（含音频）',
    startedAt: 1,
    audio: true,
    ...over,
  });

  it('relay line in compatibility mode', () => {
    expect(statusLine(true, relay({}), null, null, '00:00:05')).toEqual({
      text: 'WS：已连接 · ffmpeg：运行中 · 时长 00:00:05 · 含音频 · 推流中（含音频）',
      bad: false,
    });
    expect(
      statusLine(
        true,
        relay({ phase: 'error', ws: 'connecting', ffmpeg: 'unknown', audio: false, message: '' }),
        null,
        null,
        'c',
      ),
    ).toEqual({
      text: 'WS：连接中 · ffmpeg：未知 · 时长 c',
      bad: true,
    });
  });

  it('push line: local preview, egress, VP8 and failure', () => {
    const local = { phase: 'live' as const, codec: 'local' as const, message: '', startedAt: 1 };
    expect(statusLine(false, null, local, null, '00:00:01')!.text).toBe(
      'WebRTC：已连接 · 转推：未知 · SRS 流：— · 时长 00:00:01',
    );
    const vp8 = { phase: 'live' as const, codec: 'vp8' as const, message: 'm', startedAt: 1 };
    expect(
      statusLine(false, null, vp8, { egress: 'timeout', srsStream: false, message: '等流超时' }, 'c'),
    ).toEqual({
      text: 'WebRTC：已连接 · 转推：等流超时 · SRS 流：不在 · 时长 c · VP8 回落（SRS 转 RTMP 需 H264） · 等流超时',
      bad: true,
    });
    const failed = { phase: 'failed' as const, codec: 'h264' as const, message: '失败原因', startedAt: null };
    expect(
      statusLine(false, null, failed, { egress: 'running', srsStream: true, message: 'x' }, 'c'),
    ).toEqual({
      text: 'WebRTC：失败 · 转推：运行中 · SRS 流：在 · 时长 c · 失败原因',
      bad: true,
    });
    expect(statusLine(false, relay({}), null, null, 'c')).toBeNull();
  });

  it('footer names the agent or the local mode', () => {
    expect(footerText('', false)).toBe(
      'agent：（本地模式，未配置云 agent） · WebRTC(WHIP)→SRS→转推 · 画面 1280×720@15fps · 数据 WS 实时推送（断线兜底 30s）',
    );
    expect(footerText('http://a', true)).toContain('agent：http://a · WS 中继（兼容） · ');
  });
});

describe('agent stream endpoints', () => {
  let fetchMock: ReturnType<typeof vi.fn>;
  beforeEach(() => {
    fetchMock = vi.fn();
    vi.stubGlobal('fetch', fetchMock);
  });
  afterEach(() => vi.unstubAllGlobals());

  it('start posts target and token and fails with the agent text or the HTTP status', async () => {
    fetchMock.mockResolvedValueOnce(
      Response.json({ code: 0, data: { egressId: 'e1', streamKey: 'k', whipUrl: 'w' } }),
    );
    await expect(requestEgressStart('http://a', 'rtmp://t', 'tok')).resolves.toMatchObject({
      egressId: 'e1',
    });
    expect(fetchMock.mock.calls[0][0]).toBe('http://a/stream/start');
    expect(JSON.parse(fetchMock.mock.calls[0][1].body)).toEqual({ target: 'rtmp://t', token: 'tok' });

    fetchMock.mockResolvedValueOnce(new Response('<h1>oops</h1>', { status: 500 }));
    await expect(requestEgressStart('http://a', 't', 'k')).rejects.toThrow('agent /stream/start HTTP 500');
    fetchMock.mockResolvedValueOnce(Response.json({ code: 7, message: '目标被占用' }));
    await expect(requestEgressStart('http://a', 't', 'k')).rejects.toThrow('目标被占用');
  });

  it('status and turn read the envelope; the status never fails', async () => {
    fetchMock.mockResolvedValueOnce(Response.json({ code: 0, data: { egress: 'running', srsStream: true } }));
    expect(await fetchEgressStatus('http://a', 'id/1')).toEqual({ egress: 'running', srsStream: true });
    expect(fetchMock.mock.calls[0][0]).toBe('http://a/stream/status?id=id%2F1');
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    expect(await fetchEgressStatus('http://a', 'x')).toBeNull();

    fetchMock.mockResolvedValueOnce(new Response('not json'));
    expect(await fetchTurn('http://a', 't&k')).toBeNull();
    expect(fetchMock.mock.calls.at(-1)![0]).toBe('http://a/stream/turn?token=t%26k');
    fetchMock.mockRejectedValueOnce(new TypeError('Failed to fetch'));
    await expect(fetchTurn('http://a', 't')).rejects.toThrow('Failed to fetch');
  });
});

describe('frame arithmetic', () => {
  it('pointer fractions are limited to the picker', () => {
    const rect = { left: 100, top: 50, width: 480, height: 270 };
    expect(pointerFraction(340, 185, rect)).toEqual({ x: 0.5, y: 0.5 });
    expect(pointerFraction(0, 999, rect)).toEqual({ x: 0, y: 1 });
  });

  it('a drag of 2 % or less keeps the old region; a reversed drag is normalised', () => {
    expect(regionFromDrag({ x0: 0.5, y0: 0.5, x1: 0.51, y1: 0.9 })).toBeNull();
    expect(regionFromDrag({ x0: 0.8, y0: 0.6, x1: 0.2, y1: 0.1 })).toEqual({
      x: 0.2,
      y: 0.1,
      w: 0.6000000000000001,
      h: 0.5,
    });
  });

  it('crops at least 8 × 8 pixels', () => {
    expect(cropPixels({ x: 0.5, y: 0.25, w: 0.001, h: 0.5 }, 1920, 1080)).toEqual({
      x: 960,
      y: 270,
      w: 8,
      h: 540,
    });
  });

  // Ten seconds of timer ticks: how many frames are drawn, and the due
  // times they carry (exactly one interval apart while on schedule).
  it.each([
    ['a 66 ms worker', 66, 0, 150],
    ['a 67 ms worker', 67, 0, 149],
    ['display refreshes at 60 a second', 1000 / 60, 0, 150],
    ["the studio's worker", FRAME_TICK_MS, 0, 150],
    ["the studio's worker with 4 ms of jitter", FRAME_TICK_MS, 4, 150],
  ])('%s draws 15 frames a second', (_name, period, jitter, frames) => {
    const due = createFrameSchedule();
    const drawn: number[] = [];
    for (let k = 0; k * period < 10_000; k++) {
      const d = due(k * period + (k % 2 ? jitter : 0));
      if (d !== null) drawn.push(d);
    }
    expect(drawn.length).toBeGreaterThanOrEqual(frames - 1);
    expect(drawn.length).toBeLessThanOrEqual(frames + 1);
    const steps = drawn.slice(1).map((t, i) => t - drawn[i]);
    expect(steps.every((s) => Math.abs(s - 1000 / 15) < 1e-6)).toBe(true);
  });

  it("the studio's timer draws each frame within half a tick of the time it is pushed for", () => {
    // Ticks a little slow or fast, some of them late by up to 3 ms.
    for (const period of [FRAME_TICK_MS * 0.99, FRAME_TICK_MS * 1.01]) {
      const due = createFrameSchedule();
      let worst = 0;
      for (let k = 0; k * period < 20_000; k++) {
        const now = k * period + (k % 3 === 1 ? 3 : 0);
        const d = due(now);
        if (d !== null) worst = Math.max(worst, Math.abs(now - d));
      }
      expect(worst).toBeLessThanOrEqual(FRAME_TICK_MS / 2 + 3);
    }
  });

  it('a frame more than a slot late starts the schedule afresh instead of catching up', () => {
    const due = createFrameSchedule();
    expect(due(0)).toBe(0);
    expect(due(500)).toBe(500);
    expect(due(520)).toBeNull();
    expect(due(563)).toBeCloseTo(566.67, 1);
  });

  it('brightness is the RGB sum over 192', () => {
    const px = new Uint8ClampedArray(64 * 4);
    for (let i = 0; i < px.length; i += 4) px.set([6, 6, 6, 255], i);
    expect(probeBrightness(px)).toBe(6);
  });
});
