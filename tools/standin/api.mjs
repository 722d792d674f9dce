// The maker's REST API under the API base: the envelope {code, message,
// data}, Bearer tokens, the authentication-error codes and every path the
// page calls.
import { readBody, sendJson, envelope, failure, bearer, multipartFile } from './http.mjs';
import { ApiFailure } from './accounts.mjs';
import { applyFault } from './faults.mjs';
import { parseQueryTime, businessDateKey } from './timefmt.mjs';

const MAX_PAGE_SIZE = 200;
const AVATAR_MAX_BYTES = 2 * 1024 * 1024;
const STATUSES = new Set(['NS', 'IN_PLAY', 'PAUSED', 'FINISHED', 'UNKNOWN']);

const fail = (status, code, message) => {
  throw new ApiFailure(status, code, message);
};

export function createApi(ctx) {
  const { accounts, world, odds, content, clock } = ctx;

  const routes = [
    ['POST', /^\/auth\/login$/, async ({ body }) => accounts.login(body.account, body.password)],
    ['POST', /^\/auth\/register$/, async ({ body }) => accounts.register(body)],
    ['POST', /^\/auth\/refresh$/, async ({ body }) => accounts.refreshSession(body.refreshToken)],
    [
      'POST',
      /^\/auth\/logout$/,
      async ({ token, body }) => (accounts.logout(token, body.refreshToken), null),
    ],
    ['POST', /^\/auth\/email-code$/, async ({ body }) => accounts.sendEmailCode('register', body.email)],
    [
      'POST',
      /^\/auth\/sorvex\/activation-code$/,
      signedIn(({ user }) => {
        if (user.clientRole !== 'CERTIFIED_EXPERT') fail(403, 101085, '仅认证专家可生成激活码');
        return accounts.mintActivationCode(user.username);
      }),
    ],
    ['POST', /^\/auth\/sorvex\/activate$/, async ({ body }) => accounts.activate(body)],

    ['GET', /^\/users\/me$/, signedIn(({ user }) => accounts.profile(user))],
    ['POST', /^\/users\/me\/avatar$/, signedIn(({ user, req, raw }) => uploadAvatar(user, req, raw))],
    [
      'POST',
      /^\/users\/me\/email\/code$/,
      signedIn(({ user, body }) => accounts.sendEmailCode(`bind:${user.id}`, body.email, user)),
    ],
    [
      'POST',
      /^\/users\/me\/email$/,
      signedIn(({ user, body }) => accounts.bindEmail(user, body.email, body.code)),
    ],
    ['GET', /^\/users\/me\/host-apply$/, signedIn(({ user }) => applicationView(user.hostApply))],
    ['GET', /^\/users\/me\/expert-apply$/, signedIn(({ user }) => applicationView(user.expertApply))],
    [
      'POST',
      /^\/users\/me\/host-apply$/,
      signedIn(({ user, body }) => accounts.apply(user, 'host', body.reason)),
    ],
    [
      'POST',
      /^\/users\/me\/expert-apply$/,
      signedIn(({ user, body }) => accounts.apply(user, 'expert', body.reason)),
    ],

    ['GET', /^\/matches$/, ({ query }) => matchList(query)],
    ['GET', /^\/matches\/([^/]+)$/, ({ m }) => world.toMatch(m, clock.now(), predictionCount(m))],
    [
      'GET',
      /^\/matches\/([^/]+)\/odds$/,
      ({ m, query }) => odds.current(m, clock.now(), { allBookmakers: query.get('bookmakers') === 'all' }),
    ],
    ['GET', /^\/matches\/([^/]+)\/(live-stats|statistics)$/, ({ m }) => world.statsAt(m, clock.now())],
    ['GET', /^\/matches\/([^/]+)\/events$/, ({ m }) => world.eventsAt(m, clock.now())],
    ['GET', /^\/matches\/([^/]+)\/h2h$/, ({ m }) => content.h2h(m)],
    ['GET', /^\/matches\/([^/]+)\/recent-form$/, ({ m }) => content.recentForm(m, clock.now())],
    ['GET', /^\/matches\/([^/]+)\/lineups$/, ({ m }) => content.lineups(m, clock.now())],
    ['GET', /^\/matches\/([^/]+)\/intel-brief$/, ({ m }) => content.intelBrief(m)],
    ['GET', /^\/matches\/([^/]+)\/goal-timing$/, ({ m }) => content.goalTiming(m)],
    [
      'GET',
      /^\/matches\/([^/]+)\/odds-history$/,
      ({ m, query }) => ({
        matchId: m.id,
        points: odds.history(m, clock.now(), {
          limit: clampInt(query.get('limit'), 1, 500, 100),
          mainOnly: query.get('mainOnly') !== 'false',
        }),
      }),
    ],
    [
      'GET',
      /^\/matches\/([^/]+)\/opening-snapshot$/,
      ({ m }) => ({ matchId: m.id, ...odds.opening(m, clock.now()) }),
    ],
    [
      'GET',
      /^\/matches\/([^/]+)\/ht-snapshot$/,
      ({ m }) => ({ matchId: m.id, ...odds.halfTime(m, clock.now()) }),
    ],

    ['GET', /^\/predictions$/, ({ query }) => predictionList(query)],
    ['GET', /^\/predictions\/([^/]+)$/, ({ params }) => predictionDetail(params[0])],
    [
      'GET',
      /^\/official-ai\/matches\/([^/]+)\/predictions$/,
      ({ m }) => content.officialPredictions(m, clock.now()),
    ],
    [
      'GET',
      /^\/official-ai\/leagues\/([^/]+)\/hit-rate$/,
      ({ params }) => content.leagueHitRate(params[0], clock.now()),
    ],
    [
      'GET',
      /^\/ledger\/summary$/,
      ({ query }) => content.ledgerSummary(clampInt(query.get('window'), 1, 365, 7), clock.now()),
    ],
    ['GET', /^\/ledger\/signals$/, ({ query }) => signalPage(query)],
  ];

  function signedIn(handler) {
    const run = (args) => {
      if (!args.user) fail(401, 401, '请先登录');
      return handler(args);
    };
    run.needsUser = true;
    return run;
  }

  function softAuthenticate(token) {
    try {
      return accounts.authenticate(token);
    } catch (e) {
      if (e instanceof ApiFailure) return null;
      throw e;
    }
  }

  function predictionCount(m) {
    return content.predictionsFor(m, clock.now()).length;
  }

  function matchList(query) {
    const now = clock.now();
    const statuses = (query.get('status') ?? '')
      .split(',')
      .map((s) => s.trim().toUpperCase())
      .filter(Boolean);
    for (const s of statuses) if (!STATUSES.has(s)) fail(400, 400, `未知的比赛状态：${s}`);
    const date = query.get('date');
    if (date && !/^\d{4}-\d{2}-\d{2}$/.test(date)) fail(400, 400, '日期格式应为 YYYY-MM-DD');
    const from = parseQueryTime(query.get('from'));
    const to = parseQueryTime(query.get('to'));
    const keyword = (query.get('keyword') ?? '').trim().toLowerCase();
    const pageSize = clampInt(query.get('pageSize'), 1, MAX_PAGE_SIZE, 20);
    const pageNum = clampInt(query.get('pageNum') ?? query.get('page'), 1, 100000, 1);
    let rows = world.matches
      .map((m) => ({ m, rec: world.toMatch(m, now) }))
      .filter(({ m, rec }) => {
        if (statuses.length && !statuses.includes(rec.status)) return false;
        if (date && businessDateKey(m.kickoff) !== date) return false;
        if (from != null && m.kickoff < from) return false;
        if (to != null && m.kickoff > to) return false;
        if (keyword) {
          const text = [m.home.name, m.away.name, m.home.zh, m.away.zh, m.league.name, m.league.zh]
            .join(' ')
            .toLowerCase();
          if (!text.includes(keyword)) return false;
        }
        return true;
      });
    // an unfiltered list would reach back months: keep it to a week around now
    if (!statuses.length && !date && from == null && to == null && !keyword) {
      rows = rows.filter(({ m }) => Math.abs(m.kickoff - now) < 3 * 86400_000);
    }
    const finished = statuses.length === 1 && statuses[0] === 'FINISHED';
    rows.sort((a, b) => (finished ? b.m.kickoff - a.m.kickoff : a.m.kickoff - b.m.kickoff));
    const total = rows.length;
    const records = rows.slice((pageNum - 1) * pageSize, pageNum * pageSize).map(({ m, rec }) => ({
      ...rec,
      predictionCount: predictionCount(m),
    }));
    return { records, total, pageNum, pageSize };
  }

  function predictionList(query) {
    const now = clock.now();
    const matchId = query.get('matchId');
    const pageSize = clampInt(query.get('pageSize'), 1, 100, 20);
    const pageNum = clampInt(query.get('pageNum'), 1, 100000, 1);
    const source = matchId ? [ctx.findMatch(matchId)].filter(Boolean) : world.matches;
    let list = source.flatMap((m) => content.predictionsFor(m, now));
    list.sort((a, b) => b.publishedAtMs - a.publishedAtMs);
    if (query.get('sort') === 'HOT')
      list.sort((a, b) => (b.authorWinRateBps ?? 0) - (a.authorWinRateBps ?? 0));
    const total = list.length;
    list = list.slice((pageNum - 1) * pageSize, pageNum * pageSize).map(listView);
    return { records: list, total, pageNum, pageSize };
  }

  function predictionDetail(id) {
    const now = clock.now();
    for (const m of world.matches) {
      const p = content.predictionsFor(m, now).find((x) => String(x.id) === id);
      if (p) return stripInternal(p);
    }
    fail(404, 404, '分析不存在或已下架');
  }

  function signalPage(query) {
    const page = clampInt(query.get('page'), 1, 100000, 1);
    const pageSize = clampInt(query.get('pageSize'), 1, 100, 20);
    const matchId = query.get('matchId');
    const league = query.get('league');
    const list = content
      .signals(clock.now())
      .filter(
        (s) =>
          (!matchId || s.matchId === matchId) &&
          (!league || s.leagueName === league || String(s.leagueId) === league),
      );
    return {
      records: list.slice((page - 1) * pageSize, page * pageSize).map(({ publishedAtMs, ...s }) => s),
      total: list.length,
      page,
      pageSize,
    };
  }

  function uploadAvatar(user, req, raw) {
    const file = multipartFile(raw, req.headers['content-type'], 'file');
    if (!file) fail(400, 400, '请求中没有头像文件');
    const ext = { 'image/png': 'png', 'image/jpeg': 'jpg' }[file.type.toLowerCase()];
    if (!ext) fail(400, 101090, '头像仅支持 JPG / PNG');
    if (file.bytes.length > AVATAR_MAX_BYTES) fail(400, 101091, '头像不能超过 2MB');
    const name = `${user.id}-${Date.now().toString(36)}.${ext}`;
    accounts.avatars.set(name, { mime: file.type.toLowerCase(), bytes: Buffer.from(file.bytes) });
    user.avatarUrl = `${ctx.origin()}/media/avatars/${name}`;
    return { avatarUrl: user.avatarUrl };
  }

  return async function handleApi(req, res, path, query) {
    const method = req.method.toUpperCase();
    const rule = ctx.faults.take('api', method, path);
    if (rule && (await applyFault(rule, req, res))) return rule.status ?? 200;
    let raw = Buffer.alloc(0);
    try {
      raw = await readBody(req);
    } catch {
      sendJson(res, 413, failure(413, '请求体过大'));
      return 413;
    }
    let status = 200;
    let reply;
    try {
      const route = routes.find(([m, re]) => re.test(path) && m === method);
      if (!route) {
        if (routes.some(([, re]) => re.test(path))) fail(405, 405, '不支持的请求方法');
        fail(404, 404, '接口不存在');
      }
      const params = route[1].exec(path).slice(1).map(decodeSegment);
      const isJson = /json/i.test(req.headers['content-type'] ?? '');
      let body = {};
      if (raw.length && isJson) {
        try {
          body = JSON.parse(raw.toString('utf8')) ?? {};
        } catch {
          fail(400, 400, '请求体不是有效的 JSON');
        }
      }
      req.loggedBody = body;
      const token = bearer(req);
      // sign-in paths need no valid token: a sign-out with an expired one
      // still ends its session
      const user =
        path.startsWith('/auth/') && !route[2].needsUser
          ? softAuthenticate(token)
          : accounts.authenticate(token);
      const m =
        path.startsWith('/matches/') || path.startsWith('/official-ai/matches/')
          ? ctx.findMatch(params[0])
          : null;
      if ((path.startsWith('/matches/') || path.startsWith('/official-ai/matches/')) && !m)
        fail(404, 404, '比赛不存在');
      const data = await route[2]({ req, raw, body, token, user, query, params, m });
      reply = envelope(data ?? null);
    } catch (e) {
      if (!(e instanceof ApiFailure)) {
        ctx.log(`api error on ${method} ${path}: ${e.stack ?? e}`);
        e = new ApiFailure(500, 500, '服务器内部错误');
      }
      status = e.status;
      reply = failure(e.code, e.message, e.data);
    }
    sendJson(res, status, reply);
    return status;
  };
}

function applicationView(app) {
  return app ? { status: app.status, reviewComment: app.reviewComment ?? null } : null;
}

function listView(p) {
  const { authorAvatar, handicapLine, reason, publishedAtMs, ...rest } = p;
  return rest;
}

function stripInternal({ publishedAtMs, ...p }) {
  return p;
}

function decodeSegment(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return fail(400, 400, '请求路径无效');
  }
}

function clampInt(text, lo, hi, dflt) {
  if (text == null || text === '') return dflt;
  const n = Number.parseInt(text, 10);
  if (!Number.isFinite(n)) return dflt;
  return Math.min(hi, Math.max(lo, n));
}
