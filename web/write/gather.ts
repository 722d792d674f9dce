// The platform's data about one match as article text: recent form,
// intelligence, meetings, line-ups and the odds reference. Loaded on demand
// by the writer, so it ships as a script of its own.
import { api, apiPath } from '../core/api';
import { getAccessToken } from '../core/session';
import { translateSelection, type Match, type TeamId } from '../live/match';
import type { MatchOdds, OddsItem } from '../live/odds';
import {
  articleEntry,
  articleMarketLabel,
  entryOf,
  indexMarkets,
  isAsianHandicapMarket,
  marketsOf,
  quoteItems,
} from './articleMarkets';
import { addResult, type ResultTally } from '../quant/form';

export type FormTally = ResultTally;

interface H2hRow {
  matchKickoffTime?: string | null;
  homeTeamName?: string | null;
  homeTeamNameI18n?: string | null;
  awayTeamName?: string | null;
  awayTeamNameI18n?: string | null;
  homeScore?: number | null;
  awayScore?: number | null;
}

interface LineupSide {
  teamName?: string | null;
  formation?: string | null;
  startXI?: Array<{ name?: string | null }> | null;
}

interface FormEntry {
  homeTeamId?: TeamId;
  score?: string | null;
}

const FORM_WINDOW = 10;
const H2H_LINES = 6;

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

function goals(v: unknown): number | null {
  const n = typeof v === 'string' && v.trim() !== '' ? Number(v) : v;
  return typeof n === 'number' && Number.isFinite(n) ? n : null;
}

function sameTeam(a: unknown, b: unknown): boolean {
  return a !== undefined && a !== null && b !== undefined && b !== null && String(a) === String(b);
}

export function tallyForm(entries: unknown, teamId: TeamId | undefined): FormTally | null {
  const rows = list(entries);
  if (rows.length === 0) return null;
  const t: FormTally = { played: 0, win: 0, draw: 0, loss: 0, gf: 0, ga: 0, points: 0 };
  for (const row of rows.slice(0, FORM_WINDOW)) {
    if (!isObject(row)) continue;
    const entry = row as FormEntry;
    let score: unknown;
    try {
      score = JSON.parse(text(entry.score));
    } catch {
      continue;
    }
    if (!isObject(score) || !isObject(score.fulltime)) continue;
    const home = goals(score.fulltime.home);
    const away = goals(score.fulltime.away);
    if (home === null || away === null) continue;
    const atHome = sameTeam(entry.homeTeamId, teamId);
    const gf = atHome ? home : away;
    const ga = atHome ? away : home;
    addResult(t, gf, ga);
  }
  return t.played > 0 ? t : null;
}

function formLine(name: string, t: FormTally): string {
  return `${name}：近${t.played}场 ${t.win}胜${t.draw}平${t.loss}负，进${t.gf}失${t.ga}，积${t.points}分`;
}

function quoteText(items: OddsItem[] | null, ah: boolean): string {
  if (!items) return '';
  return items.map((it) => `${translateSelection(it.value, ah)} ${it.odd}`).join(' / ');
}

export function formatOddsReference(
  current: MatchOdds | null | undefined,
  opening: MatchOdds | null | undefined,
): string {
  const markets = marketsOf(current);
  if (markets.length === 0) return '';
  const openingIndex = indexMarkets(opening);
  const lines: string[] = [];
  for (const market of markets) {
    const entry = articleEntry(market);
    if (!entry) continue;
    const ah = isAsianHandicapMarket(market.market);
    const now = quoteText(quoteItems(entry), ah);
    if (now === '') continue;
    const open = quoteText(quoteItems(entryOf(openingIndex.get(market.market), entry.bookmaker)), ah);
    const body = open !== '' && open !== now ? `初盘 ${open}；当前 ${now}` : `当前 ${now}`;
    lines.push(`- ${articleMarketLabel(market.market)}：${body}`);
  }
  if (lines.length === 0) return '';
  return `【盘口参考（初盘+当前；让球主队减、客队加）】\n${lines.join('\n')}`;
}

function i18nName(i18n: unknown, name: unknown): string {
  return text(i18n) || text(name);
}

function scoreText(v: unknown): string {
  return v === null || v === undefined || v === '' ? '-' : String(v);
}

function h2hLine(row: H2hRow): string {
  const date = text(row.matchKickoffTime).slice(0, 10);
  const home = i18nName(row.homeTeamNameI18n, row.homeTeamName);
  const away = i18nName(row.awayTeamNameI18n, row.awayTeamName);
  return `- ${date} ${home} ${scoreText(row.homeScore)}:${scoreText(row.awayScore)} ${away}`;
}

function lineupLine(side: LineupSide | undefined): string {
  const s = side ?? {};
  const names = list(s.startXI)
    .map((p) => (isObject(p) ? text(p.name) : ''))
    .join('、');
  return `${text(s.teamName)}（${text(s.formation) || '?'}）：${names}`;
}

async function fetchOr(path: string, token: string | null, fallback: unknown): Promise<unknown> {
  try {
    return await api<unknown>('GET', path, { token });
  } catch {
    return fallback;
  }
}

/** The platform data sections of a match; empty when there is none. Never fails on a failed request. */
export async function gatherContext(match: Match): Promise<string> {
  const token = await getAccessToken();
  const id = match.id;
  const [intel, h2h, lineups, current, opening, form] = await Promise.all([
    fetchOr(apiPath`/matches/${id}/intel-brief`, token, []),
    fetchOr(apiPath`/matches/${id}/h2h`, token, []),
    fetchOr(apiPath`/matches/${id}/lineups`, token, null),
    fetchOr(apiPath`/matches/${id}/odds?scope=all&bookmakers=all`, token, null),
    fetchOr(apiPath`/matches/${id}/opening-snapshot`, token, null),
    fetchOr(apiPath`/matches/${id}/recent-form`, token, null),
  ]);

  const sections: string[] = [];

  const formReply = isObject(form) ? form : {};
  const tallies: Array<[string, FormTally | null]> = [
    [i18nName(match.homeTeamNameI18n, match.homeTeamName), tallyForm(formReply.home, match.homeTeamId)],
    [i18nName(match.awayTeamNameI18n, match.awayTeamName), tallyForm(formReply.away, match.awayTeamId)],
  ];
  const formLines = tallies.filter(([, t]) => t !== null).map(([name, t]) => formLine(name, t!));
  if (formLines.length > 0) sections.push(['【近10场硬数据】', ...formLines].join('\n'));

  const intelLines = list(intel).map((item) => `- ${isObject(item) ? text(item.text) : ''}`);
  if (intelLines.length > 0) sections.push(['【平台情报（含排名/伤停）】', ...intelLines].join('\n'));

  const meetings = list(h2h).filter(isObject) as H2hRow[];
  if (meetings.length > 0) {
    sections.push(['【历史交锋】', ...meetings.slice(0, H2H_LINES).map(h2hLine)].join('\n'));
  }

  const sides = isObject(lineups) ? (lineups as { home?: LineupSide; away?: LineupSide }) : {};
  const homeXI = isObject(sides.home) ? list(sides.home.startXI) : [];
  if (homeXI.length > 0) {
    sections.push(['【预计阵容】', lineupLine(sides.home), lineupLine(sides.away)].join('\n'));
  }

  const odds = formatOddsReference(current as MatchOdds | null, opening as MatchOdds | null);
  if (odds !== '') sections.push(odds);

  return sections.join('\n\n');
}
