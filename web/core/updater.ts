// Software updates of the main window: a small state machine over the host's
// signed-update facility, the maker's minimum-version policy, and the manual
// installer link. No Vue here; components follow it through `subscribe`.

import {
  appVersion,
  checkUpdate,
  closeResource,
  downloadAndInstall as hostDownloadAndInstall,
  errorText,
  openUrl,
  restart,
  type UpdateProgress,
} from './bridge';

export type UpdatePhase =
  | 'idle'
  | 'checking'
  | 'available'
  | 'uptodate'
  | 'downloading'
  | 'installing'
  | 'ready'
  | 'error'
  | 'forced';

export interface UpdaterState {
  phase: UpdatePhase;
  currentVersion: string;
  newVersion: string | null;
  notes: string | null;
  downloaded: number;
  total: number | null;
  error: string | null;
  /**
   * Set once the policy has found this version too old, and kept until the
   * page restarts: a failed or refused upgrade must not unlock the client.
   * Holds the version the forced notice names.
   */
  forcedVersion: string | null;
}

/** An update the server offers; closing releases the host's handle. */
export interface UpdateHandle {
  version: string;
  body: string | null;
  downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void>;
  close(): Promise<void>;
}

/** Only `minVersion` is read; the maker may publish more. */
export interface UpdatePolicy {
  minVersion?: unknown;
  [field: string]: unknown;
}

export interface UpdaterDeps {
  check: () => Promise<UpdateHandle | null>;
  relaunch: () => Promise<unknown>;
  getVersion: () => Promise<string>;
  fetchPolicy?: () => Promise<UpdatePolicy | null>;
}

export interface Updater {
  getState(): UpdaterState;
  subscribe(listener: (s: UpdaterState) => void): () => void;
  initUpdater(): void;
  checkNow(): Promise<UpdateHandle | null>;
  downloadAndInstall(options?: { relaunch?: boolean }): Promise<void>;
  relaunchApp(): Promise<void>;
  dismiss(): void;
}

export const UPDATE_CHECK_DELAY_MS = 15_000;
export const UPDATE_CHECK_TIMEOUT_MS = 20_000;

/** -1, 0 or 1 as dotted version `a` is lower than, equal to or higher than `b`. */
export function compareVersions(a: string, b: string): number {
  const part = (p: string | undefined) => {
    const m = /^\d+/.exec(p ?? '');
    return m ? Number(m[0]) : 0;
  };
  const pa = String(a).split('.');
  const pb = String(b).split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = part(pa[i]) - part(pb[i]);
    if (d !== 0) return d < 0 ? -1 : 1;
  }
  return 0;
}

export function createUpdater(deps: UpdaterDeps): Updater {
  const state: UpdaterState = {
    phase: 'idle',
    currentVersion: '',
    newVersion: null,
    notes: null,
    downloaded: 0,
    total: null,
    error: null,
    forcedVersion: null,
  };
  const listeners = new Set<(s: UpdaterState) => void>();
  let held: UpdateHandle | null = null;
  let started = false;

  const copy = (): UpdaterState => ({ ...state });

  function set(patch: Partial<UpdaterState>): void {
    Object.assign(state, patch);
    for (const listener of [...listeners]) listener(copy());
  }

  function hold(handle: UpdateHandle | null): void {
    const previous = held;
    held = handle;
    if (previous && previous !== handle) previous.close().catch(() => undefined);
  }

  async function runCheck(visible: boolean): Promise<UpdateHandle | null> {
    if (visible) set({ phase: 'checking', error: null });
    let found: UpdateHandle | null;
    try {
      found = await deps.check();
    } catch (e) {
      if (visible) {
        set({ phase: 'error', error: errorText(e) });
      } else {
        console.warn('[updater] 静默检查失败（忽略）:', errorText(e));
        set({ phase: 'idle' });
      }
      return null;
    }
    if (found) {
      hold(found);
      set({
        phase: 'available',
        newVersion: found.version,
        notes: found.body ?? null,
        downloaded: 0,
        total: null,
        error: null,
      });
      return found;
    }
    hold(null);
    if (visible) set({ phase: 'uptodate', newVersion: null, notes: null });
    else set({ phase: 'idle' });
    return null;
  }

  async function firstCheck(): Promise<void> {
    let minVersion: string | null = null;
    try {
      const policy = deps.fetchPolicy ? await deps.fetchPolicy() : null;
      if (policy && typeof policy.minVersion === 'string' && policy.minVersion)
        minVersion = policy.minVersion;
    } catch {
      // An unreadable policy counts as none.
    }
    const tooOld =
      minVersion !== null &&
      state.currentVersion !== '' &&
      compareVersions(state.currentVersion, minVersion) < 0;
    const found = await runCheck(false);
    if (tooOld) {
      const version = found?.version ?? minVersion;
      set({ phase: 'forced', newVersion: version, forcedVersion: version });
    }
  }

  // A refused restart must not leave the user waiting on a button that did nothing.
  async function relaunchApp(): Promise<void> {
    try {
      await deps.relaunch();
    } catch (e) {
      set({ phase: 'error', error: errorText(e) });
    }
  }

  return {
    getState: copy,

    subscribe(listener) {
      const entry = (s: UpdaterState) => listener(s);
      listeners.add(entry);
      entry(copy());
      return () => {
        listeners.delete(entry);
      };
    },

    initUpdater() {
      if (started) return;
      started = true;
      deps.getVersion().then(
        (v) => set({ currentVersion: String(v ?? '') }),
        () => undefined,
      );
      setTimeout(() => void firstCheck(), UPDATE_CHECK_DELAY_MS);
    },

    checkNow: () => runCheck(true),

    async downloadAndInstall(options = {}) {
      if (state.phase === 'downloading' || state.phase === 'installing') return;
      let update = held;
      if (!update) {
        update = await runCheck(true);
        if (!update) return;
      }
      set({ phase: 'downloading', downloaded: 0, total: null, error: null });
      try {
        await update.downloadAndInstall((p) => {
          if (p.event === 'Started') set({ total: p.data.contentLength ?? null });
          else if (p.event === 'Progress') set({ downloaded: state.downloaded + p.data.chunkLength });
          else if (p.event === 'Finished') set({ phase: 'installing' });
        });
        hold(null);
        set({ phase: 'ready' });
        if (options.relaunch !== false) await deps.relaunch();
      } catch (e) {
        set({ phase: 'error', error: errorText(e) });
      }
    },

    relaunchApp,

    dismiss() {
      if (state.phase !== 'available' && state.phase !== 'error' && state.phase !== 'uptodate') return;
      set({ phase: 'idle', newVersion: null, notes: null, error: null });
    },
  };
}

/** The update policy base: the setting without one trailing "/". */
export function updateBase(setting: string = __KAVELT_SETTINGS__.updateBase): string {
  if (!setting) return `${__KAVELT_SETTINGS__.downloadServer.replace(/\/$/, '')}/update`;
  return setting.endsWith('/') ? setting.slice(0, -1) : setting;
}

/** The maker's minimum-version policy; null when the server has none. */
export async function fetchUpdatePolicy(): Promise<UpdatePolicy | null> {
  const response = await fetch(`${updateBase()}/policy.json`, { cache: 'no-store' });
  if (!response.ok) return null;
  return (await response.json()) as UpdatePolicy;
}

async function hostCheck(): Promise<UpdateHandle | null> {
  const info = await checkUpdate({ timeout: UPDATE_CHECK_TIMEOUT_MS });
  if (!info) return null;
  return {
    version: info.version,
    body: info.body ?? null,
    downloadAndInstall: (onProgress) => hostDownloadAndInstall(info.rid, onProgress),
    close: () => closeResource(info.rid),
  };
}

export const updater: Updater = createUpdater({
  check: hostCheck,
  relaunch: restart,
  getVersion: appVersion,
  fetchPolicy: fetchUpdatePolicy,
});

// The installer that fits the system the page runs on. On Linux that is the
// package the updater itself installs (its platform target), never a
// macOS disk image, which a Linux user could not open.
function installerSuffix(userAgent: string): string {
  if (/windows/i.test(userAgent)) return '_x64-setup.exe';
  if (/linux/i.test(userAgent) && !/android/i.test(userAgent)) return '_linux-x86_64';
  return '_aarch64.dmg';
}

/** The installer for this system on the download server; without a version, its download folder. */
export function manualDownloadUrl(
  version: string | null,
  userAgent: string = navigator.userAgent,
  server: string = __KAVELT_SETTINGS__.downloadServer,
): string {
  const base = `${server.replace(/\/$/, '')}/downloads/`;
  if (!version) return base;
  return `${base}KAVELTRO-CN_${encodeURIComponent(version)}${installerSuffix(userAgent)}`;
}

/** Opens the manual installer link in the user's browser; a refusal is ignored. */
export function openManualDownload(state: UpdaterState = updater.getState()): void {
  openUrl(manualDownloadUrl(state.newVersion ?? state.forcedVersion)).catch(() => undefined);
}
