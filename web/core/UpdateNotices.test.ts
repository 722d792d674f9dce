import { flushPromises, mount } from '@vue/test-utils';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { guardClickSequences } from './clickGuard';
import { installFakeBridge } from './testing/fakeBridge';
import UpdateNotices from './UpdateNotices.vue';
import UpdateSettings from './UpdateSettings.vue';
import { createUpdater, UPDATE_CHECK_DELAY_MS, type UpdateHandle, type Updater } from './updater';
import type { UpdateProgress } from './bridge';

afterEach(() => {
  vi.useRealTimers();
});

function notices(updater: Updater, signedIn = true) {
  const w = mount(UpdateNotices, { props: { state: updater.getState(), updater, signedIn } });
  updater.subscribe((state) => void w.setProps({ state }));
  return w;
}

describe('update notices', () => {
  it('offers an available version to a signed-in user only, and dismisses it', async () => {
    const update: UpdateHandle = {
      version: '0.7.0',
      body: null,
      downloadAndInstall: async () => undefined,
      close: async () => undefined,
    };
    const updater = createUpdater({
      check: async () => update,
      relaunch: async () => 0,
      getVersion: async () => '0.6.0',
    });
    const guest = notices(updater, false);
    const user = notices(updater);
    await updater.checkNow();
    await flushPromises();
    expect(guest.text()).toBe('');
    expect(user.text()).toContain('新版本 v0.7.0 可用');
    await user
      .findAll('button')
      .find((b) => b.text() === '去设置升级')!
      .trigger('click');
    expect(user.emitted('open-settings')).toHaveLength(1);
    await user
      .findAll('button')
      .find((b) => b.text() === '收起')!
      .trigger('click');
    await flushPromises();
    expect(user.text()).toBe('');
  });

  it('keeps the forced overlay up through the download and after a failure, with a manual download', async () => {
    vi.useFakeTimers();
    const bridge = installFakeBridge().handle('plugin:opener|open_url', () => null);
    let report!: (p: UpdateProgress) => void;
    let fail!: (e: unknown) => void;
    const update: UpdateHandle = {
      version: '0.8.0',
      body: '<img src=x onerror=alert(1)>',
      downloadAndInstall: (onProgress) => {
        report = onProgress;
        return new Promise((_, reject) => (fail = reject));
      },
      close: async () => undefined,
    };
    const updater = createUpdater({
      check: async () => update,
      relaunch: async () => 0,
      getVersion: async () => '0.6.0',
      fetchPolicy: async () => ({ minVersion: '0.7.0' }),
    });
    const w = notices(updater, false);
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    const dialog = () => w.find('[role="alertdialog"]');
    expect(dialog().text()).toContain('当前版本过旧（需 ≥ v0.8.0），旧版数据口径已失效。请升级后继续使用。');

    await dialog().find('button.primary').trigger('click');
    report({ event: 'Started', data: { contentLength: 4 * 1024 * 1024 } });
    report({ event: 'Progress', data: { chunkLength: 1024 * 1024 } });
    await flushPromises();
    expect(dialog().find('button.primary').text()).toBe('升级中…');
    expect(dialog().find('button.primary').attributes('disabled')).toBeDefined();
    expect(dialog().text()).toContain('25%（1.0 MB）');

    fail('连接中断');
    await flushPromises();
    expect(dialog().text()).toContain('更新失败：连接中断');
    await dialog()
      .findAll('button')
      .find((b) => b.text() === '手动下载')!
      .trigger('click');
    expect(bridge.callsOf('plugin:opener|open_url')[0].url).toMatch(/\/downloads\/KAVELTRO-CN_0\.8\.0_/);
    expect(dialog().find('button.primary').text()).toBe('立即升级');
    bridge.uninstall();
  });
});

describe('update block of the settings', () => {
  it('checks, downloads without a size, shows the notes as text and restarts after the install', async () => {
    let installed!: () => void;
    const bridge = installFakeBridge()
      .handle('plugin:updater|check', () => ({
        rid: 7,
        currentVersion: '0.6.0',
        version: '0.7.0',
        date: null,
        body: '<b>修复</b>\n第二行',
      }))
      .handle('plugin:updater|download_and_install', () => {
        bridge.deliver('kavelt://updater-progress', { event: 'Started', data: { contentLength: null } });
        bridge.deliver('kavelt://updater-progress', {
          event: 'Progress',
          data: { chunkLength: 3 * 1024 * 1024 },
        });
        return new Promise<void>((resolve) => (installed = resolve));
      })
      .handle('app_restart', () => {
        throw 'restart: no executable path';
      })
      .handle('plugin:process|restart', () => new Promise(() => undefined));
    const w = mount(UpdateSettings);
    const button = (text: string) => w.findAll('button').find((b) => b.text() === text)!;
    await flushPromises();
    expect(w.text()).toContain('当前版本 v0.6.0');

    await button('检查更新').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('发现新版本 v0.7.0');
    expect(w.find('pre').text()).toBe('<b>修复</b>\n第二行');
    expect(w.find('pre b').exists()).toBe(false);

    await button('下载并安装 v0.7.0').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('已下载 3.0 MB');
    expect(w.find('[role="progressbar"]').attributes('aria-valuenow')).toBe('0');
    expect(button('检查更新').attributes('disabled')).toBeDefined();
    expect(bridge.callsOf('plugin:updater|download_and_install')).toEqual([{ rid: 7 }]);

    installed();
    await flushPromises();
    expect(w.text()).toContain('新版本已安装，重启后生效');
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(0);
    await button('立即重启').trigger('click');
    await flushPromises();
    expect(bridge.callsOf('app_restart')).toHaveLength(1);
    expect(bridge.callsOf('plugin:process|restart')).toHaveLength(1);
    bridge.uninstall();
  });

  it('checks once for a double click, however fast the first answer comes', async () => {
    const bridge = installFakeBridge().handle('plugin:updater|check', () => null);
    const unguard = guardClickSequences(window);
    const w = mount(UpdateSettings, { attachTo: document.body });
    await flushPromises();
    const check = w.findAll('button').find((b) => b.text() === '检查更新')!;
    await check.trigger('click', { detail: 1 });
    await flushPromises();
    expect(w.text()).toContain('已是最新版本');
    await check.trigger('click', { detail: 2 });
    await flushPromises();
    expect(bridge.callsOf('plugin:updater|check')).toHaveLength(1);
    w.unmount();
    unguard();
    bridge.uninstall();
  });
});
