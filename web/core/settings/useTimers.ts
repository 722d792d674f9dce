// Second-by-second countdowns and short-lived flags ("已复制", "已保存") for the
// settings blocks; their timers end with the calling scope.

import { getCurrentScope, onScopeDispose, ref, type Ref } from 'vue';

export interface UseCountdownReturn {
  /** Seconds left; 0 when not running. */
  remaining: Readonly<Ref<number>>;
  /** (Re)starts at `seconds`, counting down once a second and stopping at 0. */
  start(seconds: number): void;
  stop(): void;
}

export function useCountdown(): UseCountdownReturn {
  const remaining = ref(0);
  let timer: ReturnType<typeof setInterval> | null = null;
  // A reply that arrives after the block closed must not start a clock nobody stops.
  let disposed = false;

  function stop(): void {
    if (timer !== null) clearInterval(timer);
    timer = null;
  }

  function start(seconds: number): void {
    stop();
    remaining.value = seconds;
    if (seconds <= 0 || disposed) return;
    timer = setInterval(() => {
      remaining.value = Math.max(0, remaining.value - 1);
      if (remaining.value === 0) stop();
    }, 1000);
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      disposed = true;
      stop();
    });
  }
  return { remaining, start, stop };
}

export interface UseTimedFlagReturn {
  on: Readonly<Ref<boolean>>;
  /** Sets the flag for `ms`; a new trigger restarts the time. */
  trigger(): void;
}

export function useTimedFlag(ms: number): UseTimedFlagReturn {
  const on = ref(false);
  let timer: ReturnType<typeof setTimeout> | null = null;
  let disposed = false;

  function clear(): void {
    if (timer !== null) clearTimeout(timer);
    timer = null;
  }

  function trigger(): void {
    if (disposed) return;
    clear();
    on.value = true;
    timer = setTimeout(() => {
      timer = null;
      on.value = false;
    }, ms);
  }

  if (getCurrentScope()) {
    onScopeDispose(() => {
      disposed = true;
      clear();
    });
  }
  return { on, trigger };
}
