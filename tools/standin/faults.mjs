// Scripted misbehaviour for tests: a rule answers matching requests with an
// error status, a throttle, a slow reply or a dropped connection, for a
// number of times or until cleared.
import { sendJson, failure } from './http.mjs';

const MESSAGES = {
  401: [401, '登录已过期，请重新登录'],
  403: [403, '无权访问'],
  404: [404, '资源不存在'],
  429: [429, '请求过于频繁，请稍后再试'],
  500: [500, '服务器内部错误'],
  502: [502, '网关错误'],
  503: [503, '服务暂不可用'],
};

export class Faults {
  constructor() {
    this.rules = [];
    this.nextId = 1;
  }

  reset() {
    this.rules = [];
  }

  // spec: {target: 'api'|'agent'|'update'|'any', method?, path? (prefix of
  // the path after the service's base), pathPattern? (regular expression),
  // status?, code?, message?, retryAfter?, retryAfterIn?
  // ('header'|'body'|'data'), delayMs?, drop?, body? (raw text), times? (0 =
  // until cleared, default 1)}
  add(spec) {
    const rule = { target: 'api', times: 1, ...spec, id: this.nextId++, hits: 0 };
    if (rule.pathPattern != null) rule.re = new RegExp(rule.pathPattern);
    if (rule.status == null && !rule.drop && !rule.delayMs && rule.code == null && rule.body == null) {
      throw new Error('a fault needs a status, a code, a body, a delay or drop');
    }
    this.rules.push(rule);
    return rule;
  }

  take(target, method, path) {
    const rule = this.rules.find((r) => matches(r, target, method, path));
    if (!rule) return null;
    rule.hits++;
    if (rule.times > 0 && rule.hits >= rule.times) this.rules = this.rules.filter((r) => r !== rule);
    return rule;
  }
}

function matches(rule, target, method, path) {
  if (rule.target !== 'any' && rule.target !== target) return false;
  if (rule.method && rule.method.toUpperCase() !== method) return false;
  if (rule.re && !rule.re.test(path)) return false;
  return !rule.path || path.startsWith(rule.path);
}

// Applies a rule. Answers true when the rule settled the reply; a rule that
// only delays lets the normal handler answer afterwards.
export async function applyFault(rule, req, res) {
  if (rule.delayMs) await new Promise((r) => setTimeout(r, rule.delayMs));
  if (rule.drop) {
    req.socket.destroy();
    return true;
  }
  if (rule.status == null && rule.code == null && rule.body == null) return false;
  const status = rule.status ?? 200;
  const headers = {};
  if (rule.retryAfter != null && (rule.retryAfterIn ?? 'header') === 'header')
    headers['Retry-After'] = String(rule.retryAfter);
  if (rule.body != null) {
    res.writeHead(status, { 'Content-Type': 'text/html; charset=utf-8', ...headers });
    res.end(String(rule.body));
    return true;
  }
  const [defCode, defMessage] = MESSAGES[status] ?? [status, `HTTP ${status}`];
  const env = failure(rule.code ?? defCode, rule.message ?? defMessage);
  if (rule.retryAfter != null && rule.retryAfterIn === 'body') env.retryAfter = rule.retryAfter;
  if (rule.retryAfter != null && rule.retryAfterIn === 'data') env.data = { retryAfter: rule.retryAfter };
  sendJson(res, status, env, headers);
  return true;
}
