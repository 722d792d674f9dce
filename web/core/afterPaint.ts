// Work that can wait for the next frame, so that a first paint (the shell,
// the board's rows) is not held back by it.

/** How long a window that paints no frames (hidden, minimised) holds the work back. */
export const AFTER_PAINT_FALLBACK_MS = 250;

/**
 * Runs `fn` once, after the next frame has been painted. A timer, not a task
 * of the scheduler's background priority: with the board and the widget
 * both open, the work waiting here (the widget's first tick, the feed's
 * subscriptions) was held back often enough that the widget missed the
 * board's changes.
 */
export function afterNextPaint(fn: () => void): void {
  let done = false;
  const run = () => {
    if (done) return;
    done = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, AFTER_PAINT_FALLBACK_MS);
}

interface TaskScheduler {
  postTask(
    fn: () => void,
    options?: { priority?: 'user-blocking' | 'user-visible' | 'background' },
  ): Promise<unknown>;
}

/**
 * Runs `fn` in a task of its own, soon: the work before it ends its task and
 * paints first. Not a timer, which a hidden window holds back for up to a
 * minute.
 */
export function inNextTask(fn: () => void): void {
  const scheduler = (globalThis as { scheduler?: TaskScheduler }).scheduler;
  if (scheduler && typeof scheduler.postTask === 'function') {
    void scheduler.postTask(fn, { priority: 'user-visible' });
    return;
  }
  setTimeout(fn, 0);
}

/** Resolves in a task of its own, as `inNextTask` runs one. */
export function nextTask(): Promise<void> {
  return new Promise((resolve) => inNextTask(resolve));
}
