import { describe, expect, it } from 'vitest';
import {
  binarizeMask,
  composeFrame,
  coverCrop,
  createFrameComposer,
  WHOLE_CANVAS,
  featherMask,
  pipBox,
  type CameraInput,
  type FrameInputs,
  type ScratchCanvas,
} from './compositor';
import { EMPTY_SCENE_TEXT, FOOTER_NOTE } from './sceneRenderer';
import { RecordingContext } from './testing/recordingContext';

const video = { tag: 'video' } as unknown as CanvasImageSource;
const windowFrame = { tag: 'window' } as unknown as CanvasImageSource;

function camera(over: Partial<CameraInput> = {}): CameraInput {
  return { enabled: false, frame: null, frameW: 0, frameH: 0, keyed: false, mask: null, ...over };
}

function inputs(over: Partial<FrameInputs> = {}): FrameInputs {
  return {
    board: { title: 'T', ts: 0, showOdds: false, rows: [] },
    background: 'board',
    windowFrame: null,
    windowW: 0,
    windowH: 0,
    camera: camera(),
    subtitle: null,
    logoMask: false,
    ...over,
  };
}

// Scratch canvases that record, so the keyed path can be followed.
function scratchFactory() {
  const made: { w: number; h: number; ctx: RecordingContext }[] = [];
  const factory = (w: number, h: number): ScratchCanvas => {
    const ctx = new RecordingContext(w, h);
    made.push({ w, h, ctx });
    return { canvas: { scratch: made.length } as unknown as CanvasImageSource, ctx: ctx.asContext() };
  };
  return { factory, made };
}

function compose(over: Partial<FrameInputs>, factory = scratchFactory().factory): RecordingContext {
  const ctx = new RecordingContext();
  composeFrame(ctx.asContext(), inputs(over), factory);
  return ctx;
}

describe('coverCrop and pipBox', () => {
  it.each([
    [[1920, 1080, 1280, 720], { sx: 0, sy: 0, sw: 1920, sh: 1080 }],
    [[1000, 1000, 1280, 720], { sx: 0, sy: 218.75, sw: 1000, sh: 562.5 }],
    [[3840, 1080, 1280, 720], { sx: 960, sy: 0, sw: 1920, sh: 1080 }],
    [[640, 480, 320, 180], { sx: 0, sy: 60, sw: 640, sh: 360 }],
    [[0, 1080, 1280, 720], { sx: 0, sy: 0, sw: 1, sh: 1 }],
    [[Number.NaN, 1, 1, 1], { sx: 0, sy: 0, sw: 1, sh: 1 }],
  ])('coverCrop(%j)', (args, expected) => {
    expect(coverCrop(...(args as [number, number, number, number]))).toEqual(expected);
  });

  it('puts the default box at the bottom left and limits odd sizes', () => {
    expect(pipBox()).toEqual({ x: 24, y: 516, w: 320, h: 180, radius: 12 });
    expect(pipBox(100, 100, -5, 500, 10)).toEqual({ x: 0, y: 90, w: 100, h: 10, radius: 5 });
  });
});

describe('mask passes', () => {
  it('binarizes categories above 0 and confidences from 0.5, missing values as background', () => {
    const out = new Uint8Array(4);
    binarizeMask([0, 1, 2], 2, 2, 'category', out);
    expect([...out]).toEqual([0, 255, 255, 0]);
    binarizeMask(new Float32Array([0.49, 0.5, 1, 0]), 2, 2, 'confidence', out);
    expect([...out]).toEqual([0, 255, 255, 0]);
  });

  it('feathers a single person pixel into a 3×3 patch of alpha 28, and edges by the pixels inside', () => {
    const src = new Uint8Array(25);
    src[12] = 255;
    const dst = new Uint8Array(25);
    featherMask(src, 5, 5, dst);
    const patch = [6, 7, 8, 11, 12, 13, 16, 17, 18];
    dst.forEach((v, i) => expect(v).toBe(patch.includes(i) ? 28 : 0));

    const corner = new Uint8Array([255, 0, 0, 0]);
    featherMask(corner, 2, 2, dst);
    expect([...dst.slice(0, 4)]).toEqual([64, 64, 64, 64]); // 255 / 4 = 63.75
  });
});

describe('composeFrame', () => {
  it.each([
    ['no frame yet', { background: 'window', windowFrame: null, windowW: 1920, windowH: 1080 }],
    ['a zero height', { background: 'window', windowFrame, windowW: 1920, windowH: 0 }],
  ] as const)('falls back to the board scene with %s', (_name, over) => {
    const ctx = compose(over);
    expect(ctx.texts()).toContain(EMPTY_SCENE_TEXT);
    expect(ctx.of('drawImage')).toHaveLength(0);
  });

  it('covers the canvas with a window and lays the note band over its foot', () => {
    const ctx = compose({ background: 'window', windowFrame, windowW: 1000, windowH: 1000 });
    expect(ctx.of('drawImage')[0].args).toEqual([windowFrame, 0, 218.75, 1000, 562.5, 0, 0, 1280, 720]);
    const band = ctx.of('fillRect').find((o) => o.args[1] === 684)!;
    expect(band.fillStyle).toBe('rgba(15, 23, 42, 0.72)');
    expect(ctx.textOp(FOOTER_NOTE)?.args.slice(1)).toEqual([640, 702]);
    expect(ctx.texts()).not.toContain(EMPTY_SCENE_TEXT);
  });

  it('masks the logo corner over either background', () => {
    for (const over of [{}, { background: 'window', windowFrame, windowW: 1280, windowH: 720 }] as const) {
      const ctx = compose({ ...over, logoMask: true });
      const fill = ctx.of('fill').find((o) => o.fillStyle === 'rgba(15, 23, 42, 0.88)');
      expect(fill).toBeDefined();
      expect(ctx.of('moveTo').some((o) => o.args[0] === 1106 && o.args[1] === 16)).toBe(true);
    }
  });

  // The fake type is half as wide as it is high: 'x' is 11 px wide at 22 px.
  describe('the subtitle', () => {
    const barFills = (c: RecordingContext) =>
      c.of('fill').filter((o) => o.fillStyle === 'rgba(15, 23, 42, 0.78)');
    // The bar's left edge: its rounded path starts 8 px in, on its top line.
    const barLeft = (c: RecordingContext) =>
      (c.of('moveTo').find((o) => o.args[1] === 632)?.args[0] as number) - 8;
    const shown = (c: RecordingContext) => c.of('fillText').find((o) => o.args[1] === 1250);
    const fivePriced = {
      title: 'T',
      ts: 0,
      showOdds: true,
      rows: Array.from({ length: 5 }, () => ({
        league: 'L',
        home: 'H',
        away: 'A',
        score: '1 : 0',
        elapsed: 60,
        statusShort: '2H',
        ah: 'x'.repeat(20), // 150 px at 15 px from x 216
        ou: null,
      })),
    };

    it('draws no bar for a blank subtitle', () => {
      expect(barFills(compose({ subtitle: '   ' }))).toHaveLength(0);
    });

    // Odds lines under the bar's band end at 366; the bar keeps 16 px clear of that.
    it.each([
      ['a short one at full size', 30, {}, 22, 'x'.repeat(30), 906],
      ['a long one in smaller type, whole', 100, {}, 17, 'x'.repeat(100), 386],
      ['a very long one cut short, never squeezed', 200, {}, 16, `${'x'.repeat(106)}…`, 380],
      ['one beside the lowest odds line', 100, { board: fivePriced }, 17, 'x'.repeat(100), 386],
      [
        'a very long one beside the lowest odds line',
        200,
        { board: fivePriced },
        16,
        `${'x'.repeat(105)}…`,
        388,
      ],
    ] as const)('lays out %s', (_case, length, over, size, text, left) => {
      const ctx = compose({ ...over, subtitle: `  ${'x'.repeat(length)} ` });
      const op = shown(ctx)!;
      expect(op.args).toEqual([text, 1250, 652]);
      expect(op.font).toMatch(new RegExp(`^500 ${size}px `));
      expect(op.textAlign).toBe('right');
      expect(barLeft(ctx)).toBe(left);
      expect(barFills(ctx)).toHaveLength(1);
    });

    it('keeps its full room over a captured window, whatever the board holds', () => {
      const ctx = compose({
        board: fivePriced,
        background: 'window',
        windowFrame,
        windowW: 1280,
        windowH: 720,
        subtitle: 'x'.repeat(200),
      });
      expect(barLeft(ctx)).toBe(380);
    });
  });

  it('draws no camera box while the camera has no picture size', () => {
    const ctx = compose({ camera: camera({ enabled: true, frame: video, frameW: 0, frameH: 480 }) });
    expect(ctx.of('clip')).toHaveLength(0);
  });

  it('shows the whole camera crop in the rounded box while keying has no mask yet', () => {
    const { factory, made } = scratchFactory();
    const ctx = compose(
      { camera: camera({ enabled: true, frame: video, frameW: 640, frameH: 480, keyed: true }) },
      factory,
    );
    expect(ctx.of('clip')).toHaveLength(1);
    expect(ctx.of('drawImage')[0].args).toEqual([video, 0, 60, 640, 360, 24, 516, 320, 180]);
    expect(made).toHaveLength(0);
  });

  it('keys the camera with the mask mapped by proportion onto the crop', () => {
    const { factory, made } = scratchFactory();
    const values = new Uint8Array(8 * 6).fill(1);
    const cam = camera({ enabled: true, frame: video, frameW: 640, frameH: 480, keyed: true });
    const ctx = compose(
      { camera: { ...cam, mask: { width: 8, height: 6, values, kind: 'category' } } },
      factory,
    );

    const [pip, mask] = made;
    expect([pip.w, pip.h, mask.w, mask.h]).toEqual([320, 180, 8, 6]);
    const keyedDraw = pip.ctx.of('drawImage')[1];
    expect(keyedDraw.compositeOp).toBe('destination-in');
    expect(keyedDraw.args.slice(1)).toEqual([0, 0.75, 8, 4.5, 0, 0, 320, 180]);
    expect(pip.ctx.globalCompositeOperation).toBe('source-over');
    const image = mask.ctx.of('putImageData')[0].args[0] as ImageData;
    expect([...image.data].filter((_, i) => i % 4 === 3).every((a) => a === 255)).toBe(true);
    expect(ctx.of('drawImage').at(-1)?.args).toEqual([{ scratch: 1 }, 24, 516]);
  });

  it('reuses scratch canvases while the mask size stays and remakes the mask canvas when it changes', () => {
    const { factory, made } = scratchFactory();
    const cam = camera({ enabled: true, frame: video, frameW: 640, frameH: 480, keyed: true });
    const frameWith = (w: number, h: number) =>
      compose(
        {
          camera: { ...cam, mask: { width: w, height: h, values: new Uint8Array(w * h), kind: 'category' } },
        },
        factory,
      );
    frameWith(4, 3);
    frameWith(4, 3);
    expect(made).toHaveLength(2);
    frameWith(8, 6);
    expect(made.map((m) => [m.w, m.h])).toEqual([
      [320, 180],
      [4, 3],
      [8, 6],
    ]);
  });

  it('leaves the context state as it found it', () => {
    const ctx = new RecordingContext();
    ctx.fillStyle = '#abcdef';
    const before = ctx.state();
    const cam = camera({ enabled: true, frame: video, frameW: 640, frameH: 480 });
    composeFrame(
      ctx.asContext(),
      inputs({
        background: 'window',
        windowFrame,
        windowW: 800,
        windowH: 600,
        logoMask: true,
        subtitle: 'hi',
        camera: cam,
      }),
      scratchFactory().factory,
    );
    expect(ctx.state()).toEqual(before);
  });
});

describe('createFrameComposer', () => {
  const cam = camera({ enabled: true, frame: video, frameW: 640, frameH: 480 });
  const row = {
    league: 'L',
    home: 'H',
    away: 'A',
    score: '1:0',
    elapsed: 3,
    statusShort: null,
    ah: null,
    ou: null,
  };

  it.each<[string, Partial<FrameInputs>, Partial<FrameInputs>, 'none' | 'camera' | 'whole']>([
    ['nothing', {}, {}, 'none'],
    [
      'the same second on the clock',
      { board: { title: 'T', ts: 1000, showOdds: false, rows: [] } },
      { board: { title: 'T', ts: 1999, showOdds: false, rows: [] } },
      'none',
    ],
    ['the clock', {}, { board: { title: 'T', ts: 1000, showOdds: false, rows: [] } }, 'whole'],
    ['a row', {}, { board: { title: 'T', ts: 0, showOdds: false, rows: [row] } }, 'whole'],
    ['the subtitle', {}, { subtitle: '进球' }, 'whole'],
    ['the logo mask', {}, { logoMask: true }, 'whole'],
    ['the camera picture', { camera: cam }, { camera: cam }, 'camera'],
    ['the camera turned on', {}, { camera: cam }, 'whole'],
    ['the camera turned off', { camera: cam }, {}, 'whole'],
    ['keying turned on', { camera: cam }, { camera: { ...cam, keyed: true } }, 'whole'],
    [
      'the window picture',
      { background: 'window', windowFrame, windowW: 1920, windowH: 1080 },
      { background: 'window', windowFrame, windowW: 1920, windowH: 1080 },
      'whole',
    ],
  ])('after %s changed it tells what to send again', (_name, first, second, expected) => {
    const composer = createFrameComposer(scratchFactory().factory);
    const ctx = new RecordingContext();
    expect(composer.compose(ctx.asContext(), inputs(first))).toEqual({ x: 0, y: 0, w: 1280, h: 720 });
    ctx.ops.length = 0;
    const changed = composer.compose(ctx.asContext(), inputs(second));
    if (expected === 'none') {
      expect(changed).toBeNull();
      expect(ctx.ops).toEqual([]);
    } else if (expected === 'camera') {
      expect(changed).toEqual({ x: 24, y: 516, w: 320, h: 180 });
      // Drawn again inside the camera's box only, the scene under its rounded corners too.
      expect(ctx.ops.slice(0, 3).map((o) => [o.op, o.args])).toEqual([
        ['save', []],
        ['beginPath', []],
        ['rect', [24, 516, 320, 180]],
      ]);
      expect(ctx.of('drawImage').some((o) => o.args[0] === video)).toBe(true);
      expect(ctx.texts()).toContain(FOOTER_NOTE);
    } else {
      expect(changed).toEqual({ x: 0, y: 0, w: 1280, h: 720 });
      expect(ctx.of('rect')).toEqual([]);
    }
  });

  it("writes camera pixels at the box's scale into the box, over the scene kept from under it once", () => {
    const composer = createFrameComposer(scratchFactory().factory);
    const ctx = new RecordingContext();
    let reads = 0;
    ctx.getImageData = (_x: number, _y: number, w: number, h: number) => {
      reads++;
      return { width: w, height: h, data: new Uint8ClampedArray(w * h * 4).fill(10) } as unknown as ImageData;
    };
    // A 4:3 picture: the box shows its rows 30 to 209.
    const data = new Uint8ClampedArray(320 * 240 * 4).fill(200);
    data.fill(50, 29 * 320 * 4, 30 * 320 * 4);
    const pixels = { width: 320, height: 240, data } as unknown as ImageData;
    const cam = camera({ enabled: true, frame: video, frameW: 320, frameH: 240, pixels });
    composer.compose(ctx.asContext(), inputs({ camera: cam }));
    ctx.ops.length = 0;
    for (let i = 0; i < 2; i++)
      expect(composer.compose(ctx.asContext(), inputs({ camera: cam }))).toEqual({
        x: 24,
        y: 516,
        w: 320,
        h: 180,
      });

    expect(reads).toBe(1);
    expect(ctx.texts().filter((t) => t === FOOTER_NOTE)).toHaveLength(1);
    expect(ctx.of('drawImage')).toEqual([]);
    const puts = ctx.of('putImageData');
    expect(puts.map((o) => o.args.slice(1))).toEqual([
      [24, 516],
      [24, 516],
    ]);
    const box = (puts[1].args[0] as ImageData).data;
    const red = (x: number, y: number) => box[(y * 320 + x) * 4];
    expect([red(0, 0), red(319, 179), red(160, 90), red(160, 0)]).toEqual([10, 10, 200, 200]);
    expect(red(3, 3)).toBeGreaterThan(10); // the corner's edge, in part
    expect(red(3, 3)).toBeLessThan(200);
  });

  it.each<[string, Partial<CameraInput>]>([
    ['at another scale', { frameW: 640, frameH: 360 }],
    ['keyed', { keyed: true }],
  ])('draws camera pixels %s', (_name, over) => {
    const composer = createFrameComposer(scratchFactory().factory);
    const ctx = new RecordingContext();
    const pixels = {
      width: 320,
      height: 180,
      data: new Uint8ClampedArray(320 * 180 * 4),
    } as unknown as ImageData;
    const cam = camera({ enabled: true, frame: video, frameW: 320, frameH: 180, pixels, ...over });
    if (over.frameW) cam.pixels = { ...pixels, width: 640, height: 360 } as unknown as ImageData;
    composer.compose(ctx.asContext(), inputs({ camera: cam }));
    ctx.ops.length = 0;
    composer.compose(ctx.asContext(), inputs({ camera: cam }));
    expect(ctx.of('putImageData')).toEqual([]);
    expect(ctx.of('drawImage').some((o) => o.args[0] === video)).toBe(true);
  });

  it('draws the whole frame on another canvas, which holds nothing of the last one', () => {
    const composer = createFrameComposer(scratchFactory().factory);
    composer.compose(new RecordingContext().asContext(), inputs());
    expect(composer.compose(new RecordingContext().asContext(), inputs())).toEqual(WHOLE_CANVAS);
  });
});
