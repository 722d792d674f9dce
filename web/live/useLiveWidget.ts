// The live-score widget's state. It mirrors the main window's board through
// `live://tick`, `live://pins` and `goal://scored`; when the ticks stop for
// more than 25 s it fetches the live matches itself every 30 s, until the
// next tick arrives.
import { computed, onScopeDispose, ref, shallowRef } from 'vue';
import { AFTER_PAINT_FALLBACK_MS } from '../core/afterPaint';
import { api, apiPath } from '../core/api';
import { closeWindow, emit, errorText, listen, setAlwaysOnTop } from '../core/bridge';
import { WIDGET_OPEN_KEY } from '../core/extraWindows';
import { getAccessToken } from '../core/session';
import { alertGoal } from './goalAlert';
import {
  GOAL_SCORED_EVENT,
  LIVE_PINS_EVENT,
  LIVE_TICK_EVENT,
  WIDGET_SELECT_EVENT,
  detectGoals,
  isMainWindowStale,
  snapshotScores,
  toWidgetMatch,
  type GoalEvent,
  type ScoreMemo,
  type WidgetMatch,
  type WidgetSnapshot,
} from './goals';
import { awayTeamDisplayName, homeTeamDisplayName, type Match, type MatchPage } from './match';
import { asianHandicapQuote, overUnderQuote, preferredOddsItems, type MatchOdds } from './odds';
import { FALLBACK_POLL_MS } from './pollPolicy';
import { unlockAudioOnFirstInput } from './tones';
import { goalKey, sortWidgetRows, type WidgetQuotes } from './widgetDisplay';
import {
  applyTickChanges,
  isTickChanges,
  LIVE_RESYNC_EVENT,
  memoAfterChanges,
  type WidgetTickChanges,
  type WidgetTickState,
} from './widgetTick';

export const PINNED_MATCHES_KEY = 'mrv-pinned-matches';
export const SIGNED_OUT_TEXT = '请先在主窗口登录';
export const HOUSEKEEPING_MS = 5000;
export const GOAL_DEDUP_MS = 20_000;
export const ROW_FLASH_MS = 10_000;
const LIVE_LIST_PATH = '/matches?status=IN_PLAY&pageSize=100';
const MAX_ODDS_FETCHES = 20;

export interface UseLiveWidgetOptions {
  /** Clock in milliseconds; defaults to `Date.now`. */
  now?: () => number;
}

function readPins(): string[] {
  try {
    const value: unknown = JSON.parse(localStorage.getItem(PINNED_MATCHES_KEY) ?? '[]');
    return Array.isArray(value) ? value.map(String) : [];
  } catch {
    return [];
  }
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function tickMatches(list: unknown): WidgetMatch[] {
  if (!Array.isArray(list)) return [];
  return list
    .filter((m): m is WidgetMatch => isObject(m) && m.id != null)
    .map((m) => ({ ...m, id: String(m.id) }));
}

function isGoalEvent(value: unknown): value is GoalEvent {
  return (
    isObject(value) &&
    typeof value.matchId === 'string' &&
    (value.side === 'home' || value.side === 'away') &&
    typeof value.home === 'number' &&
    typeof value.away === 'number'
  );
}

export function useLiveWidget(options: UseLiveWidgetOptions = {}) {
  const now = options.now ?? Date.now;

  const pinned = shallowRef<Set<string>>(new Set(readPins()));
  const matches = shallowRef<WidgetMatch[]>([]);
  const odds = shallowRef<Record<string, WidgetQuotes>>({});
  const errorMessage = ref('');
  const onTop = ref(true);
  const selfPolling = ref(false);
  // The main window ticks, but cannot reach the server: its numbers are old.
  const mainOffline = ref(false);
  const flashing = shallowRef<Set<string>>(new Set());
  let lastTick = now();
  let memo: ScoreMemo = new Map();
  // The board's matches as of its last tick, which its next changes apply
  // to; none before the first whole snapshot or after a fetch of our own.
  let boardBase: Map<string, WidgetMatch> | null = null;
  const recentGoals = new Map<string, number>();
  // Flashes end as they start, together: the rows one event flashed stop in
  // one render, ten seconds on (a row flashed again meanwhile leaves its old
  // batch for the new one).
  const flashEnds = new Map<string, Set<string>>();
  const flashEndTimers = new Set<ReturnType<typeof setTimeout>>();
  let endBatch: Set<string> | null = null;
  let pollTimer: ReturnType<typeof setInterval> | null = null;
  let disposed = false;
  const unlisteners: Array<() => void> = [];

  const rows = computed(() => sortWidgetRows(matches.value, pinned.value));

  // A batch of goals arrives as one event per goal: their rows start to flash
  // together at the next frame, in one render, not one render per goal.
  const flashesDue = new Set<string>();
  let flashFrame = false;

  function showFlashes(): void {
    if (!flashFrame) return;
    flashFrame = false;
    const next = new Set(flashing.value);
    for (const id of flashesDue) next.add(id);
    flashesDue.clear();
    flashing.value = next;
  }

  function endFlashes(batch: Set<string>): void {
    if (batch.size === 0) return;
    const next = new Set(flashing.value);
    for (const id of batch) {
      next.delete(id);
      flashesDue.delete(id);
      flashEnds.delete(id);
    }
    flashing.value = next;
  }

  function flash(id: string): void {
    flashEnds.get(id)?.delete(id);
    if (!flashing.value.has(id)) {
      flashesDue.add(id);
      if (!flashFrame) {
        flashFrame = true;
        requestAnimationFrame(showFlashes);
        // a window that paints no frames still takes them
        setTimeout(showFlashes, AFTER_PAINT_FALLBACK_MS);
      }
    }
    if (!endBatch) {
      const batch = new Set<string>();
      endBatch = batch;
      // the batch takes the flashes of this task
      queueMicrotask(() => {
        if (endBatch === batch) endBatch = null;
      });
      const timer = setTimeout(() => {
        flashEndTimers.delete(timer);
        endFlashes(batch);
      }, ROW_FLASH_MS);
      flashEndTimers.add(timer);
    }
    endBatch.add(id);
    flashEnds.set(id, endBatch);
  }

  function handleGoal(goal: GoalEvent): void {
    const key = goalKey(goal);
    const at = now();
    const seen = recentGoals.get(key);
    if (seen !== undefined && at - seen < GOAL_DEDUP_MS) return;
    recentGoals.set(key, at);
    flash(goal.matchId);
    const match = matches.value.find((m) => m.id === goal.matchId);
    const teamName = match
      ? goal.side === 'home'
        ? homeTeamDisplayName(match)
        : awayTeamDisplayName(match)
      : '';
    alertGoal(goal, {
      role: 'widget',
      mainAlive: !isMainWindowStale(lastTick, at),
      pinnedIds: pinned.value,
      teamName,
    });
  }

  // Only the newest fetch may apply: a slow one must not put back older data.
  let fetchSeq = 0;

  function askWholeTick(): void {
    void emit(LIVE_RESYNC_EVENT, null).catch(() => undefined);
  }

  function onTick(snapshot: unknown): void {
    if (!isObject(snapshot)) return;
    const s = snapshot as Partial<WidgetSnapshot>;
    // The board's tick is newer than any fetch of ours still on its way: that
    // one must not replace it (nor leave the next changes without their base).
    fetchSeq++;
    if (isTickChanges(s)) {
      const changes: WidgetTickChanges = {
        ...s,
        matches: tickMatches(s.matches),
        odds: isObject(s.odds) ? (s.odds as WidgetTickChanges['odds']) : {},
      };
      const next = boardBase && applyTickChanges(boardBase, odds.value, changes);
      // Not ours to apply to: the widget counts no tick until it has the whole one.
      if (!next) return askWholeTick();
      memo = memoAfterChanges(memo, next.matches, new Set(changes.matches.map((m) => m.id)));
      matches.value = next.matches;
      odds.value = next.odds as Record<string, WidgetQuotes>;
    } else {
      matches.value = tickMatches(s.matches);
      odds.value = isObject(s.odds) ? (s.odds as Record<string, WidgetQuotes>) : {};
      memo = snapshotScores(memo, matches.value as Match[]);
    }
    boardBase = new Map(matches.value.map((m) => [m.id, m]));
    mainOffline.value = (snapshot as WidgetTickState).offline === true;
    lastTick = typeof s.ts === 'number' && s.ts > 0 ? s.ts : now();
    errorMessage.value = '';
    if (selfPolling.value) stopSelfPolling();
  }

  async function fetchOnce(): Promise<void> {
    const seq = ++fetchSeq;
    const current = () => !disposed && seq === fetchSeq;
    try {
      const token = await getAccessToken();
      if (!current()) return;
      if (!token) {
        errorMessage.value = SIGNED_OUT_TEXT;
        return;
      }
      const page = await api<Partial<MatchPage> | null>('GET', LIVE_LIST_PATH, { token });
      const live = (Array.isArray(page?.records) ? page.records : []).filter(
        (m): m is Match => isObject(m) && m.id != null,
      );
      const liveIds = new Set(live.map((m) => String(m.id)));
      const extra: Match[] = [];
      for (const id of pinned.value) {
        if (!current()) return;
        if (liveIds.has(id)) continue;
        try {
          const m = await api<Match | null>('GET', apiPath`/matches/${id}`, { token });
          if (isObject(m) && m.id != null) extra.push(m);
        } catch {
          // A pinned match that cannot be read is left out of this round.
        }
      }
      if (!current()) return;

      const list = [...live, ...extra].map((m) => ({ ...m, id: String(m.id) }));
      // The board's next changes do not apply to a list of our own.
      boardBase = null;
      const events = detectGoals(memo, list);
      memo = snapshotScores(memo, list);
      const shown = new Map(matches.value.map((m) => [m.id, m]));
      matches.value = list.map((m) => {
        const fresh = toWidgetMatch(m);
        const before = shown.get(fresh.id);
        if (!before) return fresh;
        return {
          ...fresh,
          elapsed: fresh.elapsed ?? before.elapsed,
          score: fresh.score ?? before.score,
          statusShort: fresh.statusShort ?? before.statusShort,
        };
      });
      for (const e of events) if (e.type === 'goal') handleGoal(e);

      const nextOdds: Record<string, WidgetQuotes> = {};
      for (const m of list) if (odds.value[m.id]) nextOdds[m.id] = odds.value[m.id];
      await Promise.all(
        live.slice(0, MAX_ODDS_FETCHES).map(async (m) => {
          const id = String(m.id);
          try {
            const reply = await api<MatchOdds | null>('GET', apiPath`/matches/${id}/odds?scope=all`, {
              token,
            });
            const markets = Array.isArray(reply?.markets) ? reply.markets : [];
            nextOdds[id] = {
              ah: asianHandicapQuote(preferredOddsItems(markets, 'Asian Handicap') ?? []),
              ou:
                overUnderQuote(preferredOddsItems(markets, 'Goal Line') ?? []) ??
                overUnderQuote(preferredOddsItems(markets, 'Over/Under') ?? []),
            };
          } catch {
            // The entry stays as it was.
          }
        }),
      );
      if (!current()) return;
      odds.value = nextOdds;
      errorMessage.value = '';
    } catch (e) {
      if (current()) errorMessage.value = errorText(e);
    }
  }

  function startSelfPolling(): void {
    if (selfPolling.value || disposed) return;
    selfPolling.value = true;
    void fetchOnce();
    pollTimer = setInterval(() => void fetchOnce(), FALLBACK_POLL_MS);
  }

  function stopSelfPolling(): void {
    selfPolling.value = false;
    if (pollTimer !== null) clearInterval(pollTimer);
    pollTimer = null;
  }

  function housekeeping(): void {
    const at = now();
    for (const [key, seen] of recentGoals) if (at - seen > GOAL_DEDUP_MS) recentGoals.delete(key);
    if (isMainWindowStale(lastTick, at)) startSelfPolling();
    else if (selfPolling.value) stopSelfPolling();
  }

  async function subscribe(event: string, handler: (payload: unknown) => void): Promise<void> {
    try {
      const stop = await listen(event, (e) => handler(e.payload));
      if (disposed) stop();
      else unlisteners.push(stop);
    } catch {
      // Without events the housekeeping still switches the widget to its own polling.
    }
  }

  function select(id: string): void {
    void emit(WIDGET_SELECT_EVENT, id).catch(() => undefined);
  }

  async function toggleOnTop(): Promise<void> {
    onTop.value = !onTop.value;
    try {
      await setAlwaysOnTop(onTop.value);
    } catch {
      // The flag stays flipped; the window keeps whatever state the host left it in.
    }
  }

  async function close(): Promise<void> {
    try {
      localStorage.setItem(WIDGET_OPEN_KEY, '0');
    } catch {
      // Storage refused: the widget reopens at the next start, which is harmless.
    }
    try {
      await closeWindow();
    } catch {
      // Nothing more to do from inside the window.
    }
  }

  unlockAudioOnFirstInput();
  void fetchOnce();
  // The first tick is a whole one, asked for once the widget listens.
  void subscribe(LIVE_TICK_EVENT, onTick).then(askWholeTick);
  void subscribe(LIVE_PINS_EVENT, (payload) => {
    if (Array.isArray(payload)) pinned.value = new Set(payload.map(String));
  });
  // One goal, or the goals of one look at the feed, in their order.
  void subscribe(GOAL_SCORED_EVENT, (payload) => {
    for (const goal of Array.isArray(payload) ? payload : [payload]) if (isGoalEvent(goal)) handleGoal(goal);
  });
  const housekeepingTimer = setInterval(housekeeping, HOUSEKEEPING_MS);

  onScopeDispose(() => {
    disposed = true;
    clearInterval(housekeepingTimer);
    stopSelfPolling();
    for (const timer of flashEndTimers) clearTimeout(timer);
    flashEndTimers.clear();
    for (const stop of unlisteners.splice(0)) stop();
  });

  return {
    rows,
    pinned,
    odds,
    errorMessage,
    onTop,
    selfPolling,
    mainOffline,
    flashing,
    select,
    toggleOnTop,
    close,
  };
}
