// The alert radar: user rules over live facts of a match, the stored rule
// list shared by the main window (which evaluates) and the radar window
// (which edits), and the hit log the board keeps for the radar window.
import { toRaw } from 'vue';
import { parseUtc } from '../core/time';
import { formatScoreOrHalfTime, type LiveStats, type Match } from '../live/match';
import type { OddsSnapshot } from '../live/odds';

export const RADAR_REFIRE_MS = 600_000;
export const RADAR_DROP_WINDOW_MS = 600_000;
export const RADAR_HISTORY_KEEP_MS = 900_000;
export const RADAR_HIT_WINDOW_MS = 7_200_000;
export const RADAR_HIT_MAX = 100;
export const RADAR_EPSILON = 1e-9;
export const RADAR_MAX_RULES = 5;
export const RADAR_RECENT_FIRES = 5;
export const RADAR_NAME_MAX = 24;
const COOLDOWN_TRIM_KEYS = 600;
const COOLDOWN_TRIM_AGE_MS = 3_600_000;

export const RADAR_RULES_KEY = 'kavelt.radar.rules.v2';
export const RADAR_SOUND_KEY = 'kavelt.radar.sound.v2';
export const RADAR_HITS_KEY = 'kavelt.radar.hits.v1';
export const RADAR_CLEAR_KEY = 'kavelt.radar.clear';
export const RADAR_LOCATE_KEY = 'kavelt.radar.locate';
export const RADAR_KEY_PREFIX = 'kavelt.radar.';

export const RADAR_HIT_EVENT = 'radar://hit';
export const RADAR_LOCATE_EVENT = 'radar://locate';
export const RADAR_CLEAR_EVENT = 'radar://clear';
export const RADAR_HELLO_EVENT = 'radar://hello';

export type RadarConditionKey =
  | 'elapsedMin'
  | 'elapsedMax'
  | 'draw'
  | 'dangerDiff'
  | 'shotsOn'
  | 'ouLineMax'
  | 'kickoffWithin'
  | 'ahDrop'
  | 'homeOddDrop'
  | 'ouDrop';

export interface RadarCondition {
  key: RadarConditionKey;
  value: number | null;
}

export interface RadarRule {
  id: string;
  name: string;
  enabled: boolean;
  and: RadarCondition[];
  or: RadarCondition[];
}

export interface RadarConditionDef {
  label: string;
  unit: string;
  needsValue: boolean;
  hint?: string;
}

export interface RadarHistoryPoint {
  at: number;
  ahLine: number | null;
  homeOdd: number | null;
  ouLine: number | null;
}

export interface RadarFacts {
  id: string;
  status: string | null;
  elapsed: number | null;
  kickoffTime: string | null;
  scoreHome: number | null;
  scoreAway: number | null;
  dangerHome: number | null;
  dangerAway: number | null;
  shotsOnHome: number | null;
  shotsOnAway: number | null;
  ahLine: number | null;
  ouLine: number | null;
  homeOdd: number | null;
  prevAhLine: number | null;
  prevOuLine: number | null;
  prevHomeOdd: number | null;
}

export interface RadarFire {
  text: string;
  matchId: string;
  teams: string;
}

export interface RadarHit {
  id: string;
  matchId: string;
  ruleName: string;
  reason: string;
  at: number;
  teams: string;
  league: string;
  scoreText: string;
  atText: string;
}

export type RadarSound = 'radar' | 'whistle' | 'bell' | 'off';

export const RADAR_SOUNDS: ReadonlyArray<{ value: RadarSound; label: string }> = [
  { value: 'radar', label: '提示音：雷达' },
  { value: 'whistle', label: '提示音：哨声' },
  { value: 'bell', label: '提示音：铃声' },
  { value: 'off', label: '提示音：静音' },
];

export function isRadarSound(value: unknown): value is RadarSound {
  return RADAR_SOUNDS.some((s) => s.value === value);
}

/** The catalogue, in the order the editor offers it. */
export const RADAR_CONDITIONS: Readonly<Record<RadarConditionKey, RadarConditionDef>> = {
  elapsedMin: { label: '比赛时间 ≥', unit: '分钟', needsValue: true },
  elapsedMax: { label: '比赛时间 ≤', unit: '分钟', needsValue: true },
  draw: { label: '当前比分平局', unit: '', needsValue: false },
  dangerDiff: { label: '危险进攻差 ≥', unit: '', needsValue: true },
  shotsOn: { label: '射正合计 ≥', unit: '', needsValue: true },
  ouLineMax: { label: '大小球线 ≤', unit: '', needsValue: true },
  kickoffWithin: { label: '距开赛 <', unit: '分钟', needsValue: true },
  ahDrop: { label: '亚盘降盘 ≥', unit: '', needsValue: true, hint: '近10分钟' },
  homeOddDrop: { label: '主胜水位骤降 ≥', unit: '', needsValue: true, hint: '近10分钟' },
  ouDrop: { label: '大小球降盘 ≥', unit: '', needsValue: true, hint: '近10分钟' },
};

export const RADAR_CONDITION_KEYS = Object.keys(RADAR_CONDITIONS) as RadarConditionKey[];

export function conditionDef(key: unknown): RadarConditionDef | null {
  return typeof key === 'string' && Object.prototype.hasOwnProperty.call(RADAR_CONDITIONS, key)
    ? RADAR_CONDITIONS[key as RadarConditionKey]
    : null;
}

export const LEGACY_RULE_NAMES: Readonly<Record<string, string>> = {
  滚球绝杀雷达: '绝杀',
  临场异动雷达: '异动',
  大小球骤降雷达: '大小球',
};

export function defaultRadarRules(): RadarRule[] {
  return [
    {
      id: 'preset-late-win',
      name: '绝杀',
      enabled: true,
      and: [
        { key: 'elapsedMin', value: 60 },
        { key: 'elapsedMax', value: 75 },
        { key: 'draw', value: null },
        { key: 'dangerDiff', value: 25 },
        { key: 'shotsOn', value: 6 },
        { key: 'ouLineMax', value: 0.75 },
      ],
      or: [],
    },
    {
      id: 'preset-pre-move',
      name: '异动',
      enabled: true,
      and: [{ key: 'kickoffWithin', value: 30 }],
      or: [
        { key: 'ahDrop', value: 0.25 },
        { key: 'homeOddDrop', value: 0.15 },
      ],
    },
    {
      id: 'preset-ou-drop',
      name: '大小球',
      enabled: true,
      and: [],
      or: [{ key: 'ouDrop', value: 0.5 }],
    },
  ];
}

export function newRuleId(now = Date.now()): string {
  return `rule-${now}-${Math.floor(Math.random() * 10000)}`;
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function readStored(key: string): string | null {
  try {
    return storage()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

/** Writes fail quietly: the in-memory state stays in force. */
export function writeStored(key: string, value: string): void {
  try {
    storage()?.setItem(key, value);
  } catch {
    // Quota or a disabled store.
  }
}

function isRuleShape(x: unknown): boolean {
  if (x === null || typeof x !== 'object' || Array.isArray(x)) return false;
  const r = x as Record<string, unknown>;
  return Array.isArray(r.and) && Array.isArray(r.or);
}

export function saveRadarRules(rules: readonly RadarRule[]): void {
  writeStored(RADAR_RULES_KEY, JSON.stringify(rules));
}

export function loadRadarRules(): RadarRule[] {
  const text = readStored(RADAR_RULES_KEY);
  if (text !== null) {
    try {
      const list: unknown = JSON.parse(text);
      if (Array.isArray(list) && list.every(isRuleShape)) {
        return (list as RadarRule[]).map((rule) =>
          typeof rule.name === 'string' && Object.prototype.hasOwnProperty.call(LEGACY_RULE_NAMES, rule.name)
            ? { ...rule, name: LEGACY_RULE_NAMES[rule.name] }
            : rule,
        );
      }
    } catch {
      // Unreadable: the presets take its place below.
    }
  }
  const presets = defaultRadarRules();
  saveRadarRules(presets);
  return presets;
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function priceNumber(value: unknown): number | null {
  if (typeof value === 'number') return num(value);
  if (typeof value !== 'string' || value.trim() === '') return null;
  return num(Number(value));
}

// Parsed score and kickoff texts, keyed by the text: a pass reads the same
// texts again and again, and a text maps to one answer whatever the match.
// Emptied when full, so stale texts cannot pile up.
const PARSE_CACHE_MAX = 4096;
const scoreCache = new Map<string, { home: number | null; away: number | null }>();
const kickoffCache = new Map<string, number>();
const NO_SCORE = { home: null, away: null };

function remembered<T>(cache: Map<string, T>, key: string, parse: (key: string) => T): T {
  let value = cache.get(key);
  if (value === undefined) {
    if (cache.size >= PARSE_CACHE_MAX) cache.clear();
    value = parse(key);
    cache.set(key, value);
  }
  return value;
}

function parseScore(score: string): { home: number | null; away: number | null } {
  try {
    const obj: unknown = JSON.parse(score);
    if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return NO_SCORE;
    const o = obj as Record<string, unknown>;
    const full = o.fulltime;
    if (full !== null && typeof full === 'object' && !Array.isArray(full)) {
      const f = full as Record<string, unknown>;
      return { home: num(f.home), away: num(f.away) };
    }
    return { home: num(o.home), away: num(o.away) };
  } catch {
    return NO_SCORE;
  }
}

function scoreFacts(score: unknown): { home: number | null; away: number | null } {
  if (typeof score !== 'string' || score === '') return NO_SCORE;
  return remembered(scoreCache, score, parseScore);
}

/** Offsets the server may add are honoured; a bare time is UTC. NaN when unreadable. */
function kickoffAt(text: string): number {
  return remembered(kickoffCache, text, (t) => parseUtc(t).getTime());
}

/** Maps keyed by match id may come as a `Map` or a plain object. */
export type RadarMap<T> = ReadonlyMap<string, T> | Readonly<Record<string, T>>;

function lookup<T>(map: RadarMap<T> | null | undefined, id: string): T | undefined {
  if (!map) return undefined;
  if (map instanceof Map) return map.get(id);
  const rec = map as Readonly<Record<string, T>>;
  return Object.prototype.hasOwnProperty.call(rec, id) ? rec[id] : undefined;
}

export function earliestPointInWindow(
  points: readonly RadarHistoryPoint[] | null | undefined,
  now: number,
  window = RADAR_DROP_WINDOW_MS,
): RadarHistoryPoint | null {
  if (!Array.isArray(points)) return null;
  let best: RadarHistoryPoint | null = null;
  for (const p of points) {
    const at = num(p?.at);
    if (at === null || at < now - window || at > now) continue;
    if (!best || at < best.at) best = p;
  }
  return best;
}

const SLOT = 4; // at, ahLine, homeOdd, ouLine
const RECLAIM_SLOTS = 256;

function sameReading(a: number, b: number): boolean {
  return a === b || (a !== a && b !== b);
}

function slotValue(x: number): number | null {
  return Number.isFinite(x) ? x : null;
}

/**
 * One match's odds history, compact: the readings in time order as four
 * unboxed numbers each (NaN for a missing value), in one array that grows at
 * its end and is cut at its start.
 *
 * The radar only ever asks for the earliest reading of the last ten minutes,
 * at a time no earlier than the last reading. A reading whose three values
 * equal the next one's is therefore never the answer in its own right: where
 * it would be, the next one of the run lies in the same window with the same
 * values. So a reading that repeats the last one replaces it, and a history
 * of a quiet match stays one reading long.
 */
export class RadarHistory {
  private slots: number[] = [];
  private head = 0;

  get length(): number {
    return (this.slots.length - this.head) / SLOT;
  }

  /** Numbers held, reclaimed ones included: what the readings cost (8 bytes each). */
  get footprint(): number {
    return this.slots.length;
  }

  /**
   * Adds the reading taken at `point.at`, which is "now": readings older than
   * the keep window before it leave. A reading without a usable time is not
   * kept. When the clock has stepped back, the readings stamped after it are
   * dropped: they would lie outside every window until the clock catches up.
   */
  append(point: RadarHistoryPoint): void {
    const at = point.at;
    if (!Number.isFinite(at)) return;
    const s = this.slots;
    while (s.length > this.head && s[s.length - SLOT] > at) s.length -= SLOT;
    const ah = point.ahLine ?? Number.NaN;
    const home = point.homeOdd ?? Number.NaN;
    const ou = point.ouLine ?? Number.NaN;
    const last = s.length - SLOT;
    if (
      last >= this.head &&
      sameReading(s[last + 1], ah) &&
      sameReading(s[last + 2], home) &&
      sameReading(s[last + 3], ou)
    ) {
      s[last] = at;
    } else {
      s.push(at, ah, home, ou);
    }
    while (this.head < s.length && at - s[this.head] > RADAR_HISTORY_KEEP_MS) this.head += SLOT;
    if (this.head === s.length) {
      s.length = 0;
      this.head = 0;
    } else if (this.head >= RECLAIM_SLOTS && this.head * 2 >= s.length) {
      s.copyWithin(0, this.head);
      s.length -= this.head;
      this.head = 0;
    }
  }

  /** Index of the earliest reading within [now − window, now], or −1. */
  earliestIndex(now: number, window = RADAR_DROP_WINDOW_MS): number {
    const s = this.slots;
    const from = now - window;
    let lo = 0;
    let hi = this.length;
    while (lo < hi) {
      const mid = (lo + hi) >>> 1;
      if (s[this.head + mid * SLOT] < from) lo = mid + 1;
      else hi = mid;
    }
    return lo < this.length && s[this.head + lo * SLOT] <= now ? lo : -1;
  }

  at(i: number): number {
    return this.slots[this.head + i * SLOT];
  }

  ahLine(i: number): number | null {
    return slotValue(this.slots[this.head + i * SLOT + 1]);
  }

  homeOdd(i: number): number | null {
    return slotValue(this.slots[this.head + i * SLOT + 2]);
  }

  ouLine(i: number): number | null {
    return slotValue(this.slots[this.head + i * SLOT + 3]);
  }

  point(i: number): RadarHistoryPoint {
    return { at: this.at(i), ahLine: this.ahLine(i), homeOdd: this.homeOdd(i), ouLine: this.ouLine(i) };
  }

  points(): RadarHistoryPoint[] {
    return Array.from({ length: this.length }, (_, i) => this.point(i));
  }
}

/** A match's history as the radar takes it: the board's compact one, or a plain list of points. */
export type RadarHistoryInput = RadarHistory | readonly RadarHistoryPoint[];

export interface RadarSources {
  odds?: RadarMap<OddsSnapshot> | null;
  stats?: RadarMap<LiveStats> | null;
  history?: RadarMap<RadarHistoryInput> | null;
}

const HAS_SCORE = 1;
const HAS_STATS = 2;
const HAS_ODDS = 4;
const HAS_PREV = 8;

/**
 * The facts of one match, each source read when a condition first asks for
 * it: a pass over the whole board reads, for most matches, only the one or
 * two facts that already fail every rule.
 */
class LazyFacts implements RadarFacts {
  id = '';
  status: string | null = null;
  elapsed: number | null = null;
  kickoffTime: string | null = null;
  private match: Match | null = null;
  private now = 0;
  private read = 0;
  private sh: number | null = null;
  private sa: number | null = null;
  private dh: number | null = null;
  private da: number | null = null;
  private soh: number | null = null;
  private soa: number | null = null;
  private ah: number | null = null;
  private ou: number | null = null;
  private ho: number | null = null;
  private pah: number | null = null;
  private pou: number | null = null;
  private pho: number | null = null;

  constructor(private readonly sources: RadarSources) {}

  reset(match: Match, now: number): void {
    this.match = match;
    this.now = now;
    this.read = 0;
    this.id = String(match.id);
    this.status = typeof match.status === 'string' ? match.status : null;
    this.elapsed = num(match.elapsed);
    this.kickoffTime = typeof match.kickoffTime === 'string' ? match.kickoffTime : null;
  }

  private readScore(): void {
    const score = scoreFacts(this.match?.score);
    this.sh = score.home;
    this.sa = score.away;
    this.read |= HAS_SCORE;
  }

  private readStats(): void {
    const live = lookup(this.sources.stats, this.id);
    this.dh = num(live?.homeDangerousAttacks);
    this.da = num(live?.awayDangerousAttacks);
    this.soh = num(live?.homeShotsOnTarget);
    this.soa = num(live?.awayShotsOnTarget);
    this.read |= HAS_STATS;
  }

  private readOdds(): void {
    const snap = lookup(this.sources.odds, this.id);
    this.ah = num(snap?.ah?.line);
    this.ou = num(snap?.ou?.line);
    this.ho = snap?.ah ? priceNumber(snap.ah.homeOdd) : null;
    this.read |= HAS_ODDS;
  }

  private readPrev(): void {
    const history = lookup(this.sources.history, this.id);
    this.pah = this.pou = this.pho = null;
    if (history instanceof RadarHistory) {
      const i = history.earliestIndex(this.now);
      if (i >= 0) {
        this.pah = history.ahLine(i);
        this.pou = history.ouLine(i);
        this.pho = history.homeOdd(i);
      }
    } else {
      const prev = earliestPointInWindow(history, this.now);
      this.pah = num(prev?.ahLine);
      this.pou = num(prev?.ouLine);
      this.pho = num(prev?.homeOdd);
    }
    this.read |= HAS_PREV;
  }

  get scoreHome(): number | null {
    if (!(this.read & HAS_SCORE)) this.readScore();
    return this.sh;
  }
  get scoreAway(): number | null {
    if (!(this.read & HAS_SCORE)) this.readScore();
    return this.sa;
  }
  get dangerHome(): number | null {
    if (!(this.read & HAS_STATS)) this.readStats();
    return this.dh;
  }
  get dangerAway(): number | null {
    if (!(this.read & HAS_STATS)) this.readStats();
    return this.da;
  }
  get shotsOnHome(): number | null {
    if (!(this.read & HAS_STATS)) this.readStats();
    return this.soh;
  }
  get shotsOnAway(): number | null {
    if (!(this.read & HAS_STATS)) this.readStats();
    return this.soa;
  }
  get ahLine(): number | null {
    if (!(this.read & HAS_ODDS)) this.readOdds();
    return this.ah;
  }
  get ouLine(): number | null {
    if (!(this.read & HAS_ODDS)) this.readOdds();
    return this.ou;
  }
  get homeOdd(): number | null {
    if (!(this.read & HAS_ODDS)) this.readOdds();
    return this.ho;
  }
  get prevAhLine(): number | null {
    if (!(this.read & HAS_PREV)) this.readPrev();
    return this.pah;
  }
  get prevOuLine(): number | null {
    if (!(this.read & HAS_PREV)) this.readPrev();
    return this.pou;
  }
  get prevHomeOdd(): number | null {
    if (!(this.read & HAS_PREV)) this.readPrev();
    return this.pho;
  }
}

export function buildRadarFacts(
  match: Match,
  odds: RadarMap<OddsSnapshot> | null | undefined,
  stats: RadarMap<LiveStats> | null | undefined,
  history: RadarMap<RadarHistoryInput> | null | undefined,
  now: number,
): RadarFacts {
  const f = new LazyFacts({ odds, stats, history });
  f.reset(match, now);
  return {
    id: f.id,
    status: f.status,
    elapsed: f.elapsed,
    kickoffTime: f.kickoffTime,
    scoreHome: f.scoreHome,
    scoreAway: f.scoreAway,
    dangerHome: f.dangerHome,
    dangerAway: f.dangerAway,
    shotsOnHome: f.shotsOnHome,
    shotsOnAway: f.shotsOnAway,
    ahLine: f.ahLine,
    ouLine: f.ouLine,
    homeOdd: f.homeOdd,
    prevAhLine: f.prevAhLine,
    prevOuLine: f.prevOuLine,
    prevHomeOdd: f.prevHomeOdd,
  };
}

export interface ConditionOutcome {
  ok: boolean;
  reason: string;
}

const NO: ConditionOutcome = { ok: false, reason: '' };

/**
 * The figure a condition tests and its reason shows (the minute, the
 * difference, the drop…; 0 for a draw); null when an input is missing.
 */
function conditionFigure(key: RadarConditionKey, facts: RadarFacts, now: number): number | null {
  switch (key) {
    case 'elapsedMin':
    case 'elapsedMax':
      return facts.elapsed;
    case 'draw': {
      const home = facts.scoreHome;
      const away = facts.scoreAway;
      return home !== null && away !== null && home === away ? 0 : null;
    }
    case 'dangerDiff': {
      const home = facts.dangerHome;
      const away = facts.dangerAway;
      return home === null || away === null ? null : Math.abs(home - away);
    }
    case 'shotsOn': {
      const home = facts.shotsOnHome;
      const away = facts.shotsOnAway;
      return home === null || away === null ? null : home + away;
    }
    case 'ouLineMax':
      return facts.ouLine;
    case 'kickoffWithin': {
      if (facts.status !== 'NS' || !facts.kickoffTime) return null;
      const kickoff = kickoffAt(facts.kickoffTime);
      return Number.isFinite(kickoff) ? (kickoff - now) / 60_000 : null;
    }
    case 'ahDrop':
      return dropOf(facts.prevAhLine, facts.ahLine);
    case 'homeOddDrop':
      return dropOf(facts.prevHomeOdd, facts.homeOdd);
    case 'ouDrop':
      return dropOf(facts.prevOuLine, facts.ouLine);
    default:
      return null;
  }
}

/** A rise gives a negative drop. */
function dropOf(earlier: number | null, current: number | null): number | null {
  return earlier === null || current === null ? null : earlier - current;
}

function figureHolds(key: RadarConditionKey, figure: number, v: number): boolean {
  const eps = RADAR_EPSILON;
  switch (key) {
    case 'draw':
      return true;
    case 'elapsedMax':
    case 'ouLineMax':
      return figure <= v + eps;
    case 'kickoffWithin':
      return figure >= 0 && figure <= v + eps;
    default:
      return figure >= v - eps;
  }
}

function figureReason(key: RadarConditionKey, figure: number): string {
  switch (key) {
    case 'elapsedMin':
    case 'elapsedMax':
      return `${figure}'`;
    case 'draw':
      return '平局';
    case 'dangerDiff':
      return `危攻差${figure}`;
    case 'shotsOn':
      return `射正${figure}`;
    case 'ouLineMax':
      return `大小${figure}`;
    case 'kickoffWithin':
      return `临场${Math.round(figure)}min`;
    case 'ahDrop':
      return '亚盘降' + figure.toFixed(2);
    case 'homeOddDrop':
      return '主水降' + figure.toFixed(2);
    default:
      return '大小降' + figure.toFixed(2);
  }
}

/** A condition as a pass tests it; null when it can never hold (unknown key, missing value). */
interface LiveCondition {
  key: RadarConditionKey;
  value: number;
}

function liveCondition(condition: RadarCondition | null | undefined): LiveCondition | null {
  const def = conditionDef(condition?.key);
  if (!condition || !def) return null;
  const v = num(condition.value);
  if (def.needsValue && v === null) return null;
  return { key: condition.key, value: v ?? 0 };
}

function holds(c: LiveCondition, facts: RadarFacts, now: number): boolean {
  const figure = conditionFigure(c.key, facts, now);
  return figure !== null && figureHolds(c.key, figure, c.value);
}

export function evaluateCondition(
  condition: RadarCondition | null | undefined,
  facts: RadarFacts,
  now: number,
): ConditionOutcome {
  const c = liveCondition(condition);
  if (!c) return NO;
  const figure = conditionFigure(c.key, facts, now);
  if (figure === null || !figureHolds(c.key, figure, c.value)) return NO;
  return { ok: true, reason: figureReason(c.key, figure) };
}

function conditionsOf(list: unknown): RadarCondition[] {
  return Array.isArray(list) ? (list as RadarCondition[]) : [];
}

export function evaluateRule(rule: RadarRule, facts: RadarFacts, now: number): string | null {
  const and = conditionsOf(rule?.and);
  const or = conditionsOf(rule?.or);
  if (!rule || rule.enabled !== true || (and.length === 0 && or.length === 0)) return null;
  const parts: string[] = [];
  for (const c of and) {
    const r = evaluateCondition(c, facts, now);
    if (!r.ok) return null;
    parts.push(r.reason);
  }
  if (or.length > 0) {
    const held = or.map((c) => evaluateCondition(c, facts, now)).filter((r) => r.ok);
    if (held.length === 0) return null;
    parts.push(held.map((r) => r.reason).join(' / '));
  }
  return parts.join(' · ');
}

export function canRefire(last: number | null | undefined, now: number): boolean {
  return last === null || last === undefined || now - last >= RADAR_REFIRE_MS;
}

function conditionText(c: RadarCondition): string {
  const def = conditionDef(c?.key);
  // A key this version does not know is shown as stored; it never holds.
  if (!def) return `${String(c?.key ?? '')}（未知条件）`;
  if (!def.needsValue) return def.label;
  const v = num(c.value);
  let text = `${def.label} ${v === null ? '-' : String(v)}`;
  if (def.unit) text += ` ${def.unit}`;
  return text;
}

export function ruleSummary(rule: RadarRule): string {
  const and = conditionsOf(rule?.and).map(conditionText).join(' 且 ');
  const orList = conditionsOf(rule?.or);
  const or = orList.length > 0 ? `(${orList.map(conditionText).join(' 或 ')})` : '';
  const parts = [and, or].filter((p) => p !== '');
  return parts.length > 0 ? parts.join(' 且 ') : '未设置条件';
}

export function pruneRadarHits(
  hits: readonly unknown[],
  now: number,
  window = RADAR_HIT_WINDOW_MS,
  max = RADAR_HIT_MAX,
): RadarHit[] {
  if (!Array.isArray(hits)) return [];
  const kept: RadarHit[] = [];
  for (const h of hits) {
    if (kept.length >= max) break;
    const at = h !== null && typeof h === 'object' ? num((h as RadarHit).at) : null;
    if (at !== null && now - at <= window) kept.push(h as RadarHit);
  }
  return kept;
}

function teamsText(match: Match): string {
  const home = match.homeTeamNameI18n || match.homeTeamName || '';
  const away = match.awayTeamNameI18n || match.awayTeamName || '';
  return `${home} vs ${away}`;
}

export function buildRadarFire(rule: RadarRule, match: Match, reason: string): RadarFire {
  return { text: `${rule.name} · ${reason}`, matchId: String(match.id), teams: teamsText(match) };
}

export interface RadarPassState {
  /** rule id + "|" + match id → time of the last fire */
  cooldown: Map<string, number>;
}

/**
 * The main window's cooldown table. It outlives the board's panel, so that
 * leaving the board and coming back does not fire every rule again at once;
 * a page reload still starts it empty, and the next account starts afresh.
 */
export const boardRadarCooldown = new Map<string, number>();

export function forgetBoardRadarCooldown(): void {
  boardRadarCooldown.clear();
}

/** A rule as a pass tests it: null when it cannot fire at all. */
interface LiveRule {
  rule: RadarRule;
  id: string;
  and: LiveCondition[];
  or: LiveCondition[];
}

function liveRule(stored: RadarRule | null | undefined): LiveRule | null {
  const rule = toRaw(stored);
  if (!rule || rule.enabled !== true) return null;
  const and = conditionsOf(rule.and);
  const or = conditionsOf(rule.or);
  if (and.length === 0 && or.length === 0) return null;
  const live: LiveRule = { rule, id: `${rule.id}`, and: [], or: [] };
  for (const c of and) {
    const l = liveCondition(c);
    if (!l) return null;
    live.and.push(l);
  }
  for (const c of or) {
    const l = liveCondition(c);
    if (l) live.or.push(l);
  }
  if (or.length > 0 && live.or.length === 0) return null;
  // Whether a rule holds does not depend on the order of its tests: the
  // cheap ones go first, so most matches never reach the lookups.
  live.and.sort(byCost);
  live.or.sort(byCost);
  return live;
}

const CONDITION_COST: Readonly<Record<RadarConditionKey, number>> = {
  elapsedMin: 0,
  elapsedMax: 0,
  kickoffWithin: 1,
  draw: 2,
  dangerDiff: 3,
  shotsOn: 3,
  ouLineMax: 4,
  ahDrop: 5,
  homeOddDrop: 5,
  ouDrop: 5,
};

function byCost(a: LiveCondition, b: LiveCondition): number {
  return CONDITION_COST[a.key] - CONDITION_COST[b.key];
}

function ruleHolds(r: LiveRule, facts: RadarFacts, now: number): boolean {
  for (const c of r.and) if (!holds(c, facts, now)) return false;
  if (r.or.length === 0) return true;
  for (const c of r.or) if (holds(c, facts, now)) return true;
  return false;
}

/**
 * One evaluation pass over the matches: every rule that holds and is out of
 * its cooldown for a match fires once, in match order then rule order.
 */
export function runRadarPass(
  rules: readonly RadarRule[],
  matches: readonly Match[],
  maps: RadarSources,
  state: RadarPassState,
  now: number,
): RadarFire[] {
  const fires: RadarFire[] = [];
  // Rules are read once per pass; the reason text is written only for a fire.
  const live: LiveRule[] = [];
  for (const rule of rules) {
    const l = liveRule(rule);
    if (l) live.push(l);
  }
  const facts = new LazyFacts(maps);
  // The list or its records may be reactive: the pass reads the plain ones.
  const list = toRaw(matches);
  for (let m = 0; live.length > 0 && m < list.length; m++) {
    const match = toRaw(list[m]);
    if (!match || match.id === undefined || match.id === null) continue;
    facts.reset(match, now);
    for (const r of live) {
      if (!ruleHolds(r, facts, now)) continue;
      const key = `${r.id}|${facts.id}`;
      if (!canRefire(state.cooldown.get(key), now)) continue;
      const reason = evaluateRule(r.rule, facts, now);
      if (reason === null) continue;
      state.cooldown.set(key, now);
      fires.push(buildRadarFire(r.rule, match, reason));
    }
  }
  if (state.cooldown.size > COOLDOWN_TRIM_KEYS) {
    for (const [key, at] of state.cooldown) {
      if (now - at > COOLDOWN_TRIM_AGE_MS) state.cooldown.delete(key);
    }
  }
  return fires;
}

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

/**
 * The hit the board logs for a fire; `match` is absent when it left the board.
 * Its id is match id + "-" + time, with "-2", "-3"… added when a hit of
 * `logged` already has it (two rules firing on one match in one pass).
 */
export function buildRadarHit(
  fire: RadarFire,
  match: Match | null | undefined,
  now: number,
  logged: readonly Pick<RadarHit, 'id'>[] = [],
): RadarHit {
  const sep = fire.text.indexOf(' · ');
  const d = new Date(now);
  const base = `${fire.matchId}-${now}`;
  const taken = new Set(logged.map((h) => h?.id));
  let id = base;
  for (let n = 2; taken.has(id); n++) id = `${base}-${n}`;
  return {
    id,
    matchId: fire.matchId,
    ruleName: sep < 0 ? fire.text : fire.text.slice(0, sep),
    reason: sep < 0 ? '' : fire.text.slice(sep + 3),
    at: now,
    teams: fire.teams,
    league: match ? match.leagueNameI18n || match.leagueName || '' : '',
    scoreText: match ? formatScoreOrHalfTime(match.score) : '',
    atText: `${twoDigits(d.getHours())}:${twoDigits(d.getMinutes())}`,
  };
}

/** The stored hit log, or null when it is missing or unreadable. */
export function readStoredHits(now: number): RadarHit[] | null {
  const text = readStored(RADAR_HITS_KEY);
  if (text === null) return null;
  try {
    const list: unknown = JSON.parse(text);
    return Array.isArray(list) ? pruneRadarHits(list, now) : null;
  } catch {
    return null;
  }
}
