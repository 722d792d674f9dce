// The cloud agent's stream service: egresses that take a WebRTC push into
// the media server and on to a target, their status, TURN entries, the player
// page, the WHIP signalling proxy for "webrtc://" targets, the media server's
// own WHIP ingest, and the relay WebSocket that takes WebM chunks.
//
// Nothing is really encoded or pushed: the service keeps the state a real one
// would report and answers SDP offers with a well-formed answer that names no
// reachable candidate, so a browser's connection starts and then fails.
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';
import { readBody, sendJson, envelope, failure, corsHeaders, answerPreflight } from './http.mjs';
import { ApiFailure } from './accounts.mjs';
import { applyFault } from './faults.mjs';

const PUSH_SCHEMES = new Set(['rtmp:', 'rtmps:', 'srt:']);
const EBML_MAGIC = Buffer.from([0x1a, 0x45, 0xdf, 0xa3]);
const MAX_CHUNK_BYTES = 16 * 1024 * 1024;

function pushTargetError(target) {
  let url;
  try {
    url = new URL(String(target ?? '').trim());
  } catch {
    return '推流地址不正确';
  }
  if (!PUSH_SCHEMES.has(url.protocol.toLowerCase()) || !url.hostname) return '仅支持 rtmp/rtmps/srt 推流地址';
  return null;
}

const token = (n) => randomBytes(n).toString('hex');

// An answer for each media section of the offer: its mid, its first payload
// type, receive-only, with fresh ICE and DTLS parameters.
export function answerFor(offer) {
  const lines = String(offer).split(/\r?\n/);
  const out = ['v=0', `o=- ${Date.now()} 2 IN IP4 127.0.0.1`, 's=-', 't=0 0'];
  const mids = [];
  const fingerprint = Array.from(randomBytes(32), (b) => b.toString(16).padStart(2, '0').toUpperCase()).join(
    ':',
  );
  const ufrag = token(4);
  const pwd = token(12);
  let section = null;
  const sections = [];
  for (const line of lines) {
    if (line.startsWith('m=')) sections.push((section = { m: line, attrs: [] }));
    else if (section) section.attrs.push(line);
  }
  for (const s of sections) {
    const [media, , proto, first] = s.m.split(' ');
    const mid = s.attrs.find((a) => a.startsWith('a=mid:'))?.slice(6) ?? String(mids.length);
    mids.push(mid);
    out.push(`${media} 9 ${proto} ${first}`, 'c=IN IP4 0.0.0.0');
    out.push(`a=mid:${mid}`, `a=ice-ufrag:${ufrag}`, `a=ice-pwd:${pwd}`, 'a=ice-lite');
    out.push(`a=fingerprint:sha-256 ${fingerprint}`, 'a=setup:passive', 'a=recvonly', 'a=rtcp-mux');
    for (const a of s.attrs) {
      if (
        a.startsWith(`a=rtpmap:${first} `) ||
        a.startsWith(`a=fmtp:${first} `) ||
        a.startsWith(`a=rtcp-fb:${first} `)
      )
        out.push(a);
    }
  }
  out.splice(4, 0, `a=group:BUNDLE ${mids.join(' ')}`);
  return out.join('\r\n') + '\r\n';
}

export function createStream(ctx) {
  const egresses = new Map(); // id -> {id, key, target, user, egress, srsStream}
  const ingests = new Map(); // resource path -> stream key
  const relays = new Set();
  const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_CHUNK_BYTES });

  function user(tokenText) {
    try {
      return ctx.accounts.authenticate(tokenText || null);
    } catch (e) {
      if (!(e instanceof ApiFailure)) throw e;
      return null;
    }
  }

  const send = (res, status, value) => (sendJson(res, status, value, corsHeaders()), status);

  async function jsonBody(req) {
    const body = JSON.parse((await readBody(req)).toString('utf8') || '{}');
    req.loggedBody = body;
    return body;
  }

  function turnFor(u) {
    return {
      urls: `turn:127.0.0.1:3478?transport=udp`,
      username: `u${u.id}-${token(4)}`,
      credential: token(8),
    };
  }

  async function handle(req, res, path, params) {
    const method = req.method;
    if (method === 'OPTIONS') return (answerPreflight(res), 204);
    const rule = ctx.faults.take('agent', method, path);
    if (rule && (await applyFault(rule, req, res))) return rule.status ?? 200;

    if (path === '/stream/start' && method === 'POST') {
      let body;
      try {
        body = await jsonBody(req);
      } catch {
        return send(res, 400, failure(400, '请求体不是有效的 JSON'));
      }
      const u = user(body.token);
      if (!u) return send(res, 401, failure(401, '请先登录'));
      const bad = pushTargetError(body.target);
      if (bad) return send(res, 400, failure(400, bad));
      // one egress per target: a new start replaces the old one
      for (const e of egresses.values()) {
        if (e.target === body.target && e.egress !== 'stopped') e.egress = 'replaced';
      }
      const id = `eg-${token(6)}`;
      const key = `live-${token(6)}`;
      egresses.set(id, { id, key, target: body.target, user: u.id, egress: 'waiting', srsStream: false });
      return send(
        res,
        200,
        envelope({
          egressId: id,
          streamKey: key,
          whipUrl: `${ctx.origin()}/stream/ingest/${key}`,
          turn: turnFor(u),
        }),
      );
    }
    if (path === '/stream/status' && method === 'GET') {
      const e = egresses.get(params.get('id') ?? '');
      if (!e) return send(res, 404, failure(404, '转推任务不存在'));
      const message = e.egress === 'waiting' ? '等待 WebRTC 推流到达' : '';
      return send(res, 200, envelope({ egress: e.egress, srsStream: e.srsStream, message }));
    }
    if (path === '/stream/stop' && method === 'POST') {
      let body;
      try {
        body = await jsonBody(req);
      } catch {
        return send(res, 400, failure(400, '请求体不是有效的 JSON'));
      }
      const e = egresses.get(String(body.id ?? ''));
      if (!e) return send(res, 404, failure(404, '转推任务不存在'));
      e.egress = 'stopped';
      e.srsStream = false;
      return send(res, 200, envelope(null));
    }
    if (path === '/stream/turn' && method === 'GET') {
      const u = user(params.get('token'));
      if (!u) return send(res, 401, failure(401, '请先登录'));
      return send(res, 200, envelope({ turn: turnFor(u) }));
    }
    if (path === '/stream/player' && method === 'GET') {
      const key = params.get('stream') ?? '';
      const e = [...egresses.values()].find((x) => x.key === key);
      const text = e ? `直播预览：${key}` : '直播流不存在';
      const page = `<!doctype html><meta charset="utf-8"><title>预览</title><p></p>`;
      res.writeHead(e ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8', ...corsHeaders() });
      // the key goes in as text, never as markup
      res.end(page.replace('<p></p>', `<p>${text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`)}</p>`));
      return e ? 200 : 404;
    }
    if (path === '/stream/whip' && method === 'POST') {
      let body;
      try {
        body = await jsonBody(req);
      } catch {
        return send(res, 400, failure(400, '请求体不是有效的 JSON'));
      }
      if (typeof body.bearer !== 'string' || !body.bearer.startsWith('webrtc://')) {
        return send(res, 400, failure(400, '缺少腾讯直推地址'));
      }
      if (typeof body.sdp !== 'string' || !body.sdp.startsWith('v=0'))
        return send(res, 400, failure(400, 'SDP 无效'));
      return send(res, 200, envelope({ sdp: answerFor(body.sdp) }));
    }
    const ingest = /^\/stream\/ingest\/([\w-]+)(\/res)?$/.exec(path);
    if (ingest) {
      const key = ingest[1];
      const e = [...egresses.values()].find((x) => x.key === key && x.egress !== 'stopped');
      if (method === 'POST' && !ingest[2]) {
        if (!e) {
          res
            .writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8', ...corsHeaders() })
            .end('stream not found');
          return 404;
        }
        const offer = (await readBody(req)).toString('utf8');
        if (!offer.startsWith('v=0')) {
          res.writeHead(400, { 'Content-Type': 'text/plain', ...corsHeaders() }).end('bad sdp');
          return 400;
        }
        e.egress = 'running';
        e.srsStream = true;
        ingests.set(`${path}/res`, key);
        res.writeHead(201, {
          'Content-Type': 'application/sdp',
          Location: `/stream/ingest/${key}/res`,
          'Access-Control-Expose-Headers': 'Location',
          ...corsHeaders(),
        });
        res.end(answerFor(offer));
        return 201;
      }
      if (method === 'DELETE' && ingest[2]) {
        const known = ingests.delete(path);
        if (e) e.srsStream = false;
        res.writeHead(known ? 200 : 404, corsHeaders()).end();
        return known ? 200 : 404;
      }
    }
    return send(res, 404, failure(404, '接口不存在'));
  }

  // The relay: the address carries the target and the token; the agent says
  // "starting" at once and "running" once WebM data has arrived.
  function upgrade(req, socket, head, url) {
    const u = user(url.searchParams.get('token'));
    const bad = pushTargetError(url.searchParams.get('target'));
    wss.handleUpgrade(req, socket, head, (ws) => {
      if (!u || bad) {
        ws.send(JSON.stringify({ type: 'error', message: u ? bad : '登录凭证无效，请重新登录' }));
        ws.close(4400);
        return;
      }
      const relay = { ws, target: url.searchParams.get('target'), bytes: 0, chunks: 0, running: false };
      relays.add(relay);
      ws.send(JSON.stringify({ type: 'status', state: 'starting' }));
      // The recorder may split the stream's first bytes over several
      // messages (a first chunk of one byte happens), so the magic is
      // checked on what has arrived so far, not on the first message.
      let start = Buffer.alloc(0);
      ws.on('message', (data, isBinary) => {
        if (!isBinary) return;
        const chunk = Buffer.isBuffer(data) ? data : Buffer.concat([].concat(data));
        if (start.length < EBML_MAGIC.length) {
          start = Buffer.concat([start, chunk.subarray(0, EBML_MAGIC.length - start.length)]);
          if (!EBML_MAGIC.subarray(0, start.length).equals(start)) {
            ws.send(JSON.stringify({ type: 'error', message: '收到的数据不是 WebM' }));
            ws.close();
            return;
          }
        }
        relay.chunks++;
        relay.bytes += chunk.length;
        if (!relay.running && start.length === EBML_MAGIC.length) {
          relay.running = true;
          ws.send(JSON.stringify({ type: 'status', state: 'running' }));
        }
      });
      ws.on('close', () => relays.delete(relay));
    });
  }

  return {
    handle,
    upgrade,
    // what tests look at: egresses and relays as the service sees them
    snapshot: () => ({
      egresses: [...egresses.values()].map(({ id, key, target, egress, srsStream }) => ({
        id,
        key,
        target,
        egress,
        srsStream,
      })),
      relays: [...relays].map(({ target, bytes, chunks, running }) => ({ target, bytes, chunks, running })),
    }),
    reset() {
      egresses.clear();
      ingests.clear();
      for (const r of relays) r.ws.terminate();
      relays.clear();
    },
    close() {
      for (const r of relays) r.ws.terminate();
      wss.close();
    },
  };
}
