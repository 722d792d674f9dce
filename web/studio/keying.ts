// Person masks for the camera picture-in-picture, from the vision kit's image
// segmenter. The kit is loaded on demand: its runtime is large and only a
// host who turns on both the camera and keying needs it. When the runtime or
// the model cannot be had, the wrapper reports "unavailable" and the studio
// shows the whole camera picture instead.

export type SegmenterState = 'idle' | 'loading' | 'ready' | 'unavailable';

export interface PersonMask {
  width: number;
  height: number;
  /** One byte a pixel, row by row: 1 person, 0 background (confidences for other kinds). */
  values: Uint8Array | Float32Array | ArrayLike<number>;
  kind: string;
}

export const VISION_WASM_BASE = '/mediapipe/wasm';
export const SEGMENTER_MODEL_PATH = '/mediapipe/selfie_segmenter.tflite';

interface KitMask {
  width: number;
  height: number;
  getAsUint8Array(): Uint8Array;
}

interface KitResult {
  categoryMask?: KitMask;
  close?(): void;
}

interface KitSegmenter {
  segmentForVideo(video: HTMLVideoElement, timestamp: number): KitResult | undefined;
  close(): void;
}

/** The operations of the vision kit the wrapper uses, in their calling order. */
export interface VisionKit {
  forVisionTasks(wasmBase: string): Promise<unknown>;
  createSegmenter(fileset: unknown, delegate: 'GPU' | 'CPU'): Promise<KitSegmenter>;
}

async function loadVisionKit(): Promise<VisionKit> {
  const kit = await import('@mediapipe/tasks-vision');
  return {
    forVisionTasks: (base) => kit.FilesetResolver.forVisionTasks(base),
    createSegmenter: (fileset, delegate) =>
      kit.ImageSegmenter.createFromOptions(
        fileset as Awaited<ReturnType<typeof kit.FilesetResolver.forVisionTasks>>,
        {
          baseOptions: { modelAssetPath: SEGMENTER_MODEL_PATH, delegate },
          runningMode: 'VIDEO',
          outputCategoryMask: true,
          outputConfidenceMasks: false,
        },
      ) as unknown as Promise<KitSegmenter>,
  };
}

let kitLoader: () => Promise<VisionKit> = loadVisionKit;
let segmenter: KitSegmenter | null = null;
let state: SegmenterState = 'idle';
let lastTimestamp = 0;
let generation = 0;

/** Replaces the vision kit (tests); null restores the packaged one. */
export function setVisionKitLoader(loader: (() => Promise<VisionKit>) | null): void {
  kitLoader = loader ?? loadVisionKit;
}

export function segmenterState(): SegmenterState {
  return state;
}

function closeQuietly(target: { close?(): void } | null | undefined): void {
  try {
    target?.close?.();
  } catch {
    // Releasing kit memory that is already gone is not worth a report.
  }
}

export async function loadSegmenter(): Promise<boolean> {
  if (state === 'ready') return true;
  if (state === 'loading') return false;
  state = 'loading';
  const token = ++generation;
  let made: KitSegmenter;
  try {
    const kit = await kitLoader();
    const fileset = await kit.forVisionTasks(VISION_WASM_BASE);
    try {
      made = await kit.createSegmenter(fileset, 'GPU');
    } catch {
      made = await kit.createSegmenter(fileset, 'CPU');
    }
  } catch {
    if (generation === token) {
      segmenter = null;
      state = 'unavailable';
    }
    return false;
  }
  if (generation !== token) {
    closeQuietly(made);
    return false;
  }
  segmenter = made;
  state = 'ready';
  return true;
}

/** The kit marks the person with category 0; the compositor wants 1 there. */
export function toPersonMask(bytes: ArrayLike<number>): Uint8Array {
  const out = new Uint8Array(bytes.length);
  for (let i = 0; i < bytes.length; i++) out[i] = bytes[i] === 0 ? 1 : 0;
  return out;
}

export function segmentFrame(video: HTMLVideoElement, timestamp: number): PersonMask | null {
  if (state !== 'ready' || !segmenter) return null;
  if (!video || video.readyState < 2 || !video.videoWidth || !video.videoHeight) return null;
  // The kit refuses a timestamp that does not increase.
  const ts = Math.max(timestamp, lastTimestamp + 1);
  lastTimestamp = ts;
  let result: KitResult | undefined;
  try {
    result = segmenter.segmentForVideo(video, ts);
    const mask = result?.categoryMask;
    if (!mask) return null;
    return {
      width: mask.width,
      height: mask.height,
      values: toPersonMask(mask.getAsUint8Array()),
      kind: 'category',
    };
  } catch {
    return null;
  } finally {
    closeQuietly(result);
  }
}

export function closeSegmenter(): void {
  generation++;
  closeQuietly(segmenter);
  segmenter = null;
  state = 'idle';
  lastTimestamp = 0;
}
