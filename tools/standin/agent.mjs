// The cloud agent: the published writing prompt and article generation, and
// a small OpenAI-compatible chat-completions service for style extraction.
import { readBody, sendJson, envelope, failure, corsHeaders, answerPreflight, bearer } from './http.mjs';
import { ApiFailure } from './accounts.mjs';
import { applyFault } from './faults.mjs';

export const TEMPLATE = {
  version: '2026.12-a',
  system:
    '你是资深足球分析师，用口语化、有数据支撑的中文撰写赛前分析。只使用预测、分析、参考、看法等合规口径，不得出现投注、下注、赌、稳赢、必中等字样。',
};
const MARKETS = {
  WIN_DRAW_WIN: ['HOME', 'DRAW', 'AWAY'],
  HANDICAP: ['HOME', 'AWAY'],
  TOTAL_GOALS: ['OVER', 'UNDER'],
};

export function createAgent(ctx) {
  const generated = new Set(); // account|matchId already written once

  async function generate(req, res) {
    let body;
    try {
      body = JSON.parse((await readBody(req)).toString('utf8'));
      req.loggedBody = body;
    } catch {
      return sendJson(res, 400, failure(400, '请求体不是有效的 JSON'));
    }
    let user;
    try {
      user = ctx.accounts.authenticate(typeof body.token === 'string' ? body.token : null);
    } catch (e) {
      if (!(e instanceof ApiFailure)) throw e;
      return sendJson(res, 401, failure(e.code, e.message));
    }
    if (!user) return sendJson(res, 401, failure(401, '请先登录'));
    if (user.clientRole !== 'CERTIFIED_EXPERT')
      return sendJson(res, 403, failure(403, '仅认证专家可使用写作服务'));
    const m = ctx.findMatch(String(body.matchId ?? ''));
    if (!m) return sendJson(res, 404, failure(404, '比赛不存在'));
    if (!MARKETS[body.market]?.includes(body.selection)) {
      return sendJson(res, 400, failure(400, '玩法或方向不正确'));
    }
    const now = ctx.clock.now();
    const key = `${user.id}|${m.id}`;
    const mode = generated.has(key) ? 'rewrite' : 'base';
    generated.add(key);
    const article = writeArticle(m, body, user);
    const result = { article, mode, published: false };
    if (body.consent === true) {
      if (ctx.world.phase(m, now).status !== 'NS') result.publishError = '比赛已开赛，无法发布';
      else {
        ctx.content.publish(m, now, user, body, article);
        result.published = true;
      }
    }
    sendJson(res, 200, envelope(result));
  }

  function writeArticle(m, req, user) {
    const h = m.home.zh || m.home.name;
    const a = m.away.zh || m.away.name;
    const league = m.league.zh || m.league.name;
    const pick = `${req.marketLabel || req.market}：${req.selectionLabel || req.selection}`;
    const paragraphs = [
      `【${league}】${h} vs ${a}`,
      `先说结论：这场我的看法是${pick}。`,
      `${h}近期主场表现稳定，攻守两端的数据都说得过去；${a}客场的防守问题一直没解决，丢球多集中在下半场。`,
      req.quantNote ? `模型参考：${String(req.quantNote).replace(/\n/g, '；')}` : '',
      req.style ? `（按设定风格撰写：${String(req.style).slice(0, 60)}）` : '',
      `以上仅为个人分析与参考，理性看球。——${user.nickname}`,
    ];
    return paragraphs.filter(Boolean).join('\n\n');
  }

  // An OpenAI-compatible chat-completions endpoint that "extracts" a style
  function chat(req, res, raw) {
    const key = bearer(req);
    if (!key)
      return sendJson(res, 401, { error: { message: 'missing api key', type: 'invalid_request_error' } });
    let body;
    try {
      body = JSON.parse(raw.toString('utf8'));
    } catch {
      return sendJson(res, 400, { error: { message: 'invalid json', type: 'invalid_request_error' } });
    }
    const prompt = body?.messages?.find((x) => x.role === 'user')?.content ?? '';
    const content = `语气口语化、直给结论；先亮观点再给两条数据支撑；段落短，常用“说白了”“稳一点看”；结尾提醒理性看球。（参考文本 ${String(prompt).length} 字）`;
    sendJson(res, 200, {
      id: 'chatcmpl-standin',
      object: 'chat.completion',
      model: body?.model ?? 'standin',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
    });
  }

  handleAgent.reset = () => generated.clear();
  return handleAgent;

  async function handleAgent(req, res, path) {
    const method = req.method.toUpperCase();
    if (method === 'OPTIONS') return (answerPreflight(res), 204);
    const rule = ctx.faults.take('agent', method, path);
    if (rule && (await applyFault(rule, req, res))) return rule.status ?? 200;
    if (path === '/templates' && method === 'GET') {
      sendJson(res, 200, envelope(TEMPLATE), corsHeaders());
      return 200;
    }
    if (path === '/generate' && method === 'POST') {
      await generate(req, res);
      return res.statusCode;
    }
    if (path === '/llm/v1/chat/completions' && method === 'POST') {
      chat(req, res, await readBody(req));
      return res.statusCode;
    }
    sendJson(res, 404, failure(404, '接口不存在'), corsHeaders());
    return 404;
  }
}
