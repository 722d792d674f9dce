import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from './testing/fakeBridge';

type ApiModule = typeof import('./api');

let bridge: FakeBridge;
let m: ApiModule;

// A reply that the test settles by hand, to hold requests in flight.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function flush() {
  for (let i = 0; i < 10; i++) await Promise.resolve();
}

beforeEach(async () => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  vi.resetModules();
  bridge = installFakeBridge();
  m = await import('./api');
});

afterEach(() => {
  bridge.uninstall();
  vi.useRealTimers();
});

describe('helpers', () => {
  it('fingerprints tokens and builds request keys', () => {
    expect(m.tokenFingerprint('abc')).toBe('3772q3');
    expect(m.tokenFingerprint('')).toBe('anon');
    expect(m.tokenFingerprint(null)).toBe('anon');
    // Long tokens wrap through 32 bits and still give an unsigned base-36 text.
    expect(m.tokenFingerprint('x'.repeat(500))).toMatch(/^[0-9a-z]+$/);
    expect(m.requestKey('GET', '/matches', 'abc')).toBe('GET /matches 3772q3');
  });

  it.each([
    ['120', 120000],
    [' 7 ', 7000],
    [1.5, 1.5 * 1000],
    [0, 0],
    [-1, null],
    [Number.NaN, null],
    ['', null],
    ['   ', null],
    ['soon', null],
    // Not digits and not an HTTP date, though the platform's date parser takes them.
    ['1.5', null],
    ['-5', null],
    ['+5', null],
    ['soon 1', null],
    ['2024-05-01', null],
    ['Thu, 30 Feb 2034 12:00:00 GMT', null],
    [undefined, null],
    [null, null],
    [{}, null],
    // A wait longer than a day is no wait a server means: taken as no value.
    ['86400', 86_400_000],
    ['86401', null],
    [1e20, null],
  ])('parseRetryAfterMs(%j) is %j', (value, expected) => {
    expect(m.parseRetryAfterMs(value)).toBe(expected);
  });

  it('reads HTTP dates relative to now', () => {
    const now = Date.parse('2024-05-01T12:00:00Z');
    expect(m.parseRetryAfterMs('Wed, 01 May 2024 12:00:30 GMT', now)).toBe(30000);
    expect(m.parseRetryAfterMs('Wed, 01 May 2024 11:00:00 GMT', now)).toBe(0);
    expect(m.parseRetryAfterMs('Wednesday, 01-May-24 12:00:30 GMT', now)).toBe(30000);
    expect(m.parseRetryAfterMs('Wed May  1 12:01:00 2024', now)).toBe(60000);
    expect(m.parseRetryAfterMs('Fri, 03 May 2024 12:00:00 GMT', now)).toBeNull();
  });

  it('takes Retry-After from the header, then the body, then its data', () => {
    const reply = (retryAfter: number | null, body: string) => ({ status: 429, body, retryAfter });
    expect(m.retryAfterFromReply(reply(3, '{"retryAfter":9}'))).toBe(3000);
    expect(m.retryAfterFromReply(reply(null, '{"retryAfter":"9"}'))).toBe(9000);
    expect(m.retryAfterFromReply(reply(null, '{"data":{"retryAfter":4}}'))).toBe(4000);
    expect(m.retryAfterFromReply(reply(null, 'Too Many Requests'))).toBeNull();
    expect(m.retryAfterFromReply(reply(null, '{"retryAfter":"1.5"}'))).toBeNull();
  });

  it('recognises network failures and authentication errors', () => {
    expect(m.isNetworkErrorMessage('request: error sending request for url')).toBe(true);
    expect(m.isNetworkErrorMessage('request: Connection Refused')).toBe(true);
    expect(m.isNetworkErrorMessage('request: Operation TIMED OUT')).toBe(true);
    expect(m.isNetworkErrorMessage('invalid method')).toBe(false);
    expect(m.isAuthErrorCode(0, 401)).toBe(true);
    expect(m.isAuthErrorCode(101010, 200)).toBe(true);
    expect(m.isAuthErrorCode(100002, 200)).toBe(true);
    expect(m.isAuthErrorCode(403, 403)).toBe(false);
  });
});

describe('apiPath', () => {
  it('keeps numbers and plain ids as they are', () => {
    expect(m.apiPath`/matches/${42}/odds`).toBe('/matches/42/odds');
    expect(m.apiPath`/matches/${'m-7_x'}/odds`).toBe('/matches/m-7_x/odds');
  });

  it.each([
    ['1/../../users/me', '/matches/1%2F..%2F..%2Fusers%2Fme/odds'],
    ['1?admin=1', '/matches/1%3Fadmin%3D1/odds'],
    ['1#frag', '/matches/1%23frag/odds'],
    ['a b%', '/matches/a%20b%25/odds'],
    ['..x', '/matches/..x/odds'],
  ])('encodes hostile id %j', (id, path) => {
    expect(m.apiPath`/matches/${id}/odds`).toBe(path);
  });

  it.each([[''], ['.'], ['..'], [Number.NaN], [null], [{ id: 1 }]])('refuses %j as a segment', (id) => {
    expect(() => m.apiPath`/matches/${id}/odds`).toThrow(m.ApiError);
  });

  it('encodes query values, where empty is allowed', () => {
    expect(m.apiPath`/matches?date=${'2024-05-01'}&q=${'a&b=c'}&x=${''}`).toBe(
      '/matches?date=2024-05-01&q=a%26b%3Dc&x=',
    );
  });
});

describe('api', () => {
  it('sends method, path, JSON body and token, and answers data', async () => {
    bridge.handle('api_request', () => envelopeReply({ id: 1 }));
    await expect(m.api('POST', '/x', { token: 't', body: { a: 1 } })).resolves.toEqual({ id: 1 });
    await m.api('POST', '/y');
    await m.api('POST', '/z', { body: null });
    expect(bridge.callsOf('api_request')).toEqual([
      { method: 'POST', path: '/x', body: '{"a":1}', token: 't' },
      { method: 'POST', path: '/y', body: null, token: null },
      { method: 'POST', path: '/z', body: 'null', token: null },
    ]);
  });

  it.each([
    ['envelope error', { status: 200, body: '{"code":5,"message":"余额不足"}' }, [5, '余额不足', 200]],
    ['HTTP error without envelope code', { status: 500, body: '{"message":""}' }, [500, 'HTTP 500', 500]],
    ['body not JSON', { status: 502, body: '<html>' }, [502, 'HTTP 502：非 JSON 响应', 502]],
    ['JSON that is no envelope', { status: 200, body: 'null' }, [200, 'HTTP 200', 200]],
  ])('fails with ApiError on %s', async (_name, reply, [code, message, status]) => {
    bridge.handle('api_request', () => ({ retryAfter: null, ...reply }));
    const err = await m.api('GET', '/x').catch((e) => e);
    expect(err).toBeInstanceOf(m.ApiError);
    expect(err).toMatchObject({ name: 'ApiError', code, message, status });
  });

  it('treats an empty answer from the shell as a network failure', async () => {
    bridge.handle('api_request', () => null);
    await expect(m.api('POST', '/x')).rejects.toMatchObject({ code: 0, message: m.NETWORK_ERROR_MESSAGE });
  });

  it('joins identical GETs in flight: one call, same data or same error', async () => {
    const first = deferred<unknown>();
    bridge.handle('api_request', () => first.promise);
    const a = m.api('GET', '/matches', { token: 't' });
    const b = m.api('GET', '/matches', { token: 't' });
    await flush();
    first.resolve(envelopeReply([1, 2]));
    await expect(Promise.all([a, b])).resolves.toEqual([
      [1, 2],
      [1, 2],
    ]);

    const second = deferred<unknown>();
    bridge.handle('api_request', () => second.promise);
    const c = m.api('GET', '/other');
    const d = m.api('GET', '/other');
    await flush();
    second.resolve({ status: 200, body: '{"code":9,"message":"坏了"}', retryAfter: null });
    const errors = await Promise.all([c.catch((e) => e), d.catch((e) => e)]);
    expect(errors[0]).toBe(errors[1]);
    expect(bridge.callsOf('api_request')).toHaveLength(2);
  });

  it('answers from the cache for 10 s, per token, and calls again with fresh', async () => {
    let n = 0;
    bridge.handle('api_request', () => envelopeReply(++n));
    expect(await m.api('GET', '/me', { token: 'a' })).toBe(1);
    vi.advanceTimersByTime(5000);
    expect(await m.api('GET', '/me', { token: 'a' })).toBe(1);
    expect(await m.api('GET', '/me', { token: 'b' })).toBe(2);
    expect(await m.api('GET', '/me')).toBe(3);
    expect(await m.api('GET', '/me', { token: 'a', fresh: true })).toBe(4);
    vi.advanceTimersByTime(m.GET_CACHE_TTL_MS);
    expect(await m.api('GET', '/me', { token: 'a' })).toBe(5);
    expect(bridge.callsOf('api_request')).toHaveLength(5);
  });

  it('does not cache failures and keeps an older entry', async () => {
    bridge.handle('api_request', () => envelopeReply('old'));
    await m.api('GET', '/x');
    vi.advanceTimersByTime(11000);
    bridge.handle('api_request', () => envelopeReply(null, { code: 1, message: 'no' }));
    await expect(m.api('GET', '/x')).rejects.toMatchObject({ code: 1 });
    // The stale entry still serves the next 429 cooldown.
    bridge.handle('api_request', () => ({ status: 429, body: '', retryAfter: 5 }));
    await expect(m.api('GET', '/y')).rejects.toMatchObject({ code: 429 });
    await expect(m.api('GET', '/x')).resolves.toBe('old');
  });

  it('keeps at most 300 entries, dropping expired ones, then the oldest inserted', async () => {
    bridge.handle('api_request', (args) => envelopeReply(args.path));
    await m.api('GET', '/old');
    vi.advanceTimersByTime(m.GET_CACHE_TTL_MS);
    for (let i = 0; i < 300; i++) await m.api('GET', `/p${i}`);
    // 301 entries: the expired one goes and the others all stay.
    const calls = bridge.callsOf('api_request').length;
    await m.api('GET', '/p0');
    expect(bridge.callsOf('api_request')).toHaveLength(calls);

    await m.api('GET', '/p300');
    await m.api('GET', '/p1');
    expect(bridge.callsOf('api_request')).toHaveLength(calls + 1);
    await m.api('GET', '/p0');
    expect(bridge.callsOf('api_request')).toHaveLength(calls + 2);
  });

  it('runs at most three GETs at once and starts waiting ones in arrival order', async () => {
    const pending: Array<{ path: string; done: (v: unknown) => void }> = [];
    bridge.handle(
      'api_request',
      (args) => new Promise((done) => pending.push({ path: String(args.path), done })),
    );
    const all = ['/1', '/2', '/3', '/4', '/5'].map((p) => m.api('GET', p));
    // With free slots they leave in the caller's turn, before whatever it does next.
    expect(bridge.callsOf('api_request').map((a) => a.path)).toEqual(['/1', '/2', '/3']);
    await flush();
    expect(pending.map((p) => p.path)).toEqual(['/1', '/2', '/3']);
    pending[1].done(envelopeReply(2));
    await flush();
    expect(pending.map((p) => p.path)).toEqual(['/1', '/2', '/3', '/4']);
    // A failure frees its slot too.
    pending[0].done({ status: 500, body: '{}', retryAfter: null });
    await flush();
    expect(pending.map((p) => p.path)).toEqual(['/1', '/2', '/3', '/4', '/5']);
    // Non-GET requests never wait for a slot.
    bridge.handle('api_request', () => envelopeReply('posted'));
    await expect(m.api('POST', '/p')).resolves.toBe('posted');
    pending.slice(2).forEach((p) => p.done(envelopeReply(0)));
    await Promise.allSettled(all);
  });

  it('spaces background starts by 180 ms, GET or not, without waiting for ends', async () => {
    const starts: number[] = [];
    bridge.handle('api_request', () => {
      starts.push(Date.now());
      return new Promise(() => undefined);
    });
    const t0 = Date.now();
    void m.api('GET', '/a', { bg: true });
    void m.api('POST', '/b', { bg: true });
    void m.api('GET', '/c', { bg: true });
    void m.api('GET', '/now');
    await vi.advanceTimersByTimeAsync(1000);
    expect(starts.map((s) => s - t0)).toEqual([0, 0, 180, 360]);
  });

  it('throttles GETs after a 429: stale answers, then fail fast; POSTs still go out', async () => {
    bridge.handle('api_request', (args) =>
      args.path === '/cached' ? envelopeReply('stale') : { status: 429, body: '{}', retryAfter: 5 },
    );
    await m.api('GET', '/cached');
    vi.advanceTimersByTime(20000);
    const err = await m.api('GET', '/busy').catch((e) => e);
    expect(err).toMatchObject({
      code: 429,
      status: 429,
      message: '网络繁忙，请稍后再试',
      retryAfterMs: 5000,
    });
    const calls = bridge.callsOf('api_request').length;

    vi.advanceTimersByTime(2000);
    await expect(m.api('GET', '/cached', { fresh: true })).resolves.toBe('stale');
    await expect(m.api('GET', '/new')).rejects.toMatchObject({ code: 429, retryAfterMs: 3000 });
    expect(bridge.callsOf('api_request')).toHaveLength(calls);
    await expect(m.api('POST', '/busy')).rejects.toMatchObject({ code: 429 });
    expect(bridge.callsOf('api_request')).toHaveLength(calls + 1);

    vi.advanceTimersByTime(3000);
    expect(m.getCooldownRemainingMs()).toBe(0);
    bridge.handle('api_request', () => envelopeReply('fresh'));
    await expect(m.api('GET', '/new')).resolves.toBe('fresh');
  });

  it('throttles GETs for the default 8 s, not for ever, after an absurd Retry-After', async () => {
    // What the shell answers for a header of nineteen 9s (it fits 64 bits).
    bridge.handle('api_request', () => ({ status: 429, body: '{}', retryAfter: 9999999999999999999 }));
    await expect(m.api('GET', '/x')).rejects.toMatchObject({ retryAfterMs: 8000 });
    expect(m.getCooldownRemainingMs()).toBe(m.DEFAULT_429_COOLDOWN_MS);
    // Twenty digits (1e23 ms) and four hundred (Infinity) read as text, as a body may send them.
    expect(m.parseRetryAfterMs('9'.repeat(20))).toBeNull();
    expect(m.parseRetryAfterMs('9'.repeat(400))).toBeNull();
  });

  it('throttles nothing after a POST 429 and 8 s after a 429 without a wait', async () => {
    bridge.handle('api_request', () => ({ status: 429, body: 'busy', retryAfter: null }));
    await expect(m.api('POST', '/x')).rejects.toMatchObject({ retryAfterMs: 8000 });
    expect(m.getCooldownRemainingMs()).toBe(0);
    await expect(m.api('GET', '/x')).rejects.toMatchObject({ retryAfterMs: 8000 });
    expect(m.getCooldownRemainingMs()).toBe(m.DEFAULT_429_COOLDOWN_MS);
  });

  it('retries a GET after network failures at 1, 2 and 4 s, then gives up', async () => {
    const at: number[] = [];
    bridge.handle('api_request', () => {
      at.push(Date.now());
      throw 'request: error sending request for url (http://x/)';
    });
    const t0 = Date.now();
    const outcome = m.api('GET', '/x').catch((e) => e);
    await vi.advanceTimersByTimeAsync(7000);
    expect(await outcome).toMatchObject({ code: 0, status: 0, message: m.NETWORK_ERROR_MESSAGE });
    expect(at.map((t) => t - t0)).toEqual([0, 1000, 3000, 7000]);
  });

  it('retries until the network comes back, but stops at a non-network failure', async () => {
    const answers: unknown[] = ['request: connection refused', envelopeReply('back')];
    bridge.handle('api_request', () => {
      const a = answers.shift();
      if (typeof a === 'string') throw a;
      return a;
    });
    const ok = m.api('GET', '/x');
    await vi.advanceTimersByTimeAsync(1000);
    await expect(ok).resolves.toBe('back');

    answers.push('request: timed out', 'api_request: invalid method');
    const bad = m.api('GET', '/y').catch((e) => e);
    await vi.advanceTimersByTimeAsync(1000);
    expect(await bad).toMatchObject({ code: 0, message: 'api_request: invalid method' });
  });

  it('tells the callers of a GET, joiners and those queued behind it, once, that the network holds it up', async () => {
    // Each try stalls 20 s and fails, as a request to a server that never answers does.
    const stalled = new Set<string>(['/x', '/y', '/z']);
    bridge.handle('api_request', (args) =>
      stalled.has(String(args.path))
        ? new Promise((_, fail) => setTimeout(() => fail('request: error sending request for url'), 20_000))
        : envelopeReply('ok'),
    );
    const told: string[] = [];
    const onRetry = (who: string) => () => told.push(who);
    const outcomes = [
      m.api('GET', '/x', { onRetry: onRetry('x') }),
      m.api('GET', '/x', { onRetry: onRetry('x joined') }),
      m.api('GET', '/y', { onRetry: onRetry('y') }),
      m.api('GET', '/z'),
      m.api('GET', '/queued', { onRetry: onRetry('queued') }),
      m.api('POST', '/x', { onRetry: onRetry('post') }),
    ].map((p) => p.catch((e: Error) => e.message));
    await vi.advanceTimersByTimeAsync(19_999);
    expect(told).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(told.sort()).toEqual(['queued', 'x', 'x joined', 'y']);
    // told before any wait of its own: a joiner that comes later is told at once
    m.api('GET', '/x', { onRetry: onRetry('late') }).catch(() => undefined);
    expect(told).toContain('late');
    await vi.advanceTimersByTimeAsync(90_000);
    expect(told).toHaveLength(5);
    expect(await Promise.all(outcomes)).toEqual([
      ...Array(4).fill(m.NETWORK_ERROR_MESSAGE),
      'ok',
      m.NETWORK_ERROR_MESSAGE,
    ]);

    // GETs that are only slow, and one queued behind them, hear nothing
    bridge.handle(
      'api_request',
      () => new Promise((done) => setTimeout(() => done(envelopeReply(1)), 30_000)),
    );
    told.length = 0;
    const slow = ['/s1', '/s2', '/s3', '/s4'].map((p) => m.api('GET', p, { onRetry: onRetry(p) }));
    await vi.advanceTimersByTimeAsync(60_000);
    await Promise.all(slow);
    expect(told).toEqual([]);
  });

  // The shell's transport texts are the HTTP client's English; the user
  // reads them in Chinese, without the URL. Other texts pass unchanged.
  it.each([
    [
      'request: error following redirect for url (http://127.0.0.1:17800/api/matches)',
      '服务器跳转异常，请稍后重试',
    ],
    ['read body: 读取服务器回复时连接中断', '读取服务器回复时连接中断'],
    ['read body: 服务器回复过大（超过 8 MB），已停止接收', '服务器回复过大（超过 8 MB），已停止接收'],
    ['request: builder error for url (http://x/)', '服务地址无效，请联系客服'],
    ['api_request: invalid method', 'api_request: invalid method'],
    ['keyring load: 拒绝访问', 'keyring load: 拒绝访问'],
    ['request: refused by the proxy', 'request: refused by the proxy'],
  ])("shows the failure %s in the user's words", async (shell, shown) => {
    bridge.handle('api_request', () => {
      throw shell;
    });
    await expect(m.api('GET', '/x')).rejects.toMatchObject({ code: 0, status: 0, message: shown });
    expect(bridge.callsOf('api_request')).toHaveLength(1);
  });

  it('never retries other methods', async () => {
    bridge.handle('api_request', () => {
      throw 'request: error sending request';
    });
    await expect(m.api('PUT', '/x')).rejects.toMatchObject({ message: m.NETWORK_ERROR_MESSAGE });
    expect(bridge.callsOf('api_request')).toHaveLength(1);
  });
});

describe('token recovery', () => {
  const expired = { status: 200, body: '{"code":101010,"message":"登录已过期"}', retryAfter: null };

  it('resends once with the new token', async () => {
    const hook = vi.fn(async () => 'new');
    m.setAuthRecovery(hook);
    bridge.handle('api_request', (args) => (args.token === 'new' ? envelopeReply('ok') : expired));
    await expect(m.api('GET', '/me', { token: 'old' })).resolves.toBe('ok');
    expect(bridge.callsOf('api_request').map((a) => a.token)).toEqual(['old', 'new']);
    expect(hook).toHaveBeenCalledTimes(1);
  });

  it('gives the resend outcome when it fails again, without a second recovery', async () => {
    let n = 0;
    const hook = vi.fn(async (): Promise<string> => `t${++n}`);
    m.setAuthRecovery(hook);
    bridge.handle('api_request', () => ({
      status: 401,
      body: '{"code":401,"message":"未登录"}',
      retryAfter: null,
    }));
    await expect(m.api('POST', '/x', { token: 't0' })).rejects.toMatchObject({ code: 401, status: 401 });
    expect(hook).toHaveBeenCalledTimes(1);
    expect(bridge.callsOf('api_request')).toHaveLength(2);
  });

  const answer = (token: string | null) => async () => token;
  it.each([
    ['no token given', undefined, answer('new')],
    ['the hook answers none', 'old', answer(null)],
    ['the hook answers the same token', 'old', answer('old')],
  ])('keeps the first error when %s', async (_name, token, hook) => {
    m.setAuthRecovery(hook);
    bridge.handle('api_request', () => expired);
    await expect(m.api('GET', '/me', { token })).rejects.toMatchObject({
      code: 101010,
      message: '登录已过期',
    });
    expect(bridge.callsOf('api_request')).toHaveLength(1);
  });

  it('does not recover a 401 whose body is not JSON', async () => {
    const hook = vi.fn(async () => 'new');
    m.setAuthRecovery(hook);
    bridge.handle('api_request', () => ({ status: 401, body: 'Unauthorized', retryAfter: null }));
    await expect(m.api('GET', '/me', { token: 'old' })).rejects.toMatchObject({
      code: 401,
      message: 'HTTP 401：非 JSON 响应',
    });
    expect(hook).not.toHaveBeenCalled();
  });
});

describe('endpoints', () => {
  it('asks the shell once and keeps a failure', async () => {
    bridge.handle('get_endpoints', () => {
      throw 'boom';
    });
    await expect(m.endpoints()).rejects.toThrow('boom');
    await expect(m.endpoints()).rejects.toThrow('boom');
    expect(bridge.callsOf('get_endpoints')).toHaveLength(1);
  });
});

describe('getAgentBase', () => {
  it.each([
    ['http://agent.test/', 'http://agent.test'],
    ['http://agent.test//', 'http://agent.test/'],
    ['', __KAVELT_SETTINGS__.agentBase.replace(/\/$/, '')],
  ])('uses the shell agent base %j', async (agentBase, expected) => {
    bridge.handle('get_endpoints', () => ({ agentBase, apiBase: 'http://api', wsBase: 'ws://api' }));
    const { getAgentBase } = await import('./agentBase');
    await flush();
    expect(getAgentBase()).toBe(expected);
  });

  it('keeps the built-in default when the shell fails', async () => {
    bridge.handle('get_endpoints', () => {
      throw 'no';
    });
    const { getAgentBase } = await import('./agentBase');
    await flush();
    expect(getAgentBase()).toBe(__KAVELT_SETTINGS__.agentBase.replace(/\/$/, ''));
  });
});
