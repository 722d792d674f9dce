// The stand-in bridge for page end-to-end tests: shell commands answered as
// the desktop shell answers them (REST through this server, an in-memory
// keyring per browser session) and the framework commands one test browser
// needs (version, app events between its pages, windows through the test).
import http from 'node:http';
import { WebSocketServer } from 'ws';
import { randomUUID } from 'node:crypto';
import { readBody, sendJson } from './http.mjs';
import { required, optionalString, parseRetryAfter, decodeBase64, ShellError } from './shell-args.mjs';
import { API_BASE } from './paths.mjs';

const VERSION = '0.6.0';
const SHELL_COMMANDS = new Set([
  'token_load',
  'token_store',
  'token_clear',
  'llm_config_get',
  'llm_config_set',
  'get_endpoints',
  'api_request',
  'upload_avatar',
  'agent_generate',
  'llm_generate',
  'local_push_start',
  'local_push_stop',
  'local_push_status',
  'capture_start',
  'capture_stop',
  'capture_audio_start',
  'capture_audio_stop',
  'capture_list_windows',
  'capture_permission_recheck',
  'relaunch_chrome_antithrottle',
  'app_install_warning',
  'app_restart',
  'user_data_load',
  'user_data_write',
]);

export class Bridge {
  constructor(ctx) {
    this.ctx = ctx;
    this.sessions = new Map();
    // commands come over it too, an avatar upload among them
    this.wss = new WebSocketServer({ noServer: true, maxPayload: 32 * 1024 * 1024 });
    // set by a test harness that can open and close browser pages
    this.windowHooks = null;
  }

  session(id) {
    const key = id || 'default';
    let s = this.sessions.get(key);
    if (!s) {
      s = { keyring: new Map(), userData: null, pages: new Map(), nextListener: 1, opened: [] };
      this.sessions.set(key, s);
    }
    return s;
  }

  page(s, pageId, label) {
    let p = s.pages.get(pageId);
    if (!p) {
      p = { id: pageId, label, listeners: new Map(), stream: null, queue: [] };
      s.pages.set(pageId, p);
    }
    return p;
  }

  labels(s) {
    return [...new Set([...s.pages.values()].filter((p) => p.stream).map((p) => p.label))];
  }

  // App events reach each page over its own WebSocket: a browser keeps at
  // most six HTTP connections per host, which long-lived streams of several
  // pages would use up.
  events(req, socket, head, url) {
    this.wss.handleUpgrade(req, socket, head, (ws) => {
      const s = this.session(url.searchParams.get('session'));
      const p = this.page(
        s,
        url.searchParams.get('page') ?? randomUUID(),
        url.searchParams.get('label') ?? 'main',
      );
      p.stream = ws;
      for (const e of p.queue.splice(0)) ws.send(JSON.stringify(e));
      ws.on('message', (data) => void this.invokeFromSocket(s, p, ws, data));
      ws.on('close', () => {
        if (p.stream === ws) p.stream = null;
        s.pages.delete(p.id);
      });
      ws.on('error', () => ws.terminate());
    });
  }

  deliver(s, predicate, event, payload, senderLabel) {
    for (const p of s.pages.values()) {
      if (!predicate(p)) continue;
      for (const [id, name] of p.listeners) {
        if (name !== event) continue;
        const e = { event, id, payload, windowLabel: senderLabel };
        if (p.stream) p.stream.send(JSON.stringify(e));
        else p.queue.push(e);
      }
    }
  }

  async invoke(req, res) {
    let msg;
    try {
      msg = JSON.parse((await readBody(req)).toString('utf8'));
    } catch {
      return sendJson(res, 400, { ok: false, error: 'invalid bridge message' });
    }
    const s = this.session(req.headers['x-kavelt-bridge-session']);
    const label = String(req.headers['x-kavelt-window'] ?? 'main');
    const p = this.page(s, String(req.headers['x-kavelt-page'] ?? 'anonymous'), label);
    sendJson(res, 200, await this.answer(s, p, msg));
  }

  /** A command sent over a page's event socket: `{call, cmd, args}`, answered with its `call`. */
  async invokeFromSocket(s, p, ws, data) {
    let msg;
    try {
      msg = JSON.parse(data.toString('utf8'));
    } catch {
      return;
    }
    if (msg === null || typeof msg !== 'object' || typeof msg.call !== 'number') return;
    const answer = await this.answer(s, p, msg);
    if (ws.readyState === ws.OPEN) ws.send(JSON.stringify({ call: msg.call, ...answer }));
  }

  async answer(s, p, msg) {
    try {
      const value = await this.run(s, p, String(msg.cmd ?? ''), msg.args ?? {});
      return { ok: true, value: value === undefined ? null : value };
    } catch (e) {
      if (!(e instanceof ShellError)) this.ctx.log(`bridge error on ${msg.cmd}: ${e.stack ?? e}`);
      return { ok: false, error: e instanceof ShellError ? e.message : String(e.message ?? e) };
    }
  }

  async run(s, page, cmd, args) {
    if (cmd.startsWith('plugin:')) return this.framework(s, page, cmd, args);
    if (!SHELL_COMMANDS.has(cmd)) throw new ShellError(`Command ${cmd} not found`);
    switch (cmd) {
      case 'token_load':
        return s.keyring.get(required(cmd, args, 'account', 'string')) ?? null;
      case 'token_store': {
        const account = required(cmd, args, 'account', 'string');
        s.keyring.set(account, required(cmd, args, 'secret', 'string'));
        return null;
      }
      case 'token_clear':
        s.keyring.delete(required(cmd, args, 'account', 'string'));
        return null;
      case 'llm_config_get':
        return s.keyring.get('llm-config') ?? null;
      case 'llm_config_set':
        s.keyring.set('llm-config', required(cmd, args, 'config', 'string'));
        return null;
      case 'get_endpoints':
        return this.endpoints();
      case 'api_request':
        return this.apiRequest(args);
      case 'upload_avatar':
        return this.uploadAvatar(args);
      case 'agent_generate':
        return this.agentGenerate(args);
      case 'llm_generate':
        return this.llmGenerate(s, args);
      case 'capture_permission_recheck':
        return true;
      case 'app_install_warning':
        return null;
      case 'user_data_load':
        return { entries: s.userData && Object.fromEntries(s.userData), damaged: false, problem: null };
      case 'user_data_write':
        return this.userDataWrite(s, args);
      default:
        throw new ShellError(`${cmd} is not supported here`);
    }
  }

  // The durable copy of the user's data, kept in memory for the browser session.
  userDataWrite(s, args) {
    const changes = args.changes;
    if (changes === null || typeof changes !== 'object' || Array.isArray(changes))
      throw new ShellError('invalid args `changes` for command `user_data_write`: expected a map');
    s.userData ??= new Map();
    for (const [key, value] of Object.entries(changes)) {
      if (value === null) s.userData.delete(key);
      else s.userData.set(key, String(value));
    }
    return null;
  }

  endpoints() {
    const origin = this.ctx.origin();
    return {
      agentBase: origin,
      apiBase: `${origin}${API_BASE}`,
      wsBase: `${origin.replace(/^http/, 'ws')}/ws`,
    };
  }

  async apiRequest(args) {
    const method = required('api_request', args, 'method', 'string').toUpperCase();
    const path = required('api_request', args, 'path', 'string');
    const body = optionalString('api_request', args, 'body');
    const token = optionalString('api_request', args, 'token');
    if (!['GET', 'PUT', 'POST', 'DELETE'].includes(method))
      throw new ShellError(`unsupported method: ${method}`);
    const url = `${this.endpoints().apiBase.replace(/\/+$/, '')}${path}`;
    const headers = { Accept: 'application/json' };
    if (token) headers.Authorization = `Bearer ${token}`;
    if (body != null) headers['Content-Type'] = 'application/json';
    const reply = await send(
      url,
      { method, headers, body: body != null ? Buffer.from(body) : null },
      'request: ',
    );
    return {
      status: reply.status,
      body: reply.text,
      retryAfter: parseRetryAfter(reply.headers['retry-after']),
    };
  }

  async uploadAvatar(args) {
    const b64 = required('upload_avatar', args, 'bytesBase64', 'string');
    const filename = required('upload_avatar', args, 'filename', 'string');
    const mime = required('upload_avatar', args, 'mime', 'string');
    const token = required('upload_avatar', args, 'token', 'string');
    const bytes = decodeBase64(b64);
    if (!/^[\w.+-]+\/[\w.+-]+(;.*)?$/.test(mime)) throw new ShellError('mime: builder error');
    const boundary = Array.from({ length: 4 }, () =>
      Math.floor(Math.random() * 2 ** 48)
        .toString(16)
        .padStart(16, '0'),
    ).join('-');
    const name = filename
      .replace(/\\/g, '\\\\')
      .replace(/"/g, '\\"')
      .replace(/\r/g, '\\\r')
      .replace(/\n/g, '\\\n');
    const body = Buffer.concat([
      Buffer.from(
        `--${boundary}\r\nContent-Disposition: form-data; name="file"; filename="${name}"\r\nContent-Type: ${mime.toLowerCase()}\r\n\r\n`,
      ),
      bytes,
      Buffer.from(`\r\n--${boundary}--\r\n`),
    ]);
    const url = `${this.endpoints().apiBase}/users/me/avatar`;
    const reply = await send(
      url,
      {
        method: 'POST',
        headers: {
          Authorization: `Bearer ${token}`,
          'Content-Type': `multipart/form-data; boundary=${boundary}`,
        },
        body,
      },
      'upload request: ',
    );
    return { status: reply.status, body: reply.text, retryAfter: null };
  }

  async agentGenerate(args) {
    const url = required('agent_generate', args, 'url', 'string');
    const body = required('agent_generate', args, 'body', 'string');
    const reply = await send(
      url,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: Buffer.from(body) },
      '云 agent 请求: ',
      200_000,
    );
    if (reply.status >= 400)
      throw new ShellError(`云 agent HTTP ${reply.status}: ${[...reply.text].slice(0, 300).join('')}`);
    return reply.text;
  }

  async llmGenerate(s, args) {
    const system = required('llm_generate', args, 'system', 'string');
    const prompt = required('llm_generate', args, 'prompt', 'string');
    const usePlatformKey = required('llm_generate', args, 'usePlatformKey', 'boolean');
    const stored = s.keyring.get('llm-config');
    if (stored == null) throw new ShellError('未配置模型：请在设置里填写 API 地址 / 模型 / Key');
    let cfg;
    try {
      cfg = JSON.parse(stored);
    } catch (e) {
      throw new ShellError(`配置解析: ${e.message}`);
    }
    const key = usePlatformKey ? (cfg.platformKey ?? '') : (cfg.userKey ?? '');
    if (!key)
      throw new ShellError(
        usePlatformKey ? '平台模型 Key 未配置（设置 → 平台 Key）' : '请先在设置里填写你自己的模型 Key',
      );
    if (!cfg.baseUrl || !cfg.model) throw new ShellError('模型配置不完整（地址/模型）');
    const payload = {
      ...(cfg.enableSearch === true ? { enable_search: true } : {}),
      messages: [
        { content: system, role: 'system' },
        { content: prompt, role: 'user' },
      ],
      model: cfg.model,
      temperature: 0.7,
    };
    const url = `${String(cfg.baseUrl).replace(/\/+$/, '')}/chat/completions`;
    const reply = await send(
      url,
      {
        method: 'POST',
        headers: { Authorization: `Bearer ${key}`, 'Content-Type': 'application/json' },
        body: Buffer.from(JSON.stringify(payload)),
      },
      'LLM 请求: ',
      180_000,
    );
    if (reply.status >= 400)
      throw new ShellError(`LLM HTTP ${reply.status}: ${[...reply.text].slice(0, 300).join('')}`);
    let parsed;
    try {
      parsed = JSON.parse(reply.text);
    } catch (e) {
      throw new ShellError(`LLM 解析: ${e.message}`);
    }
    const content = parsed?.choices?.[0]?.message?.content;
    if (typeof content !== 'string') throw new ShellError('LLM 无返回内容');
    return content;
  }

  async framework(s, page, cmd, args) {
    switch (cmd) {
      case 'plugin:app|version':
        return VERSION;
      case 'plugin:event|listen': {
        const id = s.nextListener++;
        page.listeners.set(id, String(args.event));
        return id;
      }
      case 'plugin:event|unlisten':
        page.listeners.delete(Number(args.eventId));
        return null;
      case 'plugin:event|emit':
        this.deliver(s, () => true, String(args.event), args.payload ?? null, page.label);
        return null;
      case 'plugin:event|emit_to':
        this.deliver(s, (p) => p.label === args.target, String(args.event), args.payload ?? null, page.label);
        return null;
      case 'plugin:window|get_all_windows':
        return this.labels(s);
      case 'plugin:webview|create_webview_window': {
        const options = args.options ?? {};
        if (this.labels(s).includes(options.label))
          throw new ShellError(`a window with label \`${options.label}\` already exists`);
        if (!this.windowHooks?.open) throw new ShellError('window creation is not supported here');
        await this.windowHooks.open(options);
        return null;
      }
      case 'plugin:window|close':
        await this.windowHooks?.close?.(args.label ?? page.label);
        return null;
      case 'plugin:window|set_focus':
      case 'plugin:window|start_dragging':
      case 'plugin:window|internal_toggle_maximize':
      case 'plugin:window|set_always_on_top':
      case 'plugin:resources|close':
        return null;
      case 'plugin:opener|open_url':
        s.opened.push(String(args.url));
        return null;
      case 'plugin:updater|check': {
        const m = this.ctx.update.manifest();
        if (compareVersions(m.version, VERSION) <= 0) return null;
        return { rid: 1, currentVersion: VERSION, version: m.version, date: m.pub_date, body: m.notes };
      }
      default:
        throw new ShellError(`${cmd} is not supported here`);
    }
  }

  reset() {
    for (const s of this.sessions.values()) for (const p of s.pages.values()) p.stream?.terminate();
    this.sessions.clear();
  }
}

function compareVersions(a, b) {
  const pa = String(a)
    .split('.')
    .map((x) => parseInt(x, 10) || 0);
  const pb = String(b)
    .split('.')
    .map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    if ((pa[i] ?? 0) !== (pb[i] ?? 0)) return (pa[i] ?? 0) < (pb[i] ?? 0) ? -1 : 1;
  }
  return 0;
}

// One HTTP exchange to a loopback address. Tests never leave the machine, so
// any other host fails the way an unreachable one would.
function send(url, { method, headers, body }, prefix, timeoutMs = 20_000) {
  return new Promise((resolve, reject) => {
    let u;
    try {
      u = new URL(url);
    } catch {
      return reject(new ShellError(`${prefix}builder error`));
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:')
      return reject(new ShellError(`${prefix}builder error for url (${u.href})`));
    const unreachable = () => new ShellError(`${prefix}error sending request for url (${u.href})`);
    if (u.protocol !== 'http:' || !['127.0.0.1', 'localhost', '[::1]'].includes(u.hostname))
      return reject(unreachable());
    const req = http.request(
      u,
      { method, headers: { ...headers, ...(body ? { 'Content-Length': body.length } : {}) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          clearTimeout(timer);
          resolve({
            status: res.statusCode,
            headers: res.headers,
            text: new TextDecoder('utf-8').decode(Buffer.concat(chunks)),
          });
        });
        res.on('error', (e) => reject(new ShellError(`read body: ${e.message}`)));
      },
    );
    const timer = setTimeout(() => req.destroy(new Error('timed out')), timeoutMs);
    req.on('error', () => {
      clearTimeout(timer);
      reject(unreachable());
    });
    if (body) req.write(body);
    req.end();
  });
}
