import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { effectScope, nextTick } from 'vue';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import {
  FakeAudioContext,
  FakeAudioWorkletNode,
  FakeMediaStream,
  FakeTrack,
  FakeWebSocket,
  FakeWorker,
  fakeCanvas,
} from './mediaFakes';

const session = vi.hoisted(() => ({ token: 'tok' as string | null, agentBase: 'http://agent.test' }));
vi.mock('../core/session', () => ({ getAccessToken: async () => session.token }));
vi.mock('../core/agentBase', () => ({ getAgentBase: () => session.agentBase }));

const capture = vi.hoisted(() => ({
  window: null as null | ((cb: Record<string, (x: unknown) => void>) => Promise<unknown>),
  mic: null as null | (() => Promise<unknown>),
  camera: null as null | (() => Promise<unknown>),
}));
vi.mock('./captureSources', () => ({
  captureBackend: () => 'display-media',
  startWindowCapture: (_id: unknown, cb: Record<string, (x: unknown) => void>) => capture.window!(cb),
  startCameraCapture: () => capture.camera!(),
  startMicCapture: () => capture.mic!(),
  startMusicCapture: async () => {
    throw new Error('music');
  },
}));
const keyingMock = vi.hoisted(() => ({ load: true, closed: 0 }));
vi.mock('./keying', () => ({
  loadSegmenter: async () => keyingMock.load,
  segmentFrame: () => null,
  closeSegmenter: () => keyingMock.closed++,
}));
const composed = vi.hoisted(() => [] as unknown[]);
vi.mock('./compositor', () => ({
  createFrameComposer: () => ({ compose: (_ctx: unknown, inputs: unknown) => void composed.push(inputs) }),
}));

import { useStudioController } from './useStudioController';
import { STREAM_TARGET_KEY } from './goLive';

let bridge: FakeBridge;
let pushStatus: string;

beforeEach(() => {
  vi.useFakeTimers();
  localStorage.clear();
  session.token = 'tok';
  session.agentBase = 'http://agent.test';
  keyingMock.load = true;
  keyingMock.closed = 0;
  composed.length = 0;
  pushStatus = 'running';
  bridge = installFakeBridge()
    .handle('local_push_start', () => 5555)
    .handle('local_push_stop', () => null)
    .handle('local_push_status', () => pushStatus)
    .handle('app_install_warning', () => null)
    .handle('capture_permission_recheck', () => true);
  FakeWebSocket.instances = [];
  FakeWorker.instances = [];
  FakeAudioContext.reset();
  vi.stubGlobal('WebSocket', FakeWebSocket);
  vi.stubGlobal('Worker', FakeWorker);
  vi.stubGlobal('AudioContext', FakeAudioContext);
  vi.stubGlobal('MediaStream', FakeMediaStream);
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  bridge.uninstall();
});

const feedOptions = {
  api: async <T>() => ({ records: [] }) as T,
  getAccessToken: async () => 'tok',
  createManager: () => ({ sync: async () => undefined, connectedCount: () => 0, dispose: () => undefined }),
  storage: null,
};

// The controller with its go-live fields alongside, as the tests read them.
function open() {
  const scope = effectScope();
  const studio = scope.run(() => useStudioController({ feed: feedOptions }))!;
  studio.canvasEl.value = fakeCanvas(4, 2) as unknown as HTMLCanvasElement;
  const c = { ...studio, ...studio.live };
  return { c, close: () => scope.stop() };
}
type Opened = ReturnType<typeof open>['c'];

async function settle() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

// The local push opens its socket once the shell has answered; the test plays the shell's endpoint.
async function goLiveLocal(c: Opened) {
  const started = c.goLive();
  await vi.waitFor(() => expect(FakeWebSocket.instances.length).toBeGreaterThan(0));
  FakeWebSocket.last().open();
  await started;
}

describe('opening', () => {
  it('starts the frame timer at 66 ms, shows the install warning and reads the stored target', async () => {
    localStorage.setItem(STREAM_TARGET_KEY, 'rtmp://saved/app');
    bridge.handle('app_install_warning', () => '请将应用移到“应用程序”文件夹');
    const { c, close } = open();
    await settle();
    expect(c.target.value).toBe('rtmp://saved/app');
    expect(c.installWarning.value).toBe('请将应用移到“应用程序”文件夹');
    expect(c.footer.value.startsWith('agent：http://agent.test · WebRTC(WHIP)→SRS→转推')).toBe(true);
    close();
    expect(FakeWorker.instances[0].terminated).toBe(true);
    expect(keyingMock.closed).toBe(1);
  });
});

describe('going live', () => {
  it('draws 15 pictures a second from its 66 ms tick and pushes each of them once', async () => {
    const clock = { now: 0 };
    vi.spyOn(performance, 'now').mockImplementation(() => clock.now);
    const { c, close } = open();
    c.target.value = 'rtmp://x/y';
    await goLiveLocal(c);
    const ws = FakeWebSocket.last();
    const drawnBefore = composed.length;
    // Four seconds of ticks from the frame worker, 66 ms apart.
    for (let k = 1; k * 66 <= 4000; k++) {
      clock.now = k * 66;
      FakeWorker.instances[0].tick();
      await settle();
    }
    const drawn = composed.length - drawnBefore;
    expect(drawn).toBeGreaterThanOrEqual(59);
    expect(drawn).toBeLessThanOrEqual(60);
    const times = ws.sent
      .filter((m): m is Uint8Array => m instanceof Uint8Array && m[0] === 0)
      .map((m) => Number(new DataView(m.buffer, m.byteOffset).getBigUint64(1, true)));
    expect(times).toHaveLength(drawn);
    // one picture a fifteenth of a second apart, none twice
    const steps = times.slice(1).map((t, i) => t - times[i]);
    expect(steps.every((d) => Math.abs(d - 1e6 / 15) <= 1)).toBe(true);
    c.stopStreaming();
    close();
  });

  it('an empty target is a local preview: busy, live clock, nothing pushed', async () => {
    const { c, close } = open();
    vi.setSystemTime(10_000);
    await c.goLive();
    expect(c.busy.value).toBe(true);
    vi.setSystemTime(15_000);
    vi.advanceTimersByTime(1000);
    expect(c.statusLine.value!.text).toBe('WebRTC：已连接 · 转推：未知 · SRS 流：— · 时长 00:00:06');
    expect(bridge.callsOf('local_push_start')).toEqual([]);
    c.stopStreaming();
    expect(c.busy.value).toBe(false);
    expect(c.statusLine.value).toBeNull();
    close();
  });

  it.each([
    ['http://x/a', false, '仅支持 rtmp:// rtmps:// srt:// 地址'],
    ['', true, '兼容模式（WS 中继）需要填写 rtmp/srt 转推地址；腾讯直推/仅预览请切回 WebRTC 模式'],
  ])('refuses %j (compat %s) before anything starts', async (target, compat, text) => {
    const { c, close } = open();
    c.target.value = target;
    c.compatibility.value = compat;
    await c.goLive();
    expect(c.goLiveError.value).toBe(text);
    expect(localStorage.getItem(STREAM_TARGET_KEY)).toBeNull();
    close();
  });

  it('window background without a capture asks for one; a signed-out user is told after the target is stored', async () => {
    const { c, close } = open();
    c.target.value = ' rtmp://live.example/a ';
    c.background.value = 'window';
    await c.goLive();
    expect(c.goLiveError.value).toBe('请先选择并开始窗口采集');
    c.background.value = 'board';
    session.token = null;
    await c.goLive();
    expect(c.goLiveError.value).toBe('请先登录');
    expect(localStorage.getItem(STREAM_TARGET_KEY)).toBe('rtmp://live.example/a');
    close();
  });

  it('local push: trimmed target to the shell, watchdog ignores idle and stops on exited', async () => {
    const { c, close } = open();
    c.target.value = '  rtmp://live.example/app  ';
    await goLiveLocal(c);
    expect(bridge.callsOf('local_push_start')).toEqual([
      { target: 'rtmp://live.example/app', width: 4, height: 2, fps: 15 },
    ]);
    expect(c.pushStatus.value).toMatchObject({ phase: 'live', codec: 'local' });

    pushStatus = 'idle';
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.busy.value).toBe(true);
    pushStatus = 'exited(0)';
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.goLiveError.value).toBe('本机直推 ffmpeg 退出：exited(0)');
    expect(c.busy.value).toBe(false);
    await settle();
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
    close();
  });

  it('a failed local push start shows the shell text and closes the mixer it built', async () => {
    bridge.handle('local_push_start', () => {
      throw 'ffmpeg 启动失败';
    });
    capture.mic = async () => new FakeMediaStream([new FakeTrack('audio')]);
    const { c, close } = open();
    await c.toggleMic();
    c.target.value = 'rtmp://live.example/app';
    await c.goLive();
    expect(c.goLiveError.value).toBe('ffmpeg 启动失败');
    expect([c.busy.value, c.pushStatus.value]).toEqual([false, null]);
    expect(FakeAudioContext.instances[0].closed).toBe(1);
    expect(c.micOn.value).toBe(true);
    close();
  });

  // A local push start whose shell answer waits for the test, clicked a
  // second time while it prepares.
  async function startClickedTwice() {
    let answer!: (port: number) => void;
    bridge.handle('local_push_start', () => new Promise<number>((r) => (answer = r)));
    const opened = open();
    const { c } = opened;
    c.target.value = 'rtmp://live.example/app';
    const first = c.goLive();
    await settle();
    expect(c.busy.value).toBe(true);
    await c.goLive();
    expect(c.goLiveError.value).toBe('上一次推流仍在启动中，请稍候再试');
    return { ...opened, first, answer: (port: number) => answer(port) };
  }

  it('a second start while the first still prepares is refused; a stop meanwhile ends the late session', async () => {
    const { c, close, first, answer } = await startClickedTwice();
    expect(bridge.callsOf('local_push_start')).toHaveLength(1);

    c.stopStreaming();
    answer(5555);
    await vi.waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    FakeWebSocket.last().open();
    await first;
    await settle();
    expect(c.busy.value).toBe(false);
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
    close();
  });

  it('the wait message of a second click goes once the first start is live, and stays only while it prepares', async () => {
    const { c, close, first, answer } = await startClickedTwice();
    answer(5555);
    await vi.waitFor(() => expect(FakeWebSocket.instances).toHaveLength(1));
    expect(c.goLiveError.value).toBe('上一次推流仍在启动中，请稍候再试');
    FakeWebSocket.last().open();
    await first;
    expect(c.pushStatus.value).toMatchObject({ phase: 'live' });
    expect(c.goLiveError.value).toBe('');
    close();
  });

  it('a microphone turned on while live joins the mix and follows its slider', async () => {
    FakeAudioContext.withWorklet = true;
    vi.stubGlobal('AudioWorkletNode', FakeAudioWorkletNode);
    const mic = new FakeTrack('audio');
    capture.mic = async () => new FakeMediaStream([mic]);
    const { c, close } = open();
    c.target.value = 'rtmp://live.example/app';
    await c.toggleMic();
    await goLiveLocal(c);
    expect(c.goLiveError.value).toBe('');
    expect(FakeAudioContext.instances).toHaveLength(1);
    const mixerCtx = FakeAudioContext.instances[0];
    // the push takes the mix from a tap in the mixer's own context
    expect(mixerCtx.nodes.some((n) => n instanceof FakeAudioWorkletNode && n.name === 'pcm-tap')).toBe(true);

    await c.toggleMic();
    await c.toggleMic();
    // the mix's bus, then one for each time the microphone joined
    const gains = () => mixerCtx.nodes.filter((n) => n.kind === 'gain');
    expect(gains()).toHaveLength(3);
    c.setLevel('mic', 0.25);
    expect(gains()[2].gain.value).toBe(0.25);
    close();
    expect(mic.stopped).toBeGreaterThan(0);
  });

  it('leaving the view while live ends the push and releases the sources', async () => {
    const camTrack = new FakeTrack('video');
    capture.camera = async () => new FakeMediaStream([camTrack]);
    const { c, close } = open();
    await c.toggleCamera();
    c.target.value = 'rtmp://live.example/app';
    await goLiveLocal(c);
    close();
    await settle();
    expect(bridge.callsOf('local_push_stop')).toHaveLength(1);
    expect(camTrack.stopped).toBe(1);
    expect(FakeWorker.instances.every((w) => w.terminated)).toBe(true);
  });

  it('WebRTC through the agent: a failed egress start shows the HTTP status and leaves no preview', async () => {
    const fetchMock = vi.fn().mockResolvedValue(new Response('oops', { status: 500 }));
    vi.stubGlobal('fetch', fetchMock);
    const { c, close } = open();
    c.target.value = 'rtmp://live.example/app';
    c.localPush.value = false;
    await c.goLive();
    expect(c.goLiveError.value).toBe('agent /stream/start HTTP 500');
    expect(c.previewText.value).toBe('');
    expect(c.busy.value).toBe(false);
    close();
  });

  it('a direct push without an agent base is refused with its text', async () => {
    session.agentBase = '';
    const { c, close } = open();
    c.target.value = 'webrtc://push.example/live/x';
    await c.goLive();
    expect(c.goLiveError.value).toBe('腾讯直推需配置云 agent（WHIP 信令代理；媒体流仍本机直连腾讯，不转推）');
    close();
  });
});

describe('sources', () => {
  it('the system ending the window capture shows its text and falls back to the board', async () => {
    let callbacks: Record<string, (x: unknown) => void> = {};
    const video = new FakeTrack('video');
    capture.window = async (cb) => {
      callbacks = cb;
      return {
        backend: 'display-media',
        videoTrack: video,
        audioTrack: null,
        stop: async () => video.stop(),
      };
    };
    const { c, close } = open();
    c.background.value = 'window';
    await c.startWindowPick();
    expect(c.capturing.value).toBe(true);
    callbacks.onError('窗口共享已被系统停止');
    expect(c.captureError.value).toBe('窗口共享已被系统停止');
    expect(c.capturing.value).toBe(false);
    expect(video.stopped).toBe(1);

    window.dispatchEvent(new Event('focus'));
    await settle();
    expect(c.captureError.value).toBe('');
    close();
  });

  it('a second click while the camera or microphone starts opens no second device', async () => {
    const opened: FakeTrack[] = [];
    const device = (kind: 'audio' | 'video') => async () => {
      const track = new FakeTrack(kind);
      opened.push(track);
      return new FakeMediaStream([track]);
    };
    capture.camera = device('video');
    capture.mic = device('audio');
    const { c, close } = open();
    await Promise.all([c.toggleCamera(), c.toggleCamera(), c.toggleMic(), c.toggleMic()]);
    expect(opened).toHaveLength(2);
    expect([c.cameraOn.value, c.micOn.value]).toEqual([true, true]);
    close();
    expect(opened.every((t) => t.stopped === 1)).toBe(true);
  });

  it('a camera that goes away says so and leaves the picture; a camera turned off before ends quietly', async () => {
    const tracks: FakeTrack[] = [];
    capture.camera = async () => {
      tracks.push(new FakeTrack('video'));
      return new FakeMediaStream([tracks[tracks.length - 1]]);
    };
    const { c, close } = open();
    const video = { srcObject: null as unknown, play: async () => undefined };
    c.cameraVideoEl.value = video as unknown as HTMLVideoElement;
    await c.toggleCamera();
    expect(video.srcObject).not.toBeNull();
    tracks[0].end();
    expect(c.cameraOn.value).toBe(false);
    expect(c.cameraError.value).toBe('摄像头已断开，画中画已移除');
    expect(video.srcObject).toBeNull();
    expect(tracks[0].stopped).toBe(1);

    // The old camera's end, late, leaves the one turned on since alone.
    await c.toggleCamera();
    expect(c.cameraError.value).toBe('');
    tracks[0].end();
    expect(c.cameraOn.value).toBe(true);
    await c.toggleCamera();
    tracks[1].end();
    expect(c.cameraError.value).toBe('');
    close();
  });

  it('keying on an unavailable segmenter shows the fallback hint and retries when turned on again', async () => {
    keyingMock.load = false;
    capture.camera = async () => new FakeMediaStream([new FakeTrack('video')]);
    const { c, close } = open();
    await c.toggleCamera();
    await settle();
    expect(c.keyingHint.value).toBe('抠像不可用，已降级为整帧画中画');
    keyingMock.load = true;
    c.keying.value = false;
    c.onKeyingChange();
    c.keying.value = true;
    c.onKeyingChange();
    await settle();
    await nextTick();
    expect(c.segmenterState.value).toBe('ready');
    expect(c.keyingHint.value).toBe('');
    close();
  });

  it('a region drag of more than 2 % becomes the crop; a small one keeps it', () => {
    const { c, close } = open();
    c.pickCanvasEl.value = {
      getBoundingClientRect: () => ({ left: 0, top: 0, width: 100, height: 100 }),
    } as unknown as HTMLCanvasElement;
    const at = (x: number, y: number) => ({ clientX: x, clientY: y }) as MouseEvent;
    c.onPickDown(at(10, 10));
    c.onPickMove(at(60, 40));
    c.onPickUp();
    expect(c.cropRegion.value).toEqual({ x: 0.1, y: 0.1, w: 0.5, h: 0.30000000000000004 });
    c.onPickDown(at(70, 70));
    c.onPickLeave();
    expect(c.cropRegion.value).toMatchObject({ x: 0.1, w: 0.5 });
    c.clearCrop();
    expect(c.cropRegion.value).toBeNull();
    close();
  });
});
