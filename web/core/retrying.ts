// Whether a view's loads are being tried again after the network failed
// them: the view says so where their error would show, for the minute and
// more that the retries take before the error comes.
import { ref, type Ref } from 'vue';

export interface RetryWatch {
  /** The `onRetry` of the load's requests. */
  onRetry: () => void;
  /** Called once the load has settled, either way. */
  done: () => void;
}

export interface RetryTracker {
  /** True while a load it watches is being tried again. */
  readonly retrying: Ref<boolean>;
  /** Watches one load. */
  watch(): RetryWatch;
  /** Forgets the loads watched so far: what they load is no longer shown. */
  reset(): void;
}

export function retryTracker(retrying: Ref<boolean> = ref(false)): RetryTracker {
  let slow = new Set<RetryWatch>();
  return {
    retrying,
    watch() {
      const mine = slow;
      const load: RetryWatch = {
        onRetry: () => {
          if (mine !== slow) return;
          slow.add(load);
          retrying.value = true;
        },
        done: () => {
          if (mine !== slow || !slow.delete(load)) return;
          retrying.value = slow.size > 0;
        },
      };
      return load;
    },
    reset() {
      slow = new Set();
      retrying.value = false;
    },
  };
}
