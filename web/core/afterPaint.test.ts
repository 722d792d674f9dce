import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AFTER_PAINT_FALLBACK_MS, afterNextPaint } from './afterPaint';

// The engine's task scheduler, reduced to what matters here: tasks of a
// higher priority run first; timers count as the normal priority.
type Priority = 'user-blocking' | 'user-visible' | 'background';
const RANK: Record<Priority, number> = { 'user-blocking': 0, 'user-visible': 1, background: 2 };

describe('afterNextPaint', () => {
  let frame: Array<() => void>;
  let posted: Array<{ fn: () => void; rank: number }>;
  let ran: string[];

  beforeEach(() => {
    vi.useFakeTimers();
    frame = [];
    posted = [];
    ran = [];
    vi.stubGlobal('requestAnimationFrame', (fn: () => void) => frame.push(fn));
    vi.stubGlobal('scheduler', {
      postTask: (fn: () => void, o?: { priority?: Priority }) => {
        posted.push({ fn, rank: RANK[o?.priority ?? 'user-visible'] });
        return Promise.resolve();
      },
    });
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  /** Paints the frame, then runs the waiting tasks as the engine would: timers with the normal ones. */
  function paintAndRun() {
    for (const fn of frame.splice(0)) fn();
    vi.advanceTimersByTime(0);
    for (const t of posted.sort((a, b) => a.rank - b.rank).splice(0)) t.fn();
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
