// The page's one model of a match as the API server serves it, and the small
// readers every view uses on it. Nothing here throws: scores and statistics
// arrive as JSON text from many sources, and a malformed one must read as
// "nothing to show" rather than break a whole board.

export type TeamId = number | string;

export interface Match {
  id: string;
  leagueId?: TeamId;
  leagueName?: string;
  leagueNameI18n?: string | null;
  homeTeamId?: TeamId;
  awayTeamId?: TeamId;
  homeTeamName?: string;
  awayTeamName?: string;
  homeTeamNameI18n?: string | null;
  awayTeamNameI18n?: string | null;
  kickoffTime?: string;
  status?: string;
  statusShort?: string | null;
  statusReason?: string;
  elapsed?: number | null;
  score?: string | null;
  tags?: unknown[];
  jingcaiNumber?: string;
  beidanNumber?: string;
  traditionalNumber?: string;
  lotteryIssueNo?: string;
  predictionCount?: number;
}

export interface MatchPage {
  records: Match[];
  total: number;
}

type StatValue = number | null | undefined;

export interface LiveStats {
  matchId?: string;
  homePossession?: StatValue;
  awayPossession?: StatValue;
  homeShots?: StatValue;
  awayShots?: StatValue;
  homeShotsOnTarget?: StatValue;
  awayShotsOnTarget?: StatValue;
  homeAttacks?: StatValue;
  awayAttacks?: StatValue;
  homeDangerousAttacks?: StatValue;
  awayDangerousAttacks?: StatValue;
  homeCorners?: StatValue;
  awayCorners?: StatValue;
  homeYellowCards?: StatValue;
  awayYellowCards?: StatValue;
  homeRedCards?: StatValue;
  awayRedCards?: StatValue;
  homeFouls?: StatValue;
  awayFouls?: StatValue;
  homeOffsides?: StatValue;
  awayOffsides?: StatValue;
  homeXg?: StatValue;
  awayXg?: StatValue;
  firstHalf?: string | null;
}

export interface FirstHalfSide {
  possession: number | null;
  shots_on_target: number | null;
  attacks: number | null;
  dangerous_attacks: number | null;
}

export interface FirstHalfStats {
  home: FirstHalfSide;
  away: FirstHalfSide;
}

export interface MatchEvent {
  id?: string | number;
  type?: string;
  minute?: number | null;
  extra?: number | null;
  teamId?: TeamId | null;
  side?: 'home' | 'away' | string | null;
}

export interface LotteryNumber {
  k: 'jc' | 'bd' | 'cz';
  t: string;
  n: string;
}

/** A goal count as served: normally a number, sometimes its text. */
export type ScoreValue = number | string;

/**
 * The JSON object held as text in `score`. Either part may be absent or hold
 * nulls; `home`/`away` at the top level is the older flat form.
 */
export interface ScoreJson {
  fulltime?: { home?: unknown; away?: unknown } | null;
  halftime?: { home?: unknown; away?: unknown } | null;
  home?: unknown;
  away?: unknown;
}

export const MAJOR_LEAGUES: readonly string[] = [
  '英超',
  '西甲',
  '意甲',
  '德甲',
  '法甲',
  '欧冠',
  '欧联',
  '欧协联',
  '英冠',
  '荷甲',
  '葡超',
  '巴甲',
  '阿甲',
  'J1',
  'K1',
  'MLS',
  '世界杯',
  '欧洲杯',
  'Premier League',
  'La Liga',
  'Serie A',
  'Bundesliga',
  'Ligue 1',
  'Champions League',
  'Europa League',
];

export const LEAGUE_SHORT_NAMES: Readonly<Record<string, string>> = {
  英格兰超级联赛: '英超',
  西班牙甲级联赛: '西甲',
  意大利甲级联赛: '意甲',
  德国甲级联赛: '德甲',
  法国甲级联赛: '法甲',
  欧洲冠军联赛: '欧冠',
  欧洲联赛: '欧联',
  欧洲协会联赛: '欧协联',
  英格兰冠军联赛: '英冠',
  荷兰甲级联赛: '荷甲',
  葡萄牙超级联赛: '葡超',
};

export type DateRangeKey = 'today' | 'yesterday' | '3d' | '7d' | 'custom';

export const DATE_RANGE_LABELS: Readonly<Record<DateRangeKey, string>> = {
  today: '今天',
  yesterday: '昨天',
  '3d': '近3天',
  '7d': '近7天',
  custom: '自定义',
};

export function isLiveStatus(status: string | null | undefined): boolean {
  return status === 'IN_PLAY' || status === 'PAUSED';
}

/** Live matches first, then not started, then everything else. */
export function statusRank(status: string | null | undefined): number {
  if (isLiveStatus(status)) return 0;
  return status === 'NS' ? 1 : 2;
}

export function homeTeamDisplayName(m: Match): string {
  return m.homeTeamNameI18n || m.homeTeamName || '';
}

export function awayTeamDisplayName(m: Match): string {
  return m.awayTeamNameI18n || m.awayTeamName || '';
}

export function leagueDisplayName(m: Match): string {
  return m.leagueNameI18n || m.leagueName || '';
}

function parseJsonObject(text: unknown): Record<string, unknown> | null {
  if (typeof text !== 'string' || text === '') return null;
  try {
    const value: unknown = JSON.parse(text);
    return value !== null && typeof value === 'object' && !Array.isArray(value)
      ? (value as Record<string, unknown>)
      : null;
  } catch {
    return null;
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// A goal count worth printing: anything else (an object, a boolean) would put
// "[object Object]" or "true" on screen, so it counts as absent.
function scoreValue(value: unknown): ScoreValue | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') return value;
  return null;
}

function scorePair(part: unknown): [ScoreValue, ScoreValue] | null {
  if (!isObject(part)) return null;
  const home = scoreValue(part.home);
  const away = scoreValue(part.away);
  return home === null || away === null ? null : [home, away];
}

function parseScore(score: unknown): ScoreJson | null {
  return parseJsonObject(score);
}

export function formatScore(score: string | null | undefined): string {
  const obj = parseScore(score);
  if (!obj) return '';
  const pair = scorePair(obj.fulltime) ?? scorePair(obj);
  return pair ? `${pair[0]} : ${pair[1]}` : '';
}

export function formatScoreOrHalfTime(score: string | null | undefined): string {
  const full = formatScore(score);
  if (full) return full;
  const half = parseHalfTimeScore(score);
  return half ? `${half[0]} : ${half[1]}` : '';
}

export function parseHalfTimeScore(score: string | null | undefined): [ScoreValue, ScoreValue] | null {
  const obj = parseScore(score);
  return obj ? scorePair(obj.halftime) : null;
}

export function halfTimeScoreText(match: Pick<Match, 'score'> | null | undefined): string {
  const half = parseHalfTimeScore(match?.score);
  return half ? `${half[0]} - ${half[1]}` : '—';
}

/** Strict reader for goal detection: only real numbers count as a score. */
export function parseFullTimeScore(score: string | null | undefined): { home: number; away: number } | null {
  const full = parseScore(score)?.fulltime;
  if (!isObject(full)) return null;
  const { home, away } = full;
  if (typeof home !== 'number' || typeof away !== 'number') return null;
  if (!Number.isFinite(home) || !Number.isFinite(away)) return null;
  return { home, away };
}

function statNumber(value: unknown): number | null {
  if (typeof value === 'number') return Number.isFinite(value) ? value : null;
  if (typeof value === 'string' && value.trim() !== '') {
    const n = Number(value);
    return Number.isFinite(n) ? n : null;
  }
  return null;
}

const FIRST_HALF_KEYS = ['possession', 'shots_on_target', 'attacks', 'dangerous_attacks'] as const;

export function parseFirstHalfStats(text: string | null | undefined): FirstHalfStats | null {
  const obj = parseJsonObject(text);
  if (!obj) return null;
  const home = {} as FirstHalfSide;
  const away = {} as FirstHalfSide;
  for (const key of FIRST_HALF_KEYS) {
    const pair = obj[key];
    home[key] = isObject(pair) ? statNumber(pair.home) : null;
    away[key] = isObject(pair) ? statNumber(pair.away) : null;
  }
  return { home, away };
}

export function isEmptyStats(stats: FirstHalfStats | null | undefined): boolean {
  if (!stats) return true;
  return FIRST_HALF_KEYS.every((k) => !stats.home[k] && !stats.away[k]);
}

export function countFirstHalfCorners(events: MatchEvent[] | null | undefined): [number, number] | null {
  if (!Array.isArray(events) || events.length === 0) return null;
  let home = 0;
  let away = 0;
  for (const e of events) {
    if (!isObject(e) || typeof e.type !== 'string' || !e.type.toLowerCase().includes('corner')) continue;
    // An event without a minute cannot be placed in the first half.
    const minute = typeof e.minute === 'number' ? e.minute : 99;
    if (!(minute <= 45)) continue;
    if (e.side === 'home') home++;
    else if (e.side === 'away') away++;
  }
  return [home, away];
}

const LOTTERIES: ReadonlyArray<[LotteryNumber['k'], string, keyof Match]> = [
  ['jc', '竞彩', 'jingcaiNumber'],
  ['bd', '北单', 'beidanNumber'],
  ['cz', '传足', 'traditionalNumber'],
];

export function lotteryNumbers(match: Match | null | undefined): LotteryNumber[] {
  if (!match) return [];
  const out: LotteryNumber[] = [];
  for (const [k, t, field] of LOTTERIES) {
    const raw = match[field];
    if ((typeof raw === 'string' || typeof raw === 'number') && String(raw) !== '') {
      out.push({ k, t, n: String(raw) });
    }
  }
  return out;
}

export function matchesLotteryFilter(match: Match, filter: string | null | undefined): boolean {
  if (!filter) return true;
  const numbers = lotteryNumbers(match);
  if (filter === 'any') return numbers.length > 0;
  return numbers.some((n) => n.k === filter);
}

export function lotteryIssueSuffix(issue: string | null | undefined): string {
  return issue ? ` ${issue}期` : '';
}

const SELECTION_PREFIXES: ReadonlyArray<[string, string]> = [
  ['Home', '主'],
  ['Away', '客'],
  ['Draw', '平'],
  ['Over', '大'],
  ['Under', '小'],
];

export function translateSelection(selection: string | null | undefined, asianHandicap = false): string {
  if (typeof selection !== 'string') return '';
  let text = selection;
  for (const [en, zh] of SELECTION_PREFIXES) {
    if (text.startsWith(en)) {
      text = zh + text.slice(en.length);
      break;
    }
  }
  // The served line is the home side's; the away side shows its own.
  if (asianHandicap && text.startsWith('客')) {
    text = text.replace(/[+-](?=\d)/, (sign) => (sign === '-' ? '+' : '-'));
  }
  return text;
}

// Own keys only: a league served as "constructor" or "toString" must not
// find Object's members.
function shortNameEntry(name: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(LEAGUE_SHORT_NAMES, name)
    ? LEAGUE_SHORT_NAMES[name]
    : undefined;
}

export function isMajorLeague(name: string | null | undefined): boolean {
  if (!name) return false;
  const short = shortNameEntry(name) ?? '';
  return MAJOR_LEAGUES.some((major) => name.includes(major) || short.includes(major));
}

export function leagueShortName(name: string | null | undefined): string {
  if (!name) return '—';
  return shortNameEntry(name) ?? name;
}

export function formatOdd(value: number | string | null | undefined): string {
  if (value === null || value === undefined) return '—';
  if (typeof value === 'string' && value.trim() === '') return '—';
  // A number that is not finite would print as "NaN" or "Infinity".
  if (typeof value === 'number' && !Number.isFinite(value)) return '—';
  const n = Number(value);
  return Number.isFinite(n) ? n.toFixed(2) : String(value);
}
