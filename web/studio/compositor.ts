// One complete studio frame: the background (board scene or a captured window
// cut to cover the canvas), the logo mask, the subtitle bar and the camera
// picture-in-picture with its optional keying. Keying reuses its buffers and
// scratch canvases while sizes stay put, so steady frames allocate nothing.
import type { PersonMask } from './keying';
import {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  clockText,
  drawBoardScene,
  ellipsize,
  font,
  FOOTER_HEIGHT,
  FOOTER_NOTE,
  lowestOddsLine,
  SCENE_COLORS,
  type BoardScene,
} from './sceneRenderer';

export const PIP_WIDTH = 320;
export const PIP_HEIGHT = 180;
export const PIP_MARGIN = 24;
export const PIP_RADIUS = 12;
const SUBTITLE_MAX_WIDTH = CANVAS_WIDTH - 420;
const SUBTITLE_RIGHT = CANVAS_WIDTH - 16;
const SUBTITLE_TOP = CANVAS_HEIGHT - FOOTER_HEIGHT - 40 - 12;
const SUBTITLE_PADDING = 14;
// A long subtitle steps its type down to this size before it is cut short:
// squeezing it sideways to fit turns it into a smear in the preview and on air.
const SUBTITLE_SIZES = [22, 21, 20, 19, 18, 17, 16];
// The least room the bar keeps when it gives way to the lowest row's odds.
const SUBTITLE_MIN_WIDTH = 200;
const NOTE_BAND_FILL = 'rgba(15, 23, 42, 0.72)';
const LOGO_MASK_FILL = 'rgba(15, 23, 42, 0.88)';
const SUBTITLE_BAR_FILL = 'rgba(15, 23, 42, 0.78)';
const SUBTITLE_TEXT_COLOR = '#f8fafc';

export interface CameraInput {
  enabled: boolean;
  frame: CanvasImageSource | null;
  frameW: number;
  frameH: number;
  keyed: boolean;
  mask: PersonMask | null;
  /** The frame's own RGBA pixels, `frameW` x `frameH`, when the page has them. */
  pixels?: ImageData | null;
}

export interface FrameInputs {
  board: BoardScene;
  background: 'board' | 'window';
  windowFrame: CanvasImageSource | null;
  windowW: number;
  windowH: number;
  camera: CameraInput;
  subtitle: string | null;
  logoMask: boolean;
}

export interface PipBox {
  x: number;
  y: number;
  w: number;
  h: number;
  radius: number;
}

export interface CropRect {
  sx: number;
  sy: number;
  sw: number;
  sh: number;
}

export interface ScratchCanvas {
  canvas: CanvasImageSource;
  ctx: CanvasRenderingContext2D;
}

export type CanvasFactory = (w: number, h: number) => ScratchCanvas;

export interface ScratchEntry {
  factory: CanvasFactory;
  w: number;
  h: number;
  scratch: ScratchCanvas;
  imgData: ImageData | null;
}

const slots: { pip: ScratchEntry | null; mask: ScratchEntry | null } = { pip: null, mask: null };
let binaryBuffer = new Uint8Array(0);
let alphaBuffer = new Uint8Array(0);

export function createScratchCanvas(w: number, h: number): ScratchCanvas {
  const canvas = document.createElement('canvas');
  canvas.width = w;
  canvas.height = h;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('Canvas2D 不可用');
  return { canvas, ctx };
}

export function scratchCanvas(factory: CanvasFactory, w: number, h: number, slot: string): ScratchEntry {
  const key = slot === 'pip' ? 'pip' : 'mask';
  const held = slots[key];
  if (held && held.factory === factory && held.w === w && held.h === h) return held;
  const entry: ScratchEntry = { factory, w, h, scratch: factory(w, h), imgData: null };
  slots[key] = entry;
  return entry;
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}

export function pipBox(
  canvasW = CANVAS_WIDTH,
  canvasH = CANVAS_HEIGHT,
  margin = PIP_MARGIN,
  w = PIP_WIDTH,
  h = PIP_HEIGHT,
): PipBox {
  const bw = clamp(w, 1, canvasW);
  const bh = clamp(h, 1, canvasH);
  const m = Math.max(0, margin);
  return {
    x: m,
    y: Math.max(0, canvasH - m - bh),
    w: bw,
    h: bh,
    radius: Math.min(PIP_RADIUS, Math.floor(Math.min(bw, bh) / 2)),
  };
}

function positive(v: number): boolean {
  return Number.isFinite(v) && v > 0;
}

export function coverCrop(srcW: number, srcH: number, dstW: number, dstH: number): CropRect {
  if (![srcW, srcH, dstW, dstH].every(positive)) return { sx: 0, sy: 0, sw: 1, sh: 1 };
  const a = srcW / srcH;
  const r = dstW / dstH;
  let sw = srcW;
  let sh = srcH;
  if (a > r) sw = srcH * r;
  else if (a < r) sh = srcW / r;
  return { sx: (srcW - sw) / 2, sy: (srcH - sh) / 2, sw, sh };
}

type PathContext = Pick<CanvasRenderingContext2D, 'beginPath' | 'moveTo' | 'lineTo' | 'arcTo' | 'closePath'>;

export function roundRectPath(ctx: PathContext, x: number, y: number, w: number, h: number, r: number): void {
  const rr = clamp(r, 0, Math.min(w, h) / 2);
  ctx.beginPath();
  ctx.moveTo(x + rr, y);
  ctx.lineTo(x + w - rr, y);
  ctx.arcTo(x + w, y, x + w, y + rr, rr);
  ctx.lineTo(x + w, y + h - rr);
  ctx.arcTo(x + w, y + h, x + w - rr, y + h, rr);
  ctx.lineTo(x + rr, y + h);
  ctx.arcTo(x, y + h, x, y + h - rr, rr);
  ctx.lineTo(x, y + rr);
  ctx.arcTo(x, y, x + rr, y, rr);
  ctx.closePath();
}

export function binarizeMask(
  values: ArrayLike<number>,
  w: number,
  h: number,
  kind: string,
  out: Uint8Array,
): void {
  const n = Math.floor(w) * Math.floor(h);
  const category = kind === 'category';
  for (let i = 0; i < n; i++) {
    const v = i < values.length ? values[i] : 0;
    out[i] = (category ? v > 0 : v >= 0.5) ? 255 : 0;
  }
}

export function featherMask(src: Uint8Array, w: number, h: number, dst: Uint8Array): void {
  if (!(w > 0) || !(h > 0)) return;
  for (let y = 0; y < h; y++) {
    const y0 = Math.max(0, y - 1);
    const y1 = Math.min(h - 1, y + 1);
    for (let x = 0; x < w; x++) {
      const x0 = Math.max(0, x - 1);
      const x1 = Math.min(w - 1, x + 1);
      let sum = 0;
      for (let yy = y0; yy <= y1; yy++) {
        const rowStart = yy * w;
        for (let xx = x0; xx <= x1; xx++) sum += src[rowStart + xx];
      }
      dst[y * w + x] = Math.floor(sum / ((y1 - y0 + 1) * (x1 - x0 + 1)) + 0.5);
    }
  }
}

function drawWindowBackground(
  ctx: CanvasRenderingContext2D,
  frame: CanvasImageSource,
  w: number,
  h: number,
): void {
  const c = coverCrop(w, h, CANVAS_WIDTH, CANVAS_HEIGHT);
  ctx.drawImage(frame, c.sx, c.sy, c.sw, c.sh, 0, 0, CANVAS_WIDTH, CANVAS_HEIGHT);
  ctx.save();
  ctx.fillStyle = NOTE_BAND_FILL;
  ctx.fillRect(0, CANVAS_HEIGHT - FOOTER_HEIGHT, CANVAS_WIDTH, FOOTER_HEIGHT);
  ctx.font = font(400, 14);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  ctx.fillStyle = SCENE_COLORS.muted;
  ctx.fillText(FOOTER_NOTE, CANVAS_WIDTH / 2, CANVAS_HEIGHT - FOOTER_HEIGHT / 2);
  ctx.restore();
}

function drawLogoMask(ctx: CanvasRenderingContext2D): void {
  ctx.save();
  roundRectPath(ctx, CANVAS_WIDTH - 168 - 16, 16, 168, 64, 10);
  ctx.fillStyle = LOGO_MASK_FILL;
  ctx.fill();
  ctx.restore();
}

// `clearOf`: the right end of a line the bar must not cover (the board's
// lowest odds line, which runs under the bar's band).
function drawSubtitle(ctx: CanvasRenderingContext2D, text: string, clearOf: number | null): void {
  ctx.save();
  let room = SUBTITLE_MAX_WIDTH;
  if (clearOf !== null) {
    room = Math.max(SUBTITLE_MIN_WIDTH, Math.min(room, SUBTITLE_RIGHT - 2 * SUBTITLE_PADDING - clearOf - 16));
  }
  for (const size of SUBTITLE_SIZES) {
    ctx.font = font(500, size);
    if (ctx.measureText(text).width <= room) break;
  }
  const shown = ellipsize(ctx, text, room);
  const m = ctx.measureText(shown).width;
  roundRectPath(
    ctx,
    SUBTITLE_RIGHT - (m + 2 * SUBTITLE_PADDING),
    SUBTITLE_TOP,
    m + 2 * SUBTITLE_PADDING,
    40,
    8,
  );
  ctx.fillStyle = SUBTITLE_BAR_FILL;
  ctx.fill();
  ctx.textAlign = 'right';
  ctx.textBaseline = 'middle';
  ctx.fillStyle = SUBTITLE_TEXT_COLOR;
  ctx.fillText(shown, SUBTITLE_RIGHT - SUBTITLE_PADDING, SUBTITLE_TOP + 20);
  ctx.restore();
}

function keyedPip(
  camera: CameraInput,
  mask: PersonMask,
  crop: CropRect,
  box: PipBox,
  factory: CanvasFactory,
): CanvasImageSource {
  const pip = scratchCanvas(factory, box.w, box.h, 'pip').scratch;
  pip.ctx.clearRect(0, 0, box.w, box.h);
  pip.ctx.drawImage(camera.frame!, crop.sx, crop.sy, crop.sw, crop.sh, 0, 0, box.w, box.h);

  const mw = Math.floor(mask.width);
  const mh = Math.floor(mask.height);
  const n = mw * mh;
  if (binaryBuffer.length !== n) binaryBuffer = new Uint8Array(n);
  if (alphaBuffer.length !== n) alphaBuffer = new Uint8Array(n);
  binarizeMask(mask.values, mw, mh, mask.kind, binaryBuffer);
  featherMask(binaryBuffer, mw, mh, alphaBuffer);

  const maskEntry = scratchCanvas(factory, mw, mh, 'mask');
  maskEntry.imgData ??= maskEntry.scratch.ctx.createImageData(mw, mh);
  const data = maskEntry.imgData.data;
  for (let i = 0; i < n; i++) {
    const o = i * 4;
    data[o] = 255;
    data[o + 1] = 255;
    data[o + 2] = 255;
    data[o + 3] = alphaBuffer[i];
  }
  maskEntry.scratch.ctx.putImageData(maskEntry.imgData, 0, 0);

  // The mask may have its own resolution: take the same share of it as of the frame.
  const fx = mw / camera.frameW;
  const fy = mh / camera.frameH;
  pip.ctx.globalCompositeOperation = 'destination-in';
  pip.ctx.drawImage(
    maskEntry.scratch.canvas,
    crop.sx * fx,
    crop.sy * fy,
    crop.sw * fx,
    crop.sh * fy,
    0,
    0,
    box.w,
    box.h,
  );
  pip.ctx.globalCompositeOperation = 'source-over';
  return pip.canvas;
}

function drawCamera(ctx: CanvasRenderingContext2D, camera: CameraInput, factory: CanvasFactory): void {
  const box = pipBox();
  const crop = coverCrop(camera.frameW, camera.frameH, box.w, box.h);
  const mask = camera.mask;
  const keyed = camera.keyed && mask !== null && mask.width > 0 && mask.height > 0;
  // The keyed picture is built before the clip is set, so a failing scratch
  // canvas leaves the frame's state untouched.
  const picture = keyed ? keyedPip(camera, mask, crop, box, factory) : null;
  ctx.save();
  roundRectPath(ctx, box.x, box.y, box.w, box.h, box.radius);
  ctx.clip();
  if (picture) ctx.drawImage(picture, box.x, box.y);
  else ctx.drawImage(camera.frame!, crop.sx, crop.sy, crop.sw, crop.sh, box.x, box.y, box.w, box.h);
  ctx.restore();
}

export function composeFrame(
  ctx: CanvasRenderingContext2D,
  inputs: FrameInputs,
  factory: CanvasFactory = createScratchCanvas,
): void {
  const windowShown =
    inputs.background === 'window' && !!inputs.windowFrame && inputs.windowW > 0 && inputs.windowH > 0;
  if (windowShown) {
    drawWindowBackground(ctx, inputs.windowFrame!, inputs.windowW, inputs.windowH);
  } else {
    drawBoardScene(ctx, inputs.board);
  }
  if (inputs.logoMask) drawLogoMask(ctx);
  const subtitle = (inputs.subtitle ?? '').trim();
  if (subtitle) {
    const odds = windowShown ? null : lowestOddsLine(ctx, inputs.board);
    // 7 px: half the odds line's 15 px type.
    const underBar = odds !== null && odds.y + 7 >= SUBTITLE_TOP && odds.y - 7 <= SUBTITLE_TOP + 40;
    drawSubtitle(ctx, subtitle, underBar ? odds.right : null);
  }
  const cam = inputs.camera;
  if (cam && cam.enabled && cam.frame && cam.frameW > 0 && cam.frameH > 0) drawCamera(ctx, cam, factory);
}

/** A part of the canvas, in whole pixels. */
export interface CanvasRect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export const WHOLE_CANVAS: CanvasRect = { x: 0, y: 0, w: CANVAS_WIDTH, h: CANVAS_HEIGHT };

function cameraShown(inputs: FrameInputs): boolean {
  const cam = inputs.camera;
  return !!cam && cam.enabled && !!cam.frame && cam.frameW > 0 && cam.frameH > 0;
}

function windowShown(inputs: FrameInputs): boolean {
  return inputs.background === 'window' && !!inputs.windowFrame && inputs.windowW > 0 && inputs.windowH > 0;
}

// Everything a frame shows apart from the moving pictures (window and
// camera), as the scene draws it: equal keys draw equal pixels.
function stillKey(inputs: FrameInputs): string {
  const { board } = inputs;
  return JSON.stringify([
    board.title,
    clockText(board.ts),
    board.showOdds,
    board.rows,
    windowShown(inputs),
    cameraShown(inputs),
    inputs.camera?.keyed ?? false,
    (inputs.subtitle ?? '').trim(),
    inputs.logoMask,
  ]);
}

/**
 * Coverage (0 to 255) of each pixel of a `w` x `h` box by its rounded
 * rectangle of corner radius `r`, for the pixels it covers only in part.
 */
export function roundedEdge(w: number, h: number, r: number): { index: number; cover: number }[] {
  const rr = clamp(r, 0, Math.min(w, h) / 2);
  const edge: { index: number; cover: number }[] = [];
  for (let y = 0; y < Math.ceil(rr); y++) {
    for (let x = 0; x < Math.ceil(rr); x++) {
      const cover = Math.round(255 * clamp(rr + 0.5 - Math.hypot(rr - x - 0.5, rr - y - 0.5), 0, 1));
      if (cover === 255) continue;
      for (const [cx, cy] of [
        [x, y],
        [w - 1 - x, y],
        [x, h - 1 - y],
        [w - 1 - x, h - 1 - y],
      ])
        edge.push({ index: cy * w + cx, cover });
    }
  }
  return edge;
}

/**
 * Draws each frame over the last one and says what of the canvas changed:
 * nothing when the scene is as it was (the board's clock turns once a
 * second), only the camera's box when that is the one moving picture, else
 * the whole canvas. A captured window moves all over, so it is always drawn
 * in full.
 *
 * While only the camera moves, and its pixels are at hand at the box's own
 * scale, they are written into the box over a copy of the scene taken from
 * under it once, blended at the rounded corners. Drawing them instead costs
 * this engine a synchronous request for a graphics channel that it never
 * gets with every image drawn, and the scene under the box measured and
 * drawn again, text and all.
 */
export function createFrameComposer(factory: CanvasFactory = createScratchCanvas) {
  let drawnKey: string | null = null;
  let drawnOn: CanvasRenderingContext2D | null = null;
  let under: ImageData | null = null;
  let out: ImageData | null = null;
  const box = pipBox();
  const edge = roundedEdge(box.w, box.h, box.radius);

  function drawInBox(ctx: CanvasRenderingContext2D, inputs: FrameInputs): void {
    ctx.save();
    ctx.beginPath();
    ctx.rect(box.x, box.y, box.w, box.h);
    ctx.clip();
    composeFrame(ctx, inputs, factory);
    ctx.restore();
  }

  function writeCamera(ctx: CanvasRenderingContext2D, inputs: FrameInputs): boolean {
    const cam = inputs.camera;
    const px = cam.pixels;
    if (cam.keyed || !px || px.width !== cam.frameW || px.height !== cam.frameH) return false;
    const crop = coverCrop(cam.frameW, cam.frameH, box.w, box.h);
    if (crop.sw !== box.w || crop.sh !== box.h || !Number.isInteger(crop.sx) || !Number.isInteger(crop.sy))
      return false;
    if (!under) {
      // The box's rounded corners show the scene: it is drawn there once more.
      drawInBox(ctx, { ...inputs, camera: { ...cam, enabled: false } });
      under = ctx.getImageData(box.x, box.y, box.w, box.h);
    }
    out ??= ctx.createImageData(box.w, box.h);
    const from = new Uint32Array(px.data.buffer, px.data.byteOffset, px.width * px.height);
    const to = new Uint32Array(out.data.buffer, out.data.byteOffset, box.w * box.h);
    for (let y = 0; y < box.h; y++) {
      const start = (crop.sy + y) * px.width + crop.sx;
      to.set(from.subarray(start, start + box.w), y * box.w);
    }
    const picture = out.data;
    const scene = under.data;
    for (const { index, cover } of edge) {
      for (let c = index * 4, end = c + 4; c < end; c++)
        picture[c] = (picture[c] * cover + scene[c] * (255 - cover) + 127) / 255;
    }
    ctx.putImageData(out, box.x, box.y);
    return true;
  }

  return {
    compose(ctx: CanvasRenderingContext2D, inputs: FrameInputs): CanvasRect | null {
      const key = windowShown(inputs) ? null : stillKey(inputs);
      // Another canvas (the view was built again) holds none of the last frame.
      if (ctx !== drawnOn) drawnKey = null;
      drawnOn = ctx;
      if (key !== null && key === drawnKey) {
        if (!cameraShown(inputs)) return null;
        // The box's rounded corners show the scene: it is drawn again there too.
        if (!writeCamera(ctx, inputs)) drawInBox(ctx, inputs);
        return { x: box.x, y: box.y, w: box.w, h: box.h };
      }
      composeFrame(ctx, inputs, factory);
      drawnKey = key;
      under = null;
      return WHOLE_CANVAS;
    },
  };
}
