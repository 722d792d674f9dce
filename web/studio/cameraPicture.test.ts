import { afterEach, describe, expect, it, vi } from 'vitest';
import { CameraPicture, yuvToHalfRgba } from './cameraPicture';
import type { WorkCanvas } from './windowPicture';

// A 4 x 2 picture: a left half of luma 16 (black) and a right half of 235
// (white), each with neutral chroma, then a reddish chroma sample on the right.
const I420 = [16, 16, 235, 235, 16, 16, 235, 235, 128, 90, 128, 240];

describe('yuvToHalfRgba', () => {
  it('averages 2 x 2 luma with its chroma into one pixel, for I420 and for NV12', () => {
    const i420 = new Uint8Array(I420);
    const out = new Uint8ClampedArray(8);
    const layout = [
      { offset: 0, stride: 4 },
      { offset: 8, stride: 2 },
      { offset: 10, stride: 2 },
    ];
    yuvToHalfRgba(i420, 4, 2, layout, 1, out);
    expect([...out]).toEqual([0, 0, 0, 255, 255, 179, 178, 255]);
    // The same picture with its chroma interleaved, rows padded to 6 bytes.
    const nv12 = new Uint8Array([16, 16, 235, 235, 0, 0, 16, 16, 235, 235, 0, 0, 128, 128, 90, 240, 0, 0]);
    const nvOut = new Uint8ClampedArray(8);
    const uv = { offset: 12, stride: 6 };
    yuvToHalfRgba(nv12, 4, 2, [{ offset: 0, stride: 6 }, uv, { offset: 13, stride: 6 }], 2, nvOut);
    expect([...nvOut]).toEqual([...out]);
  });
});

class FakeCanvas implements WorkCanvas {
  put: unknown[] = [];
  constructor(
    public width: number,
    public height: number,
  ) {}
  getContext() {
    return {
      createImageData: (w: number, h: number) => ({
        width: w,
        height: h,
        data: new Uint8ClampedArray(w * h * 4),
      }),
      putImageData: (image: ImageData) => this.put.push([...image.data]),
    } as unknown as CanvasRenderingContext2D;
  }
}

function frameClass(format: string) {
  return class {
    format = format;
    visibleRect = { width: 4, height: 2 };
    static made = 0;
    static closed = 0;
    constructor() {
      (this.constructor as unknown as { made: number }).made++;
    }
    allocationSize() {
      return 12;
    }
    async copyTo(dest: Uint8Array) {
      dest.set(I420);
      return [
        { offset: 0, stride: 4 },
        { offset: 8, stride: 2 },
        { offset: 10, stride: 2 },
      ];
    }
    close() {
      (this.constructor as unknown as { closed: number }).closed++;
    }
  };
}

describe('CameraPicture', () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });
  const video = {} as CanvasImageSource;

  it('answers the picture read at the time it is asked for, at half size, and nothing once forgotten', async () => {
    const Frame = frameClass('I420');
    vi.stubGlobal('VideoFrame', Frame);
    const canvases: FakeCanvas[] = [];
    const camera = new CameraPicture((w, h) => canvases[canvases.push(new FakeCanvas(w, h)) - 1]);
    const picture = await camera.grab(video);
    expect(picture).toMatchObject({ image: canvases[0], width: 2, height: 1 });
    expect(canvases[0].put).toHaveLength(1);
    expect(canvases[0].put[0]).toEqual([0, 0, 0, 255, 255, 179, 178, 255]);
    expect([...picture!.pixels!.data]).toEqual(canvases[0].put[0]); // its pixels, as the canvas holds them
    // Two asks while one read is under way share that read.
    const [a, b] = await Promise.all([camera.grab(video), camera.grab(video)]);
    expect(a).toEqual(b);
    expect(Frame.made).toBe(2);
    camera.forget();
    expect(Frame.closed).toBe(Frame.made); // every frame read is let go
  });

  it('draws the element from then on when the engine gives frames it cannot read', async () => {
    const Frame = frameClass('RGBA');
    vi.stubGlobal('VideoFrame', Frame);
    const camera = new CameraPicture((w, h) => new FakeCanvas(w, h));
    expect(await camera.grab(video)).toBeNull();
    expect(Frame.closed).toBe(1);
    expect(await camera.grab(video)).toBeNull();
    expect(Frame.closed).toBe(1); // not tried again
  });
});
