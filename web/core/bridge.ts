// The page's only way into the desktop host: shell commands, framework
// commands, app events between windows, windows, updater, restart and opener.
// Everything goes through the global that the host injects before any page
// script runs; no other module may touch it.

export interface IpcEvent {
  event: string;
  id: number;
  payload: unknown;
  windowLabel: string;
}

export interface KaveltIpc {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  onevent: ((e: IpcEvent) => void) | null;
  readonly windowLabel: string;
}

declare global {
  interface Window {
    __KAVELT_IPC__: KaveltIpc;
  }
}

/** A command the host refused or that failed; `message` is the host's own error text. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'CommandError';
  }
}

export const NO_BRIDGE_MESSAGE = '桌面程序连接不可用，请在客户端内打开';

/** The text of any failure: what a rejected command, an Error or a thrown value says. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && typeof (e as { message?: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  return String(e);
}

export interface AppEvent<T = unknown> {
  event: string;
  payload: T;
  /** Label of the window that sent the event. */
  windowLabel: string;
}

export type EventHandler<T = unknown> = (e: AppEvent<T>) => void;

export interface ListenOptions {
  /** Drop events this window sent itself (emit reaches the sender too). */
  ignoreOwnEcho?: boolean;
}

// One host listener per event name and window; local handlers share it, so
// a delivery reaches each handler exactly once whichever way the host counts.
interface Channel {
  handlers: Set<EventHandler>;
  hostId: Promise<number>;
}

// Keyed by the global so that a page (or test) that installs a new bridge
// starts with no listeners of the old one.
const channelsByIpc = new WeakMap<KaveltIpc, Map<string, Channel>>();

function channels(ipc: KaveltIpc): Map<string, Channel> {
  let map = channelsByIpc.get(ipc);
  if (!map) {
    map = new Map();
    channelsByIpc.set(ipc, map);
  }
  return map;
}

function ipcOrNull(): KaveltIpc | null {
  const ipc = typeof window === 'undefined' ? undefined : window.__KAVELT_IPC__;
  if (!ipc) return null;
  if (!channelsByIpc.has(ipc)) {
    const map = channels(ipc);
    ipc.onevent = (e) => {
      const channel = map.get(e.event);
      if (!channel) return;
      const delivered: AppEvent = { event: e.event, payload: e.payload, windowLabel: e.windowLabel };
      for (const handler of [...channel.handlers]) {
        try {
          handler(delivered);
        } catch (err) {
          // One faulty view must not starve the other listeners.
          console.error(err);
        }
      }
    };
  }
  return ipc;
}

/** True when the page runs inside the desktop host (or a stand-in of it). */
export function hasBridge(): boolean {
  return ipcOrNull() !== null;
}

/** Calls a shell command (snake_case) or a framework command ("plugin:module|command"). */
export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  const ipc = ipcOrNull();
  if (!ipc) throw new CommandError(NO_BRIDGE_MESSAGE);
  try {
    return (await ipc.invoke(cmd, args ?? {})) as T;
  } catch (e) {
    throw e instanceof CommandError ? e : new CommandError(errorText(e));
  }
}

/** Label of the window this page runs in; "main" outside the host. */
export function currentWindowLabel(): string {
  return ipcOrNull()?.windowLabel ?? 'main';
}

/**
 * Listens to an app event; resolves with the function that stops listening
 * (calling it twice is harmless).
 */
export async function listen<T = unknown>(
  event: string,
  handler: EventHandler<T>,
  options: ListenOptions = {},
): Promise<() => void> {
  const ipc = ipcOrNull();
  if (!ipc) throw new CommandError(NO_BRIDGE_MESSAGE);
  const own = ipc.windowLabel;
  const wrapped: EventHandler = options.ignoreOwnEcho
    ? (e) => {
        if (e.windowLabel !== own) handler(e as AppEvent<T>);
      }
    : (handler as EventHandler);
  const map = channels(ipc);
  let channel = map.get(event);
  if (!channel) {
    const hostId = invoke<number>('plugin:event|listen', { event });
    channel = { handlers: new Set(), hostId };
    map.set(event, channel);
    hostId.catch(() => {
      if (map.get(event) === channel) map.delete(event);
    });
  }
  channel.handlers.add(wrapped);
  const current = channel;
  try {
    await current.hostId;
  } catch (e) {
    current.handlers.delete(wrapped);
    throw e;
  }
  let active = true;
  return () => {
    if (!active) return;
    active = false;
    current.handlers.delete(wrapped);
    if (current.handlers.size > 0 || map.get(event) !== current) return;
    map.delete(event);
    void current.hostId
      .then((eventId) => invoke('plugin:event|unlisten', { event, eventId }))
      .catch(() => undefined);
  };
}

/** Sends an app event to every listening window, this one included. */
export async function emit(event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit', { event, payload: payload ?? null });
}

/** Sends an app event only to the window labelled `target`. */
export async function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  await invoke('plugin:event|emit_to', { target, event, payload: payload ?? null });
}

export interface WindowOptions {
  label: string;
  url: string;
  title: string;
  width: number;
  height: number;
  minWidth?: number;
  minHeight?: number;
  x?: number;
  y?: number;
  alwaysOnTop?: boolean;
  decorations?: boolean;
  resizable?: boolean;
  skipTaskbar?: boolean;
  focus?: boolean;
}

export async function createWindow(options: WindowOptions): Promise<void> {
  await invoke('plugin:webview|create_webview_window', { options });
}

export function getAllWindows(): Promise<string[]> {
  return invoke<string[]>('plugin:window|get_all_windows');
}

// The window commands act on the caller's own window when no label is given.
function windowArgs(label?: string): Record<string, unknown> {
  return label === undefined ? {} : { label };
}

export async function focusWindow(label?: string): Promise<void> {
  await invoke('plugin:window|set_focus', windowArgs(label));
}

export async function closeWindow(label?: string): Promise<void> {
  await invoke('plugin:window|close', windowArgs(label));
}

export async function setAlwaysOnTop(value: boolean, label?: string): Promise<void> {
  await invoke('plugin:window|set_always_on_top', { ...windowArgs(label), value });
}

export async function startDragging(label?: string): Promise<void> {
  await invoke('plugin:window|start_dragging', windowArgs(label));
}

export async function toggleMaximize(label?: string): Promise<void> {
  await invoke('plugin:window|internal_toggle_maximize', windowArgs(label));
}

export function appVersion(): Promise<string> {
  return invoke<string>('plugin:app|version');
}

export async function openUrl(url: string): Promise<void> {
  await invoke('plugin:opener|open_url', { url });
}

/** Restarts the application; the promise settles only if the restart is refused. */
export async function restart(): Promise<never> {
  await invoke('plugin:process|restart');
  return new Promise<never>(() => undefined);
}

export interface UpdateInfo {
  rid: number;
  currentVersion: string;
  version: string;
  date: string | null;
  body: string | null;
}

export type UpdateProgress =
  | { event: 'Started'; data: { contentLength: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished' };

export const UPDATER_PROGRESS_EVENT = 'kavelt://updater-progress';

/** Asks the update server; null when the running version is current. */
export async function checkUpdate(options: { timeout?: number } = {}): Promise<UpdateInfo | null> {
  const args = options.timeout === undefined ? {} : { timeout: options.timeout };
  return (await invoke<UpdateInfo | null>('plugin:updater|check', args)) ?? null;
}

/** Downloads and installs the update `rid`, reporting progress while it runs. */
export async function downloadAndInstall(
  rid: number,
  onProgress?: (p: UpdateProgress) => void,
): Promise<void> {
  const stop = onProgress
    ? await listen<UpdateProgress>(UPDATER_PROGRESS_EVENT, (e) => onProgress(e.payload))
    : null;
  try {
    await invoke('plugin:updater|download_and_install', { rid });
  } finally {
    stop?.();
  }
}

/** Releases a host resource such as an update handle. */
export async function closeResource(rid: number): Promise<void> {
  await invoke('plugin:resources|close', { rid });
}
