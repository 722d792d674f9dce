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
import type { AudioMixer, MixChunk, MixTap } from './audioMixer';
import type { CanvasRect } from './compositor';

export const STREAM_FPS = 15;

const PICTURE_TYPE = 0;
const SOUND_TYPE = 1;
const CHANGE_TYPE = 2;
const MESSAGE_HEAD = 9;
const CHANGE_RECT_BYTES = 8;
const AUDIO_RATE = 48_000;
/** Pictures are not taken while this many still wait in the socket: the shell holds the page back. */
const MAX_QUEUED_PICTURES = 2;
/**
 * Sound that belongs this much later than the sound so far ends (the audio
 * clock stood still, or nothing came) goes on after silence; sound that
 * belongs this much earlier loses what was already sent for its time.
 * Anything less is drift, taken up without a gap.
 */
const SOUND_GAP_MS = 500;
/** Sound this close to where it belongs is left as it is. */
const DRIFT_TOLERANCE_MS = 4;
/**
 * Drift is taken up by stretching or squeezing a chunk by at most one sample
 * frame in this many: 0.4 %, a change of pace nobody hears, and beeps a
 * second apart stay within 4 ms of it. Sound further off than FAR_OFF_MS
 * goes at 2 %, so that it stays within 30 ms of the picture: on a busy machine the engine's
 * audio clock can lose over a per cent of its time for many seconds, and at
 * any slower pace the sound would fall further and further from the picture.
 * A listener may just notice the change of pitch while it lasts, which is
 * better than a gap or sound a tenth of a second off.
 */
const STRETCH_ONE_IN = 250;
const FAR_OFF_MS = 25;
const FAR_OFF_PACE = 5;
/**
 * Chunks (about half a second) the audio clock is read from before the first
 * is placed: the push's start keeps the page busy, and a first reading taken
 * then would place the sound late until drift correction had taken it back.
 */
const SETTLE_CHUNKS = 12;
/**
 * Chunks (about one and a half seconds) the first is held back at most
 * while a live input's delay into the mix is still being measured, so that
 * the sound starts where it belongs rather than being drawn there.
 */
const MEASURE_CHUNKS = 36;
/**
 * The audio clock's relation to the page's clock is judged over this long:
 * long enough that some chunk in it reached an idle page, short enough that
 * an audio clock running slow (a starved audio thread) is followed closely.
 */
const CLOCK_WINDOW_MS = 3_000;
/**
 * The same, for chunks the audio thread timed as it took them: those times
 * are late only by the few quanta the thread renders at a time, and a short
 * window follows an audio clock that loses time (a starved audio thread
 * loses 2 % and more) where a longer one lags it by what it lost meanwhile.
 */
const TAKEN_CLOCK_WINDOW_MS = 500;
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
  /** The studio's mix, whose sound goes with the pictures; none for a silent push. */
  mixer: Pick<AudioMixer, 'tap'> | null;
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

function writeHead(view: DataView, type: number, timeUs: number): void {
  view.setUint8(0, type);
  view.setBigUint64(1, BigInt(Math.max(0, Math.round(timeUs))), true);
}

/** One sound message at `timeUs`: interleaved s16le stereo sample frames. */
export function encodeSoundMessage(pcm: Int16Array, timeUs = 0): ArrayBuffer {
  const buffer = new ArrayBuffer(MESSAGE_HEAD + pcm.byteLength);
  writeHead(new DataView(buffer), SOUND_TYPE, timeUs);
  new Uint8Array(buffer, MESSAGE_HEAD).set(new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength));
  return buffer;
}

/**
 * Interleaved stereo `pcm` resampled to `frames` sample frames, its first and
 * last frames kept where they are, so that it joins its neighbours without a
 * step.
 */
export function stretchPcm(pcm: Int16Array, frames: number): Int16Array {
  const from = pcm.length / 2;
  const out = new Int16Array(2 * frames);
  if (from === 0) return out;
  const step = frames > 1 ? (from - 1) / (frames - 1) : 0;
  for (let j = 0; j < frames; j++) {
    const x = j * step;
    const i = Math.min(Math.floor(x), from - 1);
    const next = Math.min(i + 1, from - 1);
    const f = x - i;
    out[2 * j] = Math.round(pcm[2 * i] * (1 - f) + pcm[2 * next] * f);
    out[2 * j + 1] = Math.round(pcm[2 * i + 1] * (1 - f) + pcm[2 * next + 1] * f);
  }
  return out;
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

/**
 * The audio clock read on the page's clock. The tap's chunks carry the
 * context's frame numbers and the time the audio thread took each one's last
 * frame (or, where it could not say, when the page got it, later whenever
 * the page is busy). The audio thread renders a few quanta at a time, so the
 * least delay seen over the last while is the page's time of the audio
 * clock; judged anew over a moving window, it follows the two clocks' drift.
 */
export function createAudioClock(rate = AUDIO_RATE, windowMs = CLOCK_WINDOW_MS) {
  const seen: { at: number; lead: number }[] = [];
  return {
    /** A chunk whose sample frames end before `endFrame` was had at `receivedMs`. */
    observe(endFrame: number, receivedMs: number): void {
      seen.push({ at: receivedMs, lead: receivedMs - (endFrame * 1000) / rate });
      while (seen.length > 1 && seen[0].at < receivedMs - windowMs) seen.shift();
    },
    /** The page's time (ms) of sample frame `frame`. */
    timeOf(frame: number): number {
      let lead = Infinity;
      for (const s of seen) lead = Math.min(lead, s.lead);
      return (frame * 1000) / rate + (Number.isFinite(lead) ? lead : 0);
    },
  };
}

/**
 * The audio clock of the mix's chunks: judged over a short window where the
 * chunks say when the audio thread took them, over the long one where only
 * their arrival on the page times them.
 */
export function createMixClock(rate = AUDIO_RATE) {
  let clock: ReturnType<typeof createAudioClock> | null = null;
  return {
    /** A chunk whose sample frames end before `endFrame`, reaching the page at `receivedMs` and taken at `takenMs`. */
    observe(endFrame: number, receivedMs: number, takenMs?: number): void {
      clock ??= createAudioClock(rate, takenMs === undefined ? CLOCK_WINDOW_MS : TAKEN_CLOCK_WINDOW_MS);
      clock.observe(endFrame, takenMs ?? receivedMs);
    },
    /** The page's time (ms) of sample frame `frame`. */
    timeOf(frame: number): number {
      return clock ? clock.timeOf(frame) : (frame * 1000) / rate;
    },
  };
}

/**
 * The sound's timeline: sample frames counted from the push's start, so the
 * sound never drifts from the clock it is stamped with, and never has a gap
 * of its own. Each chunk says where on the push's clock it belongs; where it
 * belongs a little later or earlier than the timeline has got to (the two
 * clocks drift apart), the chunk is stretched or squeezed by a few sample
 * frames until they meet again. Where none came for a while (before the
 * first chunk, a push without a sound source) silence fills the time up.
 */
export function createSoundTimeline(send: (message: ArrayBuffer) => void) {
  let frames = 0;
  let ended = false;
  // What the timeline did to the sound, for the push's summary (sample frames).
  const changes = { gaps: 0, silence: 0, cut: 0, stretched: 0, squeezed: 0 };
  const silence = new Int16Array(2 * SILENCE_PIECE);
  const timeUs = () => (frames * 1e6) / AUDIO_RATE;
  function silenceUntil(ms: number): void {
    let owed = Math.round((ms * AUDIO_RATE) / 1000) - frames;
    while (owed > 0) {
      const n = Math.min(owed, SILENCE_PIECE);
      send(encodeSoundMessage(silence.subarray(0, 2 * n), timeUs()));
      frames += n;
      owed -= n;
    }
  }
  return {
    silenceUntil,
    /** The push is ending: chunks that come later are not part of it. Answers where the sound got to. */
    close(): number {
      ended = true;
      return (frames * 1000) / AUDIO_RATE;
    },
    /** What was done to keep the sound where it belongs, in words for the push's summary. */
    text(): string {
      const ms = (n: number) => ((n * 1000) / AUDIO_RATE).toFixed(0);
      return (
        `sound ${ms(changes.stretched)} ms stretched, ${ms(changes.squeezed)} ms squeezed, ` +
        `${changes.gaps} gaps (${ms(changes.silence)} ms), ${ms(changes.cut)} ms cut`
      );
    },
    /** Interleaved stereo sample frames whose first belongs at `startMs` on the push's clock. */
    chunk(pcm: Int16Array, startMs: number): void {
      if (ended) return;
      if (frames === 0 || startMs - (frames * 1000) / AUDIO_RATE > SOUND_GAP_MS) {
        const before = frames;
        silenceUntil(startMs);
        if (before > 0) {
          changes.gaps++;
          changes.silence += frames - before;
        }
      }
      const ahead = startMs - (frames * 1000) / AUDIO_RATE;
      const owed = Math.round((ahead * AUDIO_RATE) / 1000);
      let part = pcm;
      if (ahead < (frames === 0 ? 0 : -SOUND_GAP_MS)) {
        part = pcm.subarray(Math.min(pcm.length, -2 * owed));
        if (frames > 0) changes.cut += (pcm.length - part.length) / 2;
      } else if (Math.abs(ahead) > DRIFT_TOLERANCE_MS) {
        const pace = Math.abs(ahead) > FAR_OFF_MS ? FAR_OFF_PACE : 1;
        const most = Math.max(1, Math.floor((pace * pcm.length) / 2 / STRETCH_ONE_IN));
        const change = Math.max(-most, Math.min(most, owed));
        part = stretchPcm(pcm, pcm.length / 2 + change);
        if (change > 0) changes.stretched += change;
        else changes.squeezed -= change;
      }
      if (part.length === 0) return;
      send(encodeSoundMessage(part, timeUs()));
      frames += part.length / 2;
    },
  };
}

/**
 * A figure that holds for a while and then steps, for the push's summary:
 * where it began and each step of at least `step`, with when it came (ms
 * into the push); past `most` steps only their number is kept.
 */
function createSteps(step = 5, most = 12) {
  const steps: string[] = [];
  let value = NaN;
  let count = 0;
  return {
    add(next: number, atMs: number) {
      if (!Number.isNaN(value) && Math.abs(next - value) < step) return;
      if (!Number.isNaN(value)) count++;
      if (steps.length <= most) steps.push(`${next.toFixed(0)} from ${(atMs / 1000).toFixed(0)} s`);
      value = next;
    },
    text(): string {
      if (Number.isNaN(value)) return '-';
      return steps.join(', ') + (count > most ? ` (${count} steps)` : '');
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
  let tap: MixTap | null = null;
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
    // Sound is placed by the audio clock's time of each chunk, as the audio
    // thread read it, not by when the page got round to it.
    const clock = createMixClock();
    const early: MixChunk[] = [];
    const inputDelays = createSteps();
    let settled = false;
    tap = options.mixer
      ? await options.mixer.tap((chunk) => {
          clock.observe(chunk.frame + chunk.pcm.length / 2, performance.now(), chunk.takenMs);
          early.push(chunk);
          const measuring = chunk.inputDelayMs === null && early.length < MEASURE_CHUNKS;
          if (!settled && (early.length < SETTLE_CHUNKS || measuring)) return;
          settled = true;
          // A live input reached the mix that much after the page had it:
          // its sound belongs that much earlier than the mix's clock says.
          const inputDelayMs = chunk.inputDelayMs ?? 0;
          inputDelays.add(inputDelayMs, performance.now() - start);
          for (const { frame, pcm } of early.splice(0))
            sound.chunk(pcm, clock.timeOf(frame) - start - inputDelayMs);
        })
      : null;
    return running({ port, socket, reader, tap, sound, inputDelays, start, width, height, fps });
  } catch (e) {
    tap?.close();
    try {
      ws?.close();
    } catch {
      // closing is best effort
    }
    await invoke('local_push_stop').catch(() => undefined);
    throw e;
  }
}

interface RunningPush {
  port: number;
  socket: WebSocket;
  reader: PictureReader;
  tap: MixTap | null;
  sound: ReturnType<typeof createSoundTimeline>;
  inputDelays: ReturnType<typeof createSteps>;
  start: number;
  width: number;
  height: number;
  fps: number;
}

function running(push: RunningPush): LocalPushHandle {
  const { socket, reader, tap, sound, inputDelays, start, width, height } = push;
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
    if (!tap) sound.silenceUntil(atMs);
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
    tap?.close();
    console.info(
      `local push: ${sent} pictures sent (${same} the same again, ${partly} in part), ` +
        `${heldBack} held back by the shell, ${busy} while reading, ` +
        `${unreadable} unreadable; ms a picture (mean/max): ${costs.text()}; ${sound.text()}; ` +
        `live input delay taken off (ms) ${inputDelays.text()}`,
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
