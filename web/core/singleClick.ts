// One action per click sequence. A double click delivers two clicks; when the
// first one's request answers before the second click arrives, the button is
// enabled again and a busy flag no longer stops it. The browser numbers the
// clicks of one sequence in `detail`, so every click after the first is
// dropped here, before the element's own handlers (and a submit button's
// form submission) see it. Keyboard activation has a `detail` of 0 and passes.
import type { Directive } from 'vue';

function dropRepeat(e: MouseEvent): void {
  if (e.detail <= 1) return;
  e.preventDefault();
  e.stopImmediatePropagation();
}

export const vSingleClick: Directive<HTMLElement> = {
  // `created` runs before the element's own listeners are attached, so this
  // one is called first.
  created(el) {
    el.addEventListener('click', dropRepeat, true);
  },
  unmounted(el) {
    el.removeEventListener('click', dropRepeat, true);
  },
};
