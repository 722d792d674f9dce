// What the widget shows for a match: the order of its rows and the texts of
// a row. Pure functions over `WidgetMatch`.
import { formatMonthDayTime } from '../core/time';
import type { GoalEvent, WidgetMatch } from './goals';
import { sortInWidgetOrder } from './goals';
import { formatOdd, isLiveStatus, parseFullTimeScore } from './match';
import type { AhQuote, OddsSnapshot, OuQuote } from './odds';

/** The two quotes a row shows, from a tick or the widget's own fetch: a line's label and its prices. */
export interface WidgetQuotes {
  ah: Pick<AhQuote, 'label' | 'homeOdd' | 'awayOdd'> | null;
  ou: Pick<OuQuote, 'label' | 'overOdd' | 'underOdd'> | null;
}

/** What a row shows of a match's `OddsSnapshot`, and no more. */
export function widgetQuotes(snapshot: OddsSnapshot): WidgetQuotes {
  const { ah, ou } = snapshot;
  return {
    ah: ah ? { label: ah.label, homeOdd: ah.homeOdd, awayOdd: ah.awayOdd } : null,
    ou: ou ? { label: ou.label, overOdd: ou.overOdd, underOdd: ou.underOdd } : null,
  };
}

export function goalKey(goal: Pick<GoalEvent, 'matchId' | 'side' | 'home' | 'away'>): string {
  return `${goal.matchId}:${goal.side}:${goal.home}:${goal.away}`;
}

export function sortWidgetRows(matches: readonly WidgetMatch[], pinned: ReadonlySet<string>): WidgetMatch[] {
  return sortInWidgetOrder([...matches], pinned);
}

export function widgetScoreText(m: Pick<WidgetMatch, 'score'>): string {
  const s = parseFullTimeScore(m.score);
  return s ? `${s.home} : ${s.away}` : '-';
}

export function widgetStatusText(
  m: Pick<WidgetMatch, 'status' | 'statusShort' | 'elapsed' | 'kickoffTime'>,
): string {
  if (m.status === 'PAUSED' || m.statusShort === 'HT') return '中场';
  if (m.status === 'IN_PLAY') {
    if (typeof m.elapsed === 'number' && Number.isFinite(m.elapsed)) return `${m.elapsed}'`;
    return m.statusShort || '进行中';
  }
  if (m.status === 'NS') {
    const text = formatMonthDayTime(m.kickoffTime);
    const time = / (\d{2}:\d{2})$/.exec(text);
    return time ? time[1] : '未开赛';
  }
  if (m.status === 'FINISHED') return '完';
  return m.statusShort || m.status;
}

export function widgetOddsText(quotes: WidgetQuotes | null | undefined): string {
  if (!quotes) return '';
  const parts: string[] = [];
  // Prices as the table writes them: a missing one is a dash, never "null".
  if (quotes.ah)
    parts.push(`亚 ${quotes.ah.label} ${formatOdd(quotes.ah.homeOdd)}/${formatOdd(quotes.ah.awayOdd)}`);
  if (quotes.ou)
    parts.push(`大 ${quotes.ou.label} ${formatOdd(quotes.ou.overOdd)}/${formatOdd(quotes.ou.underOdd)}`);
  return parts.join(' · ');
}

export function isLiveRow(m: Pick<WidgetMatch, 'status'>): boolean {
  return isLiveStatus(m.status);
}
