import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { buildRelayUrl, chooseRecorderMime, startRelayPush, type RelayStatus } from './agentRelay';
import { FakeMediaStream, FakeTrack, FakeWebSocket, fakeCanvas } from './mediaFakes';

describe('chooseRecorderMime', () => {
  const only =
    (...types: string[]) =>
    (m: string) =>
      types.includes(m);
  it.each([
    [true, () => true, { mime: 'video/webm;codecs=vp8,opus', audio: true }],
    [true, only('video/webm'), { mime: 'video/webm', audio: true }],
    [false, () => true, { mime: 'video/webm;codecs=vp8', audio: false }],
    [true, only('video/webm;codecs=vp8'), { mime: 'video/webm;codecs=vp8', audio: false }],
    [true, () => false, null],
  ])('wantAudio %s, case %#', (want, test, choice) => expect(chooseRecorderMime(want, test)).toEqual(choice));
});

describe('buildRelayUrl', () => {
  it('maps the scheme, keeps the path without doubled slashes and encodes the query', () => {
    expect(buildRelayUrl(' https://agent.example:8443/base/?q=1#f ', 'rtmp://x/a&b=c', 't/=&')).toBe(
      'wss://agent.example:8443/base/stream?target=rtmp%3A%2F%2Fx%2Fa%26b%3Dc&token=t%2F%3D%26',
    );
    expect(buildRelayUrl('http://127.0.0.1:17800/', 't', 'k')).toBe(
      'ws://127.0.0.1:17800/stream?target=t&token=k',
    );
  });
  it.each([
    ['', 'agent 地址不正确'],
    [null, 'agent 地址不正确'],
    ['ftp://agent.example', 'agent 地址仅支持 http/https'],
  ])('%j fails with %s', (base, text) => expect(() => buildRelayUrl(base, 't', 'k')).toThrow(text));
});

class FakeRecorder {
  static last: FakeRecorder;
  static isTypeSupported = (m: string) => m.startsWith('video/webm');
  state: 'inactive' | 'recording' = 'inactive';
  timeslice = 0;
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onerror: (() => void) | null = null;
  onstop: (() => void) | null = null;
  constructor(
    public stream: FakeMediaStream,
    public options: unknown,
  ) {
    FakeRecorder.last = this;
  }
  start(slice: number) {
    this.timeslice = slice;
    this.state = 'recording';
  }
  stop() {
    this.state = 'inactive';
    this.ondataavailable?.({ data: new Blob(['last']) });
    this.onstop?.();
  }
}

describe('startRelayPush', () => {
  beforeEach(() => {
    FakeWebSocket.instances = [];
    vi.stubGlobal('WebSocket', FakeWebSocket);
    vi.stubGlobal('MediaRecorder', FakeRecorder);
    vi.stubGlobal('MediaStream', FakeMediaStream);
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  function start(audio: FakeTrack[] = []) {
    const canvas = fakeCanvas(4, 2);
    const statuses: RelayStatus[] = [];
    const handle = startRelayPush(
      canvas as unknown as HTMLCanvasElement,
      ' rtmp://live.example/app ',
      'http://agent.local',
      'tok',
      (s) => statuses.push(s),
      audio as unknown as MediaStreamTrack[],
    );
    return { canvas, statuses, handle, ws: FakeWebSocket.last(), last: () => statuses.at(-1)! };
  }

  it.each([
    ['ftp://x', 'tok', true, '仅支持 rtmp:// rtmps:// srt:// 地址'],
    ['rtmp://x/a', '', true, '缺少平台 token，请先登录'],
    ['rtmp://x/a', 'tok', false, '当前环境不支持 MediaRecorder'],
  ])('refuses at once: %s', (target, token, hasRecorder, text) => {
    if (!hasRecorder) vi.stubGlobal('MediaRecorder', undefined);
    expect(() =>
      startRelayPush(fakeCanvas(2, 2) as unknown as HTMLCanvasElement, target, 'http://a', token),
    ).toThrow(text);
    expect(FakeWebSocket.instances).toHaveLength(0);
  });

  it('records with sound, sends each chunk, goes live on "running" and stops cleanly', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1234);
    const { canvas, statuses, handle, ws, last } = start([new FakeTrack('audio')]);
    expect(ws.url).toBe('ws://agent.local/stream?target=rtmp%3A%2F%2Flive.example%2Fapp&token=tok');
    expect(canvas.captured).toEqual([15]);
    expect(last()).toEqual({
      phase: 'connecting',
      ws: 'connecting',
      ffmpeg: 'unknown',
      message: '正在连接中转服务…',
      startedAt: null,
      audio: true,
    });

    ws.open();
    const rec = FakeRecorder.last;
    expect(rec.options).toEqual({ mimeType: 'video/webm;codecs=vp8,opus', videoBitsPerSecond: 2_500_000 });
    expect(rec.stream.getTracks().map((t) => t.kind)).toEqual(['video', 'audio']);
    expect(rec.timeslice).toBe(1000);
    rec.ondataavailable!({ data: new Blob(['chunk']) });
    rec.ondataavailable!({ data: new Blob([]) });
    expect(ws.sent).toHaveLength(1);

    ws.receive('{"type":"status","state":"starting"}');
    ws.receive('not json');
    ws.receive('{"type":"status","state":"running"}');
    expect(last()).toMatchObject({
      phase: 'live',
      ffmpeg: 'running',
      message: '推流中（含音频）',
      startedAt: 1234,
    });

    handle.stop();
    handle.stop();
    ws.receive('{"type":"status","state":"running"}');
    await Promise.resolve();
    expect(ws.sent).toHaveLength(2);
    expect(canvas.stream.getVideoTracks()[0].stopped).toBeGreaterThan(0);
    expect(statuses.filter((s) => s.phase === 'stopped' && s.ws !== 'closed')).toHaveLength(2);
    expect(last()).toMatchObject({ phase: 'stopped', message: '已停止', ws: 'closed' });
  });

  it('ended audio tracks count as absent', () => {
    const ended = new FakeTrack('audio');
    ended.readyState = 'ended';
    const { last } = start([ended]);
    expect(last().audio).toBe(false);
  });

  it.each([
    ['an agent error without text', (ws: FakeWebSocket) => ws.receive('{"type":"error"}'), '服务端中转出错'],
    [
      'the agent dropping the connection',
      (ws: FakeWebSocket) => ws.dropByPeer(),
      '连接已断开（不自动重连，请检查网络/agent 地址后手动重试）',
    ],
    ['a socket error', (ws: FakeWebSocket) => ws.fail(), 'WebSocket 连接出错（请检查 agent 地址与网络）'],
  ])('%s while live fails once, ffmpeg exited', async (_c, act, text) => {
    const { statuses, ws, last } = start();
    ws.open();
    ws.receive('{"type":"status","state":"running"}');
    act(ws);
    await Promise.resolve();
    expect(statuses.filter((s) => s.phase === 'error')[0]).toMatchObject({ message: text, ffmpeg: 'exited' });
    expect(last()).toMatchObject({ phase: 'error', message: text, ws: 'closed' });
    const errors = statuses.filter((s) => s.phase === 'error');
    expect(new Set(errors.map((s) => s.message))).toEqual(new Set([text]));
    expect(errors.length).toBeLessThanOrEqual(2);
  });

  it('stop before the connection opens closes at once', async () => {
    const { handle, ws, last } = start();
    handle.stop();
    expect(ws.closeCalls).toBe(1);
    await Promise.resolve();
    expect(last()).toMatchObject({ phase: 'stopped', ws: 'closed' });
  });

  it('forces the close 800 ms after a stop whose recorder never ends', () => {
    vi.useFakeTimers();
    const { handle, ws } = start();
    ws.open();
    FakeRecorder.last.stop = function () {
      this.state = 'inactive';
    };
    handle.stop();
    expect(ws.closeCalls).toBe(0);
    vi.advanceTimersByTime(800);
    expect(ws.closeCalls).toBe(1);
  });
});
