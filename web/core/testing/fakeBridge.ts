// A programmable stand-in for the host's bridge global, for page unit tests.
// Program answers per command, inspect the recorded calls, deliver events:
//
//   const bridge = installFakeBridge();
//   bridge.handle('token_load', () => null);
//   bridge.handle('api_request', (args) => ({ status: 200, body: '{"code":0,"data":1}', retryAfter: null }));
//   bridge.deliver('live://tick', payload, 'main');
//
// A handler may return a value, a promise, or throw (a string thrown becomes
// the command's error text, as the host rejects with one). The event
// framework commands are built in: listen/unlisten keep track of listeners and
// emit/emit_to deliver to this window as the host would; so is the durable
// copy of the user's data, kept in memory.

import type { IpcEvent, KaveltIpc } from '../bridge';

export type FakeHandler = (args: Record<string, unknown>) => unknown;

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export interface FakeBridge {
  readonly windowLabel: string;
  /** Every call in order, framework commands included. */
  readonly calls: FakeCall[];
  /** Answers `cmd` with `handler`, replacing an earlier one. */
  handle(cmd: string, handler: FakeHandler): FakeBridge;
  /** The arguments of every call of `cmd`, in order. */
  callsOf(cmd: string): Record<string, unknown>[];
  /** Delivers an app event as the host would, when this window listens to it. */
  deliver(event: string, payload: unknown, fromWindow?: string): void;
  /** Event names this window currently listens to on the host. */
  listening(): string[];
  uninstall(): void;
}

export function installFakeBridge(options: { windowLabel?: string } = {}): FakeBridge {
  const windowLabel = options.windowLabel ?? 'main';
  const handlers = new Map<string, FakeHandler>();
  const listeners = new Map<number, string>();
  const calls: FakeCall[] = [];
  // The shell's durable copy of the user's data; null until the first write.
  let userData: Map<string, string> | null = null;
  let nextId = 1;
  let eventSeq = 1;

  const ipc: KaveltIpc = {
    windowLabel,
    onevent: null,
    invoke(cmd, args = {}) {
      calls.push({ cmd, args });
      try {
        return Promise.resolve(answer(cmd, args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };

  function answer(cmd: string, args: Record<string, unknown>): unknown {
    const custom = handlers.get(cmd);
    if (custom) return custom(args);
    switch (cmd) {
      case 'plugin:event|listen': {
        const id = nextId++;
        listeners.set(id, String(args.event));
        return id;
      }
      case 'plugin:event|unlisten':
        listeners.delete(Number(args.eventId));
        return null;
      case 'plugin:event|emit':
        queueMicrotask(() => bridge.deliver(String(args.event), args.payload, windowLabel));
        return null;
      case 'plugin:event|emit_to':
        if (args.target === windowLabel) {
          queueMicrotask(() => bridge.deliver(String(args.event), args.payload, windowLabel));
        }
        return null;
      case 'plugin:app|version':
        return '0.6.0';
      case 'plugin:window|get_all_windows':
        return [windowLabel];
      case 'user_data_load':
        return { entries: userData && Object.fromEntries(userData), damaged: false, problem: null };
      case 'user_data_write':
        userData ??= new Map();
        for (const [key, value] of Object.entries(args.changes as Record<string, string | null>)) {
          if (value === null) userData.delete(key);
          else userData.set(key, value);
        }
        return null;
      default:
        throw `Command ${cmd} not found`;
    }
  }

  const bridge: FakeBridge = {
    windowLabel,
    calls,
    handle(cmd, handler) {
      handlers.set(cmd, handler);
      return bridge;
    },
    callsOf(cmd) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    deliver(event, payload, fromWindow = 'main') {
      if (![...listeners.values()].includes(event)) return;
      const e: IpcEvent = { event, id: eventSeq++, payload, windowLabel: fromWindow };
      ipc.onevent?.(e);
    },
    listening() {
      return [...new Set(listeners.values())];
    },
    uninstall() {
      delete (window as Partial<Window>).__KAVELT_IPC__;
    },
  };

  window.__KAVELT_IPC__ = ipc;
  return bridge;
}

/**
 * Has `bridge` keep the host's list of open windows, starting from `labels`:
 * a created window joins it and a closed one leaves it. Answers the list
 * itself, which a test may change as the user would.
 */
export function trackWindows(bridge: FakeBridge, labels: string[]): string[] {
  const windows = [...labels];
  bridge
    .handle('plugin:window|get_all_windows', () => [...windows])
    .handle('plugin:window|close', (args) => {
      const at = windows.indexOf(String(args.label));
      if (at >= 0) windows.splice(at, 1);
      return null;
    })
    .handle('plugin:webview|create_webview_window', (args) => {
      windows.push((args.options as { label: string }).label);
      return null;
    });
  return windows;
}

/** An `api_request` answer with the envelope {code, message, data}. */
export function envelopeReply(
  data: unknown,
  options: { status?: number; code?: number; message?: string; retryAfter?: number | null } = {},
) {
  return {
    status: options.status ?? 200,
    body: JSON.stringify({ code: options.code ?? 0, message: options.message ?? 'ok', data }),
    retryAfter: options.retryAfter ?? null,
  };
}
