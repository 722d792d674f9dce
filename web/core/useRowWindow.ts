// A long list of rows of one fixed height, of which only the rows in view
// (and a few beyond each edge) exist: a scroll never lays out thousands of
// rows, and a list change rebuilds only what is on screen.
import { computed, onMounted, onScopeDispose, ref, type Ref } from 'vue';
import { afterNextPaint } from './afterPaint';

export interface RowWindowOptions {
  /** The scrolling element (the component binds it with `ref`). */
  scroller: Ref<HTMLElement | null>;
  /** How many rows the list has. */
  count: () => number;
  /** Every row's height in px. */
  rowHeight: number;
  /** Rows kept beyond each edge of the view: the keyboard and a quick wheel land on rows that exist. */
  overscan: number;
  /** The view's height before the scroller has been laid out. */
  defaultView: number;
  /** Height of what scrolls above the rows inside the scroller (a header). */
  offset?: () => number;
}

export interface RowWindow {
  /** Index of the first row that exists. */
  first: Ref<number>;
  /** Index after the last row that exists. */
  last: Ref<number>;
  /** Bind to the scroller's `scroll` event. */
  onScroll: () => void;
  /** Scrolls the row at `index` into view, unless it is wholly in view already. */
  reveal: (index: number) => void;
  /**
   * Leaves out the rows beyond the edges of the view until the next frame
   * has been painted: a list that replaces the rows in view shows them a
   * frame sooner, and those out of sight follow.
   */
  viewOnlyUntilPaint: () => void;
}

export function useRowWindow(options: RowWindowOptions): RowWindow {
  const { scroller, rowHeight, overscan, defaultView } = options;
  const offset = options.offset ?? (() => 0);
  const scrollTop = ref(0);
  const viewHeight = ref(defaultView);

  // Where the view starts within the rows. It changes only with a scroll:
  // the header's height is a layout read, which a list change must not force
  // in the middle of its update.
  const viewTop = computed(() => scrollTop.value - offset());
  // Each edge gets its own overscan: counting the bottom's from a first row
  // held at 0 would build twice as many rows below the view at the top of
  // the list, where a filter change lands.
  const edges = ref(overscan);
  const first = computed(() => Math.max(0, Math.floor(viewTop.value / rowHeight) - edges.value));
  const last = computed(() =>
    Math.min(
      options.count(),
      Math.max(0, Math.ceil((viewTop.value + viewHeight.value) / rowHeight) + edges.value),
    ),
  );

  let gone = false;
  function viewOnlyUntilPaint(): void {
    if (edges.value === 0) return;
    edges.value = 0;
    afterNextPaint(() => {
      if (!gone) edges.value = overscan;
    });
  }

  function onScroll(): void {
    scrollTop.value = scroller.value?.scrollTop ?? 0;
  }

  function reveal(index: number): void {
    const el = scroller.value;
    if (!el || index < 0) return;
    const head = offset();
    const top = head + index * rowHeight;
    const visible = el.clientHeight || viewHeight.value;
    if (top >= el.scrollTop + head && top + rowHeight <= el.scrollTop + visible) return;
    el.scrollTop = Math.max(0, top - head - rowHeight);
    onScroll();
  }

  let resize: ResizeObserver | null = null;
  onMounted(() => {
    const el = scroller.value;
    if (!el) return;
    const measure = () => {
      if (el.clientHeight > 0) viewHeight.value = el.clientHeight;
    };
    measure();
    if (typeof ResizeObserver !== 'undefined') {
      resize = new ResizeObserver(measure);
      resize.observe(el);
    }
  });
  onScopeDispose(() => {
    gone = true;
    resize?.disconnect();
  });

  return { first, last, onScroll, reveal, viewOnlyUntilPaint };
}

/**
 * Keys for the rows in view that outlive their items: an item still in view
 * keeps its key (its row only moves), and a new item takes the key of one
 * that left, so that its row is patched in place rather than removed and
 * built again. A filter change that replaces every row in view then builds
 * none. Each call reads and updates the keys of the last one.
 */
export function rowKeys(): (ids: readonly string[]) => number[] {
  let keyOf = new Map<string, number>();
  let fresh = 0;
  return (ids) => {
    const kept = new Set(ids);
    const free: number[] = [];
    for (const [id, key] of keyOf) if (!kept.has(id)) free.push(key);
    free.reverse();
    const next = new Map<string, number>();
    const keys = ids.map((id) => {
      const key = next.get(id) ?? keyOf.get(id) ?? free.pop() ?? fresh++;
      next.set(id, key);
      return key;
    });
    keyOf = next;
    return keys;
  };
}
