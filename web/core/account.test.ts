import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from './testing/fakeBridge';

const NOW = 1_700_000_000_000;

let bridge: FakeBridge;
let routes: Record<string, (args: Record<string, unknown>) => unknown>;
let session: typeof import('./session');
let account: typeof import('./account');
let apps: typeof import('./applications');
let apiModule: typeof import('./api');

async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

async function signIn() {
  await session.setSession({
    account: 'li',
    accessToken: 'a1',
    refreshToken: 'r1',
    expiresAt: NOW + 3_600_000,
  });
}

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  vi.resetModules();
  routes = {};
  bridge = installFakeBridge();
  bridge
    .handle('token_store', () => null)
    .handle('token_clear', () => null)
    .handle('api_request', (args) => {
      const route = routes[`${args.method} ${args.path}`];
      return route
        ? route(args)
        : { status: 404, body: '{"code":404,"message":"no route"}', retryAfter: null };
    });
  session = await import('./session');
  account = await import('./account');
  apps = await import('./applications');
  apiModule = await import('./api');
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe('e-mail', () => {
  it.each([
    ['li@example.com', true],
    ['  li@example.com  ', true],
    ['li@example', false],
    ['li example@x.com', false],
    ['@x.com', false],
  ])('isValidEmail(%j) is %j', (text, ok) => {
    expect(account.isValidEmail(text)).toBe(ok);
  });

  it('maps the e-mail codes to their texts and passes other messages on', () => {
    const { ApiError } = apiModule;
    expect(account.emailErrorMessage(new ApiError(101063, 'x', 200))).toBe('验证码发送过频，请 60s 后再试');
    expect(account.emailErrorMessage(new ApiError(101069, 'x', 200))).toBe('邮箱格式不正确');
    expect(account.emailErrorMessage(new ApiError(5, '服务器说的', 200))).toBe('服务器说的');
    expect(account.emailErrorMessage(new Error('plain'))).toBe('plain');
    expect(account.emailErrorMessage('text')).toBe('text');
  });

  it('sends trimmed addresses and codes, with the token only for binding', async () => {
    await signIn();
    routes['POST /auth/email-code'] = () => envelopeReply(null);
    routes['POST /users/me/email/code'] = () => envelopeReply(null);
    routes['POST /users/me/email'] = () => envelopeReply(null);
    await account.sendRegisterEmailCode(' a@b.cn ');
    await account.sendBindEmailCode(' a@b.cn ');
    await account.bindEmail(' a@b.cn ', ' 123456 ');
    const posts = bridge.callsOf('api_request').filter((a) => a.method === 'POST');
    expect(posts.map((a) => [a.path, a.body, a.token])).toEqual([
      ['/auth/email-code', '{"email":"a@b.cn"}', null],
      ['/users/me/email/code', '{"email":"a@b.cn"}', 'a1'],
      ['/users/me/email', '{"email":"a@b.cn","code":"123456"}', 'a1'],
    ]);
  });

  it('reads the bound address past the cache', async () => {
    await signIn();
    let email: string | null = null;
    routes['GET /users/me'] = () => envelopeReply({ email });
    await expect(account.fetchBoundEmail()).resolves.toBeNull();
    email = 'li@example.com';
    await expect(account.fetchBoundEmail()).resolves.toBe('li@example.com');
  });
});

describe('activation', () => {
  it('asks for a code only when signed in', async () => {
    await expect(account.requestActivationCode()).rejects.toThrow('请先登录');
    expect(bridge.callsOf('api_request')).toHaveLength(0);
    await signIn();
    routes['POST /auth/sorvex/activation-code'] = () => envelopeReply({ code: '12345678' });
    await expect(account.requestActivationCode()).resolves.toBe('12345678');
    const post = bridge.callsOf('api_request').find((a) => a.method === 'POST');
    expect(post).toMatchObject({ path: '/auth/sorvex/activation-code', token: 'a1', body: null });
  });

  it('activates without a token', async () => {
    routes['POST /auth/sorvex/activate'] = () => envelopeReply(null);
    await account.activateWithCode('li', '12345678', 'new-pw');
    expect(bridge.callsOf('api_request')[0]).toMatchObject({
      token: null,
      body: '{"username":"li","code":"12345678","newPassword":"new-pw"}',
    });
  });
});

describe('uploadAvatar', () => {
  it('sends the bytes in base64 with default name and type, and answers the URL', async () => {
    await signIn();
    bridge.handle('upload_avatar', () => envelopeReply({ avatarUrl: 'https://cdn/a.png' }));
    const file = new Blob([new Uint8Array([0, 255, 104, 105])]);
    await expect(account.uploadAvatar(file)).resolves.toBe('https://cdn/a.png');
    expect(bridge.callsOf('upload_avatar')).toEqual([
      { bytesBase64: 'AP9oaQ==', filename: 'avatar.png', mime: 'image/png', token: 'a1' },
    ]);
  });

  it.each([
    [
      'a body that is not JSON',
      { status: 413, body: 'too large', retryAfter: null },
      'HTTP 413：非 JSON 响应',
    ],
    ['an envelope error', envelopeReply(null, { code: 7, message: '图片格式不支持' }), '图片格式不支持'],
    ['an HTTP error without message', { status: 500, body: '{"code":500}', retryAfter: null }, 'HTTP 500'],
  ])('fails on %s', async (_name, reply, message) => {
    await signIn();
    bridge.handle('upload_avatar', () => reply);
    await expect(
      account.uploadAvatar(new File([new Uint8Array(3)], 'me.jpg', { type: 'image/jpeg' })),
    ).rejects.toThrow(message);
    expect(bridge.callsOf('upload_avatar')[0]).toMatchObject({ filename: 'me.jpg', mime: 'image/jpeg' });
  });

  it('asks to sign in first', async () => {
    await expect(account.uploadAvatar(new Blob([]))).rejects.toThrow('请先登录');
    expect(bridge.callsOf('upload_avatar')).toHaveLength(0);
  });
});

describe('applications', () => {
  it.each([
    [{ status: 'REJECTED', reviewComment: '材料不全' }, 'REJECTED', '材料不全'],
    [{ status: 'APPROVED' }, 'APPROVED', null],
    [{ status: 'WHATEVER', reviewComment: 'x' }, 'ERROR', null],
    [{}, 'NONE', null],
    [null, 'NONE', null],
  ])('shows reply %j as %s', async (reply, status, comment) => {
    routes['GET /users/me/host-apply'] = () => envelopeReply(reply);
    routes['GET /users/me/expert-apply'] = () => envelopeReply(null);
    await signIn();
    await flush();
    expect(apps.hostApplyState).toEqual({ status, loading: false, reviewComment: comment });
  });

  it('shows ERROR when the state cannot be read', async () => {
    routes['GET /users/me/host-apply'] = () => envelopeReply(null, { status: 500, code: 500 });
    await signIn();
    await flush();
    expect(apps.hostApplyState.status).toBe('ERROR');
  });

  it('ignores a load that ends after a sign-out, and loads afresh for the next sign-in', async () => {
    const answers: Array<(v: unknown) => void> = [];
    routes['GET /users/me/host-apply'] = () => new Promise((r) => answers.push(r));
    routes['GET /users/me/expert-apply'] = () => envelopeReply(null);
    await signIn();
    await flush();
    expect(apps.hostApplyState.loading).toBe(true);

    await session.setSession(null);
    answers[0](envelopeReply({ status: 'APPROVED' }));
    await flush();
    expect(apps.hostApplyState).toEqual({ status: 'NONE', loading: false, reviewComment: null });

    await signIn();
    await flush();
    expect(answers).toHaveLength(2);
    answers[1](envelopeReply({ status: 'PENDING' }));
    await flush();
    expect(apps.hostApplyState).toMatchObject({ status: 'PENDING', loading: false });
  });

  it('submits with the token and shows the new state at once', async () => {
    let status = 'NONE';
    routes['GET /users/me/expert-apply'] = () => envelopeReply(status === 'NONE' ? null : { status });
    routes['GET /users/me/host-apply'] = () => envelopeReply(null);
    routes['POST /users/me/expert-apply'] = () => {
      status = 'PENDING';
      return envelopeReply(null);
    };
    await signIn();
    await flush();
    await apps.submitExpertApply('十年分析经验');
    expect(apps.expertApplyState.status).toBe('PENDING');
    const post = bridge.callsOf('api_request').find((a) => a.method === 'POST');
    expect(post).toMatchObject({ token: 'a1', body: '{"reason":"十年分析经验","materialUrl":null}' });
  });

  it('refuses to submit when signed out', async () => {
    await expect(apps.submitHostApply('x')).rejects.toThrow('请先登录');
    expect(bridge.callsOf('api_request')).toHaveLength(0);
  });
});
