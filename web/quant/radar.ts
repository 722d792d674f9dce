// The alert radar: user rules over live facts of a match, the stored rule
// list shared by the main window (which evaluates) and the radar window
// (which edits), and the hit log the board keeps for the radar window.
import { toRaw } from 'vue';
import { parseUtc } from '../core/time';
import { persistInBackground } from '../core/userData';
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
/** The stored rules that could not be read, kept as their text: {texts, told}. */
export const RADAR_UNREAD_KEY = 'kavelt.radar.rules.unread';
export const RADAR_UNREAD_NOTICE = '有雷达策略无法读取，已另存其原文，其余策略照常生效';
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

/** Writes fail quietly: the in-memory state stays in force. False when nothing was written. */
export function writeStored(key: string, value: string): boolean {
  const store = storage();
  if (!store) return false;
  try {
    store.setItem(key, value);
    persistInBackground(key, value);
    return true;
  } catch {
    // Quota or a disabled store.
    return false;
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

interface UnreadRules {
  texts: string[];
  /** Whether the user has been told of the texts kept so far. */
  told: boolean;
}

function readUnread(): UnreadRules | null {
  const text = readStored(RADAR_UNREAD_KEY);
  if (text === null) return null;
  try {
    const r = JSON.parse(text) as UnreadRules;
    if (Array.isArray(r?.texts) && r.texts.every((t) => typeof t === 'string') && typeof r.told === 'boolean')
      return r;
  } catch {
    // Kept whole below.
  }
  return { texts: [text], told: true };
}

/**
 * Puts the texts of unreadable rules aside, each once (both windows may find
 * the same), for the user to be told of. False when they could not be
 * stored: the stored list must then stay as it is.
 */
function keepUnreadable(texts: readonly string[]): boolean {
  const kept = readUnread() ?? { texts: [], told: true };
  const fresh = texts.filter((t) => !kept.texts.includes(t));
  if (fresh.length === 0) return true;
  return writeStored(RADAR_UNREAD_KEY, JSON.stringify({ texts: [...kept.texts, ...fresh], told: false }));
}

/** The notice of rules put aside since the user was last told, once; null when there is none. */
export function takeRadarRulesNotice(): string | null {
  const kept = readUnread();
  if (!kept || kept.told) return null;
  writeStored(RADAR_UNREAD_KEY, JSON.stringify({ ...kept, told: true }));
  return RADAR_UNREAD_NOTICE;
}

/**
 * The stored rules. A rule that cannot be read is put aside under a key of
 * its own and the others stay: one damaged element must not cost the user
 * every rule. Only a text that holds no list at all gives way to the presets,
 * once it is kept; and so does a missing list, at the first start.
 */
export function loadRadarRules(): RadarRule[] {
  const text = readStored(RADAR_RULES_KEY);
  let list: unknown = null;
  if (text !== null) {
    try {
      list = JSON.parse(text);
    } catch {
      // No list: the presets below, once the text is kept.
    }
  }
  if (!Array.isArray(list)) {
    const presets = defaultRadarRules();
    if (text === null || keepUnreadable([text])) saveRadarRules(presets);
    return presets;
  }
  const readable = (list as unknown[]).filter(isRuleShape) as RadarRule[];
  if (readable.length < list.length) {
    const unreadable = (list as unknown[]).filter((x) => !isRuleShape(x)).map((x) => JSON.stringify(x));
    // Stored under their old names: a renamed name is written at the next save.
    if (keepUnreadable(unreadable)) saveRadarRules(readable);
  }
  return readable.map((rule) =>
    typeof rule.name === 'string' && Object.prototype.hasOwnProperty.call(LEGACY_RULE_NAMES, rule.name)
      ? { ...rule, name: LEGACY_RULE_NAMES[rule.name] }
      : rule,
  );
}

function num(value: unknown): number | null {
  return typeof value === 'number' && Number.isFinite(value) ? value : null;
}

function priceNumber(value: unknown): number | null {
  if (typeof value === 'number') return num(value);
  if (typeof value !== 'string' || value.trim() === '') return null;
  return num(Number(value));
}

/** NaN for a missing figure. */
interface OddsFacts {
  ah: number;
  ou: number;
  ho: number;
}

// Every OddsFacts comes from here, and the first holds NaN: its fields are
// then kept as floating-point numbers, whatever the lines. Were the first
// line a whole number, the engine would keep the field as an integer and
// throw away the code that read it at the first line of 2.25.
function oddsFactsOf(ah: number, ou: number, ho: number): OddsFacts {
  return { ah, ou, ho };
}

const NO_ODDS = oddsFactsOf(Number.NaN, Number.NaN, Number.NaN);
// The figures of an odds record, read once per record: a match's record is
// replaced when its quotes change, so a pass reads again only the few that
// moved since the last one, not a price text of every match.
const oddsFactsCache = new WeakMap<object, OddsFacts>();

function oddsFacts(snap: OddsSnapshot): OddsFacts {
  let facts = oddsFactsCache.get(snap);
  if (!facts) {
    facts = oddsFactsOf(
      slotOf(num(snap.ah?.line)),
      slotOf(num(snap.ou?.line)),
      slotOf(snap.ah ? priceNumber(snap.ah.homeOdd) : null),
    );
    oddsFactsCache.set(snap, facts);
  }
  return facts;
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

function parseKickoff(text: string): number {
  return parseUtc(text).getTime();
}

/** Offsets the server may add are honoured; a bare time is UTC. NaN when unreadable. */
function kickoffAt(text: string): number {
  return remembered(kickoffCache, text, parseKickoff);
}

/** Maps keyed by match id may come as a `Map` or a plain object. */
export type RadarMap<T> = ReadonlyMap<string, T> | Readonly<Record<string, T>>;

/**
 * A map's lookup, its kind told once when it is aimed rather than at every
 * match. One lookup serves every pass (see `LazyFacts`).
 */
class Lookup<T> {
  private map: ReadonlyMap<string, T> | null = null;
  private record: Readonly<Record<string, T>> | null = null;

  aim(source: RadarMap<T> | null | undefined): void {
    this.map = source instanceof Map ? source : null;
    this.record = source && !(source instanceof Map) ? (source as Readonly<Record<string, T>>) : null;
  }

  get(id: string): T | undefined {
    if (this.map !== null) return this.map.get(id);
    const rec = this.record;
    return rec !== null && Object.prototype.hasOwnProperty.call(rec, id) ? rec[id] : undefined;
  }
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

const RUN = 4; // index of the run's first reading, ahLine, homeOdd, ouLine
const RECLAIM = 256;

function sameReading(a: number, b: number): boolean {
  return a === b || (a !== a && b !== b);
}

function slotValue(x: number): number | null {
  return Number.isFinite(x) ? x : null;
}

/**
 * One match's odds history, compact. Every reading keeps its time, in the
 * order it was taken, as a plain list would; its three values (NaN for a
 * missing one) are kept once per run of equal readings, so a quiet match
 * costs one number per reading. Both arrays grow at their end and are cut at
 * their start.
 *
 * When the clock steps back, the readings stamped after it stay: they come
 * back into the windows as the clock catches up. Until they leave, the times
 * are out of order and a lookup reads them all instead of searching.
 */
export class RadarHistory {
  /** Reading times; times[k] is reading number `base + k`. */
  private times: number[] = [];
  private head = 0;
  private base = 0;
  /** Runs of equal readings, RUN numbers each; their first readings ascend. */
  private runs: number[] = [];
  private runHead = 0;
  private inOrder = true;

  /** Runs of equal readings held. */
  get length(): number {
    return (this.runs.length - this.runHead) / RUN;
  }

  /** Numbers held, reclaimed ones included: what the readings cost (8 bytes each). */
  get footprint(): number {
    return this.times.length + this.runs.length;
  }

  /**
   * Adds the reading taken at `point.at`, which is "now": readings taken more
   * than the keep window before it leave. A reading without a usable time is
   * not kept.
   */
  append(point: RadarHistoryPoint): void {
    const at = point.at;
    if (!Number.isFinite(at)) return;
    const t = this.times;
    if (t.length > this.head && at < t[t.length - 1]) this.inOrder = false;
    t.push(at);
    const ah = point.ahLine ?? Number.NaN;
    const home = point.homeOdd ?? Number.NaN;
    const ou = point.ouLine ?? Number.NaN;
    const r = this.runs;
    const last = r.length - RUN;
    const repeats =
      last >= this.runHead &&
      sameReading(r[last + 1], ah) &&
      sameReading(r[last + 2], home) &&
      sameReading(r[last + 3], ou);
    if (!repeats) r.push(this.base + t.length - 1, ah, home, ou);
    if (this.inOrder) this.trimInOrder(at - RADAR_HISTORY_KEEP_MS);
    else this.trimAll(at - RADAR_HISTORY_KEEP_MS);
  }

  private trimInOrder(cutoff: number): void {
    const t = this.times;
    const r = this.runs;
    while (this.head < t.length && t[this.head] < cutoff) this.head++;
    if (this.head === t.length) {
      this.clear();
      return;
    }
    const first = this.base + this.head;
    while (this.runHead + RUN < r.length && r[this.runHead + RUN] <= first) this.runHead += RUN;
    if (this.head >= RECLAIM && this.head * 2 >= t.length) {
      t.copyWithin(0, this.head);
      t.length -= this.head;
      this.base += this.head;
      this.head = 0;
    }
    if (this.runHead >= RECLAIM && this.runHead * 2 >= r.length) {
      r.copyWithin(0, this.runHead);
      r.length -= this.runHead;
      this.runHead = 0;
    }
  }

  /** Out of order: every reading is looked at, and the arrays are written anew. */
  private trimAll(cutoff: number): void {
    let leaving = false;
    for (let k = this.head; k < this.times.length && !leaving; k++) leaving = this.times[k] < cutoff;
    if (!leaving) return;
    const times: number[] = [];
    const runs: number[] = [];
    let inOrder = true;
    for (let i = 0; i < this.length; i++) {
      const run = this.runHead + i * RUN;
      const end = this.runEnd(i);
      let opened = false;
      for (let n = this.runs[run]; n < end; n++) {
        const at = this.times[n - this.base];
        if (at < cutoff) continue;
        if (times.length > 0 && at < times[times.length - 1]) inOrder = false;
        if (!opened) {
          runs.push(times.length, this.runs[run + 1], this.runs[run + 2], this.runs[run + 3]);
          opened = true;
        }
        times.push(at);
      }
    }
    this.times = times;
    this.runs = runs;
    this.head = this.base = this.runHead = 0;
    this.inOrder = inOrder;
  }

  private clear(): void {
    this.times.length = this.runs.length = 0;
    this.head = this.base = this.runHead = 0;
    this.inOrder = true;
  }

  /** Number of the reading after run `i`'s last. */
  private runEnd(i: number): number {
    const next = this.runHead + (i + 1) * RUN;
    return next < this.runs.length ? this.runs[next] : this.base + this.times.length;
  }

  /**
   * Index of the run holding the earliest reading within [now − window, now]
   * (the first taken, of readings at one time), or −1.
   */
  earliestIndex(now: number, window = RADAR_DROP_WINDOW_MS): number {
    const t = this.times;
    const from = now - window;
    let found = -1;
    if (this.inOrder) {
      let lo = this.head;
      let hi = t.length;
      while (lo < hi) {
        const mid = (lo + hi) >>> 1;
        if (t[mid] < from) lo = mid + 1;
        else hi = mid;
      }
      if (lo < t.length && t[lo] <= now) found = lo;
    } else {
      for (let k = this.head; k < t.length; k++) {
        if (t[k] >= from && t[k] <= now && (found < 0 || t[k] < t[found])) found = k;
      }
    }
    if (found < 0) return -1;
    // The last run that starts at or before that reading holds it.
    const n = this.base + found;
    let lo = 0;
    let hi = this.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >>> 1;
      if (this.runs[this.runHead + mid * RUN] <= n) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** Time of run `i`'s last reading. */
  at(i: number): number {
    return this.times[this.runEnd(i) - 1 - this.base];
  }

  ahLine(i: number): number | null {
    return slotValue(this.runs[this.runHead + i * RUN + 1]);
  }

  homeOdd(i: number): number | null {
    return slotValue(this.runs[this.runHead + i * RUN + 2]);
  }

  ouLine(i: number): number | null {
    return slotValue(this.runs[this.runHead + i * RUN + 3]);
  }

  /**
   * Copies run `i`'s readings into `to` at `ah`, `home` and `ou`, NaN for a
   * missing one. A reading handed back as a number is put on the heap when it
   * has a fraction, as lines and prices have: a radar pass reads one run of
   * every match whose quotes moved, and so made a collection every few passes.
   */
  readInto(i: number, to: Float64Array, ah: number, home: number, ou: number): void {
    const run = this.runHead + i * RUN;
    const r = this.runs;
    // NaN for a reading that is not finite, as `slotValue` reads it
    to[ah] = r[run + 1] - r[run + 1] === 0 ? r[run + 1] : Number.NaN;
    to[home] = r[run + 2] - r[run + 2] === 0 ? r[run + 2] : Number.NaN;
    to[ou] = r[run + 3] - r[run + 3] === 0 ? r[run + 3] : Number.NaN;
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

const NO_SOURCES: RadarSources = {};

/** The match's own figures (the minute), read with the match. */
const HAS_MATCH = 0;
const HAS_SCORE = 1;
const HAS_STATS = 2;
const HAS_ODDS = 4;
const HAS_PREV = 8;

// Slots of a match's figures in `LazyFacts`; NaN for a missing one.
const ELAPSED = 0;
const SCORE_HOME = 1;
const SCORE_AWAY = 2;
const DANGER_HOME = 3;
const DANGER_AWAY = 4;
const SHOTS_ON_HOME = 5;
const SHOTS_ON_AWAY = 6;
const AH_LINE = 7;
const OU_LINE = 8;
const HOME_ODD = 9;
const PREV_AH_LINE = 10;
const PREV_OU_LINE = 11;
const PREV_HOME_ODD = 12;
const FIGURES = 13;

function slotOf(x: number | null): number {
  return x ?? Number.NaN;
}

/** What a condition's figure is worked out from. */
interface FigureSource {
  readonly status: string | null;
  readonly kickoffTime: string | null;
  readonly now: number;
  /** The figures by slot, NaN for a missing one, with those of `source` read. */
  need(source: number): Float64Array;
}

const FACT_SLOTS: ReadonlyArray<readonly [keyof RadarFacts, number]> = [
  ['elapsed', ELAPSED],
  ['scoreHome', SCORE_HOME],
  ['scoreAway', SCORE_AWAY],
  ['dangerHome', DANGER_HOME],
  ['dangerAway', DANGER_AWAY],
  ['shotsOnHome', SHOTS_ON_HOME],
  ['shotsOnAway', SHOTS_ON_AWAY],
  ['ahLine', AH_LINE],
  ['ouLine', OU_LINE],
  ['homeOdd', HOME_ODD],
  ['prevAhLine', PREV_AH_LINE],
  ['prevOuLine', PREV_OU_LINE],
  ['prevHomeOdd', PREV_HOME_ODD],
];

/** The figures of facts given whole, for a condition tested apart from a pass. */
class PlainFigures implements FigureSource {
  readonly status: string | null;
  readonly kickoffTime: string | null;
  private readonly figures = new Float64Array(FIGURES);

  constructor(
    facts: RadarFacts,
    readonly now: number,
  ) {
    this.status = facts.status;
    this.kickoffTime = facts.kickoffTime;
    for (const [key, slot] of FACT_SLOTS) this.figures[slot] = slotOf(num(facts[key]));
  }

  need(): Float64Array {
    return this.figures;
  }
}

/**
 * The facts of one match, each source read when a condition first asks for
 * it: a pass over the whole board reads, for most matches, only the one or
 * two facts that already fail every rule.
 *
 * The board's passes share one instance (`passFacts`), aimed at a pass's
 * sources for each piece of its walk. The engine's optimised code for the
 * walk checks this object's hidden class; a new object per pass let that
 * class die with its pass at the next full collection, which threw the
 * code away and had it compiled again in the next pass, every few seconds.
 * The figures are kept in a typed array for the same reason: a field that
 * held null and is first given a number changes its kind in the hidden
 * class, and that too throws the code away.
 */
class LazyFacts implements RadarFacts, FigureSource {
  id = '';
  status: string | null = null;
  kickoffTime: string | null = null;
  now = Number.NaN;
  private match: Match | null = null;
  private read = 0;
  private found = false;
  private readonly figures = new Float64Array(FIGURES);
  private readonly oddsOf = new Lookup<OddsSnapshot>();
  private readonly statsOf = new Lookup<LiveStats>();
  private readonly historyOf = new Lookup<RadarHistoryInput>();

  aim(sources: RadarSources): void {
    this.oddsOf.aim(sources.odds);
    this.statsOf.aim(sources.stats);
    this.historyOf.aim(sources.history);
  }

  /** Lets go of the sources and the last match, so that they do not outlive their board. */
  release(): void {
    this.aim(NO_SOURCES);
    this.match = null;
  }

  reset(match: Match, now: number): void {
    this.match = match;
    this.now = now;
    this.read = 0;
    this.id = String(match.id);
    this.status = typeof match.status === 'string' ? match.status : null;
    this.figures[ELAPSED] = slotOf(num(match.elapsed));
    this.kickoffTime = typeof match.kickoffTime === 'string' ? match.kickoffTime : null;
  }

  private readScore(): void {
    const score = scoreFacts(this.match?.score);
    this.figures[SCORE_HOME] = slotOf(score.home);
    this.figures[SCORE_AWAY] = slotOf(score.away);
    this.read |= HAS_SCORE;
  }

  private readStats(): void {
    const live = this.statsOf.get(this.id);
    const f = this.figures;
    f[DANGER_HOME] = slotOf(num(live?.homeDangerousAttacks));
    f[DANGER_AWAY] = slotOf(num(live?.awayDangerousAttacks));
    f[SHOTS_ON_HOME] = slotOf(num(live?.homeShotsOnTarget));
    f[SHOTS_ON_AWAY] = slotOf(num(live?.awayShotsOnTarget));
    this.read |= HAS_STATS;
  }

  private readOdds(): void {
    const snap = this.oddsOf.get(this.id);
    const facts = snap ? oddsFacts(snap) : NO_ODDS;
    const f = this.figures;
    f[AH_LINE] = facts.ah;
    f[OU_LINE] = facts.ou;
    f[HOME_ODD] = facts.ho;
    this.read |= HAS_ODDS;
  }

  private readPrev(): void {
    const history = this.historyOf.get(this.id);
    const f = this.figures;
    f[PREV_AH_LINE] = f[PREV_OU_LINE] = f[PREV_HOME_ODD] = Number.NaN;
    this.found = false;
    if (history instanceof RadarHistory) {
      const i = history.earliestIndex(this.now);
      if (i >= 0) {
        this.found = true;
        history.readInto(i, f, PREV_AH_LINE, PREV_HOME_ODD, PREV_OU_LINE);
      }
    } else if (history) {
      const prev = earliestPointInWindow(history, this.now);
      this.found = prev !== null;
      f[PREV_AH_LINE] = slotOf(num(prev?.ahLine));
      f[PREV_OU_LINE] = slotOf(num(prev?.ouLine));
      f[PREV_HOME_ODD] = slotOf(num(prev?.homeOdd));
    }
    this.read |= HAS_PREV;
  }

  need(source: number): Float64Array {
    if ((this.read & source) !== source) {
      if (source === HAS_SCORE) this.readScore();
      else if (source === HAS_STATS) this.readStats();
      else if (source === HAS_ODDS) this.readOdds();
      else this.readPrev();
    }
    return this.figures;
  }

  private figure(slot: number, source: number): number | null {
    return slotValue(this.need(source)[slot]);
  }

  /** Whether the drop window holds a reading: without one, no drop condition holds. */
  get hasPrev(): boolean {
    if (!(this.read & HAS_PREV)) this.readPrev();
    return this.found;
  }

  get elapsed(): number | null {
    return slotValue(this.figures[ELAPSED]);
  }
  get scoreHome(): number | null {
    return this.figure(SCORE_HOME, HAS_SCORE);
  }
  get scoreAway(): number | null {
    return this.figure(SCORE_AWAY, HAS_SCORE);
  }
  get dangerHome(): number | null {
    return this.figure(DANGER_HOME, HAS_STATS);
  }
  get dangerAway(): number | null {
    return this.figure(DANGER_AWAY, HAS_STATS);
  }
  get shotsOnHome(): number | null {
    return this.figure(SHOTS_ON_HOME, HAS_STATS);
  }
  get shotsOnAway(): number | null {
    return this.figure(SHOTS_ON_AWAY, HAS_STATS);
  }
  get ahLine(): number | null {
    return this.figure(AH_LINE, HAS_ODDS);
  }
  get ouLine(): number | null {
    return this.figure(OU_LINE, HAS_ODDS);
  }
  get homeOdd(): number | null {
    return this.figure(HOME_ODD, HAS_ODDS);
  }
  get prevAhLine(): number | null {
    return this.figure(PREV_AH_LINE, HAS_PREV);
  }
  get prevOuLine(): number | null {
    return this.figure(PREV_OU_LINE, HAS_PREV);
  }
  get prevHomeOdd(): number | null {
    return this.figure(PREV_HOME_ODD, HAS_PREV);
  }
}

export function buildRadarFacts(
  match: Match,
  odds: RadarMap<OddsSnapshot> | null | undefined,
  stats: RadarMap<LiveStats> | null | undefined,
  history: RadarMap<RadarHistoryInput> | null | undefined,
  now: number,
): RadarFacts {
  const f = new LazyFacts();
  f.aim({ odds, stats, history });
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

// Where `figureOf` leaves the figure it found. A figure passed back as a
// number would be put on the heap whenever it has a fraction (a line, a
// drop): a few thousand objects a pass, and so a share of the collections
// that fall into the radar's tasks.
const FIGURE = new Float64Array(1);

/**
 * Works out the figure a condition tests and its reason shows (the minute,
 * the difference, the drop…; 0 for a draw) into `FIGURE[0]`; false when an
 * input is missing. A drop is the earlier reading less the current one, so a
 * rise gives a negative drop.
 */
function figureOf(key: RadarConditionKey, src: FigureSource): boolean {
  let x: number;
  switch (key) {
    case 'elapsedMin':
    case 'elapsedMax':
      x = src.need(HAS_MATCH)[ELAPSED];
      break;
    case 'draw': {
      const f = src.need(HAS_SCORE);
      // NaN, never equal, for a missing side
      x = f[SCORE_HOME] === f[SCORE_AWAY] ? 0 : Number.NaN;
      break;
    }
    case 'dangerDiff': {
      const f = src.need(HAS_STATS);
      x = Math.abs(f[DANGER_HOME] - f[DANGER_AWAY]);
      break;
    }
    case 'shotsOn': {
      const f = src.need(HAS_STATS);
      x = f[SHOTS_ON_HOME] + f[SHOTS_ON_AWAY];
      break;
    }
    case 'ouLineMax':
      x = src.need(HAS_ODDS)[OU_LINE];
      break;
    case 'kickoffWithin': {
      if (src.status !== 'NS' || !src.kickoffTime) return false;
      const kickoff = kickoffAt(src.kickoffTime);
      x = Number.isFinite(kickoff) ? (kickoff - src.now) / 60_000 : Number.NaN;
      break;
    }
    // The earlier reading first: most matches have none, and then the
    // current quote need not be read.
    case 'ahDrop': {
      const earlier = src.need(HAS_PREV)[PREV_AH_LINE];
      if (earlier !== earlier) return false;
      x = earlier - src.need(HAS_ODDS)[AH_LINE];
      break;
    }
    case 'homeOddDrop': {
      const earlier = src.need(HAS_PREV)[PREV_HOME_ODD];
      if (earlier !== earlier) return false;
      x = earlier - src.need(HAS_ODDS)[HOME_ODD];
      break;
    }
    case 'ouDrop': {
      const earlier = src.need(HAS_PREV)[PREV_OU_LINE];
      if (earlier !== earlier) return false;
      x = earlier - src.need(HAS_ODDS)[OU_LINE];
      break;
    }
    default:
      return false;
  }
  FIGURE[0] = x;
  return x === x;
}

/** The conditions on a fall over the drop window: they hold only on a fall. */
export function isDropCondition(key: unknown): boolean {
  return key === 'ahDrop' || key === 'homeOddDrop' || key === 'ouDrop';
}

/** `lo` and `hi`: the condition's value less and plus the tolerance. */
function figureHolds(key: RadarConditionKey, figure: number, lo: number, hi: number): boolean {
  switch (key) {
    case 'draw':
      return true;
    case 'elapsedMax':
    case 'ouLineMax':
      return figure <= hi;
    case 'kickoffWithin':
      return figure >= 0 && figure <= hi;
    case 'ahDrop':
    case 'homeOddDrop':
    case 'ouDrop':
      // A value of 0 or less would otherwise hold on no move, or on a rise.
      return figure > RADAR_EPSILON && figure >= lo;
    default:
      return figure >= lo;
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

/**
 * A condition as a pass tests it, its bounds worked out once; null when it
 * can never hold (unknown key, missing value).
 */
interface LiveCondition {
  key: RadarConditionKey;
  lo: number;
  hi: number;
}

function liveCondition(condition: RadarCondition | null | undefined): LiveCondition | null {
  const def = conditionDef(condition?.key);
  if (!condition || !def) return null;
  const v = num(condition.value);
  if (def.needsValue && v === null) return null;
  return { key: condition.key, lo: (v ?? 0) - RADAR_EPSILON, hi: (v ?? 0) + RADAR_EPSILON };
}

function holds(c: LiveCondition, src: FigureSource): boolean {
  return figureOf(c.key, src) && figureHolds(c.key, FIGURE[0], c.lo, c.hi);
}

export function evaluateCondition(
  condition: RadarCondition | null | undefined,
  facts: RadarFacts,
  now: number,
): ConditionOutcome {
  const c = liveCondition(condition);
  if (!c) return NO;
  const src = facts instanceof LazyFacts && facts.now === now ? facts : new PlainFigures(facts, now);
  if (!figureOf(c.key, src)) return NO;
  const figure = FIGURE[0];
  if (!figureHolds(c.key, figure, c.lo, c.hi)) return NO;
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
  /** Its OR conditions hold only for a match with a reading in the drop window. */
  orNeedsPrev: boolean;
}

function liveRule(stored: RadarRule | null | undefined): LiveRule | null {
  const rule = toRaw(stored);
  if (!rule || rule.enabled !== true) return null;
  const and = conditionsOf(rule.and);
  const or = conditionsOf(rule.or);
  if (and.length === 0 && or.length === 0) return null;
  const live: LiveRule = { rule, id: `${rule.id}`, and: [], or: [], orNeedsPrev: false };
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
  live.orNeedsPrev = live.or.length > 0 && live.or.every((c) => isDropCondition(c.key));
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

// Index loops: until the engine optimises them, the loops that run for every
// match allocate nothing, where a for-of makes an iterator and its results.
function ruleHolds(r: LiveRule, facts: LazyFacts): boolean {
  const { and, or } = r;
  for (let i = 0; i < and.length; i++) if (!holds(and[i], facts)) return false;
  if (or.length === 0) return true;
  if (r.orNeedsPrev && !facts.hasPrev) return false;
  for (let i = 0; i < or.length; i++) if (holds(or[i], facts)) return true;
  return false;
}

/**
 * The radar watches matches that are still to be played or being played: a
 * finished one stays on the board for two days, and rules without a status
 * condition (a draw, a late minute) would otherwise announce its final state
 * again at every cooldown.
 */
function isFinished(match: Match): boolean {
  return match.status === 'FINISHED';
}

/** Matches a pass looks at between two readings of the clock. */
const MATCHES_PER_CLOCK = 32;

/**
 * Main-thread time one piece of a pass may take. Before the engine has
 * optimised the pass's code (its first passes, and again whenever new kinds
 * of records send it back) a walk over 2,000 matches costs 5-15 ms: the
 * board runs it in pieces of this size, one task each.
 */
export const RADAR_SLICE_MS = 2;

/**
 * One evaluation pass over the matches: every rule that holds and is out of
 * its cooldown for a match fires once, in match order then rule order.
 * Finished matches are not evaluated. It may be walked in pieces (`run` with
 * a deadline); each match is evaluated once, when the walk reaches it, and
 * the matches are those of the list the pass began with.
 */
export class RadarPass {
  /** The fires so far, in order. */
  readonly fires: RadarFire[] = [];
  private readonly live: LiveRule[] = [];
  private readonly list: readonly Match[];
  private next = 0;
  private over = false;

  constructor(
    rules: readonly RadarRule[],
    matches: readonly Match[],
    private readonly maps: RadarSources,
    private readonly state: RadarPassState,
    readonly now: number,
  ) {
    // Rules are read once per pass; the reason text is written only for a fire.
    for (const rule of rules) {
      const l = liveRule(rule);
      if (l) this.live.push(l);
    }
    // The list or its records may be reactive: the pass reads the plain ones.
    this.list = toRaw(matches);
  }

  get done(): boolean {
    return this.over;
  }

  /**
   * Walks on until the pass is over, or until `performance.now()` reaches
   * `until`; true when the pass is over.
   */
  run(until = Infinity): boolean {
    if (this.over) return true;
    const { list, live, state, now } = this;
    const cooldown = state.cooldown;
    const end = live.length === 0 ? 0 : list.length;
    let m = this.next;
    passFacts.aim(this.maps);
    while (m < end) {
      const from = m;
      m = walk(list, from, Math.min(from + MATCHES_PER_CLOCK, end), live, now);
      if (held.length > 0) settle(list, live, cooldown, now, this.fires);
      if (m < end && performance.now() >= until) break;
    }
    passFacts.release();
    this.next = m;
    if (m < end) return false;
    this.over = true;
    if (cooldown.size > COOLDOWN_TRIM_KEYS) {
      for (const [key, at] of cooldown) {
        if (now - at > COOLDOWN_TRIM_AGE_MS) cooldown.delete(key);
      }
    }
    return true;
  }
}

/** The facts every pass reads its matches through, aimed at the pass's sources for each piece. */
const passFacts = new LazyFacts();

/** The rules that held in the last walk: match index, rule index, in order. */
const held: number[] = [];

/**
 * Evaluates matches `from` up to `to`, the pass's only work per match, and
 * answers `to`. The rules that hold are noted in `held`, for `settle`.
 *
 * A function apart from the pass object, so that the engine's code for it
 * depends on no object that lives only as long as one pass, and apart from
 * the few rules that hold, so that it stays small. It walks only a few
 * matches per call: the engine replaces the code of a function that is
 * still running a long loop when it decides to optimise it (on-stack
 * replacement), and does so at once, on this thread, several milliseconds
 * within the radar's task. A short call ends first, and the next one starts
 * the optimisation in the background.
 */
function walk(
  list: readonly Match[],
  from: number,
  to: number,
  live: readonly LiveRule[],
  now: number,
): number {
  const facts = passFacts;
  for (let m = from; m < to; m++) {
    const match = toRaw(list[m]);
    if (!match || match.id === undefined || match.id === null || isFinished(match)) continue;
    facts.reset(match, now);
    for (let i = 0; i < live.length; i++) if (ruleHolds(live[i], facts)) held.push(m, i);
  }
  return to;
}

/** The rules noted in `held`, in order: each fires unless it is in its cooldown for the match. */
function settle(
  list: readonly Match[],
  live: readonly LiveRule[],
  cooldown: Map<string, number>,
  now: number,
  fires: RadarFire[],
): void {
  for (let k = 0; k < held.length; k += 2) {
    const match = toRaw(list[held[k]]);
    const r = live[held[k + 1]];
    passFacts.reset(match, now);
    const key = `${r.id}|${passFacts.id}`;
    if (!canRefire(cooldown.get(key), now)) continue;
    const reason = evaluateRule(r.rule, passFacts, now);
    if (reason === null) continue;
    cooldown.set(key, now);
    fires.push(buildRadarFire(r.rule, match, reason));
  }
  held.length = 0;
}

/** A whole evaluation pass at once; its fires in order. */
export function runRadarPass(
  rules: readonly RadarRule[],
  matches: readonly Match[],
  maps: RadarSources,
  state: RadarPassState,
  now: number,
): RadarFire[] {
  const pass = new RadarPass(rules, matches, maps, state, now);
  pass.run();
  return pass.fires;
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
