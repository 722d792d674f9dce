// Work that can wait for the next frame, so that a first paint (the shell,
// the board's rows) is not held back by it.

/** How long a window that paints no frames (hidden, minimised) holds the work back. */
export const AFTER_PAINT_FALLBACK_MS = 250;

/** Runs `fn` once, after the next frame has been painted. */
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
