// The studio frame loop's arithmetic: region picking, crop size and the
// black-frame test, kept apart from the canvases so each rule is checked alone.

export interface CropRegion {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface CropDrag {
  x0: number;
  y0: number;
  x1: number;
  y1: number;
}

/** Below this mean brightness (0..255) a window picture counts as black. */
export const DARK_FRAME_BRIGHTNESS = 6;
const MIN_REGION_FRACTION = 0.02;
const MIN_CROP_PX = 8;
/** Draw one frame per this many milliseconds (15 frames a second). */
export const FRAME_INTERVAL_MS = 1000 / 15;
/**
 * The studio's frame timer ticks this often, much faster than the frames:
 * a frame is drawn at the tick nearest its due time, and what it shows is
 * stamped with that time. A timer at the frame rate itself slips against
 * the grid, so that every few seconds a frame was drawn up to a whole tick
 * after the time it is pushed for, with the camera as it was then.
 */
export const FRAME_TICK_MS = 10;
/** A tick this much before a frame is due still draws it: the nearest tick to its time. */
export const FRAME_TOLERANCE_MS = FRAME_TICK_MS / 2;

/**
 * The frame schedule: frames fall due every `interval` ms on a fixed grid,
 * so a timer a little faster or slower than the grid still draws exactly one
 * frame per slot. Answers the due time of the frame to draw at `now`, or
 * null when none is due. A frame more than one slot late starts the grid
 * afresh rather than drawing the missed ones in a burst.
 */
export function createFrameSchedule(interval = FRAME_INTERVAL_MS, tolerance = FRAME_TOLERANCE_MS) {
  let next = -Infinity;
  return (now: number): number | null => {
    if (now < next - tolerance) return null;
    const due = now - next >= interval ? now : next;
    next = due + interval;
    return due;
  };
}

const unit = (v: number) => Math.min(1, Math.max(0, v));

/** A pointer position as fractions of the picker's on-screen rectangle. */
export function pointerFraction(
  clientX: number,
  clientY: number,
  rect: { left: number; top: number; width: number; height: number },
): { x: number; y: number } {
  return {
    x: rect.width > 0 ? unit((clientX - rect.left) / rect.width) : 0,
    y: rect.height > 0 ? unit((clientY - rect.top) / rect.height) : 0,
  };
}

export function dragRect(d: CropDrag): CropRegion {
  return {
    x: Math.min(d.x0, d.x1),
    y: Math.min(d.y0, d.y1),
    w: Math.abs(d.x1 - d.x0),
    h: Math.abs(d.y1 - d.y0),
  };
}

/** The crop a finished drag gives, or null when it is too small to mean one. */
export function regionFromDrag(d: CropDrag): CropRegion | null {
  const r = dragRect(d);
  return r.w > MIN_REGION_FRACTION && r.h > MIN_REGION_FRACTION ? r : null;
}

/** The crop in pixels of a W × H picture, at least 8 × 8. */
export function cropPixels(region: CropRegion, width: number, height: number): CropRegion {
  return {
    x: Math.round(region.x * width),
    y: Math.round(region.y * height),
    w: Math.max(MIN_CROP_PX, Math.round(region.w * width)),
    h: Math.max(MIN_CROP_PX, Math.round(region.h * height)),
  };
}

/** Mean brightness of the 8 × 8 probe: the sum of every red, green and blue value over 192. */
export function probeBrightness(rgba: ArrayLike<number>): number {
  let sum = 0;
  for (let i = 0; i + 2 < rgba.length; i += 4) sum += rgba[i] + rgba[i + 1] + rgba[i + 2];
  return sum / 192;
}
