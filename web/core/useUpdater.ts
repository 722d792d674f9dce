// The updater's state as reactive state for components; follows every change
// until the calling scope ends.

import { getCurrentScope, onScopeDispose, shallowRef, type ShallowRef } from 'vue';
import { updater as defaultUpdater, type Updater, type UpdaterState } from './updater';

export interface UseUpdaterOptions {
  /** The instance to follow; the main window's `updater` by default. */
  updater?: Updater;
}

export interface UseUpdaterReturn {
  state: Readonly<ShallowRef<UpdaterState>>;
  updater: Updater;
}

export function useUpdater(options: UseUpdaterOptions = {}): UseUpdaterReturn {
  const instance = options.updater ?? defaultUpdater;
  const state = shallowRef<UpdaterState>(instance.getState());
  const stop = instance.subscribe((s) => {
    state.value = s;
  });
  if (getCurrentScope()) onScopeDispose(stop);
  return { state, updater: instance };
}
