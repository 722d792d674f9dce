import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { accountNotice, clearAccountNotice } from './accountNotice';
import { guardClickSequences } from './clickGuard';
import LoginView from './LoginView.vue';
import { getSession, setSession } from './session';
import { envelopeReply, installFakeBridge, type FakeBridge } from './testing/fakeBridge';

let bridge: FakeBridge;
let replies: Record<string, () => unknown>;

beforeEach(() => {
  replies = {
    '/auth/login': () =>
      envelopeReply({ accessToken: 'a', refreshToken: 'r', expiresIn: 3600, clientRole: 'USER' }),
    '/auth/register': () => envelopeReply(null),
    '/auth/email-code': () => envelopeReply(null),
    '/auth/sorvex/activate': () => envelopeReply(null),
  };
  bridge = installFakeBridge()
    .handle('token_store', () => null)
    .handle('token_clear', () => null)
    .handle('api_request', (args) => (replies[String(args.path)] ?? (() => envelopeReply(null)))());
});

afterEach(async () => {
  vi.useRealTimers();
  await setSession(null);
  clearAccountNotice();
  bridge.uninstall();
});

function button(w: VueWrapper, text: string) {
  const found = w.findAll('button').find((b) => b.text() === text);
  if (!found) throw new Error(`no button "${text}"`);
  return found;
}

function field(w: VueWrapper, label: string) {
  const caption = (l: ReturnType<VueWrapper['find']>) =>
    (l.find('span').exists() ? l.find('span') : l).text().trim();
  const wrapperLabel = w.findAll('label').find((l) => caption(l) === label.trim());
  if (!wrapperLabel) throw new Error(`no field "${label}"`);
  const forId = wrapperLabel.attributes('for');
  return forId ? w.find(`#${forId}`) : wrapperLabel.find('input, select');
}

function lastBody(path: string): Record<string, unknown> {
  const call = bridge
    .callsOf('api_request')
    .filter((a) => a.path === path)
    .pop();
  return JSON.parse(String(call?.body));
}

async function fillRegistration(w: VueWrapper) {
  await button(w, '没有账号？注册').trigger('click');
  await field(w, '昵称').setValue('   ');
  await field(w, '用户名').setValue(' zhang3 ');
  await field(w, '绑定邮箱').setValue('z@example.com');
  await field(w, '设置密码').setValue('secret1');
  await field(w, '出生日期').setValue('1990-01-02');
  await field(w, '常住国家/地区').setValue('HK');
}

describe('sign-in', () => {
  it('signs in with the trimmed account and shows the server message on refusal', async () => {
    const w = mount(LoginView);
    await field(w, '账号（用户名/邮箱）').setValue('  demo-user ');
    await field(w, '密码').setValue('wrong-1');
    replies['/auth/login'] = () =>
      envelopeReply(null, { status: 400, code: 1001, message: '账号或密码错误' });
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('[role="alert"]').text()).toBe('账号或密码错误');
    expect(lastBody('/auth/login')).toEqual({ account: 'demo-user', password: 'wrong-1' });

    replies['/auth/login'] = () => envelopeReply({ accessToken: 'a', refreshToken: 'r', expiresIn: 60 });
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(getSession()?.account).toBe('demo-user');
  });

  it('signs in once for a double click, however fast the first answer comes', async () => {
    const unguard = guardClickSequences(window);
    // Attached, so that a click on the submit button submits the form.
    const w = mount(LoginView, { attachTo: document.body });
    await field(w, '账号（用户名/邮箱）').setValue('demo-user');
    await field(w, '密码').setValue('secret1');
    const submit = w.get('button[type="submit"]');
    await submit.trigger('click', { detail: 1 });
    await flushPromises();
    expect(getSession()?.account).toBe('demo-user');
    await submit.trigger('click', { detail: 2 });
    await flushPromises();
    expect(bridge.callsOf('api_request').filter((a) => a.path === '/auth/login')).toHaveLength(1);
    // A later, separate click is a new request.
    await submit.trigger('click', { detail: 1 });
    await flushPromises();
    expect(bridge.callsOf('api_request').filter((a) => a.path === '/auth/login')).toHaveLength(2);
    w.unmount();
    unguard();
  });

  it('activates with a code, then returns to the sign-in with the user name kept and the password empty', async () => {
    const w = mount(LoginView);
    await field(w, '密码').setValue('typed-before');
    await button(w, '跨侧激活账号（用注册侧激活码设本侧密码）').trigger('click');
    expect(w.find('h2').text()).toBe('激活账号（跨侧）');
    await field(w, '本侧账号（用户名）').setValue(' li4 ');
    await field(w, '激活码（注册侧生成，8 位 / 10 分钟有效）').setValue(' 12345678 ');
    await field(w, '设置本侧密码（6–64 位，各侧独立）').setValue('newpass');
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(lastBody('/auth/sorvex/activate')).toEqual({
      username: 'li4',
      code: '12345678',
      newPassword: 'newpass',
    });
    expect(w.find('h2').text()).toBe('登录');
    expect(w.find('[role="status"]').text()).toBe('激活成功，请用本侧账号+新密码登录');
    expect((field(w, '账号（用户名/邮箱）').element as HTMLInputElement).value).toBe(' li4 ');
    expect((field(w, '密码').element as HTMLInputElement).value).toBe('');
  });

  it('leaves the activation to the sign-in, not to the registration', async () => {
    const w = mount(LoginView);
    await button(w, '跨侧激活账号（用注册侧激活码设本侧密码）').trigger('click');
    await button(w, '已有账号？登录').trigger('click');
    expect(w.find('h2').text()).toBe('登录');
  });
});

describe('registration', () => {
  it('stays disabled until both consents are ticked and a code is typed', async () => {
    const w = mount(LoginView);
    await fillRegistration(w);
    const submit = () => w.find('button[type="submit"]');
    expect(submit().attributes('disabled')).toBeDefined();
    const boxes = w.findAll('input[type="checkbox"]');
    await boxes[0].setValue(true);
    await boxes[1].setValue(true);
    expect(submit().attributes('disabled')).toBeDefined();
    await field(w, '邮箱验证码').setValue('   ');
    expect(submit().attributes('disabled')).toBeDefined();
    await field(w, '邮箱验证码').setValue('123456');
    expect(submit().attributes('disabled')).toBeUndefined();
  });

  it('sends the user name for a blank nickname and no empty invite code; a failed avatar upload keeps the account', async () => {
    bridge.handle('upload_avatar', () => {
      throw 'request: connection reset';
    });
    const w = mount(LoginView);
    await fillRegistration(w);
    await field(w, '邮箱验证码').setValue(' 654321 ');
    const picker = w.find('input[type="file"]');
    Object.defineProperty(picker.element, 'files', {
      value: [new File([new Uint8Array(10)], 'me.png', { type: 'image/png' })],
    });
    await picker.trigger('change');
    expect(w.find('img[alt="头像预览"]').exists()).toBe(true);
    for (const box of w.findAll('input[type="checkbox"]')) await box.setValue(true);
    await w.find('form').trigger('submit');
    await flushPromises();

    const body = lastBody('/auth/register');
    expect(body).toMatchObject({
      username: 'zhang3',
      nickname: 'zhang3',
      emailCode: '654321',
      residenceRegion: 'HK',
    });
    expect('inviteCode' in body).toBe(false);
    expect(getSession()?.account).toBe('z@example.com');
    expect(accountNotice.value).toBe('头像上传失败：request: connection reset');
  });

  it('shows the e-mail texts for a refused registration', async () => {
    replies['/auth/register'] = () => envelopeReply(null, { status: 400, code: 101064, message: 'bad code' });
    const w = mount(LoginView);
    await fillRegistration(w);
    await field(w, '邮箱验证码').setValue('111111');
    for (const box of w.findAll('input[type="checkbox"]')) await box.setValue(true);
    await w.find('form').trigger('submit');
    await flushPromises();
    expect(w.find('[role="alert"]').text()).toBe('验证码无效或已过期，请重填/重发');
    expect(getSession()).toBeNull();
  });

  it.each([
    ['image/png', 2_097_152, null],
    ['image/jpeg', 2_097_153, '头像不能超过 2MB'],
    ['image/gif', 10, '头像仅支持 JPG / PNG'],
  ])('checks an avatar of type %s and %i bytes', async (type, size, error) => {
    const w = mount(LoginView);
    await button(w, '没有账号？注册').trigger('click');
    const picker = w.find('input[type="file"]');
    const file = new File(['x'], 'a', { type });
    Object.defineProperty(file, 'size', { value: size });
    Object.defineProperty(picker.element, 'files', { value: [file] });
    await picker.trigger('change');
    expect(w.find('[role="alert"]').exists() ? w.find('[role="alert"]').text() : null).toBe(error);
    expect(w.find('img[alt="头像预览"]').exists()).toBe(error === null);
    expect(w.find('.picker-name').text()).toBe(error === null ? 'a' : '未选择文件');
  });

  it('sends one code for a double click while the request runs', async () => {
    let answer!: (reply: unknown) => void;
    replies['/auth/email-code'] = () => new Promise((resolve) => (answer = resolve));
    const w = mount(LoginView);
    await button(w, '没有账号？注册').trigger('click');
    await field(w, '绑定邮箱').setValue('z@example.com');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    await w.find('.code-button').trigger('click');
    await flushPromises();
    answer(envelopeReply(null));
    await flushPromises();
    expect(bridge.callsOf('api_request').filter((a) => a.path === '/auth/email-code')).toHaveLength(1);
    expect(w.find('.code-button').text()).toBe('60s');
  });

  it('sends a code once per 60 s and counts down', async () => {
    vi.useFakeTimers();
    const w = mount(LoginView);
    await button(w, '没有账号？注册').trigger('click');
    await field(w, '绑定邮箱').setValue('not-an-address');
    await button(w, '获取验证码').trigger('click');
    expect(w.find('[role="alert"]').text()).toBe('邮箱格式不正确');

    await field(w, '绑定邮箱').setValue('z@example.com');
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    const codeButton = () => w.find('.code-button');
    expect(codeButton().text()).toBe('60s');
    expect(codeButton().attributes('disabled')).toBeDefined();
    await vi.advanceTimersByTimeAsync(1000);
    expect(codeButton().text()).toBe('59s');
    await vi.advanceTimersByTimeAsync(58_000);
    expect(codeButton().text()).toBe('1s');
    await vi.advanceTimersByTimeAsync(1000);
    expect(codeButton().text()).toBe('获取验证码');
    expect(bridge.callsOf('api_request').filter((a) => a.path === '/auth/email-code')).toHaveLength(1);

    replies['/auth/email-code'] = () => envelopeReply(null, { status: 429, code: 101063 });
    await button(w, '获取验证码').trigger('click');
    await flushPromises();
    expect(w.find('[role="alert"]').text()).not.toBe('');
  });
});
