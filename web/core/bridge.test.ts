import { afterEach, describe, expect, it, vi } from 'vitest';
import * as b from './bridge';
import { installFakeBridge, type FakeBridge } from './testing/fakeBridge';

let bridge: FakeBridge | null = null;

afterEach(() => {
  bridge?.uninstall();
  bridge = null;
});

describe('commands', () => {
  it('rejects with the host error text as a CommandError', async () => {
    bridge = installFakeBridge();
    bridge.handle('token_load', () => {
      throw 'keyring load: locked';
    });
    const err = await b.invoke('token_load', { account: 'session' }).catch((e) => e);
    expect(err).toBeInstanceOf(b.CommandError);
    expect(b.errorText(err)).toBe('keyring load: locked');
    expect(bridge.callsOf('token_load')).toEqual([{ account: 'session' }]);
  });

  it('fails with a Chinese message outside the host', async () => {
    expect(b.hasBridge()).toBe(false);
    expect(b.currentWindowLabel()).toBe('main');
    await expect(b.invoke('get_endpoints')).rejects.toThrow(b.NO_BRIDGE_MESSAGE);
  });

  it.each([
    [() => b.focusWindow('widget'), 'plugin:window|set_focus', { label: 'widget' }],
    [() => b.closeWindow(), 'plugin:window|close', {}],
    [
      () => b.setAlwaysOnTop(true, 'radar'),
      'plugin:window|set_always_on_top',
      { label: 'radar', value: true },
    ],
    [() => b.startDragging(), 'plugin:window|start_dragging', {}],
    [() => b.toggleMaximize(), 'plugin:window|internal_toggle_maximize', {}],
    [() => b.openUrl('https://x.example/'), 'plugin:opener|open_url', { url: 'https://x.example/' }],
    [
      () => b.emitTo('widget', 'widget://select', 7),
      'plugin:event|emit_to',
      {
        target: 'widget',
        event: 'widget://select',
        payload: 7,
      },
    ],
    [() => b.checkUpdate({ timeout: 5000 }), 'plugin:updater|check', { timeout: 5000 }],
    [() => b.closeResource(3), 'plugin:resources|close', { rid: 3 }],
  ] as const)('sends %#: %s', async (call, cmd, args) => {
    bridge = installFakeBridge();
    bridge.handle(cmd, () => null);
    await call();
    expect(bridge.calls).toEqual([{ cmd, args }]);
  });

  it('passes window options under "options"', async () => {
    bridge = installFakeBridge();
    bridge.handle('plugin:webview|create_webview_window', () => null);
    const options = { label: 'widget', url: 'index.html?view=widget', title: 'w', width: 1, height: 2 };
    await b.createWindow(options);
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toEqual([{ options }]);
  });
});

describe('events', () => {
  it('shares one host listener per event and unlistens after the last handler', async () => {
    bridge = installFakeBridge({ windowLabel: 'widget' });
    const one = vi.fn();
    const two = vi.fn();
    const stopOne = await b.listen('live://tick', one);
    const stopTwo = await b.listen('live://tick', two);
    expect(bridge.callsOf('plugin:event|listen')).toHaveLength(1);

    bridge.deliver('live://tick', { n: 1 }, 'main');
    expect(one).toHaveBeenCalledWith({ event: 'live://tick', payload: { n: 1 }, windowLabel: 'main' });
    expect(two).toHaveBeenCalledTimes(1);

    stopOne();
    stopOne();
    bridge.deliver('live://tick', { n: 2 }, 'main');
    expect(one).toHaveBeenCalledTimes(1);
    expect(two).toHaveBeenCalledTimes(2);
    expect(bridge.callsOf('plugin:event|unlisten')).toHaveLength(0);

    stopTwo();
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listening()).toEqual([]);
  });

  it('drops its own echo when asked and keeps delivering after a faulty handler', async () => {
    bridge = installFakeBridge({ windowLabel: 'main' });
    const spy = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    const seen: string[] = [];
    await b.listen('goal://scored', () => {
      throw new Error('view bug');
    });
    await b.listen('goal://scored', (e) => seen.push(e.windowLabel), { ignoreOwnEcho: true });
    await b.emit('goal://scored', { id: 1 });
    await Promise.resolve();
    bridge.deliver('goal://scored', { id: 2 }, 'radar');
    expect(seen).toEqual(['radar']);
    spy.mockRestore();
  });

  it('does not keep a handler whose host listen failed', async () => {
    bridge = installFakeBridge();
    bridge.handle('plugin:event|listen', () => {
      throw 'Command plugin:event|listen not allowed by ACL';
    });
    await expect(b.listen('radar://hit', () => undefined)).rejects.toThrow('not allowed by ACL');
    bridge.handle('plugin:event|listen', () => 9);
    const handler = vi.fn();
    await b.listen('radar://hit', handler);
    expect(bridge.callsOf('plugin:event|listen')).toHaveLength(2);
  });
});

describe('updater', () => {
  it('reports progress while installing and stops listening after', async () => {
    bridge = installFakeBridge();
    const progress: unknown[] = [];
    bridge.handle('plugin:updater|download_and_install', async () => {
      bridge!.deliver(b.UPDATER_PROGRESS_EVENT, { event: 'Started', data: { contentLength: 10 } }, 'main');
      bridge!.deliver(b.UPDATER_PROGRESS_EVENT, { event: 'Finished' }, 'main');
      return null;
    });
    await b.downloadAndInstall(4, (p) => progress.push(p));
    expect(progress).toEqual([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Finished' }]);
    expect(bridge.callsOf('plugin:updater|download_and_install')).toEqual([{ rid: 4 }]);
    await Promise.resolve();
    await Promise.resolve();
    expect(bridge.listening()).toEqual([]);
  });
});
