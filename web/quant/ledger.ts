// The results ledger: the server's track record of published signals, and
// the labels, league names, ranking and curve geometry the ledger view draws.
import { api, apiPath } from '../core/api';
import { formatBusinessTime } from '../core/time';

export const LEDGER_MIN_SAMPLE = 10;
export const LEDGER_PAGE_SIZE = 20;
export const LEDGER_NAME_WORKERS = 4;

export const LEDGER_WINDOWS: ReadonlyArray<{ days: number; label: string }> = [
  { days: 1, label: '近 1 天' },
  { days: 3, label: '近 3 天' },
  { days: 7, label: '近 7 天' },
  { days: 30, label: '近 30 天' },
  { days: 90, label: '近 90 天' },
];

export interface LedgerCurvePoint {
  cumProfit: number;
}

export interface LedgerLeagueRow {
  leagueId?: string | number;
  leagueName?: string | null;
  tier?: string | null;
  sampleCount?: number;
  winRate?: number | null;
  roi?: number | null;
  profit?: number | null;
}

export interface LedgerSummary {
  total?: number;
  settled?: number;
  winRate?: number | null;
  roi?: number | null;
  profit?: number | null;
  clvPositiveRate?: number | null;
  maxWinStreak?: number | null;
  maxLoseStreak?: number | null;
  dataAsOf?: string | null;
  roiCurve?: LedgerCurvePoint[];
  leagueRanking?: LedgerLeagueRow[];
}

export interface LedgerSignal {
  id?: string | number;
  matchId?: string | number | null;
  leagueName?: string | null;
  homeName?: string | null;
  awayName?: string | null;
  market?: string | null;
  selection?: string | null;
  publishLine?: number | string | null;
  publishOdds?: number | string | null;
  closingLine?: number | string | null;
  closingOdds?: number | string | null;
  clvPositive?: boolean | null;
  clvValue?: number | null;
  finalHome?: number | string | null;
  finalAway?: number | string | null;
  settleStatus?: string | null;
  profit?: number | null;
  publishedAt?: string | null;
}

export interface LedgerSignalPage {
  records: LedgerSignal[];
  total: number;
}

export interface MatchNames {
  home: string | null;
  away: string | null;
  league: string | null;
}

export async function fetchLedgerSummary(
  days = 7,
  token?: string | null,
  onRetry?: () => void,
): Promise<LedgerSummary> {
  const window = Number.isFinite(days) ? Math.trunc(days) : 7;
  return api<LedgerSummary>('GET', `/ledger/summary?window=${window}`, { token: token ?? null, onRetry });
}

export async function fetchLedgerSignals(
  query: { matchId?: string | null; league?: string | null; page?: number; pageSize?: number } = {},
  token?: string | null,
  onRetry?: () => void,
): Promise<LedgerSignalPage> {
  // Filters are outside text: encoded so that they stay parameters.
  const params = new URLSearchParams();
  if (query.matchId) params.set('matchId', query.matchId);
  if (query.league) params.set('league', query.league);
  params.set('page', String(query.page ?? 1));
  params.set('pageSize', String(query.pageSize ?? LEDGER_PAGE_SIZE));
  return api<LedgerSignalPage>('GET', `/ledger/signals?${params.toString()}`, {
    token: token ?? null,
    onRetry,
  });
}

function text(value: unknown): string | null {
  return typeof value === 'string' && value !== '' ? value : null;
}

export async function fetchMatchNames(matchId: string): Promise<MatchNames> {
  try {
    const m = await api<Record<string, unknown> | null>('GET', apiPath`/matches/${matchId}`);
    return {
      home: text(m?.homeTeamNameI18n) ?? text(m?.homeTeamName),
      away: text(m?.awayTeamNameI18n) ?? text(m?.awayTeamName),
      league: text(m?.leagueNameI18n) ?? text(m?.leagueName),
    };
  } catch {
    return { home: null, away: null, league: null };
  }
}

const MARKET_LABELS: Readonly<Record<string, string>> = {
  HANDICAP: '让球(亚盘)',
  TOTAL_GOALS: '大小球',
  '1X2': '胜平负',
  MATCH_WINNER: '胜平负',
  CORNER: '角球',
  CORNERS: '角球',
  CARDS: '牌',
  BTTS: '双方进球',
  'ASIAN HANDICAP': '让球(亚盘)',
  'GOAL LINE': '大小球',
  'OVER/UNDER': '大小球',
};

const SELECTION_LABELS: Readonly<Record<string, string>> = {
  HOME: '主队',
  AWAY: '客队',
  OVER: '大',
  UNDER: '小',
  DRAW: '平',
  YES: '是',
  NO: '否',
};

const SETTLE_LABELS: Readonly<Record<string, string>> = {
  WIN: '全赢',
  WIN_HALF: '赢半',
  PUSH: '走水',
  LOSE_HALF: '输半',
  LOSE: '全输',
  VOID: '作废',
  PENDING: '未结算',
};

const TIER_LABELS: Readonly<Record<string, string>> = { TIER1: '主流', TIER2: '次级', TIER3: '冷门' };

function has(table: Readonly<Record<string, string>>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(table, key);
}

function labelUpper(table: Readonly<Record<string, string>>, value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  const v = String(value);
  const key = v.toUpperCase();
  return has(table, key) ? table[key] : v;
}

export function marketLabel(value: unknown): string {
  return labelUpper(MARKET_LABELS, value);
}

export function selectionLabel(value: unknown): string {
  return labelUpper(SELECTION_LABELS, value);
}

export function settleLabel(value: unknown): string {
  if (value === null || value === undefined || value === '') return '—';
  const v = String(value);
  return has(SETTLE_LABELS, v) ? SETTLE_LABELS[v] : v;
}

export function tierLabel(value: unknown): string {
  const key = typeof value === 'string' ? value.toUpperCase() : '';
  return has(TIER_LABELS, key) ? TIER_LABELS[key] : '—';
}

export const LEAGUE_NAME_MAP: Readonly<Record<string, string>> = {
  'Premier League': '英超',
  'English Premier League': '英超',
  'La Liga': '西甲',
  'Serie A': '意甲',
  Bundesliga: '德甲',
  'Ligue 1': '法甲',
  'Champions League': '欧冠',
  'UEFA Champions League': '欧冠',
  'Europa League': '欧联',
  Championship: '英冠',
  Eredivisie: '荷甲',
  'Primeira Liga': '葡超',
};

// Applied in this order; earlier words win where two overlap.
export const LEAGUE_WORD_REPLACEMENTS: ReadonlyArray<[words: readonly string[], zh: string]> = [
  [['Brazil'], '巴西'],
  [['Argentina'], '阿根廷'],
  [['Mexico'], '墨西哥'],
  [['Spain'], '西班牙'],
  [['England'], '英格兰'],
  [['Italy'], '意大利'],
  [['Germany'], '德国'],
  [['France'], '法国'],
  [['Japan'], '日本'],
  [['Korea'], '韩国'],
  [['China'], '中国'],
  [['USA', 'United States'], '美国'],
  [['Colombia'], '哥伦比亚'],
  [['Chile'], '智利'],
  [['Peru'], '秘鲁'],
  [['Paraguay'], '巴拉圭'],
  [['Uruguay'], '乌拉圭'],
  [['Ecuador'], '厄瓜多尔'],
  [['Bolivia'], '玻利维亚'],
  [['Venezuela'], '委内瑞拉'],
  [['Australia'], '澳大利亚'],
  [['Indonesia'], '印尼'],
  [['Vietnam'], '越南'],
  [['Thailand'], '泰国'],
  [['Turkey', 'Türkiye'], '土耳其'],
  [['Greece'], '希腊'],
  [['Portugal'], '葡萄牙'],
  [['Netherlands'], '荷兰'],
  [['Belgium'], '比利时'],
  [['Switzerland'], '瑞士'],
  [['Austria'], '奥地利'],
  [['Poland'], '波兰'],
  [['Russia'], '俄罗斯'],
  [['Ukraine'], '乌克兰'],
  [['Sweden'], '瑞典'],
  [['Norway'], '挪威'],
  [['Denmark'], '丹麦'],
  [['Finland'], '芬兰'],
  [['Iceland'], '冰岛'],
  [['Ireland'], '爱尔兰'],
  [['Scotland'], '苏格兰'],
  [['Wales'], '威尔士'],
  [['Egypt'], '埃及'],
  [['Morocco'], '摩洛哥'],
  [['Algeria'], '阿尔及利亚'],
  [['Tunisia'], '突尼斯'],
  [['Nigeria'], '尼日利亚'],
  [['Ghana'], '加纳'],
  [['Cameroon'], '喀麦隆'],
  [['South Africa'], '南非'],
  [['Kenya'], '肯尼亚'],
  [['Saudi'], '沙特'],
  [['Qatar'], '卡塔尔'],
  [['UAE'], '阿联酋'],
  [['Iran'], '伊朗'],
  [['Iraq'], '伊拉克'],
  [['Jordan'], '约旦'],
  [['Kuwait'], '科威特'],
  [['India'], '印度'],
  [['Malaysia'], '马来西亚'],
  [['Singapore'], '新加坡'],
  [['Philippines'], '菲律宾'],
  [['Croatia'], '克罗地亚'],
  [['Serbia'], '塞尔维亚'],
  [['Romania'], '罗马尼亚'],
  [['Bulgaria'], '保加利亚'],
  [['Czech'], '捷克'],
  [['Slovakia'], '斯洛伐克'],
  [['Slovenia'], '斯洛文尼亚'],
  [['Hungary'], '匈牙利'],
  [['Israel'], '以色列'],
  [['Cyprus'], '塞浦路斯'],
  [['Kazakhstan'], '哈萨克斯坦'],
  [['Suriname'], '苏里南'],
  [['Guatemala'], '危地马拉'],
  [['Honduras'], '洪都拉斯'],
  [['Costa Rica'], '哥斯达黎加'],
  [['El Salvador'], '萨尔瓦多'],
  [['Panama'], '巴拿马'],
  [['Jamaica'], '牙买加'],
  [['Trinidad'], '特里尼达'],
  [['Campeonato'], '锦标赛'],
  [['Championship'], '锦标赛'],
  [['Copa', 'Cup'], '杯'],
  [['Liga', 'League'], '联赛'],
  [['Serie'], '甲级'],
  [['Primera'], '甲级'],
  [['Segunda'], '乙级'],
  [['Primeira'], '超级'],
  [['Super'], '超级'],
  [['Division'], '级别'],
  [['Reserve'], '后备'],
  [['Women'], '女子'],
  [['Ladies'], '女子'],
  [['Paulista'], '圣保罗州'],
  [['Paraense'], '帕拉州'],
  [['Carioca'], '里约州'],
  [['Gaucho'], '高乔州'],
  [['Mineiro'], '米内罗州'],
  [['Baiano'], '巴伊亚州'],
  [['Pernambucano'], '伯南布哥州'],
];

function escapeRegExp(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

const LEAGUE_WORD_PATTERNS: ReadonlyArray<[RegExp, string]> = LEAGUE_WORD_REPLACEMENTS.map(([words, zh]) => [
  new RegExp(words.map(escapeRegExp).join('|'), 'gi'),
  zh,
]);

export function leagueNameZh(name: string | null | undefined): string {
  if (name === null || name === undefined || name === '') return '—';
  if (has(LEAGUE_NAME_MAP, name)) return LEAGUE_NAME_MAP[name];
  let out = name;
  for (const [pattern, zh] of LEAGUE_WORD_PATTERNS) out = out.replace(pattern, zh);
  return out;
}

function finite(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

export function percentText(value: unknown): string {
  return finite(value) ? `${value.toFixed(2)}%` : '—';
}

export function signedText(value: unknown): string {
  return finite(value) ? `${value > 0 ? '+' : ''}${value.toFixed(2)}` : '—';
}

export function clvText(signal: Pick<LedgerSignal, 'clvPositive' | 'clvValue'>): string {
  const positive = signal.clvPositive;
  const value = signal.clvValue;
  if ((positive === null || positive === undefined) && !finite(value)) return '—';
  const head = positive === true ? '正 CLV' : '负 CLV';
  return finite(value) ? `${head} ${signedText(value)}` : head;
}

/** Month, day, hours and minutes of a business time in the display zone. */
export function ledgerTimeText(value: unknown): string {
  const full = formatBusinessTime(value);
  return full === '—' ? '—' : full.slice(5);
}

export interface RankedLeagues {
  ranked: LedgerLeagueRow[];
  small: LedgerLeagueRow[];
}

function sampleOf(row: LedgerLeagueRow): number {
  return finite(row.sampleCount) ? row.sampleCount : 0;
}

export function rankLeagues(rows: readonly LedgerLeagueRow[] | null | undefined): RankedLeagues {
  const list = Array.isArray(rows) ? rows.filter((r) => r !== null && typeof r === 'object') : [];
  const rate = (r: LedgerLeagueRow) => (finite(r.winRate) ? r.winRate : -1);
  const ranked = list
    .filter((r) => sampleOf(r) >= LEDGER_MIN_SAMPLE)
    .sort((a, b) => rate(b) - rate(a) || sampleOf(b) - sampleOf(a));
  const small = list.filter((r) => sampleOf(r) < LEDGER_MIN_SAMPLE).sort((a, b) => sampleOf(b) - sampleOf(a));
  return { ranked, small };
}

export const CURVE_WIDTH = 1120;
export const CURVE_HEIGHT = 130;
const INSET = 6;

export interface CurveGeometry {
  points: string;
  zeroY: number;
  lo: number;
  hi: number;
  count: number;
}

export function curvePoints(curve: readonly LedgerCurvePoint[] | null | undefined): CurveGeometry {
  const values = (Array.isArray(curve) ? curve : []).map((p) => (finite(p?.cumProfit) ? p.cumProfit : 0));
  const lo = Math.min(0, ...values);
  const hi = Math.max(0, ...values);
  const range = hi - lo || 1;
  const n = values.length;
  const span = CURVE_WIDTH - 2 * INSET;
  const tall = CURVE_HEIGHT - 2 * INSET;
  const points = values
    .map((v, i) => {
      const x = n === 1 ? INSET : INSET + (i * span) / (n - 1);
      const y = INSET + ((hi - v) / range) * tall;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    })
    .join(' ');
  const zeroY = CURVE_HEIGHT - INSET - ((0 - lo) / range) * tall;
  return { points, zeroY, lo, hi, count: n };
}

export function curveRangeText(g: CurveGeometry): string {
  return `${g.lo.toFixed(1)} ~ ${g.hi.toFixed(1)}`;
}

export function pageCount(total: number): number {
  return Math.max(1, Math.ceil((finite(total) ? total : 0) / LEDGER_PAGE_SIZE));
}

/**
 * Looks up each id with at most `workers` requests at a time; `onName` gets
 * every answer as it arrives.
 */
export async function resolveMatchNames(
  ids: readonly string[],
  lookup: (id: string) => Promise<MatchNames>,
  onName: (id: string, names: MatchNames) => void,
  workers = LEDGER_NAME_WORKERS,
): Promise<void> {
  let next = 0;
  async function worker(): Promise<void> {
    while (next < ids.length) {
      const id = ids[next++];
      onName(id, await lookup(id));
    }
  }
  await Promise.all(Array.from({ length: Math.min(workers, ids.length) }, worker));
}
