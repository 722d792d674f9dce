// One message line at a time: a new message replaces the shown one and
// restarts the clock, so each lives its full time from its own start.
import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue';

export type FlashKind = 'ok' | 'err';

export interface UseFlashMessageOptions {
  /** How long a message stays, in ms (default 8000). */
  lifetimeMs?: number;
}

export interface UseFlashMessageReturn {
  text: Readonly<Ref<string>>;
  kind: Readonly<Ref<FlashKind>>;
  ok(text: string): void;
  err(text: string): void;
}

export function useFlashMessage(options: UseFlashMessageOptions = {}): UseFlashMessageReturn {
  const lifetimeMs = options.lifetimeMs ?? 8000;
  const text = ref('');
  const kind = ref<FlashKind>('ok');
  let timer: ReturnType<typeof setTimeout> | null = null;
  // Replies that arrive after the view closed have no line to show on.
  let disposed = false;

  function show(k: FlashKind, t: string): void {
    if (disposed) return;
    if (timer !== null) clearTimeout(timer);
    kind.value = k;
    text.value = t;
    timer = setTimeout(() => {
      timer = null;
      text.value = '';
    }, lifetimeMs);
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      disposed = true;
      if (timer !== null) clearTimeout(timer);
    });
  }

  return { text, kind, ok: (t) => show('ok', t), err: (t) => show('err', t) };
}
