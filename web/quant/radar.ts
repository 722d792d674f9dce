// The alert radar: user rules over live facts of a match, the stored rule
// list shared by the main window (which evaluates) and the radar window
// (which edits), and the hit log the board keeps for the radar window.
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

function scoreFacts(score: unknown): { home: number | null; away: number | null } {
  if (typeof score !== 'string' || score === '') return { home: null, away: null };
  try {
    const obj: unknown = JSON.parse(score);
    if (obj === null || typeof obj !== 'object' || Array.isArray(obj)) return { home: null, away: null };
    const o = obj as Record<string, unknown>;
    const full = o.fulltime;
    if (full !== null && typeof full === 'object' && !Array.isArray(full)) {
      const f = full as Record<string, unknown>;
      return { home: num(f.home), away: num(f.away) };
    }
    return { home: num(o.home), away: num(o.away) };
  } catch {
    return { home: null, away: null };
  }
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

export function buildRadarFacts(
  match: Match,
  odds: RadarMap<OddsSnapshot> | null | undefined,
  stats: RadarMap<LiveStats> | null | undefined,
  history: RadarMap<readonly RadarHistoryPoint[]> | null | undefined,
  now: number,
): RadarFacts {
  const id = String(match.id);
  const score = scoreFacts(match.score);
  const live = lookup(stats, id);
  const snap = lookup(odds, id);
  const prev = earliestPointInWindow(lookup(history, id), now);
  return {
    id,
    status: typeof match.status === 'string' ? match.status : null,
    elapsed: num(match.elapsed),
    kickoffTime: typeof match.kickoffTime === 'string' ? match.kickoffTime : null,
    scoreHome: score.home,
    scoreAway: score.away,
    dangerHome: num(live?.homeDangerousAttacks),
    dangerAway: num(live?.awayDangerousAttacks),
    shotsOnHome: num(live?.homeShotsOnTarget),
    shotsOnAway: num(live?.awayShotsOnTarget),
    ahLine: num(snap?.ah?.line),
    ouLine: num(snap?.ou?.line),
    homeOdd: snap?.ah ? priceNumber(snap.ah.homeOdd) : null,
    prevAhLine: num(prev?.ahLine),
    prevOuLine: num(prev?.ouLine),
    prevHomeOdd: num(prev?.homeOdd),
  };
}

export interface ConditionOutcome {
  ok: boolean;
  reason: string;
}

const NO: ConditionOutcome = { ok: false, reason: '' };

function yes(reason: string): ConditionOutcome {
  return { ok: true, reason };
}

function drop(earlier: number | null, current: number | null, v: number, label: string): ConditionOutcome {
  if (earlier === null || current === null) return NO;
  const d = earlier - current;
  return d >= v - RADAR_EPSILON ? yes(label + d.toFixed(2)) : NO;
}

export function evaluateCondition(
  condition: RadarCondition | null | undefined,
  facts: RadarFacts,
  now: number,
): ConditionOutcome {
  const def = conditionDef(condition?.key);
  if (!condition || !def) return NO;
  const v = num(condition.value);
  if (def.needsValue && v === null) return NO;
  const value = v as number;
  const eps = RADAR_EPSILON;
  switch (condition.key) {
    case 'elapsedMin':
      return facts.elapsed !== null && facts.elapsed >= value - eps ? yes(`${facts.elapsed}'`) : NO;
    case 'elapsedMax':
      return facts.elapsed !== null && facts.elapsed <= value + eps ? yes(`${facts.elapsed}'`) : NO;
    case 'draw':
      return facts.scoreHome !== null && facts.scoreAway !== null && facts.scoreHome === facts.scoreAway
        ? yes('平局')
        : NO;
    case 'dangerDiff': {
      if (facts.dangerHome === null || facts.dangerAway === null) return NO;
      const d = Math.abs(facts.dangerHome - facts.dangerAway);
      return d >= value - eps ? yes(`危攻差${d}`) : NO;
    }
    case 'shotsOn': {
      if (facts.shotsOnHome === null || facts.shotsOnAway === null) return NO;
      const s = facts.shotsOnHome + facts.shotsOnAway;
      return s >= value - eps ? yes(`射正${s}`) : NO;
    }
    case 'ouLineMax':
      return facts.ouLine !== null && facts.ouLine <= value + eps ? yes(`大小${facts.ouLine}`) : NO;
    case 'kickoffWithin': {
      if (facts.status !== 'NS' || !facts.kickoffTime) return NO;
      // Offsets the server may add are honoured; a bare time is UTC.
      const kickoff = parseUtc(facts.kickoffTime).getTime();
      if (!Number.isFinite(kickoff)) return NO;
      const minutes = (kickoff - now) / 60_000;
      return minutes >= 0 && minutes <= value + eps ? yes(`临场${Math.round(minutes)}min`) : NO;
    }
    case 'ahDrop':
      return drop(facts.prevAhLine, facts.ahLine, value, '亚盘降');
    case 'homeOddDrop':
      return drop(facts.prevHomeOdd, facts.homeOdd, value, '主水降');
    case 'ouDrop':
      return drop(facts.prevOuLine, facts.ouLine, value, '大小降');
    default:
      return NO;
  }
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

/**
 * One evaluation pass over the matches: every rule that holds and is out of
 * its cooldown for a match fires once, in match order then rule order.
 */
export function runRadarPass(
  rules: readonly RadarRule[],
  matches: readonly Match[],
  maps: {
    odds?: RadarMap<OddsSnapshot> | null;
    stats?: RadarMap<LiveStats> | null;
    history?: RadarMap<readonly RadarHistoryPoint[]> | null;
  },
  state: RadarPassState,
  now: number,
): RadarFire[] {
  const fires: RadarFire[] = [];
  for (const match of matches) {
    if (!match || match.id === undefined || match.id === null) continue;
    const facts = buildRadarFacts(match, maps.odds, maps.stats, maps.history, now);
    for (const rule of rules) {
      if (!rule || rule.enabled !== true) continue;
      const reason = evaluateRule(rule, facts, now);
      if (reason === null) continue;
      const key = `${rule.id}|${facts.id}`;
      if (!canRefire(state.cooldown.get(key), now)) continue;
      state.cooldown.set(key, now);
      fires.push(buildRadarFire(rule, match, reason));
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
