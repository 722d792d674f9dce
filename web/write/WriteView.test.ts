import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setSession } from '../core/session';
import { setTimeZone } from '../core/time';
import { envelopeReply, installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import type { Match } from '../live/match';
import { QUANT_PICK_EVENT, QUANT_PICK_KEY } from '../quant/pick';
import WriteView from './WriteView.vue';

let bridge: FakeBridge;
let clock = Date.UTC(2026, 5, 1);
let upcoming: Match[];
let byKeyword: Record<string, Match[]>;
let odds: Record<string, unknown>;
let agentReply: () => unknown;
const mounted: VueWrapper[] = [];

const match = (
  id: string,
  home: string,
  away: string,
  league = '英超',
  extra: Partial<Match> = {},
): Match => ({
  id,
  homeTeamName: home,
  awayTeamName: away,
  leagueName: league,
  kickoffTime: '2026-07-01T12:00:00Z',
  status: 'NS',
  ...extra,
});

const ARS = match('m-ars', '阿森纳', '切尔西', '英超', { jingcaiNumber: '周三001' });
const RMA = match('m-rma', '皇马', '巴萨', '西甲');
const MIA = match('m-mia', '迈阿密', '纽约城', '美职联');

function route(path: string) {
  const keyword = /keyword=([^&]*)/.exec(path);
  if (keyword) return envelopeReply({ records: byKeyword[decodeURIComponent(keyword[1])] ?? [], total: 0 });
  if (path.startsWith('/matches?status=NS'))
    return envelopeReply({ records: upcoming, total: upcoming.length });
  const oddsFor = /^\/matches\/([^/]+)\/odds\?scope=all$/.exec(path);
  if (oddsFor) return envelopeReply(odds[oddsFor[1]] ?? { markets: [] });
  if (path.endsWith('/opening-snapshot')) return envelopeReply({ markets: [] });
  const single = /^\/matches\/([^/?]+)$/.exec(path);
  if (single) {
    const found = [...upcoming, MIA].find((m) => m.id === decodeURIComponent(single[1]));
    return found
      ? envelopeReply(found)
      : envelopeReply(null, { status: 404, code: 404, message: '比赛不存在' });
  }
  return envelopeReply(null, { status: 404, code: 404, message: '无数据' });
}

beforeEach(async () => {
  // Module caches (picker lists, API client) expire by age: each test starts later.
  clock += 10 * 60_000;
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  vi.setSystemTime(clock);
  localStorage.clear();
  setTimeZone('Asia/Shanghai');
  upcoming = [ARS, RMA];
  byKeyword = { 英超: [ARS], 西甲: [RMA] };
  odds = {};
  agentReply = () =>
    JSON.stringify({ code: 0, message: 'ok', data: { article: 'X', mode: 'base', published: true } });
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(JSON.stringify({ code: 0, data: { version: 'v', system: 's' } }))),
  );
  bridge = installFakeBridge()
    .handle('token_store', () => null)
    .handle('token_clear', () => null)
    .handle('api_request', (args) => route(String(args.path)))
    .handle('agent_generate', () => agentReply());
  await signIn('expert1');
});

function signIn(account: string) {
  return setSession({
    account,
    accessToken: `tok-${account}`,
    refreshToken: 'r',
    expiresAt: clock + 3600_000,
    clientRole: 'CERTIFIED_EXPERT',
  });
}

afterEach(async () => {
  while (mounted.length) mounted.pop()!.unmount();
  await setSession(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
  setTimeZone('');
  bridge.uninstall();
});

async function mountView(): Promise<VueWrapper> {
  const w = mount(WriteView, { attachTo: document.body });
  mounted.push(w);
  await flushPromises();
  return w;
}

function combobox(w: VueWrapper) {
  return w.find('[role="combobox"]');
}

function options(w: VueWrapper): string[] {
  return w
    .findAll('[role="option"]')
    .map((o) => o.text().split(' ')[0] + ' vs ' + o.text().split(' vs ')[1].split(' ')[0]);
}

function button(w: VueWrapper, text: string) {
  const b = w.findAll('button').find((x) => x.text() === text);
  if (!b) throw new Error(`no button ${text}: ${w.findAll('button').map((x) => x.text())}`);
  return b;
}

function select(w: VueWrapper, caption: string) {
  const label = w.findAll('label').find((l) => l.text().startsWith(caption));
  if (!label) throw new Error(`no select ${caption}`);
  return label.find('select');
}

function message(w: VueWrapper): string {
  const p = w.find('[role="status"]');
  return p.exists() ? p.text() : '';
}

async function pick(w: VueWrapper, title: string) {
  await combobox(w).trigger('focus');
  const row = w.findAll('[role="option"]').find((o) => o.text().startsWith(title));
  if (!row) throw new Error(`no row ${title}: ${options(w)}`);
  await row.trigger('mousedown');
  await flushPromises();
}

function articleText(w: VueWrapper): string {
  return (w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value;
}

function keptTitles(w: VueWrapper): string[] {
  return w.findAll('[aria-label="已保存的稿件"] button').map((b) => b.text().split(' ·')[0]);
}

async function openKept(w: VueWrapper, title: string) {
  const b = w.findAll('[aria-label="已保存的稿件"] button').find((x) => x.text().startsWith(title));
  if (!b) throw new Error(`no kept article ${title}: ${keptTitles(w)}`);
  await b.trigger('click');
  await flushPromises();
}

async function pickBet(w: VueWrapper, title: string, marketKey: string, sel: string) {
  await pick(w, title);
  await select(w, '玩法').setValue(marketKey);
  await select(w, '选项').setValue(sel);
}

/** Picks a match with a market and selection and asks for its article. */
async function generateFor(w: VueWrapper, title: string, marketKey = 'WIN_DRAW_WIN', sel = 'AWAY') {
  await pickBet(w, title, marketKey, sel);
  await button(w, '一键生成文章').trigger('click');
  await flushPromises();
}

/** Holds the agent's answers until the test gives them. */
function holdAgent(): (reply: unknown) => void {
  let answer!: (v: unknown) => void;
  agentReply = () => new Promise((r) => (answer = r));
  return (reply) => answer(JSON.stringify(reply));
}

function agentBody(): Record<string, unknown> {
  return JSON.parse(String(bridge.callsOf('agent_generate').at(-1)!.body));
}

describe('match picker', () => {
  it('filters at once, asks the server 300 ms after the last keystroke and lists each match once', async () => {
    const w = await mountView();
    await combobox(w).trigger('focus');
    expect(options(w)).toEqual(['阿森纳 vs 切尔西', '皇马 vs 巴萨']);
    expect(w.find('[role="option"]').text()).toContain('· 英超 · 07-01 20:00');
    expect(w.find('[role="option"] .lottery').text()).toBe('竞彩周三001');

    byKeyword['迈阿'] = [MIA, ARS];
    const searches = () =>
      bridge.callsOf('api_request').filter((a) => String(a.path).includes('keyword=%E8%BF%88'));
    await combobox(w).setValue('迈');
    vi.advanceTimersByTime(200);
    await combobox(w).setValue('迈阿');
    expect(options(w)).toEqual([]);
    expect(w.text()).toContain('默认只列五大联赛/热门；其他比赛请输入队名或联赛搜索');
    vi.advanceTimersByTime(299);
    expect(searches()).toHaveLength(0);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(searches()).toHaveLength(1);
    // Server results follow the local ones; this match was not found locally.
    expect(options(w)).toEqual(['迈阿密 vs 纽约城', '阿森纳 vs 切尔西']);

    await combobox(w).setValue('英超');
    vi.advanceTimersByTime(300);
    await flushPromises();
    expect(options(w)).toEqual(['阿森纳 vs 切尔西']);
  });

  it('picks a match, closes the list 120 ms after blur and previews it', async () => {
    const w = await mountView();
    await pick(w, '阿森纳 vs 切尔西');
    expect((combobox(w).element as HTMLInputElement).value).toBe('阿森纳 vs 切尔西');
    expect(w.find('[role="listbox"]').exists()).toBe(false);
    expect(w.find('pre.preview').text()).toBe(
      '【比赛】阿森纳 vs 切尔西（英超）\n【时间】2026-07-01 20:00\n【推荐】 · \n\n（分析正文待写 / 点「一键生成文章」）',
    );
    expect(w.find('[aria-label="盘口参考"]').text()).toContain('暂无盘口数据');

    await combobox(w).trigger('focus');
    await combobox(w).trigger('blur');
    vi.advanceTimersByTime(119);
    await flushPromises();
    expect(w.find('[role="listbox"]').exists()).toBe(true);
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(w.find('[role="listbox"]').exists()).toBe(false);
  });

  it('hides written matches and refuses one picked from the server results', async () => {
    localStorage.setItem('mrv-written-matches', JSON.stringify({ expert1: ['m-rma'] }));
    byKeyword['皇马'] = [RMA];
    const w = await mountView();
    await pick(w, '阿森纳 vs 切尔西');
    await combobox(w).trigger('focus');
    expect(options(w)).toEqual(['阿森纳 vs 切尔西']);
    await combobox(w).setValue('皇马');
    vi.advanceTimersByTime(300);
    await flushPromises();
    await pick(w, '皇马 vs 巴萨');
    expect(message(w)).toBe('本场已写过（每账号每场一次）');
    expect(w.find('pre.preview').text()).toContain('【比赛】阿森纳 vs 切尔西');
  });
});

describe('generation', () => {
  it('sends the away handicap with the home line and blocks a second article for the match', async () => {
    odds['m-ars'] = {
      markets: [
        {
          market: 'Asian Handicap',
          bookmakers: [
            {
              bookmaker: 'Bet365',
              capturedAt: '2026-06-01T00:00:00',
              handicapLine: -0.5,
              odds: JSON.stringify([
                { value: 'Home -0.5', odd: '1.90' },
                { value: 'Away -0.5', odd: '1.95' },
              ]),
            },
          ],
        },
      ],
    };
    const w = await mountView();
    await pick(w, '阿森纳 vs 切尔西');
    expect(w.find('[aria-label="盘口参考"]').text()).toContain('亚盘');
    await select(w, '玩法').setValue('HANDICAP');
    await select(w, '选项').setValue('AWAY');
    expect(w.text()).toContain('盘口（自动取当前盘·主队视角）：-0.5');
    expect(w.find('pre.preview').text()).toContain('【推荐】让胜负 · 客队（盘口 +0.5）');
    await w.find('input[placeholder^="如：大家好"]').setValue('  大家好 ');
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();

    expect(agentBody()).toEqual({
      account: 'expert1',
      matchId: 'm-ars',
      token: 'tok-expert1',
      consent: true,
      market: 'HANDICAP',
      selection: 'AWAY',
      marketLabel: '让胜负',
      selectionLabel: '客队',
      handicapLine: -0.5,
      priceCents: 900,
      quantNote: '',
      style: '',
    });
    expect(bridge.callsOf('agent_generate')[0].url).toBe('http://127.0.0.1:17800/generate');
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe('大家好 X');
    expect(message(w)).toBe('云端首篇生成完成并已上架（base）');
    expect(localStorage.getItem('mrv-opening-line')).toBe('  大家好 ');
    const again = w.findAll('button').find((b) => b.text() === '本场已写');
    expect(again?.attributes('disabled')).toBeDefined();
    expect(w.text()).toContain('· 本场已写过（每账号每场一次）');
  });

  it('sends a null line without odds and reports an unpublished rewrite', async () => {
    agentReply = () =>
      JSON.stringify({ code: 0, data: { article: '正文', mode: 'rewrite', published: false } });
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    await select(w, '玩法').setValue('TOTAL_GOALS');
    await select(w, '选项').setValue('OVER');
    expect(w.text()).toContain('盘口（自动取当前盘·主队视角）：暂无');
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    expect(agentBody()).toMatchObject({ handicapLine: null, selectionLabel: '大', marketLabel: '大小球' });
    expect(message(w)).toBe('云端改写完成；上架未成功：未知（稿件可复制）');
  });

  it('shows the agent failure and leaves the match open for another try', async () => {
    agentReply = () => JSON.stringify({ code: 1, message: '' });
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    await select(w, '玩法').setValue('WIN_DRAW_WIN');
    await select(w, '选项').setValue('DRAW');
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    expect(message(w)).toBe('云 agent 返回异常');
    expect(button(w, '一键生成文章').attributes('disabled')).toBeUndefined();
    // Marked before the request went out, and taken back once the agent refused.
    expect(bridge.callsOf('user_data_write').at(-1)).toEqual({
      changes: { 'mrv-written-matches': JSON.stringify({ expert1: [] }) },
    });
    expect(JSON.parse(localStorage.getItem('mrv-written-matches') ?? '{}')).toEqual({ expert1: [] });
  });

  it('drops platform data gathered for a match that is no longer picked', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    let answer!: (v: unknown) => void;
    bridge.handle('api_request', (args) =>
      String(args.path).endsWith('/intel-brief')
        ? new Promise((r) => (answer = r))
        : route(String(args.path)),
    );
    await button(w, '插入数据').trigger('click');
    await vi.dynamicImportSettled();
    await flushPromises();
    await pick(w, '阿森纳 vs 切尔西');
    answer(envelopeReply([{ text: '皇马情报' }]));
    await flushPromises();
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe('');
    expect(button(w, '插入数据').attributes('disabled')).toBeUndefined();
  });

  it('asks for the odds again when the picked match is picked again', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    const oddsCalls = () =>
      bridge.callsOf('api_request').filter((a) => String(a.path) === '/matches/m-rma/odds?scope=all').length;
    const before = oddsCalls();
    vi.setSystemTime(clock + 5 * 60_000);
    await pick(w, '皇马 vs 巴萨');
    expect(oddsCalls()).toBe(before + 1);
  });

  it('leaves no timer behind when the agent answers after the view closed', async () => {
    const answer = holdAgent();
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨', 'WIN_DRAW_WIN', 'HOME');
    mounted.pop()!.unmount();
    vi.runOnlyPendingTimers();
    answer({ code: 0, data: { article: 'X', mode: 'base', published: true } });
    await flushPromises();
    expect(vi.getTimerCount()).toBe(0);
    // The agent wrote it: the match still counts as written.
    expect(JSON.parse(localStorage.getItem('mrv-written-matches')!)).toEqual({ expert1: ['m-rma'] });
  });

  it('clears the selection when the market changes and everything when another match is picked', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    await select(w, '玩法').setValue('WIN_DRAW_WIN');
    await select(w, '选项').setValue('HOME');
    await select(w, '玩法').setValue('TOTAL_GOALS');
    expect((select(w, '选项').element as HTMLSelectElement).value).toBe('');
    await w.find('textarea[aria-label="分析正文"]').setValue('草稿');
    await pick(w, '阿森纳 vs 切尔西');
    expect((select(w, '玩法').element as HTMLSelectElement).value).toBe('');
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe('');
  });
});

describe('messages', () => {
  it('replaces the shown message and keeps the new one 8 s from its own start', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    const writeText = vi.fn(async () => undefined);
    vi.stubGlobal('navigator', { clipboard: { writeText } });
    await button(w, '一键复制').trigger('click');
    await flushPromises();
    expect(message(w)).toBe('已复制全文，可粘贴到你自己的平台');
    expect(writeText).toHaveBeenCalledWith(expect.stringContaining('【比赛】皇马 vs 巴萨'));

    vi.advanceTimersByTime(5000);
    writeText.mockRejectedValueOnce(new Error('denied'));
    await button(w, '一键复制').trigger('click');
    await flushPromises();
    expect(message(w)).toBe('复制失败，请手动选择预览文本复制');
    vi.advanceTimersByTime(7999);
    await flushPromises();
    expect(message(w)).toBe('复制失败，请手动选择预览文本复制');
    vi.advanceTimersByTime(1);
    await flushPromises();
    expect(message(w)).toBe('');
  });
});

describe('templates', () => {
  it('adds one "我的模版" per extraction, chooses it, and deletes only own templates', async () => {
    bridge.handle('llm_generate', () => '  短句直给  ');
    const w = await mountView();
    const templateSelect = () => select(w, '生成模版');
    const names = () =>
      templateSelect()
        .findAll('option')
        .map((o) => o.text());

    await button(w, '删除我的模版').trigger('click');
    expect(names()).toEqual(['默认（老手口语）']);

    await button(w, '自定义模版').trigger('click');
    expect(button(w, '提炼并生成我的模版').attributes('disabled')).toBeDefined();
    await button(w, '自定义模版').trigger('click');
    for (let i = 0; i < 2; i++) {
      vi.setSystemTime(clock + 1000 * (i + 1));
      await button(w, '自定义模版').trigger('click');
      await w.find('textarea[aria-label="过往分析原文"]').setValue('过往文章');
      await button(w, '提炼并生成我的模版').trigger('click');
      await flushPromises();
      expect(message(w)).toBe('已提炼你的写作风格并生成「我的模版」');
      expect(w.find('textarea[aria-label="过往分析原文"]').exists()).toBe(false);
    }
    expect(names()).toEqual(['默认（老手口语）', '我的模版', '我的模版']);
    const chosen = (templateSelect().element as HTMLSelectElement).value;
    expect(chosen).toBe(`custom-${(clock + 2000).toString(36)}`);
    expect(localStorage.getItem('mrv-template-id')).toBe(chosen);
    expect(bridge.callsOf('llm_generate')[0].usePlatformKey).toBe(true);

    await button(w, '删除我的模版').trigger('click');
    expect(names()).toEqual(['默认（老手口语）', '我的模版']);
    expect((templateSelect().element as HTMLSelectElement).value).toBe('veteran');
  });

  it.each([
    [
      "the shell's message",
      () => {
        throw '未配置模型：请在设置里填写 API 地址 / 模型 / Key';
      },
      '未配置模型：请在设置里填写 API 地址 / 模型 / Key',
    ],
    ['a blank answer', () => '   ', '模型没有返回写作风格，请稍后重试'],
  ])('shows %s as a failure and stores no template', async (_, answer, text) => {
    bridge.handle('llm_generate', answer);
    const w = await mountView();
    await button(w, '自定义模版').trigger('click');
    await w.find('textarea[aria-label="过往分析原文"]').setValue('过往文章');
    await button(w, '提炼并生成我的模版').trigger('click');
    await flushPromises();
    expect(message(w)).toBe(text);
    expect(w.find('p.error').exists()).toBe(true);
    expect(w.find('textarea[aria-label="过往分析原文"]').exists()).toBe(true);
    expect(localStorage.getItem('mrv-custom-templates')).toBeNull();
    expect(select(w, '生成模版').findAll('option')).toHaveLength(1);
  });
});

describe('platform data and quant pick', () => {
  it('appends the gathered data after a blank line', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    bridge.handle('api_request', (args) =>
      String(args.path).endsWith('/intel-brief')
        ? envelopeReply([{ text: '主力伤缺' }])
        : route(String(args.path)),
    );
    await w.find('textarea[aria-label="分析正文"]').setValue('开头');
    await button(w, '插入数据').trigger('click');
    await vi.dynamicImportSettled();
    await flushPromises();
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe(
      '开头\n\n【平台情报（含排名/伤停）】\n- 主力伤缺',
    );
    expect(message(w)).toBe('已插入平台数据，可在此基础上改写');
  });

  it('says so, and leaves the article alone, when no platform data could be gathered', async () => {
    const w = await mountView();
    await pick(w, '皇马 vs 巴萨');
    bridge.handle('api_request', (args) =>
      String(args.path).startsWith('/matches/m-rma/')
        ? Promise.reject('服务器内部错误')
        : route(String(args.path)),
    );
    await w.find('textarea[aria-label="分析正文"]').setValue('开头');
    await button(w, '插入数据').trigger('click');
    await vi.dynamicImportSettled();
    await flushPromises();
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe('开头');
    expect(message(w)).toBe('暂无可插入的平台数据，请稍后重试');
    expect(w.find('p.error').exists()).toBe(true);
  });

  it('preselects a pick announced while open and carries its reasons into the request', async () => {
    const w = await mountView();
    const carry = (matchId: string, ts: number) => {
      localStorage.setItem(
        QUANT_PICK_KEY,
        JSON.stringify({
          matchId,
          market: 'TOTAL_GOALS',
          selection: 'UNDER',
          handicapLine: 2.5,
          reasonsText: '模型偏小',
          ts,
        }),
      );
      window.dispatchEvent(new CustomEvent(QUANT_PICK_EVENT));
    };
    carry('m-mia', 1);
    await flushPromises();
    expect(message(w)).toBe('已带入量化首选：比赛/玩法/选项已预选');
    expect((combobox(w).element as HTMLInputElement).value).toBe('迈阿密 vs 纽约城');
    expect((select(w, '玩法').element as HTMLSelectElement).value).toBe('TOTAL_GOALS');
    expect((select(w, '选项').element as HTMLSelectElement).value).toBe('UNDER');
    expect(w.find('[aria-label="量化首选理由"]').text()).toContain('· 本场');

    await button(w, '插入正文').trigger('click');
    expect((w.find('textarea[aria-label="分析正文"]').element as HTMLTextAreaElement).value).toBe('模型偏小');
    await button(w, '一键生成文章').trigger('click');
    await button(w, '替换并生成').trigger('click');
    await flushPromises();
    expect(agentBody()).toMatchObject({ matchId: 'm-mia', quantNote: '模型偏小', selection: 'UNDER' });

    // The same pick again is not reapplied; an unknown match cannot be.
    carry('m-gone', 2);
    await flushPromises();
    expect(message(w)).toBe('量化理由已就绪；该场暂不可取（网络或权限）');
    expect(w.find('[aria-label="量化首选理由"]').text()).toContain('· 非当前比赛');
  });

  it.each([
    ['applies a pick carried just before the view opened', 5_000, '迈阿密 vs 纽约城'],
    ['only shows the reasons of an older pick', 60_000, ''],
  ])('%s', async (_, age, input) => {
    localStorage.setItem(
      QUANT_PICK_KEY,
      JSON.stringify({
        matchId: 'm-mia',
        market: 'HANDICAP',
        selection: 'DRAW',
        handicapLine: null,
        reasonsText: '理由',
        ts: clock - age,
      }),
    );
    const w = await mountView();
    await flushPromises();
    expect((combobox(w).element as HTMLInputElement).value).toBe(input);
    expect(w.find('[aria-label="量化首选理由"]').text()).toContain('理由');
    if (input) {
      // The market is kept; a selection that does not belong to it is not.
      expect((select(w, '玩法').element as HTMLSelectElement).value).toBe('HANDICAP');
      expect((select(w, '选项').element as HTMLSelectElement).value).toBe('');
    }
  });
});

describe('kept articles', () => {
  it('files a late article under its own match and leaves the draft of the match now picked alone', async () => {
    const answer = holdAgent();
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    await pick(w, '阿森纳 vs 切尔西');
    await w.find('textarea[aria-label="分析正文"]').setValue('B 场的手写草稿，写了很久。');
    answer({ code: 0, data: { article: '皇马稿件', mode: 'base', published: false } });
    await flushPromises();

    expect((combobox(w).element as HTMLInputElement).value).toBe('阿森纳 vs 切尔西');
    expect(articleText(w)).toBe('B 场的手写草稿，写了很久。');
    expect(w.find('pre.preview').text()).toContain('【比赛】阿森纳 vs 切尔西');
    expect(message(w)).toBe(
      '「皇马 vs 巴萨」云端首篇生成完成；上架未成功：未知（稿件可复制）；稿件已保存，可在「已保存的稿件」中打开',
    );
    expect(keptTitles(w)).toEqual(['皇马 vs 巴萨']);

    await openKept(w, '皇马 vs 巴萨');
    expect(articleText(w)).toBe('皇马稿件');
    const preview = w.find('pre.preview').text();
    expect(preview).toContain('【推荐】胜平负 · 客胜');
    expect(preview).toContain('皇马稿件');
    expect(button(w, '本场已写').attributes('disabled')).toBeDefined();
  });

  it('shows and keeps the article first when storage is full, and generates no second one', async () => {
    const w = await mountView();
    await pickBet(w, '皇马 vs 巴萨', 'WIN_DRAW_WIN', 'HOME');
    const full = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('Failed to execute setItem: the quota has been exceeded.', 'QuotaExceededError');
    });
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    full.mockRestore();
    expect(articleText(w)).toBe('X');
    expect(message(w)).toBe('云端首篇生成完成并已上架（base）；本机存储已满，稿件未能保存，请及时复制');
    // Published already: a second click would publish a second article.
    expect(button(w, '本场已写').attributes('disabled')).toBeDefined();
  });

  it('marks the match on disk before asking the agent, and says it is kept only once it is on disk', async () => {
    const steps: string[] = [];
    let saved!: () => void;
    bridge
      .handle('user_data_write', (args) => {
        const keys = Object.keys(args.changes as Record<string, unknown>);
        steps.push(keys.join());
        return keys.includes('mrv-kept-articles') ? new Promise<void>((r) => (saved = r)) : null;
      })
      .handle('agent_generate', () => {
        steps.push('agent');
        return agentReply();
      });
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    expect(steps).toEqual(['mrv-written-matches', 'agent', 'mrv-kept-articles']);
    expect(message(w)).toBe('');
    saved();
    await flushPromises();
    expect(message(w)).toBe('云端首篇生成完成并已上架（base）');
  });

  it('asks no agent when the mark cannot be kept, and says when an article could not be', async () => {
    bridge.handle('user_data_write', () => {
      throw '无法保存到本机：磁盘空间不足';
    });
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    expect(bridge.callsOf('agent_generate')).toEqual([]);
    expect(message(w)).toBe('「本场已写」标记未能保存到本机（无法保存到本机：磁盘空间不足），未发出生成请求');
    expect(button(w, '一键生成文章').attributes('disabled')).toBeUndefined();

    bridge.handle('user_data_write', (args) => {
      if ('mrv-kept-articles' in (args.changes as object)) throw '无法保存到本机：磁盘空间不足';
      return null;
    });
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    expect(articleText(w)).toBe('X');
    expect(message(w)).toBe(
      '云端首篇生成完成并已上架（base）；无法保存到本机：磁盘空间不足，稿件未能保存，请及时复制',
    );
  });

  it('says which article leaves when the 51st is kept', async () => {
    const old = (i: number) => ({
      matchId: `old-${i}`,
      match: match(`old-${i}`, `主${i}`, `客${i}`),
      market: 'WIN_DRAW_WIN',
      selection: 'HOME',
      article: `稿${i}`,
      at: i,
    });
    localStorage.setItem(
      'mrv-kept-articles',
      JSON.stringify({ expert1: Array.from({ length: 50 }, (_, i) => old(i)) }),
    );
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    expect(message(w)).toBe(
      '云端首篇生成完成并已上架（base）；本机最多保存 50 篇稿件，最早的「主0 vs 客0」已移出',
    );
    expect(keptTitles(w)).toHaveLength(50);
    expect(keptTitles(w)).not.toContain('主0 vs 客0');
  });

  it('brings an article back after match switches, a reload and signing in again, with its edits', async () => {
    localStorage.setItem('mrv-sync-consent', JSON.stringify({ expert1: false }));
    agentReply = () =>
      JSON.stringify({ code: 0, data: { article: '皇马稿件', mode: 'base', published: false } });
    byKeyword['皇马'] = [RMA];
    let w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    expect(articleText(w)).toBe('皇马稿件');
    await w.find('textarea[aria-label="分析正文"]').setValue('皇马稿件，改过一句');
    await pick(w, '阿森纳 vs 切尔西');
    expect(articleText(w)).toBe('');

    // Picked again from the server's results: the article comes back, a second one is still refused.
    await combobox(w).setValue('皇马');
    vi.advanceTimersByTime(300);
    await flushPromises();
    await pick(w, '皇马 vs 巴萨');
    expect(articleText(w)).toBe('皇马稿件，改过一句');
    expect(w.text()).toContain('· 本场已写过（每账号每场一次）');

    mounted.pop()!.unmount();
    await setSession(null);
    await signIn('expert2');
    w = await mountView();
    expect(w.find('[aria-label="已保存的稿件"]').exists()).toBe(false);
    mounted.pop()!.unmount();
    await signIn('expert1');
    w = await mountView();
    await openKept(w, '皇马 vs 巴萨');
    expect(articleText(w)).toBe('皇马稿件，改过一句');
  });

  it('deletes a kept article only once the expert confirms', async () => {
    const w = await mountView();
    await generateFor(w, '皇马 vs 巴萨');
    await button(w, '删除本场稿件').trigger('click');
    expect(w.find('[role="alertdialog"]').text()).toContain('删除后无法恢复');
    await button(w, '取消').trigger('click');
    expect(articleText(w)).toBe('X');
    expect(keptTitles(w)).toEqual(['皇马 vs 巴萨']);

    await button(w, '删除本场稿件').trigger('click');
    await button(w, '确定删除').trigger('click');
    await flushPromises();
    expect(articleText(w)).toBe('');
    expect(w.find('[aria-label="已保存的稿件"]').exists()).toBe(false);
    expect(message(w)).toBe('已删除本场保存的稿件');
    // The match stays written: deleting does not open a second generation.
    expect(button(w, '本场已写').attributes('disabled')).toBeDefined();
  });

  it('asks before an article replaces text in the article area, and keeps that text still meanwhile', async () => {
    const answer = holdAgent();
    const w = await mountView();
    await pickBet(w, '皇马 vs 巴萨', 'WIN_DRAW_WIN', 'HOME');
    await w.find('textarea[aria-label="分析正文"]').setValue('我的开头');
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    expect(w.find('[role="alertdialog"]').text()).toContain('生成的文章会替换它');
    expect(document.activeElement?.textContent).toBe('取消');
    expect(bridge.callsOf('agent_generate')).toHaveLength(0);
    await button(w, '取消').trigger('click');
    expect(w.find('[role="alertdialog"]').exists()).toBe(false);
    expect(articleText(w)).toBe('我的开头');
    expect(bridge.callsOf('agent_generate')).toHaveLength(0);

    await button(w, '一键生成文章').trigger('click');
    await button(w, '替换并生成').trigger('click');
    await flushPromises();
    expect(bridge.callsOf('agent_generate')).toHaveLength(1);
    expect(w.find('textarea[aria-label="分析正文"]').attributes('readonly')).toBeDefined();
    expect(button(w, '插入数据').attributes('disabled')).toBeDefined();
    answer({ code: 0, data: { article: '生成稿', mode: 'base', published: true } });
    await flushPromises();
    expect(articleText(w)).toBe('生成稿');
    expect(w.find('textarea[aria-label="分析正文"]').attributes('readonly')).toBeUndefined();
  });

  it('generates into a blank article area without asking', async () => {
    const w = await mountView();
    await pickBet(w, '皇马 vs 巴萨', 'WIN_DRAW_WIN', 'HOME');
    await w.find('textarea[aria-label="分析正文"]').setValue('  \n ');
    await button(w, '一键生成文章').trigger('click');
    await flushPromises();
    expect(w.find('[role="alertdialog"]').exists()).toBe(false);
    expect(articleText(w)).toBe('X');
  });
});
