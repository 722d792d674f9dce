import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { hostApplyState } from './applications';
import { setSession, type Session } from './session';
import { guardClickSequences } from './clickGuard';
import SettingsView from './SettingsView.vue';
import { envelopeReply, installFakeBridge, type FakeBridge } from './testing/fakeBridge';
import { setTimeZone, timeZoneState } from './time';

type Route = (args: Record<string, unknown>) => unknown;

let bridge: FakeBridge;
let routes: Record<string, Route>;
let profile: Record<string, unknown>;
const mounted: VueWrapper[] = [];

function session(clientRole?: Session['clientRole']): Session {
  const s: Session = {
    account: 'demo-user',
    accessToken: 'a',
    refreshToken: 'r',
    expiresAt: Date.now() + 3_600_000,
  };
  if (clientRole) s.clientRole = clientRole;
  return s;
}

beforeEach(() => {
  profile = { email: null, certLevel: 'NONE' };
  routes = {
    'GET /users/me': () => envelopeReply(profile),
    'GET /users/me/host-apply': () => envelopeReply(null),
    'GET /users/me/expert-apply': () => envelopeReply(null),
  };
  bridge = installFakeBridge()
    .handle('token_store', () => null)
    .handle('token_clear', () => null)
    .handle('api_request', (args) => {
      const route = routes[`${String(args.method)} ${String(args.path)}`];
      return route ? route(args) : envelopeReply(null);
    });
});

afterEach(async () => {
  for (const w of mounted.splice(0)) w.unmount();
  vi.useRealTimers();
  await setSession(null);
  bridge.uninstall();
  localStorage.clear();
});

async function open(role?: Session['clientRole'], props: Record<string, unknown> = {}) {
  await setSession(session(role));
  const w = mount(SettingsView, { props, attachTo: document.body });
  mounted.push(w);
  await flushPromises();
  return w;
}

function button(w: VueWrapper, text: string) {
  const found = w.findAll('button').find((b) => b.text() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

function section(w: VueWrapper, name: string) {
  return w.find(`[data-settings-section="${name}"]`);
}

function posts(path: string): Record<string, unknown>[] {
  return bridge
    .callsOf('api_request')
    .filter((a) => a.method === 'POST' && a.path === path)
    .map((a) => JSON.parse(String(a.body ?? 'null')));
}

describe('account and applications', () => {
  it('offers a user the expert application, refuses a short reason and submits a trimmed one', async () => {
    const w = await open('USER');
    expect(w.text()).toContain('当前账号：demo-user（普通用户）');
    expect(section(w, 'host-apply').exists()).toBe(false);
    const block = section(w, 'expert-apply');
    expect(block.text()).toContain('状态：未申请');

    for (const reason of ['四个字啊', '   四个字啊   ']) {
      await block.find('textarea').setValue(reason);
      await button(w, '提交专家申请').trigger('click');
      await flushPromises();
      expect(block.text()).toContain('申请说明至少 5 个字');
    }
    expect(posts('/users/me/expert-apply')).toEqual([]);

    routes['POST /users/me/expert-apply'] = () => envelopeReply(null);
    routes['GET /users/me/expert-apply'] = () => envelopeReply({ status: 'PENDING' });
    await block.find('textarea').setValue('  专注英超亚盘分析  ');
    await block.find('form').trigger('submit');
    await flushPromises();
    expect(posts('/users/me/expert-apply')).toEqual([{ reason: '专注英超亚盘分析', materialUrl: null }]);
    expect(block.text()).toContain('已提交，等待平台审核');
    expect(block.text()).toContain('状态：审核中');
    expect(block.text()).toContain('申请正在审核中，通过后将解锁写分析与主播认证入口，无需重复提交。');
    expect(block.find('textarea').exists()).toBe(false);
  });

  it('shows a submission refused by the server in the block and keeps the reason', async () => {
    routes['POST /users/me/expert-apply'] = () =>
      envelopeReply(null, { status: 400, code: 4001, message: '今日申请次数已达上限' });
    const w = await open('USER');
    const block = section(w, 'expert-apply');
    await block.find('textarea').setValue('介绍我的分析计划');
    await block.find('form').trigger('submit');
    await flushPromises();
    expect(block.find('[role="alert"]').text()).toBe('今日申请次数已达上限');
    expect((block.find('textarea').element as HTMLTextAreaElement).value).toBe('介绍我的分析计划');
    expect(button(w, '提交专家申请').attributes('disabled')).toBeUndefined();
  });

  it.each([
    ['REJECTED', '资料不全', '审核意见：资料不全', '重新申请开播'],
    ['REJECTED', null, null, '重新申请开播'],
    ['ERROR', null, null, '提交主播认证'],
    ['APPROVED', null, null, null],
    ['SUSPENDED', null, null, '提交主播认证'],
  ])('shows a host application %s (comment %s)', async (status, comment, commentText, formButton) => {
    routes['GET /users/me/host-apply'] = () =>
      status === 'ERROR'
        ? envelopeReply(null, { status: 500, code: 500, message: 'boom' })
        : envelopeReply({ status, reviewComment: comment });
    const w = await open('CERTIFIED_EXPERT');
    const block = section(w, 'host-apply');
    expect(section(w, 'expert-apply').exists()).toBe(false);
    const label = {
      REJECTED: '未通过',
      ERROR: '状态校验失败',
      APPROVED: '已通过',
      SUSPENDED: '状态校验失败',
    }[status];
    expect(block.text()).toContain(`状态：${label}`);
    expect(block.text().includes('审核意见：')).toBe(commentText !== null);
    if (commentText) expect(block.text()).toContain(commentText);
    expect(block.find('form').exists()).toBe(formButton !== null);
    if (formButton) expect(block.find('button').text()).toBe(formButton);
    expect(block.text().includes('主播认证已通过，可在账户菜单进入推流/直播间。')).toBe(
      status === 'APPROVED',
    );
  });

  it('marks a running load and switches blocks when the profile makes the user an expert', async () => {
    let answer!: () => void;
    routes['GET /users/me/expert-apply'] = () =>
      new Promise((resolve) => (answer = () => resolve(envelopeReply(null))));
    profile.clientRole = 'CERTIFIED_EXPERT';
    const w = await open('USER');
    // The profile's role replaced the stored one: the host block shows instead.
    expect(w.text()).toContain('当前账号：demo-user（认证专家（分析师））');
    expect(section(w, 'host-apply').exists()).toBe(true);
    expect(section(w, 'expert-apply').exists()).toBe(false);

    await setSession(session('USER'));
    await flushPromises();
    expect(section(w, 'expert-apply').text()).toContain('状态：未申请（校验中…）');
    answer();
    await flushPromises();
    expect(section(w, 'expert-apply').text()).not.toContain('校验中');
  });
});

describe('focus on the host application', () => {
  beforeEach(() => {
    Element.prototype.scrollIntoView = vi.fn();
  });

  it('scrolls to and highlights the host block for 4 s, at mount and when asked again', async () => {
    vi.useFakeTimers();
    const w = await open('CERTIFIED_EXPERT', { focusHostApply: true });
    const block = () => section(w, 'host-apply');
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledWith({ behavior: 'smooth', block: 'center' });
    expect(block().classes()).toContain('highlighted');
    await vi.advanceTimersByTimeAsync(3999);
    expect(block().classes()).toContain('highlighted');
    await vi.advanceTimersByTimeAsync(1);
    expect(block().classes()).not.toContain('highlighted');

    await w.setProps({ focusHostApply: false });
    await w.setProps({ focusHostApply: true });
    await flushPromises();
    expect(Element.prototype.scrollIntoView).toHaveBeenCalledTimes(2);
    expect(block().classes()).toContain('highlighted');
  });
});

describe('activation code', () => {
  it.each([
    [undefined, 'CERTIFIED', true],
    [undefined, 'EXPERT', true],
    [undefined, 'NONE', false],
    ['USER', 'EXPERT', false],
    ['CERTIFIED_EXPERT', 'NONE', true],
  ] as const)('role %s with certLevel %s offers it: %s', async (role, certLevel, shown) => {
    // A profile without a role leaves the session's role as it is.
    profile = { certLevel };
    const w = await open(role);
    expect(section(w, 'activation').exists()).toBe(shown);
  });

  it('counts a code down from 10:00, replaces it on a second request, and copies it', async () => {
    vi.useFakeTimers();
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText } });
    const codes = ['12345678', '87654321'];
    routes['POST /auth/sorvex/activation-code'] = () => envelopeReply({ code: codes.shift() });
    const w = await open('CERTIFIED_EXPERT');
    const block = section(w, 'activation');

    await button(w, '生成激活码').trigger('click');
    await flushPromises();
    expect(block.find('[aria-label="激活码"]').text()).toBe('12345678');
    expect(block.find('[aria-label="剩余有效时间"]').text()).toBe('10:00');
    await vi.advanceTimersByTimeAsync(61_000);
    expect(block.find('[aria-label="剩余有效时间"]').text()).toBe('8:59');

    await button(w, '生成激活码').trigger('click');
    await flushPromises();
    expect(block.find('[aria-label="激活码"]').text()).toBe('87654321');
    expect(block.find('[aria-label="剩余有效时间"]').text()).toBe('10:00');
    await vi.advanceTimersByTimeAsync(700_000);
    expect(block.find('[aria-label="剩余有效时间"]').text()).toBe('0:00');
    expect(block.find('[aria-label="激活码"]').text()).toBe('87654321');

    await button(w, '复制').trigger('click');
    await flushPromises();
    expect(writeText).toHaveBeenCalledWith('87654321');
    expect(block.text()).toContain('已复制');
    await vi.advanceTimersByTimeAsync(2000);
    expect(block.text()).not.toContain('已复制');
    vi.unstubAllGlobals();
  });

  it('mints one code for a double click, however fast the first answer comes', async () => {
    let minted = 0;
    routes['POST /auth/sorvex/activation-code'] = () => envelopeReply({ code: String(12345678 + minted++) });
    const unguard = guardClickSequences(window);
    const w = await open('CERTIFIED_EXPERT');
    await button(w, '生成激活码').trigger('click', { detail: 1 });
    await flushPromises();
    await button(w, '生成激活码').trigger('click', { detail: 2 });
    await flushPromises();
    expect(posts('/auth/sorvex/activation-code')).toHaveLength(1);
    expect(section(w, 'activation').find('[aria-label="激活码"]').text()).toBe('12345678');
    unguard();
  });

  it('shows a refusal and no code', async () => {
    routes['POST /auth/sorvex/activation-code'] = () =>
      envelopeReply(null, { status: 403, code: 403, message: '仅认证专家可生成激活码' });
    const w = await open('CERTIFIED_EXPERT');
    await button(w, '生成激活码').trigger('click');
    await flushPromises();
    const block = section(w, 'activation');
    expect(block.find('.error').text()).toBe('仅认证专家可生成激活码');
    expect(block.find('[aria-label="激活码"]').exists()).toBe(false);
  });
});

describe('e-mail binding', () => {
  function emailBlock(w: VueWrapper) {
    return w.findAll('section').find((s) => s.find('h3').text() === '绑定邮箱')!;
  }

  it('refuses a bad address, counts the resend down and binds', async () => {
    vi.useFakeTimers();
    routes['POST /users/me/email/code'] = () => envelopeReply(null);
    routes['POST /users/me/email'] = () => {
      profile.email = 'me@example.com';
      return envelopeReply(null);
    };
    const w = await open('USER');
    const block = emailBlock(w);
    expect(block.text()).toContain('未绑定邮箱（自愿绑定，用于找回与通知）');
    expect(button(w, '绑定').attributes('disabled')).toBeDefined();

    await block.find('#settings-email').setValue('not-an-address');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    expect(block.text()).toContain('邮箱格式不正确');
    expect(posts('/users/me/email/code')).toEqual([]);

    await block.find('#settings-email').setValue(' me@example.com ');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    expect(posts('/users/me/email/code')).toEqual([{ email: 'me@example.com' }]);
    expect(block.text()).not.toContain('邮箱格式不正确');
    expect(button(w, '60s').attributes('disabled')).toBeDefined();
    await vi.advanceTimersByTimeAsync(59_000);
    expect(button(w, '1s').exists()).toBe(true);
    await vi.advanceTimersByTimeAsync(1000);
    expect(button(w, '获取验证码').attributes('disabled')).toBeUndefined();

    await block.find('#settings-email-code').setValue(' 123456 ');
    expect(button(w, '绑定').attributes('disabled')).toBeUndefined();
    await block.find('form').trigger('submit');
    await flushPromises();
    expect(posts('/users/me/email')).toEqual([{ email: 'me@example.com', code: '123456' }]);
    expect(block.text()).toContain('绑定成功');
    expect(block.text()).toContain('已绑定：me@example.com（已验证）');
    expect((block.find('#settings-email-code').element as HTMLInputElement).value).toBe('');
    expect(button(w, '换绑').exists()).toBe(true);
  });

  it.each([
    ['POST /users/me/email/code', 101063, '验证码发送过频，请 60s 后再试'],
    ['POST /users/me/email', 101064, '验证码无效或已过期，请重填/重发'],
    ['POST /users/me/email', 101068, '邮箱已被他人绑定，请换邮箱'],
  ])('shows the text for a refusal of %s with code %d', async (route, code, text) => {
    routes[route] = () => envelopeReply(null, { status: 400, code, message: 'server text' });
    const w = await open('USER');
    const block = emailBlock(w);
    await block.find('#settings-email').setValue('me@example.com');
    await block.find('#settings-email-code').setValue('123456');
    await button(w, route.endsWith('code') ? '获取验证码' : '绑定').trigger('click');
    await flushPromises();
    expect(block.find('[role="alert"]').text()).toBe(text);
    // A refused code request starts no countdown.
    expect(button(w, '获取验证码').exists()).toBe(true);
  });

  it('says nothing about the binding until the read answers', async () => {
    const waiting: Array<(reply: unknown) => void> = [];
    routes['GET /users/me'] = () => new Promise((resolve) => waiting.push(resolve));
    await setSession(session('USER'));
    const w = mount(SettingsView, { attachTo: document.body });
    mounted.push(w);
    await flushPromises();
    const block = emailBlock(w);
    expect(block.text()).toContain('正在读取邮箱绑定状态…');
    expect(block.text()).not.toContain('未绑定邮箱');
    expect(button(w, '绑定 / 换绑').exists()).toBe(true);
    // The profile and then the binding are read.
    for (let i = 0; i < 2; i++) {
      waiting.splice(0).forEach((answer) => answer(envelopeReply({ email: null })));
      await flushPromises();
    }
    expect(block.text()).toContain('未绑定邮箱（自愿绑定，用于找回与通知）');
    expect(block.text()).not.toContain('正在读取');
  });

  it('shows a bound address from the profile, and says so when it cannot be read', async () => {
    profile.email = 'old@example.com';
    const w = await open('USER');
    expect(emailBlock(w).text()).toContain('已绑定：old@example.com（已验证）');
    w.unmount();
    mounted.splice(0);

    routes['GET /users/me'] = () => envelopeReply(null, { status: 500, code: 500, message: 'down' });
    const again = await open('USER');
    expect(emailBlock(again).text()).toContain('暂时无法读取邮箱绑定状态');
    expect(emailBlock(again).text()).not.toContain('未绑定邮箱');
    expect(button(again, '绑定 / 换绑').exists()).toBe(true);

    routes['GET /users/me'] = () => envelopeReply(profile);
    await button(again, '重试').trigger('click');
    await flushPromises();
    expect(emailBlock(again).text()).toContain('已绑定：old@example.com（已验证）');
  });

  it('reads the binding again by itself until it comes, keeping the failure line meanwhile', async () => {
    vi.useFakeTimers();
    profile.email = 'old@example.com';
    routes['GET /users/me'] = () => envelopeReply(null, { status: 503, code: 503, message: 'down' });
    const w = await open('USER');
    const block = emailBlock(w);
    expect(block.text()).toContain('暂时无法读取邮箱绑定状态');

    // still down at the next try: the line stays, without a reading flicker
    await vi.advanceTimersByTimeAsync(10_000);
    expect(block.text()).toContain('暂时无法读取邮箱绑定状态');

    routes['GET /users/me'] = () => envelopeReply(profile);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(block.text()).toContain('已绑定：old@example.com（已验证）');
    const reads = () => bridge.callsOf('api_request').filter((a) => a.path === '/users/me').length;
    const after = reads();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(reads()).toBe(after);
  });

  it('reads it at once when the system says the network is back', async () => {
    profile.email = 'old@example.com';
    routes['GET /users/me'] = () => envelopeReply(null, { status: 503, code: 503, message: 'down' });
    const w = await open('USER');
    routes['GET /users/me'] = () => envelopeReply(profile);
    window.dispatchEvent(new Event('online'));
    await flushPromises();
    expect(emailBlock(w).text()).toContain('已绑定：old@example.com（已验证）');
  });
});

describe('goal alerts', () => {
  it('edits a working copy of the stored settings and saves it normalised, saying so for 3 s', async () => {
    vi.useFakeTimers();
    localStorage.setItem(
      'mrv-goal-alert',
      JSON.stringify({ sound: 'yes', voice: true, scope: 'everything' }),
    );
    const w = await open('USER');
    const block = w.findAll('section').find((s) => s.find('h3').text() === '进球提醒')!;
    const [sound, voice] = block.findAll('input[type="checkbox"]');
    expect((sound.element as HTMLInputElement).checked).toBe(true);
    expect((voice.element as HTMLInputElement).checked).toBe(true);
    expect((block.find('select').element as HTMLSelectElement).value).toBe('pinned');

    await sound.setValue(false);
    await block.find('select').setValue('all');
    // Not stored before the user saves.
    expect(JSON.parse(localStorage.getItem('mrv-goal-alert')!).scope).toBe('everything');
    await button(w, '保存提醒设置').trigger('click');
    expect(JSON.parse(localStorage.getItem('mrv-goal-alert')!)).toEqual({
      sound: false,
      voice: true,
      scope: 'all',
    });
    expect(block.text()).toContain('已保存');
    await vi.advanceTimersByTimeAsync(3000);
    expect(block.text()).not.toContain('已保存');
  });
});

describe('goal alerts when storage refuses', () => {
  it('says the save failed instead of 已保存', async () => {
    const w = await open('USER');
    const block = w.findAll('section').find((s) => s.find('h3').text() === '进球提醒')!;
    const spy = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    await button(w, '保存提醒设置').trigger('click');
    spy.mockRestore();
    expect(block.text()).not.toContain('已保存');
    expect(block.find('[role="alert"]').text()).toBe('保存失败：本地存储不可用');
  });
});

describe('time zone', () => {
  afterEach(() => setTimeZone(''));

  it('saves a manual zone and goes back to automatic, naming the source each time', async () => {
    const w = await open('USER');
    const note = () =>
      w
        .findAll('p')
        .find((p) => p.text().startsWith('当前生效：'))!
        .text();
    const select = w.find('#settings-tz');
    expect((select.element as HTMLSelectElement).value).toBe('');
    expect(select.findAll('option')).toHaveLength(12);

    await select.setValue('Asia/Tokyo');
    await button(w, '保存时区').trigger('click');
    expect(localStorage.getItem('kavelt.tz')).toBe('Asia/Tokyo');
    expect(timeZoneState.zone).toBe('Asia/Tokyo');
    expect(note()).toBe('当前生效：日本 (UTC+9)（手动选择）· 选择后立即刷新界面；手选优先于系统探测。');
    expect(w.text()).toContain('已保存，正在刷新…');

    localStorage.setItem('desktop.tz', 'Asia/Tokyo');
    await select.setValue('');
    await button(w, '保存时区').trigger('click');
    expect(localStorage.getItem('kavelt.tz')).toBeNull();
    expect(localStorage.getItem('desktop.tz')).toBeNull();
    expect(note()).toMatch(/（(跟随系统|按界面语言|兜底)）· /);
  });

  it('starts on the stored manual zone, one outside the offered list included', async () => {
    localStorage.setItem('kavelt.tz', 'Asia/Seoul');
    const w = await open('USER');
    const select = w.find('#settings-tz').element as HTMLSelectElement;
    expect(select.value).toBe('Asia/Seoul');
    expect(select.options[select.selectedIndex].text).toBe('Asia/Seoul');
  });
});

describe('about and lifecycle', () => {
  it('names the version, channel and role, and leaves no timer running after unmount', async () => {
    vi.useFakeTimers();
    routes['POST /auth/sorvex/activation-code'] = () => envelopeReply({ code: '12345678' });
    routes['POST /users/me/email/code'] = () => envelopeReply(null);
    const w = await open('CERTIFIED_EXPERT', { focusHostApply: true });
    const about = section(w, 'about');
    expect(about.text()).toContain('宣传名：KAVELTROPellarine');
    expect(about.text()).toContain('当前版本：v0.6.0');
    expect(about.text()).toContain('版本通道：国内版（mirovane-cn）');
    expect(about.text()).toContain('账号身份：认证专家（分析师）');

    await button(w, '生成激活码').trigger('click');
    await w.find('#settings-email').setValue('me@example.com');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    expect(vi.getTimerCount()).toBeGreaterThan(0);
    w.unmount();
    mounted.splice(0);
    expect(vi.getTimerCount()).toBe(0);
    expect(hostApplyState.status).toBe('NONE');
  });

  it('starts no countdown for a code or a mail answered after the view closed', async () => {
    vi.useFakeTimers();
    const answers: Array<(v: unknown) => void> = [];
    const later = () => new Promise((r) => answers.push(r));
    routes['POST /auth/sorvex/activation-code'] = later;
    routes['POST /users/me/email/code'] = later;
    const w = await open('CERTIFIED_EXPERT');
    await button(w, '生成激活码').trigger('click');
    await w.find('#settings-email').setValue('me@example.com');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    expect(answers).toHaveLength(2);
    w.unmount();
    mounted.splice(0);
    answers[0](envelopeReply({ code: '12345678' }));
    answers[1](envelopeReply(null));
    await flushPromises();
    expect(vi.getTimerCount()).toBe(0);
  });
});
