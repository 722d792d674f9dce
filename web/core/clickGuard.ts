// One action per click sequence, page-wide. A double click delivers two
// clicks at one point; whatever the first one does (a button turns into its
// opposite, a confirmation opens and its buttons scroll into view, an error
// line goes and the controls below move up, a toggle flips) has already
// happened when the second one arrives, so it would act on something the user
// never aimed at, or undo what the first did. The host numbers the clicks of a
// sequence in `detail` (its own double-click interval and distance), so every
// click after the first is dropped before any handler, a form's submission, a
// link or a check box sees it. Keyboard activation has a `detail` of 0 and
// passes.
//
// A control made to be clicked in quick succession (a pager) carries
// `data-repeat-clicks`: it takes the later clicks of a sequence when they hit
// the very element the sequence began on, still where it was then. Anything
// that took its place or moved under the pointer is still refused.

export const REPEAT_CLICKS_ATTR = 'data-repeat-clicks';

interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

function boxOf(el: Element): Box {
  const { left, top, width, height } = el.getBoundingClientRect();
  return { left, top, width, height };
}

function sameBox(a: Box, b: Box): boolean {
  return a.left === b.left && a.top === b.top && a.width === b.width && a.height === b.height;
}

/** Installs the guard on `target` (the window in the app); answers its removal. */
export function guardClickSequences(target: Window | Document | HTMLElement = window): () => void {
  // The control the current sequence's first click hit, and where it was.
  let first: { el: Element; box: Box } | null = null;

  const onClick = (event: Event): void => {
    const e = event as MouseEvent;
    const hit = e.target instanceof Element ? e.target : null;
    const repeatable = hit?.closest(`[${REPEAT_CLICKS_ATTR}]`) ?? null;
    if (e.detail <= 1) {
      first = repeatable ? { el: repeatable, box: boxOf(repeatable) } : null;
      return;
    }
    if (repeatable && first?.el === repeatable && sameBox(first.box, boxOf(repeatable))) return;
    e.preventDefault();
    e.stopImmediatePropagation();
  };

  target.addEventListener('click', onClick, true);
  return () => target.removeEventListener('click', onClick, true);
}
