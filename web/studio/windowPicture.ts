// The captured window's picture on its way into the frame: a black frame
// (a window that is being redrawn, minimised or switched) is replaced by the
// last bright one, and the chosen region is cut out. The work canvases are
// made once and resized only when the picture's size changes.

import { cropPixels, DARK_FRAME_BRIGHTNESS, probeBrightness, type CropRegion } from './frameMath';

export interface WorkCanvas {
  width: number;
  height: number;
  getContext(kind: '2d', options?: { willReadFrequently?: boolean }): CanvasRenderingContext2D | null;
}

export type WorkCanvasFactory = (width: number, height: number) => WorkCanvas;

export interface Picture {
  image: CanvasImageSource;
  width: number;
  height: number;
  /** The picture's RGBA pixels, where they were made in the page. */
  pixels?: ImageData;
}

function browserCanvas(width: number, height: number): WorkCanvas {
  const c = document.createElement('canvas');
  c.width = width;
  c.height = height;
  return c;
}

function sized(canvas: WorkCanvas, width: number, height: number): void {
  if (canvas.width !== width) canvas.width = width;
  if (canvas.height !== height) canvas.height = height;
}

export class WindowPicture {
  private probe: CanvasRenderingContext2D | null = null;
  private held: WorkCanvas | null = null;
  private heldValid = false;
  private crop: WorkCanvas | null = null;

  constructor(private readonly makeCanvas: WorkCanvasFactory = browserCanvas) {}

  /** Mean brightness of the picture on an 8 × 8 probe, or null without a 2D context. */
  private brightness(p: Picture): number | null {
    if (!this.probe) this.probe = this.makeCanvas(8, 8).getContext('2d', { willReadFrequently: true });
    if (!this.probe) return null;
    this.probe.drawImage(p.image, 0, 0, 8, 8);
    return probeBrightness(this.probe.getImageData(0, 0, 8, 8).data);
  }

  /** Drops the held frame: a window picked later must never show an earlier window's picture. */
  forget(): void {
    this.heldValid = false;
  }

  /** The picture after the black-frame hold and the crop. */
  process(source: Picture, hold: boolean, region: CropRegion | null): Picture {
    let p = source;
    const b = this.brightness(p);
    if (b !== null && b < DARK_FRAME_BRIGHTNESS) {
      if (hold && this.held && this.heldValid)
        p = {
          image: this.held as unknown as CanvasImageSource,
          width: this.held.width,
          height: this.held.height,
        };
    } else if (b !== null) {
      this.held ??= this.makeCanvas(p.width, p.height);
      sized(this.held, p.width, p.height);
      const ctx = this.held.getContext('2d');
      if (ctx) {
        ctx.drawImage(p.image, 0, 0);
        this.heldValid = true;
      }
    }
    if (!region) return p;
    const r = cropPixels(region, p.width, p.height);
    this.crop ??= this.makeCanvas(r.w, r.h);
    sized(this.crop, r.w, r.h);
    const ctx = this.crop.getContext('2d');
    if (!ctx) return p;
    ctx.drawImage(p.image, r.x, r.y, r.w, r.h, 0, 0, r.w, r.h);
    return { image: this.crop as unknown as CanvasImageSource, width: r.w, height: r.h };
  }
}
