import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { Match } from '../live/match';
import {
  addCustomTemplate,
  agentGenerate,
  CLOUD_TEMPLATE_KEY,
  extractStyle,
  fetchCloudTemplate,
  fetchHotMatches,
  fetchUpcomingMatches,
  filterMatches,
  hasSyncConsent,
  isHotLeagueMatch,
  isWritten,
  listTemplates,
  markWritten,
  removeCustomTemplate,
  STYLE_EXTRACTION_PROMPT,
  SYNC_CONSENT_KEY,
  templateStyle,
  WRITTEN_MATCHES_KEY,
  type AgentGenerateRequest,
} from './services';

let bridge: FakeBridge;
// The picker caches and the API client's GET cache are module state that
// expires by age: every test starts a few minutes after the previous one.
let clock = Date.UTC(2026, 0, 1);

beforeEach(() => {
  clock += 5 * 60_000;
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(clock);
  localStorage.clear();
  bridge = installFakeBridge();
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  bridge.uninstall();
});

function match(id: string, extra: Partial<Match> = {}): Match {
  return {
    id,
    kickoffTime: '2026-02-01T12:00:00Z',
    leagueName: '英超',
    homeTeamName: `H${id}`,
    awayTeamName: `A${id}`,
    ...extra,
  };
}

function page(records: Match[]) {
  return envelopeReply({ records, total: records.length });
}

function requestedPaths(): string[] {
  return bridge.callsOf('api_request').map((a) => String(a.path));
}

describe('style extraction', () => {
  it('refuses blank text without calling the model', async () => {
    await expect(extractStyle(' \n\t ', true)).rejects.toThrow('请先粘贴你以前的分析文章');
    expect(bridge.callsOf('llm_generate')).toEqual([]);
  });

  it('sends at most 12,000 characters and keeps at most 2,000 of the answer', async () => {
    bridge.handle('llm_generate', () => `  ${'风'.repeat(2500)}  `);
    const style = await extractStyle(`  ${'x'.repeat(12_001)}  `, false);
    expect(style).toBe('风'.repeat(2000));
    const [call] = bridge.callsOf('llm_generate');
    expect(call).toEqual({
      system: STYLE_EXTRACTION_PROMPT,
      prompt: `用户过往文章：\n${'x'.repeat(12_000)}`,
      usePlatformKey: false,
    });
  });

  it('cuts before an emoji that the limits would split, on the way out and back', async () => {
    bridge.handle('llm_generate', () => `${'风'.repeat(1999)}😀尾`);
    const style = await extractStyle(`${'x'.repeat(11_999)}😀尾`, true);
    expect(style).toBe('风'.repeat(1999));
    expect(bridge.callsOf('llm_generate')[0].prompt).toBe(`用户过往文章：\n${'x'.repeat(11_999)}`);
  });

  it.each(['', '   ', '\n\t '])('fails on a blank answer %j', async (answer) => {
    bridge.handle('llm_generate', () => answer);
    await expect(extractStyle('一篇文章', true)).rejects.toThrow('模型没有返回写作风格，请稍后重试');
  });

  it("passes the shell's error text unchanged", async () => {
    bridge.handle('llm_generate', () => {
      throw '未配置模型：请在设置里填写 API 地址 / 模型 / Key';
    });
    await expect(extractStyle('一篇文章', true)).rejects.toThrow(
      '未配置模型：请在设置里填写 API 地址 / 模型 / Key',
    );
  });
  it.each([
    ['LLM HTTP 401: {"error":{"message":"bad key"}}', 'LLM HTTP 401: {"error":{"message":"bad key"}}'],
    [
      'LLM 请求: error sending request for url (https://llm.example/v1/chat/completions)',
      'LLM 请求：网络连接失败，请稍后重试',
    ],
    [
      'LLM 读取: 服务器回复过大（超过 8 MB），已停止接收',
      'LLM 读取: 服务器回复过大（超过 8 MB），已停止接收',
    ],
  ])("words the shell's transport failure %s for the user", async (shell, shown) => {
    bridge.handle('llm_generate', () => {
      throw shell;
    });
    await expect(extractStyle('一篇文章', true)).rejects.toThrow(new Error(shown));
  });
});

describe('templates', () => {
  it('appends own templates after the built-in one and removes them by id', () => {
    const a = addCustomTemplate('我的模版', '短句', 1000);
    addCustomTemplate('我的模版', '长句', 2000);
    expect(a.id).toBe('custom-rs');
    expect(listTemplates().map((t) => [t.id, t.style])).toEqual([
      ['veteran', ''],
      ['custom-rs', '短句'],
      ['custom-1jk', '长句'],
    ]);
    expect(templateStyle('custom-1jk')).toBe('长句');
    expect(templateStyle('nope')).toBe('');
    removeCustomTemplate('custom-rs');
    expect(listTemplates().map((t) => t.id)).toEqual(['veteran', 'custom-1jk']);
  });

  it('reads an unreadable or non-array store as no own templates', () => {
    for (const stored of ['{', '{"a":1}', '"x"']) {
      localStorage.setItem('mrv-custom-templates', stored);
      expect(listTemplates().map((t) => t.id)).toEqual(['veteran']);
    }
  });
});

describe('cloud template', () => {
  function serve(body: unknown) {
    const fetchMock = vi.fn(async (_url: string) => new Response(JSON.stringify(body)));
    vi.stubGlobal('fetch', fetchMock);
    return fetchMock;
  }

  it('stores a complete template fetched from the base without its trailing slash', async () => {
    const fetchMock = serve({ code: 0, message: 'ok', data: { version: 'v2', system: '系统' } });
    const got = await fetchCloudTemplate('http://agent.test/');
    expect(fetchMock.mock.calls[0][0]).toBe('http://agent.test/templates');
    expect(got).toEqual({ version: 'v2', system: '系统', ts: clock });
    expect(JSON.parse(localStorage.getItem(CLOUD_TEMPLATE_KEY)!)).toEqual(got);
  });

  it.each([
    ['an empty system', { code: 0, data: { version: 'v2', system: '' } }],
    ['another code', { code: 5, data: { version: 'v2', system: 's' } }],
    ['no data', { code: 0, data: null }],
  ])('answers null and keeps the stored one for %s', async (_, body) => {
    localStorage.setItem(CLOUD_TEMPLATE_KEY, '{"version":"old","system":"s","ts":1}');
    serve(body);
    expect(await fetchCloudTemplate('http://agent.test')).toBeNull();
    expect(localStorage.getItem(CLOUD_TEMPLATE_KEY)).toBe('{"version":"old","system":"s","ts":1}');
  });

  it('answers null when the request fails', async () => {
    vi.stubGlobal(
      'fetch',
      vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))),
    );
    expect(await fetchCloudTemplate('http://agent.test')).toBeNull();
  });
});

describe('upcoming matches', () => {
  function rows(from: number, count: number, minutesApart = 1): Match[] {
    return Array.from({ length: count }, (_, i) =>
      match(`m${from + i}`, {
        kickoffTime: new Date(Date.UTC(2026, 1, 1) + (from + i) * minutesApart * 60_000).toISOString(),
      }),
    );
  }

  it('ends after page 1 when the server repeats the same page', async () => {
    bridge.handle('api_request', () => page(rows(0, 100)));
    const got = await fetchUpcomingMatches('tok');
    expect(got).toHaveLength(100);
    expect(requestedPaths()).toEqual([
      '/matches?status=NS&pageSize=100&page=1',
      '/matches?status=NS&pageSize=100&page=2',
    ]);
  });

  it('follows full pages up to page 30, keeps first occurrences and sorts by kickoff', async () => {
    bridge.handle('api_request', (args) => {
      const n = Number(/page=(\d+)$/.exec(String(args.path))![1]);
      // Each page restates one row of the previous page, with a later kickoff.
      const list = rows((n - 1) * 99, 100, -1);
      return page(list);
    });
    const got = await fetchUpcomingMatches('tok');
    expect(requestedPaths()).toHaveLength(30);
    expect(got).toHaveLength(30 * 99 + 1);
    const times = got.map((m) => Date.parse(m.kickoffTime!));
    expect([...times].sort((a, b) => a - b)).toEqual(times);
  });

  it('asks for the next page after a full page that holds a row without an id', async () => {
    bridge.handle('api_request', (args) => {
      const n = Number(/page=(\d+)$/.exec(String(args.path))![1]);
      if (n > 1) return page(rows(100, 5));
      return envelopeReply({
        records: [...rows(0, 99), { kickoffTime: '2026-02-01T12:00:00Z' }],
        total: 105,
      });
    });
    expect(await fetchUpcomingMatches('tok')).toHaveLength(104);
    expect(requestedPaths()).toHaveLength(2);
  });

  it('stops after a short page, caches for a minute and caches nothing on failure', async () => {
    bridge.handle('api_request', () => page(rows(0, 3)));
    await fetchUpcomingMatches('tok');
    await fetchUpcomingMatches('other-token');
    expect(requestedPaths()).toHaveLength(1);

    vi.setSystemTime(clock + 61_000);
    bridge.handle('api_request', () =>
      envelopeReply(null, { status: 500, code: 500, message: '服务器错误' }),
    );
    await expect(fetchUpcomingMatches('tok')).rejects.toThrow('服务器错误');
    bridge.handle('api_request', () => page(rows(0, 2)));
    expect(await fetchUpcomingMatches('tok')).toHaveLength(2);
  });
});

describe('hot matches', () => {
  it('keeps each hot-league match once in keyword order and drops other leagues', async () => {
    const both = match('both', { kickoffTime: '2026-02-03T00:00:00Z' });
    bridge.handle('api_request', (args) => {
      const keyword = decodeURIComponent(/keyword=(.*)$/.exec(String(args.path))![1]);
      if (keyword === '英超') return page([both, match('cup', { leagueName: '英格兰足总杯' })]);
      if (keyword === '西甲')
        return page([both, match('es', { leagueName: 'La Liga', kickoffTime: '2026-02-02T00:00:00Z' })]);
      if (keyword === '德甲') throw 'request: refused by the proxy';
      if (keyword === '意甲') return envelopeReply(null, { code: 7, message: 'x' });
      return page([]);
    });
    const got = await fetchHotMatches('tok');
    expect(got.map((m) => m.id)).toEqual(['es', 'both']);
  });

  it.each([
    [{ leagueName: 'Premier League' }, false],
    [{ leagueName: 'English Premier League' }, true],
    [{ leagueName: 'X', leagueNameI18n: 'Premier League' }, true],
    [{ leagueName: 'LaLiga' }, true],
    [{ leagueName: 'serie a' }, true],
    [{ leagueName: '中超' }, false],
  ])('league names %o are hot: %s', (names, hot) => {
    expect(isHotLeagueMatch({ id: 'x', ...names })).toBe(hot);
  });
});

describe('local filter', () => {
  const list = [
    match('1', { homeTeamName: 'Werder', homeTeamNameI18n: '不莱梅', leagueName: '德甲' }),
    match('2', { homeTeamNameI18n: '不来梅', leagueName: '德甲' }),
    match('3', { homeTeamName: 'Miami', leagueName: 'MLS' }),
  ];

  it.each([
    ['', ['1', '2', '3']],
    ['   ', ['1', '2', '3']],
    ['不来梅', ['1', '2']],
    [' MIAMI ', ['3']],
    ['德甲', ['1', '2']],
    ['constructor', []],
  ])('query %j finds %j', (query, ids) => {
    expect(filterMatches(list, query).map((m) => m.id)).toEqual(ids);
  });
});

describe('per-account stores', () => {
  it('counts an account without an entry as consenting and only a stored false as refusing', () => {
    expect(hasSyncConsent('anyone')).toBe(true);
    localStorage.setItem(SYNC_CONSENT_KEY, JSON.stringify({ a: false, b: true, c: 0 }));
    expect([hasSyncConsent('a'), hasSyncConsent('b'), hasSyncConsent('c'), hasSyncConsent('d')]).toEqual([
      false,
      true,
      true,
      true,
    ]);
    localStorage.setItem(SYNC_CONSENT_KEY, 'not json');
    expect(hasSyncConsent('a')).toBe(true);
  });

  it('marks a match once per account and leaves other accounts alone', () => {
    markWritten('a', 'm1');
    markWritten('a', 'm1');
    markWritten('b', 'm2');
    expect(JSON.parse(localStorage.getItem(WRITTEN_MATCHES_KEY)!)).toEqual({ a: ['m1'], b: ['m2'] });
    expect([isWritten('a', 'm1'), isWritten('a', 'm2'), isWritten('b', 'm1')]).toEqual([true, false, false]);
  });

  it('holds the mark once the durable copy has it, whatever the page storage says', async () => {
    const setItem = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    try {
      await expect(markWritten('a', 'm1')).resolves.toBeUndefined();
      expect(bridge.callsOf('user_data_write')).toEqual([
        { changes: { 'mrv-written-matches': JSON.stringify({ a: ['m1'] }) } },
      ]);
      bridge.handle('user_data_write', () => {
        throw '无法保存到本机：磁盘空间不足';
      });
      await expect(markWritten('a', 'm2')).rejects.toThrow('无法保存到本机：磁盘空间不足');
    } finally {
      setItem.mockRestore();
    }
  });
});

describe('generation call', () => {
  const request: AgentGenerateRequest = {
    account: 'demo',
    matchId: 'm1',
    token: 't',
    consent: true,
    market: 'TOTAL_GOALS',
    selection: 'OVER',
    marketLabel: '大小球',
    selectionLabel: '大 2.5',
    handicapLine: 2.5,
    priceCents: 900,
    quantNote: '',
    style: '',
  };

  it('posts the request in its key order and answers the result', async () => {
    bridge.handle('agent_generate', () =>
      JSON.stringify({ code: 0, message: 'ok', data: { article: '正文', mode: 'base', published: true } }),
    );
    const shuffled = Object.fromEntries(Object.entries(request).reverse()) as unknown as AgentGenerateRequest;
    const got = await agentGenerate('http://agent.test', shuffled);
    expect(got).toEqual({ article: '正文', mode: 'base', published: true });
    const [call] = bridge.callsOf('agent_generate');
    expect(call.url).toBe('http://agent.test/generate');
    expect(Object.keys(JSON.parse(String(call.body)))).toEqual(Object.keys(request));
  });

  it.each([
    ['code 1 without a message', JSON.stringify({ code: 1, message: '', data: null }), '云 agent 返回异常'],
    ['code 1 with a message', JSON.stringify({ code: 1, message: '次数已用完' }), '次数已用完'],
    ['success without an article', JSON.stringify({ code: 0, data: null }), '云 agent 返回异常'],
  ])('fails on %s', async (_, body, message) => {
    bridge.handle('agent_generate', () => body);
    await expect(agentGenerate('http://agent.test', request)).rejects.toThrow(message);
  });

  // What reaches the expert is Chinese: no JSON reader's English, no quoted
  // error page, no URL; a message of the agent's own envelope is kept.
  it.each([
    ['a cut-off body', '{"code":0,"data":{"arti', '云 agent 返回异常：回复内容不完整或无法识别，请稍后重试'],
    ['an error page', '<html>', '云 agent 返回异常：回复内容不完整或无法识别，请稍后重试'],
  ])("fails on %s in the user's words", async (_, body, message) => {
    bridge.handle('agent_generate', () => body);
    await expect(agentGenerate('http://agent.test', request)).rejects.toThrow(new Error(message));
  });

  it.each([
    [
      '云 agent HTTP 500: <html><body><h1>500 Internal Server Error</h1></body></html>',
      '云 agent 服务异常（HTTP 500），请稍后重试',
    ],
    [
      '云 agent HTTP 403: {"code":403,"message":"账号无写作权限"}',
      '云 agent 服务异常（HTTP 403）：账号无写作权限',
    ],
    ['云 agent HTTP 502: {"code":502,"mess', '云 agent 服务异常（HTTP 502），请稍后重试'],
    [
      '云 agent 请求: error sending request for url (http://agent.test/generate)',
      '云 agent 请求：网络连接失败，请稍后重试',
    ],
    [
      '云 agent 请求: error following redirect for url (http://agent.test/generate)',
      '云 agent 请求：服务器跳转异常，请稍后重试',
    ],
    ['云 agent 读取: 读取服务器回复时连接中断', '云 agent 读取: 读取服务器回复时连接中断'],
  ])("turns the shell failure %s into the user's words", async (shell, message) => {
    bridge.handle('agent_generate', () => {
      throw shell;
    });
    await expect(agentGenerate('http://agent.test', request)).rejects.toThrow(new Error(message));
  });
});
