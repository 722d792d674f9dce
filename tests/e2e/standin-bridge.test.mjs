// The stand-in bridge that page end-to-end tests use in place of the shell:
// argument refusals in the shell's words, the per-session keyring, the
// endpoints, the avatar upload and the chat-completions command.
import { test, describe, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { startStandin } from '../../tools/standin/server.mjs';

let s;
before(async () => {
  s = await startStandin({ port: 0, quiet: true, frozen: true, seed: 7 });
});
after(() => s.close());
beforeEach(() => fetch(`${s.origin}/__control/reset`, { method: 'POST' }));

async function api(path, token) {
  const res = await fetch(`${s.apiBase}${path}`, {
    headers: { Accept: 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
  });
  return { status: res.status, env: await res.json() };
}

const login = async (account, password = 'demo1234') => {
  const res = await fetch(`${s.apiBase}/auth/login`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ account, password }),
  });
  return res.json();
};

const bridge = async (cmd, args, session = 'test') => {
  const res = await fetch(`${s.origin}/__bridge/invoke`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Kavelt-Bridge-Session': session },
    body: JSON.stringify({ cmd, args }),
  });
  return res.json();
};

describe('the bridge', () => {
  test('shell commands decode their arguments with the shell refusal texts', async () => {
    const cases = [
      [
        'token_load',
        {},
        'invalid args `account` for command `token_load`: command token_load missing required key account',
      ],
      [
        'token_load',
        { account: null },
        /^invalid args `account` for command `token_load`: invalid type: null, expected a string$/,
      ],
      ['Token_load', { account: 'x' }, 'Command Token_load not found'],
      ['api_request', { method: 'patch', path: '/x' }, 'unsupported method: PATCH'],
      [
        'api_request',
        { method: 'GET', path: '/x', token: 5 },
        /^invalid args `token` .*invalid type: integer `5`, expected a string$/,
      ],
      [
        'upload_avatar',
        { bytesBase64: 'iVBO\n', filename: 'a.png', mime: 'image/png', token: 't' },
        'base64 decode: Invalid symbol 10, offset 4.',
      ],
      [
        'upload_avatar',
        { bytesBase64: 'iVBO', filename: 'a.png', mime: '', token: 't' },
        'mime: builder error',
      ],
      [
        'llm_generate',
        { system: 's', prompt: 'p', usePlatformKey: true },
        '未配置模型：请在设置里填写 API 地址 / 模型 / Key',
      ],
      // Half of an emoji: the shell's reader refuses the whole object, naming where it stopped.
      [
        'llm_generate',
        { system: 's', prompt: 'cut \ud83d', usePlatformKey: true },
        /^invalid args `prompt` for command `llm_generate`: lone leading surrogate in hex escape/,
      ],
      ['local_push_start', { target: 'rtmp://x', width: 1, height: 1, fps: 1 }, /not supported here/],
    ];
    for (const [cmd, args, expected] of cases) {
      const r = await bridge(cmd, args);
      assert.equal(r.ok, false, cmd);
      if (expected instanceof RegExp) assert.match(r.error, expected);
      else assert.equal(r.error, expected);
    }
  });

  test('the keyring is per browser session; the endpoints point at this stand-in', async () => {
    await bridge('token_store', { account: 'session', secret: '{"account":"a"}' }, 'one');
    assert.equal((await bridge('token_load', { account: 'session' }, 'one')).value, '{"account":"a"}');
    assert.equal((await bridge('token_load', { account: 'session' }, 'two')).value, null);
    await bridge('token_clear', { account: 'session' }, 'one');
    assert.equal((await bridge('token_load', { account: 'session' }, 'one')).value, null);
    const ep = (await bridge('get_endpoints', {})).value;
    assert.deepEqual(Object.keys(ep), ['agentBase', 'apiBase', 'wsBase']);
    assert.deepEqual(ep, { agentBase: s.origin, apiBase: s.apiBase, wsBase: s.wsBase });
  });

  test('an avatar goes up as a multipart form and is served back', async () => {
    const { data } = await login('demo-user');
    const png = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex');
    const args = {
      bytesBase64: png.toString('base64'),
      filename: 'me "1".png',
      mime: 'image/PNG',
      token: data.accessToken,
    };
    const r = await bridge('upload_avatar', args);
    assert.equal(r.value.status, 200);
    assert.equal(r.value.retryAfter, null);
    const { avatarUrl } = JSON.parse(r.value.body).data;
    assert.deepEqual(Buffer.from(await (await fetch(avatarUrl)).arrayBuffer()), png);
    assert.equal((await api('/users/me', data.accessToken)).env.data.avatarUrl, avatarUrl);
    const gif = await bridge('upload_avatar', { ...args, mime: 'image/gif' });
    assert.equal(JSON.parse(gif.value.body).code, 101090);
  });

  test('style extraction through the chat-completions stand-in', async () => {
    const config = {
      baseUrl: `${s.origin}/llm/v1/`,
      model: 'standin',
      enableSearch: false,
      platformKey: 'pk',
      userKey: '',
    };
    await bridge('llm_config_set', { config: JSON.stringify(config) });
    const r = await bridge('llm_generate', {
      system: '风格分析器',
      prompt: '用户过往文章：\n……',
      usePlatformKey: true,
    });
    assert.equal(r.ok, true);
    assert.ok(r.value.length > 10);
    const user = await bridge('llm_generate', { system: 's', prompt: 'p', usePlatformKey: false });
    assert.equal(user.error, '请先在设置里填写你自己的模型 Key');
  });
});
