// Services under the article writer: style templates and style extraction,
// the cloud agent's published prompt and its generation call, the picker's
// match lists, and the per-account consent and written-match stores.
import { api, apiPath, shellFailureMessage } from '../core/api';
import { errorText, invoke } from '../core/bridge';
import { cutText } from '../core/textCut';
import { parseUtc } from '../core/time';
import { persistUserData, storeInBackground } from '../core/userData';
import type { Match, MatchPage } from '../live/match';

export interface StyleTemplate {
  id: string;
  name: string;
  style: string;
  builtin?: boolean;
}

export interface CloudTemplate {
  version: string;
  system: string;
  ts: number;
}

export interface AgentGenerateRequest {
  account: string;
  matchId: string;
  token: string;
  consent: boolean;
  market: string;
  selection: string;
  marketLabel: string;
  selectionLabel: string;
  handicapLine: number | null;
  priceCents: number;
  quantNote: string;
  style: string;
}

export interface AgentGenerateResult {
  article: string;
  mode: string;
  published: boolean;
  publishError?: string;
}

export const CUSTOM_TEMPLATES_KEY = 'mrv-custom-templates';
export const CLOUD_TEMPLATE_KEY = 'mrv-cloud-template';
export const SYNC_CONSENT_KEY = 'mrv-sync-consent';
export const WRITTEN_MATCHES_KEY = 'mrv-written-matches';

export const BUILTIN_TEMPLATES: readonly StyleTemplate[] = [
  { id: 'veteran', name: '默认（老手口语）', style: '', builtin: true },
];

export const PICKER_CACHE_MS = 60_000;
const UPCOMING_PAGE_SIZE = 100;
const UPCOMING_MAX_PAGES = 30;
const CLOUD_TEMPLATE_TIMEOUT_MS = 8000;
const STYLE_SOURCE_MAX = 12_000;
const STYLE_RESULT_MAX = 2000;

export const HOT_LEAGUE_KEYWORDS: readonly string[] = [
  '英超',
  '西甲',
  '德甲',
  '意甲',
  '法甲',
  '欧冠',
  '欧联',
];

export const HOT_LEAGUE_PATTERN =
  /英超|西甲|德甲|意甲|法甲|欧冠|欧联|超级杯| Premier League|La ?Liga|Bundesliga|Serie A|Ligue 1|Champions League|Europa League/i;

export const SEARCH_ALIASES: Readonly<Record<string, string>> = {
  不来梅: '不莱梅',
  不莱梅: '不来梅',
  新西兰: '紐西蘭',
  紐西蘭: '新西兰',
};

export const STYLE_EXTRACTION_PROMPT =
  '你是写作风格分析器。阅读用户提供的 5 篇过往足球分析文章，提炼其个人写作风格为一段可直接注入生成 prompt 的风格指令（≤300字）：语气/句式/段落结构/数据引用方式/口头禅/切入角度。保留合规口径（只用预测/分析/参考/看法，禁投注/下注/赌/稳赢/必中）。只输出风格指令本身，不要解释、不要复述原文。';

export const EMPTY_STYLE_SOURCE_MESSAGE = '请先粘贴你以前的分析文章';
export const AGENT_FAILURE_MESSAGE = '云 agent 返回异常';
export const AGENT_UNREADABLE_REPLY = '回复内容不完整或无法识别，请稍后重试';
export const BLANK_STYLE_MESSAGE = '模型没有返回写作风格，请稍后重试';

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function ownEntry<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

function readJson(key: string): unknown {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : JSON.parse(text);
  } catch {
    return null;
  }
}

function readObject(key: string): Record<string, unknown> {
  const value = readJson(key);
  return isObject(value) ? value : {};
}

// ---- chat completions and style extraction --------------------------------

export async function llmGenerate(system: string, prompt: string, usePlatformKey: boolean): Promise<string> {
  let answer: unknown;
  try {
    answer = await invoke<unknown>('llm_generate', { system, prompt, usePlatformKey });
  } catch (e) {
    throw new Error(shellFailureMessage(errorText(e)));
  }
  return typeof answer === 'string' ? answer : '';
}

export async function extractStyle(text: string, usePlatformKey: boolean): Promise<string> {
  const source = cutText(text.trim(), STYLE_SOURCE_MAX);
  if (source === '') throw new Error(EMPTY_STYLE_SOURCE_MESSAGE);
  const answer = await llmGenerate(STYLE_EXTRACTION_PROMPT, `用户过往文章：\n${source}`, usePlatformKey);
  const style = cutText(answer.trim(), STYLE_RESULT_MAX);
  // An empty style would make a template that silently writes like the default one.
  if (style === '') throw new Error(BLANK_STYLE_MESSAGE);
  return style;
}

// ---- templates -------------------------------------------------------------

export function loadCustomTemplates(): StyleTemplate[] {
  const value = readJson(CUSTOM_TEMPLATES_KEY);
  if (!Array.isArray(value)) return [];
  // An entry the selector could not show or send is left out rather than
  // breaking the whole list.
  return value.filter(
    (t): t is StyleTemplate =>
      isObject(t) && typeof t.id === 'string' && typeof t.name === 'string' && typeof t.style === 'string',
  );
}

export function listTemplates(): StyleTemplate[] {
  return [...BUILTIN_TEMPLATES, ...loadCustomTemplates()];
}

export function templateStyle(id: string): string {
  return listTemplates().find((t) => t.id === id)?.style ?? '';
}

export function addCustomTemplate(name: string, style: string, now = Date.now()): StyleTemplate {
  const created: StyleTemplate = { id: `custom-${now.toString(36)}`, name, style };
  storeInBackground(CUSTOM_TEMPLATES_KEY, JSON.stringify([...loadCustomTemplates(), created]));
  return created;
}

export function removeCustomTemplate(id: string): void {
  const kept = loadCustomTemplates().filter((t) => t.id !== id);
  storeInBackground(CUSTOM_TEMPLATES_KEY, JSON.stringify(kept));
}

/** The agent's published system prompt, stored when usable; any failure answers null. */
export async function fetchCloudTemplate(agentBase: string): Promise<CloudTemplate | null> {
  const base = agentBase.endsWith('/') ? agentBase.slice(0, -1) : agentBase;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CLOUD_TEMPLATE_TIMEOUT_MS);
  try {
    const response = await fetch(`${base}/templates`, { signal: abort.signal });
    const body: unknown = await response.json();
    if (!isObject(body) || body.code !== 0 || !isObject(body.data)) return null;
    const { version, system } = body.data;
    if (typeof version !== 'string' || version === '' || typeof system !== 'string' || system === '') {
      return null;
    }
    const template: CloudTemplate = { version, system, ts: Date.now() };
    localStorage.setItem(CLOUD_TEMPLATE_KEY, JSON.stringify(template));
    return template;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

// ---- picker lists ----------------------------------------------------------

interface ListCache {
  at: number;
  rows: Match[];
}

let upcomingCache: ListCache | null = null;
let hotCache: ListCache | null = null;

function fresh(cache: ListCache | null): cache is ListCache {
  return cache !== null && Date.now() - cache.at < PICKER_CACHE_MS;
}

function kickoffMs(m: Match): number {
  const ms = parseUtc(m.kickoffTime).getTime();
  // Without a kickoff a match sorts last instead of scrambling the order.
  return Number.isNaN(ms) ? Number.POSITIVE_INFINITY : ms;
}

function byKickoff(rows: Match[]): Match[] {
  return rows.sort((a, b) => {
    const d = kickoffMs(a) - kickoffMs(b);
    return Number.isNaN(d) ? 0 : d;
  });
}

function pageRecords(page: Partial<MatchPage> | null | undefined): unknown[] {
  return isObject(page) && Array.isArray(page.records) ? page.records : [];
}

function withIds(records: unknown[]): Match[] {
  // Every list here is keyed by the id; a row without one could not be picked.
  return records.filter((m): m is Match => isObject(m) && typeof m.id === 'string' && m.id !== '');
}

function pageRows(page: Partial<MatchPage> | null | undefined): Match[] {
  return withIds(pageRecords(page));
}

export async function fetchUpcomingMatches(token: string | null | undefined): Promise<Match[]> {
  if (fresh(upcomingCache)) return upcomingCache.rows;
  const seen = new Set<string>();
  const rows: Match[] = [];
  let previousFirst: string | null = null;
  for (let n = 1; n <= UPCOMING_MAX_PAGES; n++) {
    const path = apiPath`/matches?status=NS&pageSize=${UPCOMING_PAGE_SIZE}&page=${n}`;
    const records = pageRecords(await api<Partial<MatchPage> | null>('GET', path, { token }));
    const page = withIds(records);
    // A server that ignores the page number repeats its first page forever.
    if (page.length === 0 || page[0].id === previousFirst) break;
    previousFirst = page[0].id;
    for (const m of page) {
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      rows.push(m);
    }
    // The server's page size decides whether more follow, rows we skip included.
    if (records.length < UPCOMING_PAGE_SIZE) break;
  }
  byKickoff(rows);
  upcomingCache = { at: Date.now(), rows };
  return rows;
}

export async function searchUpcomingMatches(
  keyword: string,
  token: string | null | undefined,
): Promise<Match[]> {
  const path = apiPath`/matches?status=NS&pageSize=${UPCOMING_PAGE_SIZE}&keyword=${keyword}`;
  return pageRows(await api<Partial<MatchPage> | null>('GET', path, { token }));
}

export function isHotLeagueMatch(m: Match): boolean {
  return HOT_LEAGUE_PATTERN.test(`${m.leagueName ?? ''} ${m.leagueNameI18n ?? ''}`);
}

/** Upcoming matches of the hot leagues; never fails (a failed search finds nothing). */
export async function fetchHotMatches(token: string | null | undefined): Promise<Match[]> {
  if (fresh(hotCache)) return hotCache.rows;
  const results = await Promise.all(
    HOT_LEAGUE_KEYWORDS.map((k) => searchUpcomingMatches(k, token).catch(() => [] as Match[])),
  );
  const kept = new Set<string>();
  const rows: Match[] = [];
  for (const list of results) {
    for (const m of list) {
      if (kept.has(m.id) || !isHotLeagueMatch(m)) continue;
      kept.add(m.id);
      rows.push(m);
    }
  }
  byKickoff(rows);
  hotCache = { at: Date.now(), rows };
  return rows;
}

export function matchSearchText(m: Match): string {
  return [
    m.homeTeamName,
    m.awayTeamName,
    m.homeTeamNameI18n,
    m.awayTeamNameI18n,
    m.leagueName,
    m.leagueNameI18n,
  ]
    .filter((s): s is string => typeof s === 'string' && s !== '')
    .join(' ')
    .toLowerCase();
}

export function filterMatches(list: Match[], query: string): Match[] {
  const typed = query.trim();
  const q = typed.toLowerCase();
  if (q === '') return list;
  const alias = ownEntry(SEARCH_ALIASES, typed);
  const terms = alias === undefined ? [q] : [q, alias.toLowerCase()];
  return list.filter((m) => {
    const text = matchSearchText(m);
    return terms.some((t) => text.includes(t));
  });
}

// ---- per-account stores ----------------------------------------------------

export function hasSyncConsent(account: string): boolean {
  return ownEntry(readObject(SYNC_CONSENT_KEY), account) !== false;
}

function writtenList(store: Record<string, unknown>, account: string): unknown[] {
  const list = ownEntry(store, account);
  return Array.isArray(list) ? list : [];
}

export function isWritten(account: string, matchId: string): boolean {
  return writtenList(readObject(WRITTEN_MATCHES_KEY), account).includes(matchId);
}

/** Marks the match written; settles once the mark is on disk, and rejects when it cannot be. */
export function markWritten(account: string, matchId: string): Promise<void> {
  const store = readObject(WRITTEN_MATCHES_KEY);
  const list = writtenList(store, account);
  if (!list.includes(matchId)) store[account] = [...list, matchId];
  const text = JSON.stringify(store);
  try {
    localStorage.setItem(WRITTEN_MATCHES_KEY, text);
  } catch {
    // The writer holds the mark for this run; the durable copy brings it back at the next start.
  }
  return persistUserData(WRITTEN_MATCHES_KEY, text);
}

/** Takes back the mark of a generation that failed, so the match can be tried again. */
export function unmarkWritten(account: string, matchId: string): void {
  const store = readObject(WRITTEN_MATCHES_KEY);
  const list = writtenList(store, account);
  if (!list.includes(matchId)) return;
  store[account] = list.filter((id) => id !== matchId);
  storeInBackground(WRITTEN_MATCHES_KEY, JSON.stringify(store));
}

// ---- generation ------------------------------------------------------------

const AGENT_HTTP_FAILURE = /^云 agent HTTP (\d+): /;

// The shell quotes the start of a failed reply's body, which is an error
// page as often as the agent's envelope: only the envelope's message says
// something to the user.
function agentFailureMessage(text: string): string {
  const http = AGENT_HTTP_FAILURE.exec(text);
  if (!http) return shellFailureMessage(text);
  let message = '';
  try {
    const body: unknown = JSON.parse(text.slice(http[0].length));
    if (isObject(body) && typeof body.message === 'string') message = body.message.trim();
  } catch {
    message = '';
  }
  return `云 agent 服务异常（HTTP ${http[1]}）${message ? `：${message}` : '，请稍后重试'}`;
}

export async function agentGenerate(
  agentBase: string,
  req: AgentGenerateRequest,
): Promise<AgentGenerateResult> {
  // Built key by key so the body keeps the agreed key order whatever the caller passed.
  const body: AgentGenerateRequest = {
    account: req.account,
    matchId: req.matchId,
    token: req.token,
    consent: req.consent,
    market: req.market,
    selection: req.selection,
    marketLabel: req.marketLabel,
    selectionLabel: req.selectionLabel,
    handicapLine: req.handicapLine,
    priceCents: req.priceCents,
    quantNote: req.quantNote,
    style: req.style,
  };
  let answer: unknown;
  try {
    answer = await invoke<unknown>('agent_generate', {
      url: `${agentBase}/generate`,
      body: JSON.stringify(body),
    });
  } catch (e) {
    throw new Error(agentFailureMessage(errorText(e)));
  }
  let envelope: unknown;
  try {
    envelope = JSON.parse(String(answer));
  } catch {
    // The reader's own words ("Unexpected end of JSON input") tell the user nothing.
    throw new Error(`${AGENT_FAILURE_MESSAGE}：${AGENT_UNREADABLE_REPLY}`);
  }
  if (!isObject(envelope) || envelope.code !== 0) {
    const message = isObject(envelope) && typeof envelope.message === 'string' ? envelope.message : '';
    throw new Error(message || AGENT_FAILURE_MESSAGE);
  }
  const data = envelope.data;
  // A success without a result would otherwise put "undefined" into the article.
  if (!isObject(data) || typeof data.article !== 'string') throw new Error(AGENT_FAILURE_MESSAGE);
  const result: AgentGenerateResult = {
    article: data.article,
    mode: typeof data.mode === 'string' ? data.mode : '',
    published: data.published === true,
  };
  if (typeof data.publishError === 'string') result.publishError = data.publishError;
  return result;
}
