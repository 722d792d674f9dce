// Compatibility push: the web view records the canvas (and the sound) as WebM
// and streams the chunks over a WebSocket to the cloud agent, whose own ffmpeg
// pushes them on and reports back in small JSON messages.

import { STREAM_FPS, validateTarget } from './pushClient';
import type { PushHandle } from './whip';

export const RECORDER_MIME_VP8_OPUS = 'video/webm;codecs=vp8,opus';
export const RECORDER_MIME_VP8 = 'video/webm;codecs=vp8';
export const RELAY_VIDEO_BITS_PER_SECOND = 2_500_000;
export const RELAY_TIMESLICE_MS = 1000;
const FORCED_CLOSE_MS = 800;

export interface RecorderChoice {
  mime: string;
  audio: boolean;
}

export interface RelayStatus {
  phase: 'connecting' | 'live' | 'error' | 'stopped';
  ws: 'connecting' | 'open' | 'closed';
  ffmpeg: 'unknown' | 'starting' | 'running' | 'exited';
  message: string;
  startedAt: number | null;
  audio: boolean;
}

export function chooseRecorderMime(
  wantAudio: boolean,
  isSupported: (mime: string) => boolean,
): RecorderChoice | null {
  if (wantAudio) {
    for (const mime of [RECORDER_MIME_VP8_OPUS, 'video/webm'])
      if (isSupported(mime)) return { mime, audio: true };
  }
  for (const mime of [RECORDER_MIME_VP8, 'video/webm']) if (isSupported(mime)) return { mime, audio: false };
  return null;
}

export function buildRelayUrl(agentBase: string | null | undefined, target: string, token: string): string {
  const base = String(agentBase ?? '')
    .trim()
    .replace(/\/+$/, '');
  let url: URL;
  try {
    url = new URL(base);
  } catch {
    throw new Error('agent 地址不正确');
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('agent 地址仅支持 http/https');
  const scheme = url.protocol === 'https:' ? 'wss' : 'ws';
  const path = url.pathname.replace(/\/+$/, '');
  return `${scheme}://${url.host}${path}/stream?target=${encodeURIComponent(target)}&token=${encodeURIComponent(token)}`;
}

function asError(e: unknown): Error {
  return e instanceof Error ? e : new Error(String(e));
}

export function startRelayPush(
  canvas: HTMLCanvasElement,
  target: string,
  agentBase: string,
  token: string,
  onStatus?: ((s: RelayStatus) => void) | null,
  audioTracks: MediaStreamTrack[] = [],
): PushHandle {
  const check = validateTarget(target);
  if (!check.ok) throw new Error(check.reason);
  if (!token) throw new Error('缺少平台 token，请先登录');
  if (typeof MediaRecorder === 'undefined') throw new Error('当前环境不支持 MediaRecorder');
  const liveAudio = audioTracks.filter((t) => t.readyState === 'live');
  const choice = chooseRecorderMime(liveAudio.length > 0, (m) => MediaRecorder.isTypeSupported(m));
  if (!choice) throw new Error('当前环境不支持 webm 录制');

  const status: RelayStatus = {
    phase: 'connecting',
    ws: 'connecting',
    ffmpeg: 'unknown',
    message: '正在连接中转服务…',
    startedAt: null,
    audio: choice.audio,
  };
  const report = () => onStatus?.({ ...status });

  let canvasTracks: MediaStreamTrack[] = [];
  const stopCanvasTracks = () => {
    for (const t of canvasTracks) t.stop();
  };
  let stream: MediaStream;
  let ws: WebSocket;
  try {
    canvasTracks = canvas.captureStream(STREAM_FPS).getVideoTracks();
    stream = new MediaStream([...canvasTracks, ...(choice.audio ? liveAudio : [])]);
    ws = new WebSocket(buildRelayUrl(agentBase, check.url, token));
  } catch (e) {
    stopCanvasTracks();
    throw asError(e);
  }
  ws.binaryType = 'arraybuffer';

  let ending = false;
  let recorder: MediaRecorder | null = null;
  let forcedClose: ReturnType<typeof setTimeout> | null = null;
  const closeSocket = () => {
    if (ws.readyState === WebSocket.CONNECTING || ws.readyState === WebSocket.OPEN) ws.close();
  };
  const recording = () => recorder !== null && recorder.state === 'recording';

  function fail(text: string): void {
    if (status.phase === 'error' || status.phase === 'stopped') return;
    ending = true;
    status.phase = 'error';
    status.message = text;
    if (status.ffmpeg === 'running' || status.ffmpeg === 'starting') status.ffmpeg = 'exited';
    report();
    if (recording()) recorder?.stop();
    stopCanvasTracks();
    closeSocket();
  }

  ws.onopen = () => {
    status.ws = 'open';
    status.message = '已连接，等待服务端启动 ffmpeg…';
    report();
    try {
      recorder = new MediaRecorder(stream, {
        mimeType: choice.mime,
        videoBitsPerSecond: RELAY_VIDEO_BITS_PER_SECOND,
      });
    } catch (e) {
      fail(asError(e).message);
      return;
    }
    recorder.ondataavailable = (e) => {
      if (e.data && e.data.size > 0 && ws.readyState === WebSocket.OPEN) ws.send(e.data);
    };
    recorder.onerror = () => fail('录制出错');
    recorder.onstop = () => {
      stopCanvasTracks();
      closeSocket();
    };
    recorder.start(RELAY_TIMESLICE_MS);
  };

  ws.onmessage = (e) => {
    if (typeof e.data !== 'string') return;
    let msg: { type?: unknown; state?: unknown; message?: unknown };
    try {
      msg = JSON.parse(e.data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const final = status.phase === 'error' || status.phase === 'stopped';
    if (msg.type === 'status' && msg.state === 'starting') {
      status.ffmpeg = 'starting';
      if (!final) status.message = '服务端正在启动 ffmpeg…';
      report();
    } else if (msg.type === 'status' && msg.state === 'running') {
      status.ffmpeg = 'running';
      if (!final) {
        status.phase = 'live';
        status.startedAt ??= Date.now();
        status.message = status.audio ? '推流中（含音频）' : '推流中';
      }
      report();
    } else if (msg.type === 'error') {
      status.ffmpeg = 'exited';
      fail(typeof msg.message === 'string' && msg.message ? msg.message : '服务端中转出错');
    }
  };

  ws.onerror = () => fail('WebSocket 连接出错（请检查 agent 地址与网络）');

  ws.onclose = () => {
    status.ws = 'closed';
    if (forcedClose) clearTimeout(forcedClose);
    if (ending) {
      if (status.phase !== 'error') {
        status.phase = 'stopped';
        status.message = '已停止';
      }
      report();
    } else {
      fail('连接已断开（不自动重连，请检查网络/agent 地址后手动重试）');
    }
  };

  report();

  let stopCalled = false;
  return {
    stop() {
      if (stopCalled) return;
      stopCalled = true;
      if (ending) return;
      ending = true;
      status.phase = 'stopped';
      status.message = '已停止';
      report();
      if (recording()) {
        // The recorder hands over its last chunk, then its stop closes the socket.
        recorder?.stop();
        forcedClose = setTimeout(() => {
          stopCanvasTracks();
          closeSocket();
        }, FORCED_CLOSE_MS);
      } else {
        stopCanvasTracks();
        closeSocket();
      }
    },
  };
}
