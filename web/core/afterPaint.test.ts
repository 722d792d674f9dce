import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AFTER_PAINT_FALLBACK_MS, afterNextPaint } from './afterPaint';

describe('afterNextPaint', () => {
  let frame: Array<() => void>;
  let ran: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    frame = [];
    ran = [];
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frame.push(fn));
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  /** Paints the frame, then runs the timers it queued. */
  function paintAndRun() {
    for (const fn of frame.splice(0)) fn();
    vi.advanceTimersByTime(0);
  }

  it('runs after the frame is painted, once', () => {
    afterNextPaint(() => ran.push('after paint'));
    vi.advanceTimersByTime(0);
    expect(ran).toEqual([]);
    paintAndRun();
    expect(ran).toEqual(['after paint']);
    vi.advanceTimersByTime(AFTER_PAINT_FALLBACK_MS);
    expect(ran).toEqual(['after paint']);
  });

  it('runs by its timer in a window that paints no frame', () => {
    afterNextPaint(() => ran.push('after paint'));
    vi.advanceTimersByTime(AFTER_PAINT_FALLBACK_MS);
    expect(ran).toEqual(['after paint']);
  });
});
