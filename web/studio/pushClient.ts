// The page's side of the local push: the shell's ffmpeg encodes and pushes,
// the page hands it raw RGBA pictures and 16-bit PCM over a loopback
// WebSocket (one type byte, then the payload). Also the small pieces every
// studio transport shares: the frame rate, the target check, the clock text.

import { invoke } from '../core/bridge';

export const STREAM_FPS = 15;

const VIDEO_TYPE = 0;
const AUDIO_TYPE = 1;
const AUDIO_RATE = 48_000;
const AUDIO_BLOCK = 4096;
/** Video ticks are skipped while this many pictures still wait in the socket. */
const MAX_QUEUED_PICTURES = 3;

export interface TargetCheck {
  ok: boolean;
  reason: string;
  url: string;
}

// The desktop engine's URL parser (Chromium 102) reads no host out of a
// scheme it does not know, such as rtmp:, so the host comes from the text.
function targetHost(url: string): string {
  const authority = /^[^:/?#]+:\/\/([^/?#]*)/.exec(url)?.[1] ?? '';
  const hostPort = authority.slice(authority.lastIndexOf('@') + 1);
  if (hostPort.startsWith('[')) return hostPort.slice(0, hostPort.indexOf(']') + 1);
  return hostPort.replace(/:[^:]*$/, '');
}

export function validateTarget(text: string | null | undefined): TargetCheck {
  const url = String(text ?? '').trim();
  if (!url) return { ok: false, reason: '请输入推流目标地址', url: '' };
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return { ok: false, reason: '地址格式不正确', url };
  }
  const scheme = parsed.protocol.replace(/:$/, '').toLowerCase();
  if (scheme !== 'rtmp' && scheme !== 'rtmps' && scheme !== 'srt') {
    return { ok: false, reason: '仅支持 rtmp:// rtmps:// srt:// 地址', url };
  }
  if (!targetHost(url)) return { ok: false, reason: '地址缺少主机名', url };
  return { ok: true, reason: '', url };
}

export function formatDuration(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000)) || 0;
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${pad(Math.floor(s / 3600))}:${pad(Math.floor((s % 3600) / 60))}:${pad(s % 60)}`;
}

export interface LocalPushOptions {
  canvas: HTMLCanvasElement;
  audio: MediaStream | null;
  target: string;
  fps: number;
}

export interface LocalPushHandle {
  port: number;
  stop(): Promise<void>;
}

/** The worker's period: a whole number of milliseconds (67 at 15 fps). */
export function tickPeriodMs(fps: number): number {
  return Math.round(1000 / fps);
}

// The studio's frame timer and this one tick from a worker: a page timer is
// throttled when the window is hidden, which would starve ffmpeg.
export function startTickWorker(periodMs: number, onTick: () => void): Worker {
  const script = `setInterval(function(){postMessage(0)},${periodMs});`;
  const url = URL.createObjectURL(new Blob([script], { type: 'text/javascript' }));
  const worker = new Worker(url);
  let revoked = false;
  worker.onmessage = () => {
    // The first tick proves the script has loaded; its address is no longer needed.
    if (!revoked) {
      revoked = true;
      URL.revokeObjectURL(url);
    }
    onTick();
  };
  return worker;
}

function toInt16(sample: number): number {
  if (Number.isNaN(sample)) return 0;
  return Math.trunc(Math.min(1, Math.max(-1, sample)) * 32767);
}

/** One audio message: type byte 1, then interleaved s16le stereo frames. */
export function encodeAudioMessage(left: Float32Array, right: Float32Array): ArrayBuffer {
  const frames = left.length;
  const buffer = new ArrayBuffer(1 + frames * 4);
  const view = new DataView(buffer);
  view.setUint8(0, AUDIO_TYPE);
  for (let i = 0; i < frames; i++) {
    view.setInt16(1 + 4 * i, toInt16(left[i]), true);
    view.setInt16(3 + 4 * i, toInt16(right[i] ?? left[i]), true);
  }
  return buffer;
}

function openSocket(port: number): Promise<WebSocket> {
  return new Promise((resolve, reject) => {
    let ws: WebSocket;
    try {
      ws = new WebSocket(`ws://127.0.0.1:${port}`);
    } catch {
      reject(new Error('本地直推 WS 连接失败'));
      return;
    }
    ws.binaryType = 'arraybuffer';
    ws.onopen = () => {
      ws.onopen = ws.onerror = ws.onclose = null;
      resolve(ws);
    };
    ws.onerror = ws.onclose = () => {
      ws.onopen = ws.onerror = ws.onclose = null;
      try {
        ws.close();
      } catch {
        // already gone
      }
      reject(new Error('本地直推 WS 连接失败'));
    };
  });
}

interface AudioPipe {
  context: AudioContext;
  source: MediaStreamAudioSourceNode;
  processor: ScriptProcessorNode;
}

function startAudio(stream: MediaStream, send: (message: ArrayBuffer) => void): AudioPipe {
  const context = new AudioContext({ sampleRate: AUDIO_RATE });
  try {
    const source = context.createMediaStreamSource(stream);
    const processor = context.createScriptProcessor(AUDIO_BLOCK, 2, 2);
    // A muted sink keeps the processor pulled without playing the mix on the host's speakers.
    const mute = context.createGain();
    mute.gain.value = 0;
    processor.onaudioprocess = (e) => {
      const input = e.inputBuffer;
      const left = input.getChannelData(0);
      const right = input.numberOfChannels > 1 ? input.getChannelData(1) : left;
      send(encodeAudioMessage(left, right));
    };
    source.connect(processor);
    processor.connect(mute);
    mute.connect(context.destination);
    return { context, source, processor };
  } catch (e) {
    context.close().catch(() => undefined);
    throw e;
  }
}

function hasAudioTrack(stream: MediaStream | null): stream is MediaStream {
  return !!stream && typeof stream.getAudioTracks === 'function' && stream.getAudioTracks().length > 0;
}

export async function startLocalPush(options: LocalPushOptions): Promise<LocalPushHandle> {
  const { canvas, fps } = options;
  const width = canvas.width;
  const height = canvas.height;
  const port = await invoke<number>('local_push_start', { target: options.target, width, height, fps });

  // From here on the shell runs a push session: every failure ends it before
  // the start rejects, or ffmpeg would run on with nobody to stop it.
  let ws: WebSocket | null = null;
  let worker: Worker | null = null;
  let audio: AudioPipe | null = null;
  try {
    ws = await openSocket(port);
    const context2d = canvas.getContext('2d');
    if (!context2d) throw new Error('合成画布不可读');
    const socket = ws;
    const isOpen = () => socket.readyState === WebSocket.OPEN;
    const frameBytes = width * height * 4;
    const message = new Uint8Array(1 + frameBytes);
    message[0] = VIDEO_TYPE;

    // ffmpeg encodes nothing until its audio input has data, so a push without
    // a sound source carries silence: one video tick's worth before each picture.
    const withAudio = hasAudioTrack(options.audio);
    const silence = withAudio
      ? null
      : encodeAudioMessage(new Float32Array(Math.round(AUDIO_RATE / fps)), new Float32Array(0));

    worker = startTickWorker(tickPeriodMs(fps), () => {
      if (!isOpen()) return;
      // ffmpeg stalls (waiting for its target) back up into the socket; drop
      // ticks rather than let the page's send queue grow without bound.
      if (socket.bufferedAmount > MAX_QUEUED_PICTURES * message.length) return;
      if (silence) socket.send(silence);
      const image = context2d.getImageData(0, 0, width, height);
      message.set(image.data, 1);
      socket.send(message);
    });

    audio = withAudio
      ? startAudio(options.audio as MediaStream, (m) => {
          if (isOpen()) socket.send(m);
        })
      : null;
    return running(port, socket, worker, audio);
  } catch (e) {
    worker?.terminate();
    if (audio) await closeAudio(audio);
    try {
      ws?.close();
    } catch {
      // closing is best effort
    }
    await invoke('local_push_stop').catch(() => undefined);
    throw e;
  }
}

async function closeAudio(audio: AudioPipe): Promise<void> {
  audio.processor.onaudioprocess = null;
  try {
    audio.processor.disconnect();
  } catch {
    // already disconnected
  }
  try {
    audio.source.disconnect();
  } catch {
    // already disconnected
  }
  await audio.context.close().catch(() => undefined);
}

function running(port: number, socket: WebSocket, worker: Worker, audio: AudioPipe | null): LocalPushHandle {
  let stopped: Promise<void> | null = null;
  async function stop(): Promise<void> {
    worker.terminate();
    if (audio) await closeAudio(audio);
    try {
      socket.close();
    } catch {
      // closing is best effort
    }
    await invoke('local_push_stop');
  }

  return {
    port,
    stop() {
      stopped ??= stop();
      return stopped;
    },
  };
}
