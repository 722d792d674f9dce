// Texts of a match-table row that depend only on the match and its quotes.
import { formatMonthDayTime, timeZoneState } from '../core/time';
import { isLiveStatus, type Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';
import { oddsChangeKey } from './boardData';

export const STALE_QUOTE_MS = 600_000;

export function statusText(m: Match): string {
  if (m.status === 'PAUSED' || m.statusShort === 'HT') return '中场';
  if (m.status === 'IN_PLAY') {
    if (typeof m.elapsed === 'number' && Number.isFinite(m.elapsed)) return `${m.elapsed}'`;
    if (m.statusShort === '1H') return '上半';
    if (m.statusShort === '2H') return '下半';
    return '进行中';
  }
  if (m.status === 'NS') return '';
  if (m.status === 'FINISHED') return '完';
  if (m.status === 'UNKNOWN') return m.statusReason === 'kickoff_unconfirmed' ? '开赛待确认' : '结果待确认';
  return m.statusShort || m.status || '';
}

// Formatting a date in a zone is the dearest text of a row, and a day's list
// holds a few hundred distinct kickoffs: each is formatted once per zone.
const clocks = new Map<string, string>();
const CLOCKS_KEPT = 5000;

export function kickoffClock(m: Match): string {
  // read first, so that a row follows a change of zone
  const key = `${timeZoneState.zone}|${timeZoneState.rev}|${String(m.kickoffTime)}`;
  const known = clocks.get(key);
  if (known !== undefined) return known;
  const clock = /\d{2}:\d{2}$/.exec(formatMonthDayTime(m.kickoffTime))?.[0] ?? '';
  if (clocks.size >= CLOCKS_KEPT) clocks.clear();
  clocks.set(key, clock);
  return clock;
}

/** Whole minutes a live match's quotes lag behind, or null when they are fresh. */
export function staleMinutes(m: Match, s: OddsSnapshot | undefined, now: number): number | null {
  if (!s || !isLiveStatus(m.status)) return null;
  const at = s.fetchedAt ?? s.at;
  if (typeof at !== 'number' || now - at <= STALE_QUOTE_MS) return null;
  return Math.floor((now - at) / 60_000);
}

export type FlashDir = 'up' | 'down';

/** A row's quotes as the last flash pass saw them. */
export interface SeenQuote {
  snap: OddsSnapshot;
  key: string;
}

/**
 * One pass of the row flash: directions for the listed snapshots whose
 * quoted key moved since the last pass. `seen` is updated in place and keeps
 * only listed ids. Snapshots are replaced, never changed in place: one the
 * last pass saw is not read again, so a batch of a few moves costs a few keys,
 * not one for every match.
 */
export function quoteFlashes(
  seen: Map<string, SeenQuote>,
  odds: ReadonlyMap<string, OddsSnapshot>,
  listed: ReadonlySet<string>,
): Map<string, FlashDir> {
  const found = new Map<string, FlashDir>();
  odds.forEach((snap, id) => {
    const last = seen.get(id);
    if (last?.snap === snap || !listed.has(id)) return;
    const key = oddsChangeKey(snap);
    if (!last) {
      seen.set(id, { snap, key });
      return;
    }
    if (last.key !== key) {
      const oldHome = Number(last.key.split('|')[0] || Number.NaN);
      const newHome = Number(snap?.ah?.homeOdd ?? Number.NaN);
      found.set(
        id,
        Number.isFinite(oldHome) && Number.isFinite(newHome) && newHome < oldHome ? 'down' : 'up',
      );
    }
    last.snap = snap;
    last.key = key;
  });
  seen.forEach((_, id) => {
    if (!listed.has(id)) seen.delete(id);
  });
  return found;
}

/** Where the hover tip opens: beside the pointer, kept inside the window. */
export function tipPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return { x: Math.min(x + 12, width - 460), y: Math.min(y + 12, height - 320) };
}

export const EVENT_LABELS: Readonly<Record<string, string>> = {
  GOAL: '进球',
  CORNER: '角球',
  YELLOW_CARD: '黄牌',
  RED_CARD: '红牌',
  SUBSTITUTION: '换人',
  PENALTY: '点球',
  OWN_GOAL: '乌龙',
  VAR: 'VAR',
};

export function eventLabel(type: string | null | undefined): string {
  const t = type ?? '';
  return Object.prototype.hasOwnProperty.call(EVENT_LABELS, t) ? EVENT_LABELS[t] : t;
}
