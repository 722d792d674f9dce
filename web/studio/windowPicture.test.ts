import { describe, expect, it } from 'vitest';
import { WindowPicture, type Picture, type WorkCanvas } from './windowPicture';

// A picture is a flat grey level; a work canvas keeps the level last drawn
// into it, so the test sees which picture went where.
interface Img {
  level: number;
}
class Canvas implements WorkCanvas {
  level = -1;
  draws: unknown[][] = [];
  constructor(
    public width: number,
    public height: number,
  ) {}
  getContext() {
    return {
      drawImage: (img: Img | Canvas, ...rest: number[]) => {
        this.level = img.level;
        this.draws.push(rest);
      },
      getImageData: (_x: number, _y: number, w: number, h: number) => ({
        data: new Uint8ClampedArray(w * h * 4).fill(this.level),
      }),
    } as unknown as CanvasRenderingContext2D;
  }
}

function setup() {
  const made: Canvas[] = [];
  const wp = new WindowPicture((w, h) => {
    const c = new Canvas(w, h);
    made.push(c);
    return c;
  });
  const pic = (level: number, width = 1920, height = 1080): Picture => ({
    image: { level } as unknown as CanvasImageSource,
    width,
    height,
  });
  const levelOf = (p: Picture) => (p.image as unknown as Img).level;
  return { wp, pic, levelOf, made };
}

describe('WindowPicture', () => {
  it('holds the last bright picture over dark ones only while hold is on', () => {
    const { wp, pic, levelOf } = setup();
    // before any bright picture the dark one passes unchanged
    expect(levelOf(wp.process(pic(2), true, null))).toBe(2);
    expect(levelOf(wp.process(pic(120), true, null))).toBe(120);
    const held = wp.process(pic(5), true, null);
    expect(levelOf(held)).toBe(120);
    expect([held.width, held.height]).toEqual([1920, 1080]);
    expect(levelOf(wp.process(pic(5), false, null))).toBe(5);
    // brightness 6 counts as bright and becomes the new held frame
    expect(levelOf(wp.process(pic(6), true, null))).toBe(6);
    expect(levelOf(wp.process(pic(0), true, null))).toBe(6);
  });

  it('a forgotten held frame is never shown again', () => {
    const { wp, pic, levelOf } = setup();
    wp.process(pic(120), true, null);
    wp.forget();
    expect(levelOf(wp.process(pic(3), true, null))).toBe(3);
  });

  it('crops the held frame too, at least 8 pixels, reusing its canvases', () => {
    const { wp, pic, levelOf, made } = setup();
    wp.process(pic(200, 1000, 500), true, null);
    const out = wp.process(pic(1, 1000, 500), true, { x: 0.5, y: 0.2, w: 0.001, h: 0.5 });
    expect(levelOf(out)).toBe(200);
    expect([out.width, out.height]).toEqual([8, 250]);
    const crop = made.at(-1)!;
    expect(crop.draws.at(-1)).toEqual([500, 100, 8, 250, 0, 0, 8, 250]);
    wp.process(pic(200, 1000, 500), true, { x: 0, y: 0, w: 0.5, h: 0.5 });
    expect(made).toHaveLength(3); // probe, held frame, crop: made once each
  });
});
