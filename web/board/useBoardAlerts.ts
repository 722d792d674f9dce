// What the board does on a goal and on a radar fire, and how it answers the
// radar window: locate, clear, replay, and the radar keys in storage.
import { onScopeDispose, toRaw, type ComputedRef } from 'vue';
import { inNextTask } from '../core/afterPaint';
import { emit, listen } from '../core/bridge';
import { alertGoal, loadGoalAlertSettings } from '../live/goalAlert';
import { GOAL_SCORED_EVENT, type GoalEvent, type ScoredGoal } from '../live/goals';
import { playRadarSound } from '../live/tones';
import type { Match } from '../live/match';
import {
  buildRadarHit,
  pruneRadarHits,
  RADAR_CLEAR_EVENT,
  RADAR_CLEAR_KEY,
  RADAR_HELLO_EVENT,
  RADAR_HIT_EVENT,
  RADAR_HITS_KEY,
  RADAR_KEY_PREFIX,
  RADAR_LOCATE_EVENT,
  RADAR_LOCATE_KEY,
  readStoredHits,
  type RadarFire,
} from '../quant/radar';
import { isNarrowed } from './boardFilters';
import { readJson, writeText, type BoardState, type GoalBanner } from './boardState';

export const GOAL_BANNER_MS = 30_000;
export const GOAL_BANNERS_MAX = 5;
export const GOAL_FLASH_MS = 8000;
export const RADAR_CARD_MS = 12_000;
export const RADAR_CARDS_MAX = 3;
export const RADAR_REPLAY_MAX = 40;
export const STORAGE_POLL_MS = 1000;

export interface RadarHandle {
  sound?: unknown;
  reload?: () => void;
}

export interface BoardAlertsOptions {
  state: BoardState;
  filtered: ComputedRef<Match[]>;
  /** The hidden radar panel, once mounted. */
  radar: () => RadarHandle | null;
  /** Whether the widget window, the only receiver of goal events, is open. */
  widgetOpen: () => Promise<boolean>;
}

function soundOf(radar: RadarHandle | null): string {
  const s = radar?.sound as { value?: unknown } | string | undefined;
  if (typeof s === 'string') return s;
  return typeof s?.value === 'string' ? s.value : 'radar';
}

export function useBoardAlerts(options: BoardAlertsOptions) {
  const { state, filtered } = options;
  let bannerKey = 0;
  let lastClearAt = 0;
  let lastLocateAt = 0;
  let gone = false;
  const timeouts = new Set<ReturnType<typeof setTimeout>>();
  const unlisteners: Array<() => void> = [];

  function later(ms: number, fn: () => void) {
    const t = setTimeout(() => {
      timeouts.delete(t);
      fn();
    }, ms);
    timeouts.add(t);
    return t;
  }

  const findMatch = (id: string) => state.matches.value.find((m) => m.id === id);
  // for reading names and scores: no reactive proxies on the way
  const findPlain = (id: string) => toRaw(state.matches.value).find((m) => m.id === id);

  // The log outlives the board: coming back must add to it, not start it anew.
  state.radarHits.value = readStoredHits(Date.now()) ?? [];

  /** match id → when its row stops flashing */
  const flashUntil = new Map<string, number>();

  function endFlashes() {
    const now = Date.now();
    for (const [id, until] of flashUntil) {
      if (until > now) continue;
      flashUntil.delete(id);
      state.goalFlashIds.delete(id);
    }
  }

  /**
   * The goals one look at the feed or a list found, together: one banner
   * update, one timer for their banners and one for their flashes, and one
   * tone however many goals fell at once (they would sound as one anyway).
   */
  function handleGoals(goals: readonly GoalEvent[]) {
    if (goals.length === 0) return;
    // Read plain, once: a hundred goals would each walk the reactive list.
    const pinnedList = toRaw(state.pinnedIds.value);
    const pinned = new Set(pinnedList);
    const narrowed = isNarrowed(state.filters, pinnedList.length);
    let shown: Set<string> | null = null;
    // A burst's goals find their matches in one walk of the list; a lookup
    // of every match would be rebuilt on each burst for a handful of goals.
    // An indexed walk: code that runs once a burst is seldom optimised, and
    // until it is, for...of makes an object for each of the 2,000 steps.
    let byId: Map<string, Match> | null = null;
    if (goals.length > 1) {
      const ids = new Set(goals.map((g) => g.matchId));
      byId = new Map();
      const list = toRaw(state.matches.value);
      for (let i = 0; i < list.length; i++) if (ids.has(list[i].id)) byId.set(list[i].id, list[i]);
    }
    const settings = loadGoalAlertSettings();
    let toned = false;
    const now = Date.now();
    const banners: GoalBanner[] = [];
    const scored: ScoredGoal[] = [];
    for (const goal of goals) {
      if (narrowed && !pinned.has(goal.matchId)) {
        shown ??= new Set(toRaw(filtered.value).map((m) => m.id));
        if (!shown.has(goal.matchId)) continue;
      }
      const m = byId ? byId.get(goal.matchId) : findPlain(goal.matchId);
      const homeName = m ? m.homeTeamNameI18n || m.homeTeamName || '' : '';
      const awayName = m ? m.awayTeamNameI18n || m.awayTeamName || '' : '';
      const { played } = alertGoal(goal, {
        role: 'main',
        mainAlive: true,
        settings: toned ? { ...settings, sound: false } : settings,
        pinnedIds: pinned,
        teamName: goal.side === 'home' ? homeName : awayName,
      });
      toned ||= played;
      banners.push({
        key: ++bannerKey,
        matchId: goal.matchId,
        side: goal.side,
        home: goal.home,
        away: goal.away,
        homeName,
        awayName,
        elapsed: goal.elapsed,
      });
      // A second goal restarts the row's 8 s.
      flashUntil.set(goal.matchId, now + GOAL_FLASH_MS);
      state.goalFlashIds.add(goal.matchId);
      scored.push({ ...goal, homeName, awayName });
    }
    // One event for the lot: each event is a round trip through the shell,
    // and a busy minute brings a hundred goals at once.
    if (scored.length > 0) {
      void options.widgetOpen().then((open) => {
        if (open)
          void emit(GOAL_SCORED_EVENT, scored.length === 1 ? scored[0] : scored).catch(() => undefined);
      });
    }
    if (banners.length === 0) return;
    const kept = [...state.goalBanners.value, ...banners].slice(-GOAL_BANNERS_MAX);
    state.goalBanners.value = kept;
    const keys = new Set(banners.map((b) => b.key).filter((k) => kept.some((b) => b.key === k)));
    if (keys.size > 0) later(GOAL_BANNER_MS, () => dismissBanners(keys));
    later(GOAL_FLASH_MS, endFlashes);
  }

  function dismissBanners(keys: ReadonlySet<number>) {
    state.goalBanners.value = state.goalBanners.value.filter((b) => !keys.has(b.key));
  }

  function dismissBanner(key: number) {
    dismissBanners(new Set([key]));
  }

  // A radar pass hands over its fires while it walks the matches; they are
  // shown, logged, sent and sounded in a task after it, in their order, so
  // that the pass stays one short walk and the log is written once.
  let firesDue: RadarFire[] = [];

  function handleFire(fire: RadarFire) {
    firesDue.push(fire);
    if (firesDue.length === 1) inNextTask(takeFires);
  }

  function takeFires() {
    const fires = firesDue;
    firesDue = [];
    if (gone || fires.length === 0) return;
    const now = Date.now();
    let hits = state.radarHits.value;
    let cards = state.radarCards.value;
    for (const fire of fires) {
      cards = [fire, ...cards].slice(0, RADAR_CARDS_MAX);
      const hit = buildRadarHit(fire, findPlain(fire.matchId), now, hits);
      hits = pruneRadarHits([hit, ...hits], now);
      void emit(RADAR_HIT_EVENT, hit).catch(() => undefined);
      later(RADAR_CARD_MS, () => {
        state.radarCards.value = state.radarCards.value.filter((c) => c !== fire);
      });
    }
    // One sound for the fires of a pass: started together, copies of one tone
    // add up to a single louder one that clips.
    playRadarSound(soundOf(options.radar()));
    state.radarCards.value = cards;
    state.radarHits.value = hits;
    writeText(RADAR_HITS_KEY, JSON.stringify(hits));
  }

  function locate(matchId: unknown) {
    if (matchId === null || matchId === undefined) return;
    const m = findMatch(String(matchId));
    if (!m) return;
    state.selected.value = m;
    state.tab.value = 'odds';
  }

  function clear() {
    state.radarHits.value = [];
    state.radarCards.value = [];
    writeText(RADAR_HITS_KEY, '[]');
  }

  function replay() {
    for (const hit of state.radarHits.value.slice(0, RADAR_REPLAY_MAX)) {
      void emit(RADAR_HIT_EVENT, hit).catch(() => undefined);
    }
  }

  function readStamp(key: string): { at: number; matchId?: unknown } | null {
    const v = readJson(key) as { at?: unknown; matchId?: unknown } | null;
    if (!v || typeof v !== 'object') return null;
    return { at: typeof v.at === 'number' ? v.at : 0, matchId: v.matchId };
  }

  function checkClear() {
    const rec = readStamp(RADAR_CLEAR_KEY);
    if (rec && rec.at !== 0 && rec.at !== lastClearAt) {
      lastClearAt = rec.at;
      clear();
    }
  }

  function checkLocate() {
    const rec = readStamp(RADAR_LOCATE_KEY);
    if (rec && rec.at !== 0 && rec.at !== lastLocateAt) {
      lastLocateAt = rec.at;
      if (rec.matchId !== undefined) locate(rec.matchId);
    }
  }

  function onStorage(e: StorageEvent) {
    if (e.key === RADAR_CLEAR_KEY && e.newValue !== null) {
      checkClear();
    } else if (e.key === RADAR_LOCATE_KEY && e.newValue !== null) {
      const rec = readStamp(RADAR_LOCATE_KEY);
      if (rec) {
        // Taking the stamp keeps the storage poll from locating a second time.
        if (rec.at) lastLocateAt = rec.at;
        locate(rec.matchId);
      }
    } else if (e.key?.startsWith(RADAR_KEY_PREFIX)) {
      options.radar()?.reload?.();
    }
  }

  window.addEventListener('storage', onStorage);
  const poll = setInterval(() => {
    checkClear();
    checkLocate();
  }, STORAGE_POLL_MS);

  const subscriptions: Array<[string, (payload: unknown) => void]> = [
    [RADAR_LOCATE_EVENT, (p) => locate(p)],
    [RADAR_CLEAR_EVENT, () => clear()],
    [RADAR_HELLO_EVENT, () => replay()],
  ];
  for (const [event, handler] of subscriptions) {
    listen(event, (e) => handler(e.payload))
      .then((off) => (gone ? off() : unlisteners.push(off)))
      .catch(() => undefined);
  }

  onScopeDispose(() => {
    gone = true;
    window.removeEventListener('storage', onStorage);
    clearInterval(poll);
    for (const t of timeouts) clearTimeout(t);
    timeouts.clear();
    for (const off of unlisteners) off();
  });

  return { handleGoals, handleFire, locate, clear, dismissBanner };
}
