import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import App from './App.vue';
import BoardView from './board/BoardView.vue';
import { reportAccountNotice } from './core/accountNotice';
import { SESSION_SCOPED_KEYS } from './core/appShell';
import { refreshSession, setSession, type Session } from './core/session';
import { envelopeReply, installFakeBridge, trackWindows, type FakeBridge } from './core/testing/fakeBridge';
import SettingsView from './core/SettingsView.vue';
import StreamView from './studio/StreamView.vue';
import { readQuantCache, storeQuantCache } from './quant/cache';
import { boardRadarCooldown } from './quant/radar';
import type { QuantResult } from './quant/model';

const USER: Session = {
  account: 'wang',
  accessToken: 'a1',
  refreshToken: 'r1',
  expiresAt: 9e15,
  clientRole: 'USER',
};
const EXPERT: Session = { ...USER, account: 'li', clientRole: 'CERTIFIED_EXPERT' };

let bridge: FakeBridge;
let windows: string[];
let hostApply: () => unknown;
let wrapper: VueWrapper | null = null;

function start(options: { session?: Session | null; search?: string; label?: string } = {}) {
  window.history.replaceState(null, '', `/${options.search ?? ''}`);
  bridge = installFakeBridge({ windowLabel: options.label ?? 'main' });
  windows = trackWindows(bridge, [options.label ?? 'main']);
  const stored = options.session ? JSON.stringify(options.session) : null;
  bridge
    .handle('token_load', () => stored)
    .handle('token_store', () => null)
    .handle('token_clear', () => null)
    .handle('plugin:window|set_focus', () => null)
    .handle('api_request', (args) => {
      if (args.path === '/users/me/host-apply') return hostApply();
      if (args.path === '/users/me/expert-apply') return envelopeReply(null);
      // the board's lists: a day without matches
      if (String(args.path).startsWith('/matches?')) return envelopeReply({ records: [], total: 0 });
      return envelopeReply(null);
    });
  wrapper = mount(App, { attachTo: document.body });
  return wrapper;
}

// The views behind the nav load on demand: wait for their code, then render.
async function settle(): Promise<void> {
  await vi.dynamicImportSettled();
  await flushPromises();
}

// What the main window starts only after its first paint (the widget's
// reopening, the updater).
async function painted(): Promise<void> {
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  await flushPromises();
}

function buttonByText(w: VueWrapper, text: string) {
  const found = w.findAll('button').find((b) => b.text() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

function navLabels(w: VueWrapper): string[] {
  return w.findAll('nav button').map((b) => b.text());
}

beforeEach(() => {
  hostApply = () => envelopeReply({ status: 'APPROVED' });
  localStorage.clear();
  vi.stubGlobal('screen', { availWidth: 1920 });
});

afterEach(async () => {
  wrapper?.unmount();
  wrapper = null;
  await setSession(null).catch(() => undefined);
  bridge.uninstall();
  vi.unstubAllGlobals();
});

describe('guest mode', () => {
  it('starts on the board with only the board navigation and leads to the sign-in form and back', async () => {
    const w = start();
    expect(w.text()).toContain('正在恢复会话…');
    await flushPromises();
    expect(navLabels(w)).toEqual(['看盘']);
    expect(w.text()).toContain('游客只读模式');
    expect(w.findComponent(BoardView).exists()).toBe(true);
    expect(document.title).toBe('KAVELTROPellarine');

    await buttonByText(w, '登录 / 注册').trigger('click');
    expect(w.findComponent(BoardView).exists()).toBe(false);
    expect(w.find('form[aria-label="登录"]').exists()).toBe(true);

    await w
      .findAll('button')
      .find((b) => b.text().includes('游客'))!
      .trigger('click');
    expect(w.findComponent(BoardView).exists()).toBe(true);
  });

  it('shows the sign-in form first when the writer was asked for without a session', async () => {
    const w = start({ search: '?view=write' });
    await flushPromises();
    expect(w.find('form[aria-label="登录"]').exists()).toBe(true);
    expect(w.text()).toContain('登录 / 注册');
  });

  it('asks the extra windows to sign in in the main window', async () => {
    const w = start({ search: '?view=radar', label: 'radar' });
    await flushPromises();
    expect(w.text()).toContain('请先在主窗口登录');
    expect(document.title).toBe('KAVELTROPellarine · 异动雷达');
  });
});

describe('role gates', () => {
  it.each([
    ['a plain user', USER, { status: 'APPROVED' }, '此功能仅对认证专家（分析师）开放'],
    ['an expert without a host application', EXPERT, null, '写分析和推流是两件事'],
    ['an expert under review', EXPERT, { status: 'PENDING' }, '主播认证审核中'],
    ['a rejected expert', EXPERT, { status: 'REJECTED', reviewComment: '缺少场次' }, '审核意见：缺少场次'],
    ['an expert whose state cannot be read', EXPERT, 'fail', '暂时无法校验主播认证状态'],
  ])('keeps %s out of the studio', async (_who, session, reply, text) => {
    hostApply = () =>
      reply === 'fail' ? envelopeReply(null, { status: 500, code: 500 }) : envelopeReply(reply);
    const w = start({ session, search: '?view=stream' });
    await flushPromises();
    expect(w.text()).toContain(text);
    expect(w.findComponent(StreamView).exists()).toBe(false);
  });

  it('gives a plain user no writer navigation and the lock card when the writer is asked for', async () => {
    const w = start({ session: USER, search: '?view=write' });
    await flushPromises();
    expect(navLabels(w)).toEqual(['看盘', '战绩账本', '设置']);
    expect(w.text()).toContain('专家专属');
    expect(document.title).toBe('KAVELTROPellarine · 写分析');
  });

  it('opens the studio for an approved expert and keeps it through a token refresh', async () => {
    const w = start({ session: EXPERT, search: '?view=stream' });
    await flushPromises();
    const studio = w.findComponent(StreamView);
    expect(studio.exists()).toBe(true);

    let answer!: (reply: unknown) => void;
    hostApply = () => new Promise((resolve) => (answer = resolve));
    await setSession({ ...EXPERT, accessToken: 'a2' });
    await flushPromises();
    expect(w.findComponent(StreamView).vm.$).toBe(studio.vm.$);

    answer(envelopeReply({ status: 'APPROVED' }));
    await flushPromises();
    expect(w.findComponent(StreamView).vm.$).toBe(studio.vm.$);

    hostApply = () => new Promise((resolve) => (answer = resolve));
    await setSession({ ...EXPERT, accessToken: 'a3' });
    await flushPromises();
    answer(envelopeReply({ status: 'REJECTED' }));
    await flushPromises();
    expect(w.findComponent(StreamView).exists()).toBe(false);
    expect(w.text()).toContain('主播认证未通过');
  });

  it('leads from the lock cards to the settings at the host application, back to the board, or to a retry', async () => {
    hostApply = () => envelopeReply(null, { status: 500, code: 500 });
    const w = start({ session: EXPERT, search: '?view=stream' });
    await flushPromises();
    const hostLoads = () =>
      bridge.callsOf('api_request').filter((a) => a.path === '/users/me/host-apply').length;
    const before = hostLoads();
    hostApply = () => envelopeReply(null);
    await buttonByText(w, '重试校验').trigger('click');
    await flushPromises();
    expect(hostLoads()).toBe(before + 1);

    await buttonByText(w, '申请开播').trigger('click');
    await settle();
    expect(w.findComponent(SettingsView).props('focusHostApply')).toBe(true);
    await buttonByText(w, '看盘').trigger('click');
    expect(w.findComponent(BoardView).exists()).toBe(true);
  });

  it('shows the skeleton card while a first check runs', async () => {
    hostApply = () => new Promise(() => undefined);
    const w = start({ session: EXPERT, search: '?view=stream' });
    await flushPromises();
    expect(w.find('[aria-busy="true"]').exists()).toBe(true);
    expect(w.findComponent(StreamView).exists()).toBe(false);
  });
});

describe('account reset', () => {
  it('signs out to the sign-in form, closes both windows and removes exactly the session keys', async () => {
    const w = start({ session: EXPERT, search: '?view=stream' });
    await flushPromises();
    windows.push('widget', 'radar');
    for (const key of SESSION_SCOPED_KEYS) localStorage.setItem(key, '1');
    localStorage.setItem('mrv-pinned-matches', '[1]');
    storeQuantCache('m1', { at: 0, result: {} as QuantResult, official: [], hitRate: null });
    boardRadarCooldown.set('rule|m1', Date.now());
    reportAccountNotice('头像上传失败：x');

    await w.find('[aria-haspopup="menu"]').trigger('click');
    await buttonByText(w, '退出登录').trigger('click');
    await flushPromises();

    expect(w.find('form[aria-label="登录"]').exists()).toBe(true);
    expect(w.text()).not.toContain('游客只读模式');
    expect(
      bridge
        .callsOf('plugin:window|close')
        .map((a) => a.label)
        .sort(),
    ).toEqual(['radar', 'widget']);
    expect(SESSION_SCOPED_KEYS.filter((k) => localStorage.getItem(k) !== null)).toEqual([]);
    expect(localStorage.getItem('mrv-pinned-matches')).toBe('[1]');
    expect(readQuantCache('m1')).toBeNull();
    // The next account's rules fire from the start.
    expect(boardRadarCooldown.size).toBe(0);
    expect(w.text()).not.toContain('头像上传失败');

    // Signing in again lands on the board, not on the view before.
    await setSession(USER);
    await flushPromises();
    expect(w.findComponent(BoardView).exists()).toBe(true);
  });

  it('says why on the sign-in form when the server refused to refresh the session', async () => {
    const w = start({ session: USER });
    await flushPromises();
    bridge.handle('api_request', (args) =>
      args.path === '/auth/refresh'
        ? envelopeReply(null, { status: 401, code: 401, message: '登录已过期' })
        : envelopeReply(null),
    );
    await refreshSession().catch(() => undefined);
    await flushPromises();
    expect(w.find('form[aria-label="登录"] [role="alert"]').text()).toBe('登录已失效，请重新登录');

    // A sign-out of the user's own gives no such reason.
    await setSession(USER);
    await flushPromises();
    await w.find('[aria-haspopup="menu"]').trigger('click');
    await buttonByText(w, '退出登录').trigger('click');
    await flushPromises();
    expect(w.find('form[aria-label="登录"]').exists()).toBe(true);
    expect(w.find('form[aria-label="登录"] [role="alert"]').exists()).toBe(false);
  });

  it('resets when another account replaces the session', async () => {
    const w = start({ session: EXPERT });
    await flushPromises();
    await buttonByText(w, '设置').trigger('click');
    localStorage.setItem('mrv-stream-target', 'rtmp://x');
    await setSession(USER);
    await flushPromises();
    expect(w.findComponent(BoardView).exists()).toBe(true);
    expect(localStorage.getItem('mrv-stream-target')).toBeNull();
  });
});

describe('hand-overs', () => {
  it('selects the match chosen in the widget, shows the board and focuses the main window', async () => {
    const w = start({ session: USER });
    await flushPromises();
    await buttonByText(w, '设置').trigger('click');
    await settle();
    expect(w.find('[data-view="settings"]').exists()).toBe(true);

    bridge.deliver('widget://select', 'm-42', 'widget');
    await flushPromises();
    expect(w.findComponent(BoardView).props('selectId')).toBe('m-42');
    expect(bridge.callsOf('plugin:window|set_focus')).toContainEqual({ label: 'main' });
  });

  it.each([
    ['removes the pick of a plain user and stays', USER, 'board', false],
    ['opens the writer for an expert', EXPERT, 'write', true],
  ])('%s', async (_what, session, shown, kept) => {
    const w = start({ session });
    await flushPromises();
    localStorage.setItem('mrv-quant-pick', '{"matchId":"m1"}');
    window.dispatchEvent(new CustomEvent('mrv-quant-pick'));
    await settle();
    expect(w.find(`[data-view="${shown}"]`).exists()).toBe(true);
    expect(localStorage.getItem('mrv-quant-pick') !== null).toBe(kept);
  });
});

describe('extra windows', () => {
  it('reopens the widget at start and focuses it instead of creating a second one', async () => {
    localStorage.setItem('mrv-widget-open', '1');
    const w = start({ session: USER });
    await flushPromises();
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toEqual([]);
    await painted();
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toEqual([
      {
        options: expect.objectContaining({
          label: 'widget',
          url: 'index.html?view=widget',
          title: 'KAVELTROPellarine · 实时比分',
          width: 380,
          height: 480,
          minWidth: 300,
          minHeight: 240,
          x: 1524,
          y: 96,
          alwaysOnTop: true,
        }),
      },
    ]);

    localStorage.removeItem('mrv-widget-open');
    await buttonByText(w, '🪟 比分小窗').trigger('click');
    await flushPromises();
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toHaveLength(1);
    expect(bridge.callsOf('plugin:window|set_focus')).toContainEqual({ label: 'widget' });
    expect(localStorage.getItem('mrv-widget-open')).toBe('1');
  });

  it('creates the widget once when asked again while it is being created', async () => {
    const w = start({ session: USER });
    await flushPromises();
    let created!: () => void;
    bridge.handle('plugin:webview|create_webview_window', (args) => {
      return new Promise<null>((resolve) => {
        created = () => {
          windows.push((args.options as { label: string }).label);
          resolve(null);
        };
      });
    });
    await buttonByText(w, '🪟 比分小窗').trigger('click');
    await flushPromises();
    await buttonByText(w, '🪟 比分小窗').trigger('click');
    await flushPromises();
    created();
    await flushPromises();
    expect(bridge.callsOf('plugin:webview|create_webview_window')).toHaveLength(1);
    expect(bridge.callsOf('plugin:window|set_focus')).toContainEqual({ label: 'widget' });
    expect(w.find('[role="alert"]').exists()).toBe(false);
  });

  it('opens the radar from the menu and shows creation failures with their prefixes', async () => {
    vi.stubGlobal('screen', {});
    const w = start({ session: USER });
    await flushPromises();
    await w.find('[aria-haspopup="menu"]').trigger('click');
    await buttonByText(w, '📡 异动雷达小窗').trigger('click');
    await flushPromises();
    expect(bridge.callsOf('plugin:webview|create_webview_window')[0].options).toMatchObject({
      label: 'radar',
      width: 460,
      height: 560,
      x: 960,
      y: 120,
    });

    bridge.handle('plugin:webview|create_webview_window', () => {
      throw 'no display';
    });
    await buttonByText(w, '🪟 比分小窗').trigger('click');
    await flushPromises();
    expect(w.find('[role="alert"]').text()).toBe('小组件创建失败：no display');
  });
});
