// Bookmakers' odds: the served records, the two quotes every view shows (Asian
// handicap and over/under), the per-match snapshot kept live by the feed, and
// the price series behind the movement views. Every view picks the same
// bookmaker through one preference order, so the board, widget and studio
// never disagree about "the" line of a match.
import { formatServerTime } from '../core/time';

export interface OddsItem {
  value: string;
  odd: string;
}

export interface BookmakerOdds {
  bookmaker: string;
  capturedAt: string;
  handicapLine: number | null;
  odds: string;
  htSource?: string | null;
}

export interface OddsMarket {
  market: string;
  bookmakers: BookmakerOdds[];
}

export interface MatchOdds {
  markets: OddsMarket[];
}

export interface SnapshotPoint {
  capturedAt: string;
  bookmaker: string;
  market: string;
  handicapLine: number | null;
  odds: string;
  htSource?: string | null;
}

export interface AhQuote {
  homeOdd: string;
  awayOdd: string;
  line: number;
  homeLets: boolean;
  label: string;
}

export interface OuQuote {
  overOdd: string;
  underOdd: string;
  line: number;
  label: string;
}

export interface OddsSnapshot {
  ah: AhQuote | null;
  ou: OuQuote | null;
  ahHalf?: AhQuote;
  ouHalf?: OuQuote;
  at?: number;
  fetchedAt?: number;
  failedAt?: number;
  bmAh?: string | null;
  bmOu?: string | null;
}

export interface OddsMessage {
  matchId: string;
  market: string;
  bookmaker: string | null;
  handicapLine: number | null;
  odds: string;
  capturedAt: string | null;
}

export interface OddsSeriesPoint {
  odd: string;
  at: string;
  dir: 'up' | 'down' | 'flat';
  source?: string | null;
}

export interface OddsSeries {
  bookmaker: string;
  market: string;
  value: string;
  opening: OddsSeriesPoint;
  current: OddsSeriesPoint;
  ht?: OddsSeriesPoint;
  history: OddsSeriesPoint[];
  net: number;
  changed: boolean;
}

export interface LatestCapture {
  capturedAt: string;
  items: OddsItem[];
}

export const PREFERRED_BOOKMAKERS: readonly string[] = ['Bet365', 'Crown', 'Macauslot', 'Pinnacle'];

const UNLISTED_RANK = 99;
const MAX_FEED_LAG_MS = 120_000;
export const ODDS_STALE_MS = 600_000;

export function bookmakerRank(bookmaker: string | null | undefined): number {
  const i = bookmaker ? PREFERRED_BOOKMAKERS.indexOf(bookmaker) : -1;
  return i < 0 ? UNLISTED_RANK : i;
}

/** The first number in a selection text; a leading "+" is not part of it. */
export function readLine(text: string): number | null {
  const m = /-?\d+(?:\.\d+)?/.exec(text);
  return m ? Number(m[0]) : null;
}

function handicapLabel(line: number): string {
  if (line === 0) return '0';
  return (line < 0 ? '-' : '+') + String(Math.abs(line));
}

function isItem(x: unknown): x is OddsItem {
  return x !== null && typeof x === 'object' && typeof (x as OddsItem).value === 'string';
}

function findPair(items: readonly unknown[] | null | undefined, first: string, second: string) {
  if (!Array.isArray(items)) return null;
  const a = items.find((x): x is OddsItem => isItem(x) && x.value.startsWith(first));
  const b = items.find((x): x is OddsItem => isItem(x) && x.value.startsWith(second));
  return a && b ? { a, b } : null;
}

function ahFromLine(pair: { a: OddsItem; b: OddsItem }, line: number): AhQuote {
  return { homeOdd: pair.a.odd, awayOdd: pair.b.odd, line, homeLets: line < 0, label: handicapLabel(line) };
}

function ouFromLine(pair: { a: OddsItem; b: OddsItem }, line: number): OuQuote {
  return { overOdd: pair.a.odd, underOdd: pair.b.odd, line, label: String(line) };
}

export function asianHandicapQuote(items: readonly unknown[] | null | undefined): AhQuote | null {
  const pair = findPair(items, 'Home', 'Away');
  const line = pair ? readLine(pair.a.value) : null;
  return pair && line !== null ? ahFromLine(pair, line) : null;
}

export function overUnderQuote(items: readonly unknown[] | null | undefined): OuQuote | null {
  const pair = findPair(items, 'Over', 'Under');
  const line = pair ? readLine(pair.a.value) : null;
  return pair && line !== null ? ouFromLine(pair, line) : null;
}

/** The array that a served JSON text holds, or null for anything else. */
export function parseJsonList(text: unknown): unknown[] | null {
  if (typeof text !== 'string') return null;
  try {
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}

export function parseOddsItems(text: string | null | undefined): OddsItem[] {
  const list = parseJsonList(text) ?? [];
  return list.filter(
    (x): x is OddsItem =>
      x !== null && typeof x === 'object' && typeof (x as OddsItem).odd === 'string' && isItem(x),
  );
}

export function latestByBookmaker(market: OddsMarket | null | undefined): Map<string, LatestCapture> {
  const latest = new Map<string, LatestCapture>();
  if (!market || !Array.isArray(market.bookmakers)) return latest;
  for (const entry of market.bookmakers) {
    if (!entry || typeof entry !== 'object') continue;
    const items = parseJsonList(entry.odds);
    if (!items) continue;
    const bookmaker = String(entry.bookmaker ?? '');
    const capturedAt = typeof entry.capturedAt === 'string' ? entry.capturedAt : '';
    const held = latest.get(bookmaker);
    if (!held || capturedAt > held.capturedAt) {
      latest.set(bookmaker, { capturedAt, items: items as OddsItem[] });
    }
  }
  return latest;
}

function findMarket(markets: readonly OddsMarket[] | null | undefined, name: string): OddsMarket | null {
  if (!Array.isArray(markets)) return null;
  return markets.find((m) => m && m.market === name) ?? null;
}

// The preferred bookmaker of a market and its latest items, read in one pass.
function preferredCapture(
  markets: readonly OddsMarket[] | null | undefined,
  name: string,
): { bookmaker: string; items: OddsItem[] } | null {
  const market = findMarket(markets, name);
  if (!market) return null;
  const latest = latestByBookmaker(market);
  const bookmaker = PREFERRED_BOOKMAKERS.find((b) => latest.has(b)) ?? latest.keys().next().value;
  return bookmaker === undefined ? null : { bookmaker, items: latest.get(bookmaker)!.items };
}

export function preferredBookmaker(
  markets: readonly OddsMarket[] | null | undefined,
  name: string,
): string | null {
  return preferredCapture(markets, name)?.bookmaker ?? null;
}

export function preferredOddsItems(
  markets: readonly OddsMarket[] | null | undefined,
  name: string,
): OddsItem[] | null {
  return preferredCapture(markets, name)?.items ?? null;
}

const ZONE_SUFFIX = /[+-]\d{2}:?\d{2}$/;

export function parseCapturedAt(text: string | null | undefined): number | undefined {
  if (typeof text !== 'string' || text === '') return undefined;
  const iso = /[Zz]/.test(text) || ZONE_SUFFIX.test(text) ? text : `${text}Z`;
  const ms = Date.parse(iso);
  return Number.isFinite(ms) ? ms : undefined;
}

export function latestCapturedAt(markets: readonly OddsMarket[] | null | undefined): number | undefined {
  let latest: number | undefined;
  if (!Array.isArray(markets)) return latest;
  for (const market of markets) {
    if (!market || !Array.isArray(market.bookmakers)) continue;
    for (const entry of market.bookmakers) {
      const ms = parseCapturedAt(entry?.capturedAt);
      if (ms !== undefined && (latest === undefined || ms > latest)) latest = ms;
    }
  }
  return latest;
}

/** The snapshot the board keeps for a match after fetching its odds. */
export function buildOddsSnapshot(odds: MatchOdds | null | undefined, now = Date.now()): OddsSnapshot {
  const markets = Array.isArray(odds?.markets) ? odds.markets : [];
  const ahCapture = preferredCapture(markets, 'Asian Handicap');
  const goalLine = preferredCapture(markets, 'Goal Line');
  const overUnder = preferredCapture(markets, 'Over/Under');
  const ah = asianHandicapQuote(ahCapture?.items);
  const ou = overUnderQuote(goalLine?.items) ?? overUnderQuote(overUnder?.items);
  const snapshot: OddsSnapshot = {
    ah,
    ou,
    at: latestCapturedAt(markets),
    fetchedAt: now,
    bmAh: ahCapture?.bookmaker ?? null,
    bmOu: (goalLine ?? overUnder)?.bookmaker ?? null,
  };
  if (!ah && !ou) snapshot.failedAt = now;
  return snapshot;
}

export function failedOddsSnapshot(now = Date.now()): OddsSnapshot {
  return { ah: null, ou: null, failedAt: now };
}

type QuoteKind = 'ah' | 'ou';

// A feed capture may carry its line only in `handicapLine` (the selection
// texts then read "Home" / "Away" without a number).
function quoteFromMessage(kind: QuoteKind, items: OddsItem[], line: number | null): AhQuote | OuQuote | null {
  const quote = kind === 'ah' ? asianHandicapQuote(items) : overUnderQuote(items);
  if (quote || typeof line !== 'number' || !Number.isFinite(line)) return quote;
  const pair = kind === 'ah' ? findPair(items, 'Home', 'Away') : findPair(items, 'Over', 'Under');
  if (!pair) return null;
  return kind === 'ah' ? ahFromLine(pair, line) : ouFromLine(pair, line);
}

export function mergeOddsMessage(
  snapshot: OddsSnapshot | null | undefined,
  msg: OddsMessage,
  now = Date.now(),
): OddsSnapshot {
  const copy: OddsSnapshot = { ...(snapshot ?? { ah: null, ou: null }), fetchedAt: now };
  const captured = parseCapturedAt(msg.capturedAt);
  if (copy.at !== undefined && captured !== undefined && copy.at - captured > MAX_FEED_LAG_MS) return copy;
  const at = captured ?? copy.at;
  const items = parseOddsItems(msg.odds);
  switch (msg.market) {
    case 'Asian Handicap':
    case 'Goal Line':
    case 'Over/Under': {
      const isAh = msg.market === 'Asian Handicap';
      const held = isAh ? copy.bmAh : copy.bmOu;
      if (held && bookmakerRank(msg.bookmaker) > bookmakerRank(held)) return copy;
      const quote = quoteFromMessage(isAh ? 'ah' : 'ou', items, msg.handicapLine);
      if (!quote) return copy;
      const bookmaker = msg.bookmaker ?? held;
      return isAh
        ? { ...copy, ah: quote as AhQuote, at, bmAh: bookmaker }
        : { ...copy, ou: quote as OuQuote, at, bmOu: bookmaker };
    }
    case 'Asian Handicap Half': {
      const quote = quoteFromMessage('ah', items, msg.handicapLine);
      return quote ? { ...copy, ahHalf: quote as AhQuote, at } : copy;
    }
    case 'Goal Line Half':
    case 'Over/Under Half': {
      const quote = quoteFromMessage('ou', items, msg.handicapLine);
      return quote ? { ...copy, ouHalf: quote as OuQuote, at } : copy;
    }
    default:
      return copy;
  }
}

export function isOddsStale(
  lastFetch: number | null | undefined,
  now: number,
  live: boolean,
  maxAge = ODDS_STALE_MS,
): boolean {
  return live && typeof lastFetch === 'number' && now - lastFetch > maxAge;
}

function timeText(capturedAt: string): string {
  return formatServerTime(capturedAt, { precision: 'time', semantic: 'utc' });
}

// Formatting a time is the dearest step of a series, and every selection of a
// capture shares its time: format each distinct text once per call.
function timeTexts(): (capturedAt: string) => string {
  const memo = new Map<string, string>();
  return (capturedAt) => {
    let text = memo.get(capturedAt);
    if (text === undefined) {
      text = timeText(capturedAt);
      memo.set(capturedAt, text);
    }
    return text;
  };
}

// Same order as `localeCompare`, without building a collator for each call.
let sharedCollator: Intl.Collator | null = null;
function collator(): Intl.Collator {
  return (sharedCollator ??= new Intl.Collator());
}

interface RawSeries {
  bookmaker: string;
  market: string;
  value: string;
  pairs: Array<{ capturedAt: string; odd: string }>;
}

function latestHalfTimePoint(
  htPoints: readonly SnapshotPoint[],
  bookmaker: string,
  market: string,
): SnapshotPoint | null {
  let best: SnapshotPoint | null = null;
  for (const p of htPoints) {
    if (!p || p.bookmaker !== bookmaker) continue;
    const sameMarket = p.market === market || (market === 'Over/Under' && p.market === 'Goal Line');
    if (!sameMarket) continue;
    if (!best || String(p.capturedAt ?? '') >= String(best.capturedAt ?? '')) best = p;
  }
  return best;
}

function halfTimeOf(
  series: RawSeries,
  htPoints: readonly SnapshotPoint[],
  timeAt: (capturedAt: string) => string,
): OddsSeriesPoint | undefined {
  const point = latestHalfTimePoint(htPoints, series.bookmaker, series.market);
  if (!point) return undefined;
  const items = parseJsonList(point.odds);
  if (!items) return undefined;
  const key = series.value.split(' ')[0];
  const item = items.find(
    (x): x is OddsItem =>
      isItem(x) && typeof x.odd === 'string' && (x.value === key || x.value.startsWith(`${key} `)),
  );
  if (!item) return undefined;
  return {
    odd: item.odd,
    at: timeAt(String(point.capturedAt ?? '')),
    dir: 'flat',
    source: point.htSource ?? null,
  };
}

function isPrice(odd: unknown): odd is string | number {
  if (typeof odd === 'number') return Number.isFinite(odd);
  return typeof odd === 'string' && odd.trim() !== '' && Number.isFinite(Number(odd));
}

export function buildOddsSeries(
  points: readonly SnapshotPoint[] | null | undefined,
  market?: string | null,
  htPoints?: readonly SnapshotPoint[] | null,
): OddsSeries[] {
  const groups = new Map<string, RawSeries>();
  for (const capture of Array.isArray(points) ? points : []) {
    if (!capture || (market && capture.market !== market)) continue;
    const items = parseJsonList(capture.odds);
    if (!items) continue;
    for (const item of items) {
      // A price that is not a number cannot form a movement.
      if (!isItem(item) || !isPrice((item as { odd: unknown }).odd)) continue;
      const bookmaker = String(capture.bookmaker ?? '');
      // The market is part of the key: two markets can share a selection
      // name (Over 2.5 in the full and the half-time goal line), and one
      // series of both would show moves that never happened.
      const key = `${bookmaker}|${capture.market}|${item.value}`;
      let series = groups.get(key);
      if (!series) {
        series = { bookmaker, market: capture.market, value: item.value, pairs: [] };
        groups.set(key, series);
      }
      series.pairs.push({ capturedAt: String(capture.capturedAt ?? ''), odd: String(item.odd) });
    }
  }

  const timeAt = timeTexts();
  const result: OddsSeries[] = [];
  for (const raw of groups.values()) {
    raw.pairs.sort((a, b) => collator().compare(a.capturedAt, b.capturedAt));
    const taken: OddsSeriesPoint[] = [];
    for (const pair of raw.pairs) {
      const last = taken[taken.length - 1];
      const odd = Number(pair.odd);
      if (last && odd === Number(last.odd)) continue;
      const dir = !last ? 'flat' : odd > Number(last.odd) ? 'up' : 'down';
      taken.push({ odd: pair.odd, at: timeAt(pair.capturedAt), dir });
    }
    if (taken.length === 0) continue;
    const opening = taken[0];
    const current = taken[taken.length - 1];
    const series: OddsSeries = {
      bookmaker: raw.bookmaker,
      market: raw.market,
      value: raw.value,
      opening,
      current,
      history: [...taken].reverse(),
      net: Number(current.odd) - Number(opening.odd),
      changed: taken.length > 1,
    };
    const ht = htPoints ? halfTimeOf(raw, htPoints, timeAt) : undefined;
    if (ht) series.ht = ht;
    result.push(series);
  }

  return result.sort(
    (a, b) =>
      Number(b.changed) - Number(a.changed) ||
      collator().compare(a.bookmaker, b.bookmaker) ||
      collator().compare(a.value, b.value),
  );
}

export function distinctMarkets(points: readonly SnapshotPoint[] | null | undefined): string[] {
  const seen = new Set<string>();
  for (const p of Array.isArray(points) ? points : []) {
    if (p && typeof p.market === 'string' && p.market !== '') seen.add(p.market);
  }
  return [...seen];
}
