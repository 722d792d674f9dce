// The writer's match picker: the upcoming and hot lists, the server search
// behind the typed query, and the open/close timing of the drop-down.
import { computed, getCurrentScope, onScopeDispose, ref, shallowRef, type ComputedRef, type Ref } from 'vue';
import { errorText } from '../core/bridge';
import { getAccessToken } from '../core/session';
import type { Match } from '../live/match';
import { fetchHotMatches, fetchUpcomingMatches, searchUpcomingMatches } from './services';
import { pickerCandidates } from './writeForm';

export interface UseMatchPickerOptions {
  /** Whether the signed-in account has written about a match already. */
  written: (matchId: string) => boolean;
  /** Shown when a list cannot be loaded. */
  onError: (text: string) => void;
  /** Quiet time after the last keystroke before the server is asked (default 300 ms). */
  reloadDelayMs?: number;
  /** Delay of closing the list after the input loses focus, so a row can take the click (default 120 ms). */
  closeDelayMs?: number;
}

export interface UseMatchPickerReturn {
  input: Ref<string>;
  query: Readonly<Ref<string>>;
  open: Ref<boolean>;
  upcoming: Readonly<Ref<Match[]>>;
  candidates: ComputedRef<Match[]>;
  load(): Promise<void>;
  onFocus(): void;
  onInput(text: string): void;
  onBlur(): void;
}

export function useMatchPicker(options: UseMatchPickerOptions): UseMatchPickerReturn {
  const reloadDelayMs = options.reloadDelayMs ?? 300;
  const closeDelayMs = options.closeDelayMs ?? 120;
  const input = ref('');
  const query = ref('');
  const open = ref(false);
  const upcoming = shallowRef<Match[]>([]);
  const hot = shallowRef<Match[]>([]);
  const server = shallowRef<Match[]>([]);
  let reloadTimer: ReturnType<typeof setTimeout> | null = null;
  let closeTimer: ReturnType<typeof setTimeout> | null = null;
  let loadSeq = 0;
  let disposed = false;

  const candidates = computed(() =>
    pickerCandidates({
      query: query.value,
      upcoming: upcoming.value,
      hot: hot.value,
      server: server.value,
      written: options.written,
    }),
  );

  async function load(): Promise<void> {
    const seq = ++loadSeq;
    const q = query.value.trim();
    try {
      const token = await getAccessToken();
      const up = await fetchUpcomingMatches(token);
      const hotRows = await fetchHotMatches(token);
      const found = q === '' ? [] : await searchUpcomingMatches(q, token).catch(() => [] as Match[]);
      // A load overtaken by a newer one (or by unmounting) has nothing to say.
      if (seq !== loadSeq || disposed) return;
      upcoming.value = up;
      hot.value = hotRows;
      server.value = found;
    } catch (e) {
      if (seq === loadSeq && !disposed) options.onError(errorText(e));
    }
  }

  function clearClose(): void {
    if (closeTimer !== null) clearTimeout(closeTimer);
    closeTimer = null;
  }

  function onFocus(): void {
    clearClose();
    open.value = true;
  }

  function onInput(text: string): void {
    input.value = text;
    query.value = text;
    open.value = true;
    if (reloadTimer !== null) clearTimeout(reloadTimer);
    reloadTimer = setTimeout(() => {
      reloadTimer = null;
      void load();
    }, reloadDelayMs);
  }

  function onBlur(): void {
    clearClose();
    closeTimer = setTimeout(() => {
      closeTimer = null;
      open.value = false;
    }, closeDelayMs);
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      disposed = true;
      if (reloadTimer !== null) clearTimeout(reloadTimer);
      clearClose();
    });
  }

  return { input, query, open, upcoming, candidates, load, onFocus, onInput, onBlur };
}
