// The camera's picture on its way into the frame, at half its size (the
// picture-in-picture box shows it smaller still). The desktop engine draws a
// camera's video element into a canvas at 20 to 35 ms a frame, converting
// the whole picture through its graphics layer; reading the frame's own
// planes and scaling them here costs a few. The frame loop waits for the
// read of the camera's current picture (a few milliseconds), so the picture
// pushed shows the camera as it is at that frame's time, not a frame behind
// the sound; until the first read, and on an engine whose frames cannot be
// read, the element is drawn as it is.

import type { Picture, WorkCanvas, WorkCanvasFactory } from './windowPicture';

interface PlaneLayout {
  offset: number;
  stride: number;
}

interface CameraFrame {
  format: string | null;
  visibleRect: { width: number; height: number } | null;
  allocationSize(): number;
  copyTo(dest: Uint8Array): Promise<PlaneLayout[]>;
  close(): void;
}

type CameraFrameConstructor = new (source: CanvasImageSource, init: { timestamp: number }) => CameraFrame;

/**
 * Writes a `width` x `height` picture of 8-bit YUV 4:2:0 planes (BT.601,
 * limited range: what cameras give) as RGBA of half the size into `out`:
 * each pixel from the mean of its 2 x 2 luma samples and their one chroma
 * sample. `uStep` is the distance between neighbouring chroma samples (1
 * for I420's separate planes, 2 for NV12's interleaved one).
 */
export function yuvToHalfRgba(
  src: Uint8Array,
  width: number,
  height: number,
  [y, u, v]: PlaneLayout[],
  uStep: number,
  out: Uint8ClampedArray,
): void {
  const w = Math.floor(width / 2);
  const h = Math.floor(height / 2);
  let o = 0;
  for (let row = 0; row < h; row++) {
    const top = y.offset + 2 * row * y.stride;
    const below = top + y.stride;
    const uRow = u.offset + row * u.stride;
    const vRow = v.offset + row * v.stride;
    for (let x = 0; x < w; x++) {
      const l = src[top + 2 * x] + src[top + 2 * x + 1] + src[below + 2 * x] + src[below + 2 * x + 1];
      const c = 298 * ((l >> 2) - 16);
      const d = src[uRow + uStep * x] - 128;
      const e = src[vRow + uStep * x] - 128;
      out[o] = (c + 409 * e + 128) >> 8;
      out[o + 1] = (c - 100 * d - 208 * e + 128) >> 8;
      out[o + 2] = (c + 516 * d + 128) >> 8;
      out[o + 3] = 255;
      o += 4;
    }
  }
}

// Each format's planes as Y, U, V and the step between chroma samples.
function planesOf(format: string | null, layout: PlaneLayout[]): [PlaneLayout[], number] | null {
  if (format === 'I420' && layout.length === 3) return [layout, 1];
  if (format === 'NV12' && layout.length === 2) {
    const uv = layout[1];
    return [[layout[0], uv, { offset: uv.offset + 1, stride: uv.stride }], 2];
  }
  return null;
}

function browserCanvas(width: number, height: number): WorkCanvas {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  return c;
}

export class CameraPicture {
  private canvas: WorkCanvas | null = null;
  private image: ImageData | null = null;
  private buffer = new Uint8Array(0);
  private reading: Promise<void> | null = null;
  private ready = false;
  private works = typeof (globalThis as { VideoFrame?: unknown }).VideoFrame === 'function';

  constructor(private readonly makeCanvas: WorkCanvasFactory = browserCanvas) {}

  /**
   * Reads the camera's current picture and answers it, or null to draw the
   * element. A read still under way is waited for rather than doubled.
   */
  async grab(video: CanvasImageSource): Promise<Picture | null> {
    if (!this.works) return null;
    this.reading ??= this.read(video).finally(() => (this.reading = null));
    await this.reading;
    return this.ready && this.canvas && this.image
      ? {
          image: this.canvas as unknown as CanvasImageSource,
          width: this.canvas.width,
          height: this.canvas.height,
          pixels: this.image,
        }
      : null;
  }

  /** The camera went off: a picture read before is not shown again. */
  forget(): void {
    this.ready = false;
  }

  private async read(video: CanvasImageSource): Promise<void> {
    const Frame = (globalThis as { VideoFrame?: CameraFrameConstructor }).VideoFrame!;
    let frame: CameraFrame | null = null;
    try {
      frame = new Frame(video, { timestamp: 0 });
      const size = frame.allocationSize();
      if (this.buffer.length < size) this.buffer = new Uint8Array(size);
      const layout = await frame.copyTo(this.buffer.subarray(0, size));
      const planes = planesOf(frame.format, layout);
      const rect = frame.visibleRect;
      if (!planes || !rect) throw new Error(`camera picture ${frame.format}`);
      const w = Math.floor(rect.width / 2);
      const h = Math.floor(rect.height / 2);
      if (w < 1 || h < 1) return;
      if (!this.canvas || !this.image || this.canvas.width !== w || this.canvas.height !== h) {
        this.canvas ??= this.makeCanvas(w, h);
        this.canvas.width = w;
        this.canvas.height = h;
        this.image = this.canvas.getContext('2d')?.createImageData(w, h) ?? null;
        if (!this.image) throw new Error('no 2D context');
      }
      yuvToHalfRgba(this.buffer, rect.width, rect.height, planes[0], planes[1], this.image.data);
      this.canvas.getContext('2d')?.putImageData(this.image, 0, 0);
      this.ready = true;
    } catch {
      // Frames this engine cannot read: the element is drawn from now on.
      this.works = false;
      this.ready = false;
    } finally {
      frame?.close();
    }
  }
}
