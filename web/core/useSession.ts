// The session as reactive state for components; follows every change until
// the calling scope ends.

import {
  computed,
  getCurrentScope,
  onScopeDispose,
  shallowRef,
  type ComputedRef,
  type ShallowRef,
} from 'vue';
import { getSession, isCertifiedExpert, onSessionChange, type Session } from './session';

export interface UseSessionReturn {
  /** The current session, or null when signed out. */
  session: Readonly<ShallowRef<Session | null>>;
  signedIn: ComputedRef<boolean>;
  certifiedExpert: ComputedRef<boolean>;
}

export function useSession(): UseSessionReturn {
  const session = shallowRef<Session | null>(getSession());
  const stop = onSessionChange((s) => {
    session.value = s;
  });
  if (getCurrentScope()) onScopeDispose(stop);
  return {
    session,
    signedIn: computed(() => session.value !== null),
    certifiedExpert: computed(() => isCertifiedExpert(session.value?.clientRole)),
  };
}
