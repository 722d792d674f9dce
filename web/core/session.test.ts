import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from './testing/fakeBridge';

type SessionModule = typeof import('./session');
type ApiModule = typeof import('./api');

const NOW = 1_700_000_000_000;

let bridge: FakeBridge;
let store: Map<string, string>;
let routes: Record<string, (args: Record<string, unknown>) => unknown>;
let s: SessionModule;
let apiModule: ApiModule;

function stored(): Record<string, unknown> | null {
  const text = store.get('session');
  return text === undefined ? null : JSON.parse(text);
}

function session(over: Partial<import('./session').Session> = {}) {
  return { account: 'li', accessToken: 'a1', refreshToken: 'r1', expiresAt: NOW + 3_600_000, ...over };
}

async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

beforeEach(async () => {
  vi.useFakeTimers({ now: NOW });
  vi.resetModules();
  store = new Map();
  routes = {};
  bridge = installFakeBridge();
  bridge
    .handle('token_load', (a) => store.get(String(a.account)) ?? null)
    .handle('token_store', (a) => void store.set(String(a.account), String(a.secret)))
    .handle('token_clear', (a) => void store.delete(String(a.account)))
    .handle('api_request', (args) => {
      const route = routes[`${args.method} ${args.path}`];
      if (!route) return { status: 404, body: '{"code":404,"message":"no route"}', retryAfter: null };
      return route(args);
    });
  s = await import('./session');
  apiModule = await import('./api');
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe('stored session', () => {
  it('writes the record in key order and restores it', async () => {
    await s.setSession(session({ clientRole: 'CERTIFIED_EXPERT' }));
    expect(store.get('session')).toBe(
      '{"account":"li","accessToken":"a1","refreshToken":"r1","expiresAt":1700003600000,"clientRole":"CERTIFIED_EXPERT"}',
    );
    await s.setSession(session());
    expect(store.get('session')).not.toContain('clientRole');

    vi.resetModules();
    const fresh: SessionModule = await import('./session');
    await expect(fresh.restoreSession()).resolves.toEqual(session());
  });

  it.each([
    [
      'an unknown role becomes USER',
      '{"account":"li","clientRole":"ADMIN"}',
      { account: 'li', clientRole: 'USER' },
    ],
    ['no role stays without one', '{"account":"li"}', { account: 'li' }],
    ['text that is not JSON gives none', 'garbage', null],
    ['JSON that is not an object gives none', '[1]', null],
  ])('restores: %s', async (_name, text, expected) => {
    store.set('session', text);
    const seen = vi.fn();
    s.onSessionChange(seen);
    await expect(s.restoreSession()).resolves.toEqual(expected);
    expect(seen).toHaveBeenCalledWith(expected);
  });

  it('restores nothing and calls no listener when nothing is stored', async () => {
    const seen = vi.fn();
    s.onSessionChange(seen);
    await expect(s.restoreSession()).resolves.toBeNull();
    expect(seen).not.toHaveBeenCalled();
  });

  it('keeps the window signed out when a sign-in cannot be stored', async () => {
    bridge.handle('token_store', () => {
      throw 'keyring store: no secret service';
    });
    await expect(s.setSession(session())).rejects.toThrow('keyring store: no secret service');
    expect(s.getSession()).toBeNull();
  });

  it('signs out locally even when the record cannot be cleared', async () => {
    await s.setSession(session());
    bridge.handle('token_clear', () => {
      throw 'keyring clear: locked';
    });
    await expect(s.setSession(null)).rejects.toThrow('keyring clear: locked');
    expect(s.getSession()).toBeNull();
  });
});

describe('sign-in and registration', () => {
  it('builds the session from the login reply', async () => {
    routes['POST /auth/login'] = () => envelopeReply({ accessToken: 'a', refreshToken: 'r' });
    const got = await s.login('  li@example.com ', 'pw ');
    expect(got).toEqual({
      account: 'li@example.com',
      accessToken: 'a',
      refreshToken: 'r',
      expiresAt: NOW + 3_600_000,
    });
    expect(bridge.callsOf('api_request')[0]).toMatchObject({
      body: '{"account":"li@example.com","password":"pw "}',
      token: null,
    });
    expect(stored()).toEqual(got);

    routes['POST /auth/login'] = () =>
      envelopeReply({ accessToken: 'a', refreshToken: 'r', expiresIn: 60, clientRole: 'ROOT' });
    expect(await s.login('li', 'pw')).toMatchObject({ expiresAt: NOW + 60_000, clientRole: 'USER' });
  });

  it('refuses a login reply without tokens', async () => {
    routes['POST /auth/login'] = () => envelopeReply({});
    await expect(s.login('li', 'pw')).rejects.toBeInstanceOf(apiModule.ApiError);
    expect(s.getSession()).toBeNull();
  });

  it('registers without an empty invite code and signs in with the e-mail', async () => {
    routes['POST /auth/register'] = () => envelopeReply(null);
    routes['POST /auth/login'] = () => envelopeReply({ accessToken: 'a', refreshToken: 'r' });
    const form = {
      username: 'li',
      nickname: '小李',
      email: 'li@example.com',
      password: 'pw',
      birthDate: '1990-01-01',
      residenceRegion: 'HK' as const,
      emailCode: '123456',
      inviteCode: '  ',
    };
    const got = await s.register(form);
    expect(got.account).toBe('li@example.com');
    const body = JSON.parse(String(bridge.callsOf('api_request')[0].body));
    expect(Object.keys(body)).toEqual([
      'username',
      'nickname',
      'email',
      'password',
      'birthDate',
      'residenceRegion',
      'emailCode',
      'termsAccepted',
      'utmSource',
      'utmMedium',
      'utmCampaign',
    ]);

    await s.register({ ...form, email: '', inviteCode: 'INV1' });
    const second = JSON.parse(String(bridge.callsOf('api_request')[2].body));
    expect(second.inviteCode).toBe('INV1');
    expect(s.getSession()?.account).toBe('li');
  });
});

describe('tokens', () => {
  it('refreshes once for concurrent callers when the token expires within 120 s', async () => {
    await s.setSession(session({ expiresAt: NOW + 60_000, clientRole: 'CERTIFIED_EXPERT' }));
    routes['POST /auth/refresh'] = () =>
      envelopeReply({ accessToken: 'a2', refreshToken: 'r2', expiresIn: 7200 });
    const [x, y] = await Promise.all([s.getAccessToken(), s.getAccessToken()]);
    expect([x, y]).toEqual(['a2', 'a2']);
    const calls = bridge.callsOf('api_request');
    expect(calls).toHaveLength(1);
    expect(calls[0]).toMatchObject({ path: '/auth/refresh', body: '{"refreshToken":"r1"}', token: null });
    // The reply named no role: the old one stays.
    expect(stored()).toEqual({
      account: 'li',
      accessToken: 'a2',
      refreshToken: 'r2',
      expiresAt: NOW + 7_200_000,
      clientRole: 'CERTIFIED_EXPERT',
    });
  });

  it('does not refresh a token with more than 120 s left', async () => {
    await s.setSession(session({ expiresAt: NOW + 121_000 }));
    await expect(s.getAccessToken()).resolves.toBe('a1');
    expect(bridge.callsOf('api_request')).toHaveLength(0);
  });

  it('signs out when the refresh is refused, keeps the token on a network failure', async () => {
    await s.setSession(session({ expiresAt: NOW }));
    routes['POST /auth/refresh'] = () => {
      throw 'request: connection refused';
    };
    await expect(s.getAccessToken()).resolves.toBe('a1');
    expect(s.getSession()).not.toBeNull();

    routes['POST /auth/refresh'] = () => envelopeReply(null, { code: 100002, message: '令牌失效' });
    await expect(s.refreshSession()).rejects.toMatchObject({ code: 100002 });
    expect(s.getSession()).toBeNull();
    expect(stored()).toBeNull();
    await expect(s.getAccessToken()).resolves.toBeNull();
  });

  it('does not bring a session back when the user signed out during the refresh', async () => {
    await s.setSession(session({ expiresAt: NOW }));
    let answer!: (v: unknown) => void;
    routes['POST /auth/refresh'] = () => new Promise((r) => (answer = r));
    routes['POST /auth/logout'] = () => envelopeReply(null);
    const token = s.getAccessToken();
    await flush();
    await s.logout();
    answer(envelopeReply({ accessToken: 'a2', refreshToken: 'r2' }));
    await expect(token).resolves.toBeNull();
    expect(s.getSession()).toBeNull();
    expect(stored()).toBeNull();
  });

  it('lets the API client resend with the refreshed token', async () => {
    await s.setSession(session());
    routes['POST /auth/refresh'] = () => envelopeReply({ accessToken: 'a2', refreshToken: 'r2' });
    routes['GET /users/me/x'] = (args) =>
      args.token === 'a2' ? envelopeReply('mine') : envelopeReply(null, { status: 401, code: 401 });
    await expect(apiModule.api('GET', '/users/me/x', { token: 'a1' })).resolves.toBe('mine');
  });

  it('makes one refresh for a burst of requests sent with the expired token', async () => {
    await s.setSession(session());
    let refreshes = 0;
    routes['POST /auth/refresh'] = () => {
      refreshes++;
      return envelopeReply({ accessToken: `a${refreshes + 1}`, refreshToken: `r${refreshes + 1}` });
    };
    const paths = ['/m/1', '/m/2', '/m/3', '/m/4', '/m/5', '/m/6'];
    for (const path of paths) {
      routes[`GET ${path}`] = (args) =>
        args.token === 'a1' ? envelopeReply(null, { status: 401, code: 401 }) : envelopeReply(args.token);
    }
    // All six leave with the old token; three wait for a slot until the first three are done.
    const answers = await Promise.all(paths.map((p) => apiModule.api('GET', p, { token: 'a1' })));
    expect(answers).toEqual(paths.map(() => 'a2'));
    expect(refreshes).toBe(1);
    expect(stored()?.refreshToken).toBe('r2');
  });

  it('signs out when the API client meets an expired token and the refresh is refused', async () => {
    await s.setSession(session());
    routes['POST /auth/refresh'] = () => envelopeReply(null, { status: 401, code: 100002, message: '过期' });
    routes['GET /users/me/x'] = () => envelopeReply(null, { status: 401, code: 101010, message: '凭证无效' });
    await expect(apiModule.api('GET', '/users/me/x', { token: 'a1' })).rejects.toMatchObject({
      code: 101010,
      message: '凭证无效',
    });
    expect(bridge.callsOf('api_request').map((a) => a.path)).toEqual(['/users/me/x', '/auth/refresh']);
    expect(s.getSession()).toBeNull();
    expect(stored()).toBeNull();
  });

  it('signs out at once while the server has not answered the sign-out', async () => {
    await s.setSession(session());
    routes['POST /auth/logout'] = () => new Promise(() => undefined);
    let done = false;
    void s.logout().then(() => (done = true));
    await flush();
    expect(done).toBe(true);
    expect(s.getSession()).toBeNull();
    expect(store.has('session')).toBe(false);
    expect(bridge.callsOf('api_request')[0]).toMatchObject({ path: '/auth/logout', token: 'a1' });
  });

  it('signs out through the server and clears the record even when the server fails', async () => {
    await s.setSession(session());
    routes['POST /auth/logout'] = () => {
      throw 'request: error sending request';
    };
    const seen = vi.fn();
    s.onSessionChange(seen);
    await s.logout();
    expect(bridge.callsOf('api_request')[0]).toMatchObject({ body: '{"refreshToken":"r1"}', token: 'a1' });
    expect(seen).toHaveBeenCalledWith(null);
    expect(store.has('session')).toBe(false);
  });
});

describe('profile and roles', () => {
  it('stores a new role from the profile and answers none on failure', async () => {
    await s.setSession(session({ clientRole: 'USER' }));
    const seen = vi.fn();
    s.onSessionChange(seen);
    routes['GET /users/me'] = () =>
      envelopeReply({ clientRole: 'CERTIFIED_EXPERT', email: 'li@example.com' });
    await expect(s.fetchProfile()).resolves.toMatchObject({ email: 'li@example.com' });
    expect(stored()?.clientRole).toBe('CERTIFIED_EXPERT');
    expect(seen).toHaveBeenCalledTimes(1);

    routes['GET /users/me'] = () => envelopeReply(null, { status: 500, code: 500 });
    await expect(s.fetchProfile()).resolves.toBeNull();
  });

  it.each([
    [undefined, 'EXPERT', true],
    [undefined, 'CERTIFIED', true],
    [undefined, 'NONE', false],
    ['USER', 'EXPERT', false],
    ['CERTIFIED_EXPERT', undefined, true],
  ])('isExpertAccount(%j, %j) is %j', (role, level, expected) => {
    expect(s.isExpertAccount(role, level)).toBe(expected);
  });

  it('lets only approved certified experts stream', () => {
    expect(s.canStream('CERTIFIED_EXPERT', 'APPROVED')).toBe(true);
    expect(s.canStream('CERTIFIED_EXPERT', 'PENDING')).toBe(false);
    expect(s.canStream('USER', 'APPROVED')).toBe(false);
    expect(s.normalizeClientRole('certified_expert')).toBeNull();
  });
});
