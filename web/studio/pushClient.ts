// The page's side of the local push: the shell's ffmpeg encodes and pushes,
// the page hands it the studio's pictures (planar I420) and 16-bit PCM over
// a loopback WebSocket. Every message is one type byte, its time on the
// push's own clock (microseconds, 8 bytes little-endian), then the payload;
// the times, not the order or the rate in which messages arrive, make the
// stream's timeline. A picture that is the last one again, or differs from
// it only in a rectangle, goes as a change: the rectangle (x, y, width,
// height, 2 bytes each, little-endian; none when nothing changed) and its
// pixels, which the shell writes over its copy of the last picture. Also the small pieces every studio transport shares:
// the frame rate, the target check, the clock text.

import { invoke } from '../core/bridge';
import type { CanvasRect } from './compositor';

export const STREAM_FPS = 15;

const PICTURE_TYPE = 0;
const SOUND_TYPE = 1;
const CHANGE_TYPE = 2;
const MESSAGE_HEAD = 9;
const CHANGE_RECT_BYTES = 8;
const AUDIO_RATE = 48_000;
const AUDIO_BLOCK = 2048;
/** Pictures are not taken while this many still wait in the socket: the shell holds the page back. */
const MAX_QUEUED_PICTURES = 2;
/** Sound that stops for longer than this (a busy page) is carried on with silence. */
const SOUND_GAP_MS = 100;
/** Silence goes out in pieces of at most this many sample frames. */
const SILENCE_PIECE = 4800;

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
  /**
   * Pushes the canvas as drawn for the studio's frame due at `due` (the
   * page's performance clock); `drawMs` is what drawing it cost. `changed`
   * is what of the canvas changed since the last frame: null for nothing,
   * the whole canvas when not given.
   */
  picture(due: number, drawMs?: number, changed?: CanvasRect | null): void;
  stop(): Promise<void>;
}

// The studio's frame timer ticks from a worker: a page timer is throttled
// when the window is hidden, which would starve ffmpeg.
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

function writeHead(view: DataView, type: number, timeUs: number): void {
  view.setUint8(0, type);
  view.setBigUint64(1, BigInt(Math.max(0, Math.round(timeUs))), true);
}

/** One sound message at `timeUs`: interleaved s16le stereo frames. */
export function encodeAudioMessage(left: Float32Array, right: Float32Array, timeUs = 0): ArrayBuffer {
  const frames = left.length;
  const buffer = new ArrayBuffer(MESSAGE_HEAD + frames * 4);
  const view = new DataView(buffer);
  writeHead(view, SOUND_TYPE, timeUs);
  for (let i = 0; i < frames; i++) {
    view.setInt16(MESSAGE_HEAD + 4 * i, toInt16(left[i]), true);
    view.setInt16(MESSAGE_HEAD + 2 + 4 * i, toInt16(right[i] ?? left[i]), true);
  }
  return buffer;
}

/** Bytes of an I420 picture: full-size luma, then the two half-size chroma planes. */
export function i420Bytes(width: number, height: number): number {
  return width * height + 2 * Math.ceil(width / 2) * Math.ceil(height / 2);
}

/**
 * Converts 8-bit RGB pixels (4 bytes each, `stride` bytes a row, red at byte
 * `r` and blue at byte `b` of each pixel) into I420 at `out[at..]`, with the
 * BT.601 limited-range coefficients ffmpeg itself uses for RGB input. Each
 * chroma sample is the mean of its 2 x 2 pixels.
 */
export function rgbToI420(
  src: ArrayLike<number>,
  stride: number,
  width: number,
  height: number,
  r: number,
  b: number,
  out: Uint8Array,
  at: number,
): void {
  let y = at;
  for (let row = 0; row < height; row++) {
    let p = row * stride;
    for (let x = 0; x < width; x++, p += 4) {
      out[y++] = ((66 * src[p + r] + 129 * src[p + 1] + 25 * src[p + b] + 128) >> 8) + 16;
    }
  }
  const cw = Math.ceil(width / 2);
  const ch = Math.ceil(height / 2);
  let u = at + width * height;
  let v = u + cw * ch;
  for (let row = 0; row < ch; row++) {
    const top = 2 * row * stride;
    const below = 2 * row + 1 < height ? top + stride : top;
    for (let x = 0; x < cw; x++) {
      const left = 8 * x;
      const right = 2 * x + 1 < width ? left + 4 : left;
      const R = src[top + left + r] + src[top + right + r] + src[below + left + r] + src[below + right + r];
      const G = src[top + left + 1] + src[top + right + 1] + src[below + left + 1] + src[below + right + 1];
      const B = src[top + left + b] + src[top + right + b] + src[below + left + b] + src[below + right + b];
      out[u++] = ((-38 * R - 74 * G + 112 * B + 512) >> 10) + 128;
      out[v++] = ((112 * R - 94 * G - 18 * B + 512) >> 10) + 128;
    }
  }
}

/**
 * `rect` grown outward to even corners and sides, where I420's chroma
 * samples begin and end, and cut to the picture; null when nothing of it is
 * inside.
 */
export function evenRect(rect: CanvasRect, width: number, height: number): CanvasRect | null {
  const x = Math.max(0, 2 * Math.floor(rect.x / 2));
  const y = Math.max(0, 2 * Math.floor(rect.y / 2));
  const right = Math.min(width, 2 * Math.ceil((rect.x + rect.w) / 2));
  const bottom = Math.min(height, 2 * Math.ceil((rect.y + rect.h) / 2));
  return right > x && bottom > y ? { x, y, w: right - x, h: bottom - y } : null;
}

/** The smallest rectangle holding both. */
export function unionRect(a: CanvasRect, b: CanvasRect): CanvasRect {
  const x = Math.min(a.x, b.x);
  const y = Math.min(a.y, b.y);
  return { x, y, w: Math.max(a.x + a.w, b.x + b.w) - x, h: Math.max(a.y + a.h, b.y + b.h) - y };
}

/**
 * A rectangle of the canvas's picture as I420 into `out[at..]`. A video
 * frame made from the canvas reads back in about a millisecond and a half
 * where getImageData takes 25 to 45 on the desktop engine; getImageData
 * stays for an engine or canvas without video frames.
 */
export interface PictureReader {
  read(out: Uint8Array, at: number, rect: CanvasRect): Promise<void>;
}

interface CopyOptions {
  rect: { x: number; y: number; width: number; height: number };
}

interface FrameLike {
  format: string | null;
  allocationSize(options: CopyOptions): number;
  copyTo(dest: Uint8Array, options: CopyOptions): Promise<{ offset: number; stride: number }[]>;
  close(): void;
}
type FrameConstructor = new (source: CanvasImageSource, init: { timestamp: number }) => FrameLike;

const RGB_ORDER: Record<string, [number, number]> = {
  RGBA: [0, 2],
  RGBX: [0, 2],
  BGRA: [2, 0],
  BGRX: [2, 0],
};

export function createPictureReader(canvas: HTMLCanvasElement): PictureReader | null {
  const context2d = canvas.getContext('2d');
  if (!context2d) return null;
  const Frame = (globalThis as { VideoFrame?: FrameConstructor }).VideoFrame;
  let frameBuffer: Uint8Array | null = null;
  let framesWork = typeof Frame === 'function';

  const fromImageData = (out: Uint8Array, at: number, { x, y, w, h }: CanvasRect) => {
    rgbToI420(context2d.getImageData(x, y, w, h).data, w * 4, w, h, 0, 2, out, at);
  };

  return {
    async read(out, at, rect) {
      if (!framesWork || !Frame) return fromImageData(out, at, rect);
      let frame: FrameLike | null = null;
      try {
        frame = new Frame(canvas, { timestamp: 0 });
        const order = frame.format ? RGB_ORDER[frame.format] : undefined;
        if (!order) throw new Error(`picture format ${frame.format}`);
        const options = { rect: { x: rect.x, y: rect.y, width: rect.w, height: rect.h } };
        const size = frame.allocationSize(options);
        // Only ever grown: the rectangle's size changes from picture to picture.
        if (!frameBuffer || frameBuffer.length < size) frameBuffer = new Uint8Array(size);
        const [plane] = await frame.copyTo(frameBuffer.subarray(0, size), options);
        rgbToI420(
          frameBuffer.subarray(plane.offset),
          plane.stride,
          rect.w,
          rect.h,
          order[0],
          order[1],
          out,
          at,
        );
      } catch {
        framesWork = false;
        fromImageData(out, at, rect);
      } finally {
        frame?.close();
      }
    },
  };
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

function startAudio(
  stream: MediaStream,
  onBlock: (left: Float32Array, right: Float32Array) => void,
): AudioPipe {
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
      onBlock(left, input.numberOfChannels > 1 ? input.getChannelData(1) : left);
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

/**
 * The sound's timeline: sample frames counted from the push's start, so the
 * sound never drifts from the clock it is stamped with. Where none came for
 * a while (before the first block, a page too busy to run the audio graph,
 * a push without a sound source) silence fills the time up.
 */
export function createSoundTimeline(send: (message: ArrayBuffer) => void) {
  let frames = 0;
  let ended = false;
  const silence = new Float32Array(SILENCE_PIECE);
  const timeUs = () => (frames * 1e6) / AUDIO_RATE;
  function silenceUntil(ms: number): void {
    let owed = Math.floor((ms * AUDIO_RATE) / 1000) - frames;
    while (owed > 0) {
      const n = Math.min(owed, SILENCE_PIECE);
      send(encodeAudioMessage(silence.subarray(0, n), silence.subarray(0, n), timeUs()));
      frames += n;
      owed -= n;
    }
  }
  return {
    silenceUntil,
    /** The push is ending: blocks that come later are not part of it. Answers where the sound got to. */
    close(): number {
      ended = true;
      return (frames * 1000) / AUDIO_RATE;
    },
    /** A block whose last sample was taken at `endMs` on the push's clock. */
    block(left: Float32Array, right: Float32Array, endMs: number): void {
      if (ended) return;
      const startMs = endMs - (left.length * 1000) / AUDIO_RATE;
      if (startMs - (frames * 1000) / AUDIO_RATE > (frames === 0 ? 0 : SOUND_GAP_MS)) silenceUntil(startMs);
      send(encodeAudioMessage(left, right, timeUs()));
      frames += left.length;
    },
  };
}

type Stage = 'draw' | 'read' | 'send';

/** What each stage of a picture cost, for the summary a push leaves on the console. */
function createStageCosts() {
  const costs: Record<Stage, { total: number; max: number; count: number }> = {
    draw: { total: 0, max: 0, count: 0 },
    read: { total: 0, max: 0, count: 0 },
    send: { total: 0, max: 0, count: 0 },
  };
  return {
    add(stage: Stage, ms: number) {
      const c = costs[stage];
      c.total += ms;
      c.max = Math.max(c.max, ms);
      c.count++;
    },
    text(): string {
      return (Object.keys(costs) as Stage[])
        .map((k) => {
          const c = costs[k];
          return `${k} ${c.count ? (c.total / c.count).toFixed(1) : '-'}/${c.max.toFixed(1)}`;
        })
        .join(', ');
    },
  };
}

export async function startLocalPush(options: LocalPushOptions): Promise<LocalPushHandle> {
  const { canvas, fps } = options;
  const width = canvas.width;
  const height = canvas.height;
  const port = await invoke<number>('local_push_start', { target: options.target, width, height, fps });

  // From here on the shell runs a push session: every failure ends it before
  // the start rejects, or ffmpeg would run on with nobody to stop it.
  let ws: WebSocket | null = null;
  let audio: AudioPipe | null = null;
  try {
    ws = await openSocket(port);
    const reader = createPictureReader(canvas);
    if (!reader) throw new Error('合成画布不可读');
    const socket = ws;
    const isOpen = () => socket.readyState === WebSocket.OPEN;
    const start = performance.now();
    const sound = createSoundTimeline((m) => {
      if (isOpen()) socket.send(m);
    });
    audio = hasAudioTrack(options.audio)
      ? startAudio(options.audio, (left, right) => sound.block(left, right, performance.now() - start))
      : null;
    return running({ port, socket, reader, audio, sound, start, width, height, fps });
  } catch (e) {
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

interface RunningPush {
  port: number;
  socket: WebSocket;
  reader: PictureReader;
  audio: AudioPipe | null;
  sound: ReturnType<typeof createSoundTimeline>;
  start: number;
  width: number;
  height: number;
  fps: number;
}

function running(push: RunningPush): LocalPushHandle {
  const { socket, reader, audio, sound, start, width, height } = push;
  // One buffer for every picture, whole or a change: sending copies it.
  const message = new Uint8Array(MESSAGE_HEAD + CHANGE_RECT_BYTES + i420Bytes(width, height));
  const head = new DataView(message.buffer);
  const costs = createStageCosts();
  const frameMs = 1000 / push.fps;
  const whole: CanvasRect = { x: 0, y: 0, w: width, h: height };
  // What changed since the last picture sent; the first one goes whole.
  let owed: CanvasRect | null = whole;
  let reading: Promise<void> | null = null;
  let sent = 0;
  let same = 0; // of them, sent as the last picture again
  let partly = 0; // sent as a changed rectangle
  let heldBack = 0; // the shell had not taken the earlier pictures yet
  let busy = 0; // the last picture was still being read back
  let unreadable = 0; // the canvas refused to be read
  let lastAtMs = -Infinity; // the last picture's time
  let stopped: Promise<void> | null = null;

  // Reads what changed of the canvas and sends it as the picture at `atMs`.
  async function take(atMs: number): Promise<void> {
    const rect = owed && evenRect(owed, width, height);
    owed = null;
    const isWhole = rect !== null && rect.w === width && rect.h === height;
    const at = isWhole ? MESSAGE_HEAD : MESSAGE_HEAD + CHANGE_RECT_BYTES;
    const t0 = performance.now();
    if (rect) {
      try {
        await reader.read(message, at, rect);
      } catch {
        unreadable++;
        owed = owed ? unionRect(owed, rect) : rect;
        return;
      }
    }
    const t1 = performance.now();
    if (rect) costs.add('read', t1 - t0);
    if (socket.readyState !== WebSocket.OPEN) return;
    writeHead(head, isWhole ? PICTURE_TYPE : CHANGE_TYPE, atMs * 1000);
    if (!isWhole) {
      const { x, y, w, h } = rect ?? { x: 0, y: 0, w: 0, h: 0 };
      [x, y, w, h].forEach((v, i) => head.setUint16(MESSAGE_HEAD + 2 * i, v, true));
    }
    socket.send(message.subarray(0, at + (rect ? i420Bytes(rect.w, rect.h) : 0)));
    costs.add('send', performance.now() - t1);
    sent++;
    if (!rect) same++;
    else if (!isWhole) partly++;
    lastAtMs = atMs;
  }

  function picture(due: number, drawMs?: number, changed: CanvasRect | null = whole): void {
    const atMs = due - start;
    if (stopped || atMs < 0 || socket.readyState !== WebSocket.OPEN) return;
    if (drawMs !== undefined) costs.add('draw', drawMs);
    if (changed) owed = owed ? unionRect(owed, changed) : changed;
    if (!audio) sound.silenceUntil(atMs);
    if (socket.bufferedAmount > MAX_QUEUED_PICTURES * message.length) {
      heldBack++;
      return;
    }
    if (reading) {
      busy++;
      return;
    }
    reading = take(atMs).finally(() => (reading = null));
  }

  async function stop(): Promise<void> {
    await reading;
    // Picture and sound end together: a last picture carries the picture on
    // to where the sound got to (the shell may have held the latest ones
    // back), then silence carries the sound to the picture's end.
    const soundEndMs = sound.close();
    if (sent > 0 && soundEndMs > lastAtMs + frameMs && socket.readyState === WebSocket.OPEN) {
      // on the pictures' grid, or ffmpeg's constant rate would move it
      await take(lastAtMs + (Math.ceil((soundEndMs - lastAtMs) / frameMs) - 1) * frameMs);
    }
    if (sent > 0) sound.silenceUntil(lastAtMs + frameMs);
    if (audio) await closeAudio(audio);
    console.info(
      `local push: ${sent} pictures sent (${same} the same again, ${partly} in part), ` +
        `${heldBack} held back by the shell, ${busy} while reading, ` +
        `${unreadable} unreadable; ms a picture (mean/max): ${costs.text()}`,
    );
    try {
      socket.close();
    } catch {
      // closing is best effort
    }
    await invoke('local_push_stop');
  }

  return {
    port: push.port,
    picture,
    stop() {
      stopped ??= stop();
      return stopped;
    },
  };
}
