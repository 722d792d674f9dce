// Experts' published predictions for a match: requests and the label rules
// the cards use. Every text is the server's, shown as text.
import { api, apiPath } from '../core/api';
import { getAccessToken } from '../core/session';

export const PLATFORM_EXPERT_ID = '7000000000000000901';

export interface AuthorTag {
  tagLabel?: string | null;
  tagCode?: string | null;
  scope?: string | null;
  confidence?: number | null;
}

export interface AuthorHighlight {
  settled?: number | null;
  won?: number | null;
  kind?: string | null;
  leagueName?: string | null;
  streak?: number | null;
}

export interface ExpertPrediction {
  id: string | number;
  type?: string | null;
  authorId?: string | null;
  authorNickname?: string | null;
  certLevel?: string | null;
  authorWinRateBps?: number | null;
  authorTags?: AuthorTag[] | null;
  authorHighlight?: AuthorHighlight | null;
  homeTeamName?: string | null;
  homeTeamNameI18n?: string | null;
  awayTeamName?: string | null;
  awayTeamNameI18n?: string | null;
  leagueName?: string | null;
  leagueNameI18n?: string | null;
  selectionLabel?: string | null;
  outcome?: string | null;
  authorAvatar?: string | null;
  handicapLine?: string | number | null;
  reason?: string | null;
}

export interface PredictionQuery {
  matchId?: string | null;
  pageNum?: number;
  pageSize?: number;
  sort?: string;
}

export async function fetchExpertPredictions(q: PredictionQuery): Promise<ExpertPrediction[]> {
  const params: string[] = [];
  if (q.matchId) params.push(`matchId=${encodeURIComponent(q.matchId)}`);
  params.push(`pageNum=${q.pageNum ?? 1}`, `pageSize=${q.pageSize ?? 20}`);
  if (q.sort) params.push(`sort=${encodeURIComponent(q.sort)}`);
  const token = await getAccessToken();
  const reply = await api<{ records?: unknown } | null>('GET', `/predictions?${params.join('&')}`, { token });
  return Array.isArray(reply?.records) ? (reply.records as ExpertPrediction[]) : [];
}

export async function fetchExpertPrediction(id: string | number): Promise<ExpertPrediction> {
  const token = await getAccessToken();
  return api<ExpertPrediction>('GET', apiPath`/predictions/${String(id)}`, { token, fresh: true });
}

const MARKET_LABELS: Readonly<Record<string, string>> = {
  WIN_DRAW_WIN: '胜平负',
  HANDICAP: '让球',
  ASIAN_HANDICAP: '让球',
  TOTAL_GOALS: '大小球',
  OVER_UNDER: '大小球',
  CORNER: '角球',
  CORNERS: '角球',
  BTTS: '双方进球',
  BOTH_TEAMS_TO_SCORE: '双方进球',
  CARD: '红黄牌',
  CARDS: '红黄牌',
  HALF_RESULT: '半场结果',
};

const MARKET_RULES: ReadonlyArray<[string[], string]> = [
  [['HANDICAP'], '让球'],
  [['TOTAL', 'OVER'], '大小球'],
  [['CORNER'], '角球'],
  [['CARD'], '红黄牌'],
  [['BTTS', 'BOTH'], '双方进球'],
];

export function predictionMarketLabel(code: string | null | undefined): string {
  if (!code) return '';
  const key = code.trim().toUpperCase();
  if (Object.prototype.hasOwnProperty.call(MARKET_LABELS, key)) return MARKET_LABELS[key];
  for (const [words, label] of MARKET_RULES) if (words.some((w) => key.includes(w))) return label;
  return code;
}

export interface TagChip {
  label: string;
  scope: string;
}

export function authorTagChips(tags: readonly AuthorTag[] | null | undefined, max = 3): TagChip[] {
  const chips: TagChip[] = [];
  for (const t of Array.isArray(tags) ? tags : []) {
    if (chips.length >= max) break;
    if (!t || (typeof t.confidence === 'number' && t.confidence < 50)) continue;
    const label = String(t.tagLabel || t.tagCode || '').trim();
    if (!label) continue;
    chips.push({ label, scope: t.scope ? String(t.scope).toUpperCase() : '' });
  }
  return chips;
}

export function authorHighlightText(h: AuthorHighlight | null | undefined): string {
  const settled = h?.settled;
  if (!h || typeof settled !== 'number' || !(settled > 0)) return '';
  const won = typeof h.won === 'number' ? h.won : 0;
  const league = h.kind === 'LEAGUE' && h.leagueName ? `${h.leagueName} ` : '';
  const streak = typeof h.streak === 'number' && h.streak > 1 ? ` · 连红${h.streak}` : '';
  return `${league}${settled}场${won}中 ${Math.round((won / settled) * 100)}%${streak}`;
}

export function authorDisplayName(
  authorId: string | null | undefined,
  nickname: string | null | undefined,
): string {
  if (authorId !== null && authorId !== undefined && String(authorId) === PLATFORM_EXPERT_ID)
    return '平台分析师';
  return nickname || '分析师';
}

export function certificationLabel(level: string | null | undefined): string {
  return !level || level === 'NONE' ? '' : '认证';
}

export function avatarInitial(name: string | null | undefined): string {
  const text = (name ?? '').trim() || '析';
  return Array.from(text)[0];
}

export function hitRateText(bps: number | null | undefined): string {
  if (typeof bps !== 'number' || !Number.isFinite(bps)) return '';
  return `命中率 ${Math.round(bps / 100)}%`;
}

const OUTCOME_LABELS: Readonly<Record<string, string>> = {
  WON: '判对',
  LOST: '未判对',
  VOID: '走盘',
  HALF_WON: '半赢',
  HALF_LOST: '半输',
};

export function outcomeLabel(outcome: string | null | undefined): string {
  return outcome && Object.prototype.hasOwnProperty.call(OUTCOME_LABELS, outcome)
    ? OUTCOME_LABELS[outcome]
    : '';
}

export function pairingText(p: ExpertPrediction): string {
  const home = p.homeTeamNameI18n || p.homeTeamName || '—';
  const away = p.awayTeamNameI18n || p.awayTeamName || '—';
  return `${home} vs ${away}`;
}

export function predictionLeague(p: ExpertPrediction): string {
  return p.leagueNameI18n || p.leagueName || '';
}
