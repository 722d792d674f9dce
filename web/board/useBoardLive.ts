// The live-data side of the board: loading the list, first odds and
// statistics, the feed subscriptions with batching of feed odds, polling
// when the feed is not live, the selected match's full odds, ticks to the
// widget window, goal detection and the idle pause.
import { computed, effect, onScopeDispose, shallowRef, toRaw, watch, type ComputedRef } from 'vue';
import { afterNextPaint, inNextTask, nextTask } from '../core/afterPaint';
import { apiPath, GET_CACHE_TTL_MS, NETWORK_ERROR_MESSAGE } from '../core/api';
import { emit, listen } from '../core/bridge';
import { retryTracker } from '../core/retrying';
import { accessTokenNow, getAccessToken } from '../core/session';
import { parseUtc } from '../core/time';
import {
  detectGoals,
  LIVE_TICK_EVENT,
  rememberedKickoff,
  snapshotScores,
  takeGoals,
  type GoalEvent,
  type ScoreMemoEntry,
} from '../live/goals';
import { isLiveStatus, type Match } from '../live/match';
import { datesForRange } from '../live/matchDates';
import { fetchMatchesByDate } from '../live/matchList';
import { buildOddsSnapshot, mergeOddsMessage, type OddsSnapshot } from '../live/odds';
import { classifyFeedMessage, applyLiveUpdate } from '../live/feed';
import {
  decidePoll,
  FALLBACK_POLL_MS,
  isFeedLive,
  pollReasonText,
  POLL_INTERVAL_MS,
  type PollReason,
} from '../live/pollPolicy';
import { needsFallbackPoll, SubscriptionManager } from '../live/subscriptions';
import { unlockAudioOnFirstInput } from '../live/tones';
import { buildWidgetTick, LIVE_RESYNC_EVENT, type SentTick, type WidgetTick } from '../live/widgetTick';
import {
  appendRadarHistory,
  applyInPlayPoll,
  bookmakerNames,
  DATE_LIST_LIMIT,
  fetchMatchPages,
  FINISHED_LIST_LIMIT,
  localWallClock,
  mergeRecord,
  mergeReload,
  oddsCandidates,
  oddsChangeKey,
  replaceInBoardOrder,
  sortBoardOrder,
  takeRotation,
  wantedIds,
} from './boardData';
import { fetchLiveStats, fetchMatchOdds, runWorkers } from './boardRequests';
import { filterBoard, sameMatches } from './boardFilters';
import {
  filterContext,
  noteMatchesChanged,
  plainList,
  readBoardCache,
  writeBoardCache,
  type BoardState,
} from './boardState';
import { useBookmakerLists } from './useBookmakerLists';

export const QUICK_LOOP_MS = 5000;
export const TICK_MS = 10_000;
export const IDLE_CHECK_MS = 15_000;
export const IDLE_AFTER_MS = 300_000;
export const ODDS_BATCH_MS = 400;
export const RESUBSCRIBE_CHECK_MS = 30_000;
export const SELECTED_ODDS_MS = 5000;
export const FINISHED_EVERY_MS = 300_000;
/**
 * How long after its kickoff time a listed match still not started is
 * watched as if live: subscribed, and refreshed while the feed leaves it
 * out. Kickoffs late by more than this reach the board with its next load.
 */
export const KICKOFF_WATCH_MS = 30 * 60_000;
/**
 * The main-thread time one slice of a feed burst or of a list reload's merge
 * may take: a frame's budget less the page's own redraw.
 */
export const SLICE_MS = 6;
const FINISHED_WINDOW_MS = 48 * 3_600_000;
/**
 * How long a score from the feed outranks list replies asked for before it.
 * A list reply may be as old as the API cache's lifetime plus a slow request
 * when it lands; a score it rolled back would announce the goal a second time
 * when the next feed message or poll brings it again.
 */
export const FEED_SCORE_HOLD_MS = GET_CACHE_TTL_MS + 20_000;
const FALLBACK_FRESH_MS = 45_000;
const FALLBACK_BATCH = 20;
const STATS_ROTATION = 12;
export const RADAR_MEASURE = 'board:radar';
const INPUT_EVENTS = ['mousemove', 'mousedown', 'keydown', 'wheel', 'touchstart', 'scroll'] as const;

export interface BoardLiveOptions {
  state: BoardState;
  /** The list the left column shows (its live matches are subscribed). */
  filtered: ComputedRef<Match[]>;
  /** The goals one look found, in detection order; never called with none. */
  onGoals: (goals: GoalEvent[]) => void;
  /**
   * Whether the widget window, the only receiver of the ticks, is open: a
   * tick of a busy evening is hundreds of kilobytes to build and send.
   */
  widgetOpen: () => Promise<boolean>;
  /**
   * Asked to evaluate after each odds batch; absent until the radar is
   * mounted. True when the pass is not over: `resumeRadar` carries on.
   */
  evaluateRadar: (now: number) => boolean | void;
  resumeRadar?: () => boolean | void;
  /** Called after each today load with the list, to apply a pending selection. */
  afterTodayLoad: () => void;
  /** Builds the feed's subscription manager; the real one by default. */
  createManager?: (handlers: ConstructorParameters<typeof SubscriptionManager>[0]) => SubscriptionManager;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function useBoardLive(options: BoardLiveOptions) {
  const { state, filtered } = options;
  let gone = false;
  let memo = new Map<string, ScoreMemoEntry>();
  /** match id → when the feed last gave its score */
  const feedScoreAt = new Map<string, number>();
  let fallbackCursor = 0;
  let statsCursor = 0;
  let quickCount = 0;
  let lastFinishedAt = 0;
  let finishedRunning = false;
  /** What the last finished load answered, kept until the next one answers. */
  let finishedFound: Match[] = [];
  let lastPollReason: PollReason | null = null;
  let lastProbeAt = 0;
  let wanted: string[] = [];
  let lastFallbackAt = 0;
  // The latest in-play list poll failed / the selected match's odds could not
  // be reached. Either one keeps the header from calling the feed connected.
  let listFailed = false;
  let selectedFailed = false;
  let lastInput = Date.now();
  let fallbackTimer: ReturnType<typeof setInterval> | null = null;
  let selectedTimer: ReturnType<typeof setInterval> | null = null;
  let pendingTick: ReturnType<typeof setTimeout> | null = null;
  let selectionSeq = 0;
  let rangeSeq = 0;
  let todaySeq = 0;
  const timers: Array<ReturnType<typeof setInterval>> = [];
  const disposers: Array<() => void> = [];
  const listSlow = retryTracker(state.listRetrying);
  const oddsSlow = retryTracker(state.oddsRetrying);

  const manager = (options.createManager ?? ((h) => new SubscriptionManager(h)))({
    onMessage: handleFeedMessage,
    onStatus: () => {
      state.connected.value = manager.connectedCount() > 0;
      fallbackControl();
    },
  });

  // ---- list loads ----------------------------------------------------------

  // Rebuilt only when the list itself changes; a feed message finds its match here.
  const index = computed(() => new Map(state.matches.value.map((m) => [m.id, m])));
  function byId(): Map<string, Match> {
    return new Map(index.value);
  }

  /** The plain list, for passes that read every match and render nothing. */
  function plainMatches(): Match[] {
    return toRaw(state.matches.value);
  }

  function pruneMaps() {
    const ids = new Set(plainMatches().map((m) => m.id));
    for (const map of [
      state.odds,
      state.stats,
      state.bookmakers,
      state.pendingOdds,
      state.radarHistory,
      state.lastOddsMove,
    ]) {
      for (const id of [...map.keys()]) if (!ids.has(id)) map.delete(id);
    }
  }

  /** The matches whose feed score is newer than a list reply asked for at `askedAt` can be. */
  function heldScores(askedAt: number): Set<string> {
    const held = new Set<string>();
    // forEach: seldom run, this code stays unoptimised, where for...of makes
    // an entry and a step object for each of the feed's matches
    feedScoreAt.forEach((at, id) => {
      if (at > askedAt - FEED_SCORE_HOLD_MS) held.add(id);
      else feedScoreAt.delete(id);
    });
    return held;
  }

  function handGoals(list: readonly Match[]) {
    const events = detectGoals(memo, list);
    memo = snapshotScores(memo, list);
    return events.filter((e): e is GoalEvent => e.type === 'goal');
  }

  /**
   * Goal detection for the matches that changed, without a pass over the
   * list: their entries of the score memory are replaced in place.
   */
  function handGoalsOf(changed: readonly Match[]) {
    return takeGoals(memo, changed.map(toRaw));
  }

  async function todayLoad() {
    const askedAt = Date.now();
    // A usable token lets the lists go out before the board's first render,
    // not after it.
    const now = accessTokenNow();
    const token = now !== undefined ? now : ((await getAccessToken()) ?? null);
    let lists: Match[][];
    const slow = listSlow.watch();
    try {
      // Half time is its own status: without it a match would leave the
      // board for the break and come back for the second half.
      lists = await Promise.all([
        fetchMatchPages('/matches?status=IN_PLAY', token, undefined, slow.onRetry),
        fetchMatchPages('/matches?status=PAUSED', token, undefined, slow.onRetry),
        fetchMatchPages('/matches?status=NS', token, undefined, slow.onRetry),
      ]);
    } catch (e) {
      if (!gone) state.listError.value = errorText(e);
      return;
    } finally {
      slow.done();
    }
    // The user moved to another date range meanwhile: that range's load owns the list.
    if (gone || state.filters.range !== 'today') return;
    // The first slice of the merge below counts from here: the joining is its work too.
    let started = performance.now();
    const seen = new Set<string>();
    const joined: Match[] = [];
    for (const m of lists.flat()) {
      if (seen.has(m.id)) continue;
      seen.add(m.id);
      joined.push(m);
    }
    // A match moves between the lists while they are read (its kickoff, half
    // time), and read before and after its move it is in none of them: one
    // the live feed carries stays, kept up by the feed until a load finds it
    // again or the feed has it finished. Dropped, its goals would go unseen
    // until the next load, which would take its score silently.
    if (feedLive()) {
      for (const m of plainMatches()) {
        if (seen.has(m.id) || !carried(m) || !manager.has(m.id)) continue;
        seen.add(m.id);
        joined.push(m);
      }
    }
    // Finished matches a finished load brought stay while they are inside its
    // 48 h window, so the list does not blink every 30 s; older ones (a range
    // load of last week, say) leave. Those a range load replaced come back
    // from the finished load's answer: the next one may be minutes away.
    const finishedFrom = Date.now() - FINISHED_WINDOW_MS;
    for (const m of [...plainMatches(), ...finishedFound]) {
      if (seen.has(m.id) || m.status !== 'FINISHED') continue;
      if (parseUtc(m.kickoffTime).getTime() < finishedFrom) continue;
      seen.add(m.id);
      joined.push(m);
    }
    // Merged into the known records in slices, each in a task of its own:
    // at 2,000 matches the merge is more than a frame's work. A newer today
    // load, a range load or the end of the board stops it.
    const mine = ++todaySeq;
    const known = byId();
    const list: Match[] = [];
    while (list.length < joined.length) {
      // asked for each slice: the feed may have brought scores since the last
      const held = heldScores(askedAt);
      do list.push(mergeRecord(known, joined[list.length], held));
      while (list.length < joined.length && performance.now() - started < SLICE_MS);
      // a merge stopped by a newer load leaves these records changed
      noteMatchesChanged(state);
      if (list.length === joined.length) break;
      await nextTask();
      if (gone || mine !== todaySeq || state.filters.range !== 'today') return;
      started = performance.now();
    }
    // Ordering 2,000 matches (each kickoff read) is most of a slice, and so
    // is the list's change with the redraw it brings: once the task has spent
    // half a slice, the next step waits for a task of its own.
    const half = async () => {
      if (performance.now() - started < SLICE_MS / 2) return true;
      await nextTask();
      started = performance.now();
      return !gone && mine === todaySeq && state.filters.range === 'today';
    };
    if (!(await half())) return;
    const merged = sortBoardOrder(list);
    if (!(await half())) return;
    const goals = handGoals(merged);
    state.matches.value = merged;
    if (goals.length > 0) options.onGoals(goals);
    state.listError.value = '';
    options.afterTodayLoad();
    pruneMaps();
    // The rows show first; the odds, the finished matches and the cache follow.
    afterNextPaint(() => {
      if (gone) return;
      void initialOddsPass();
      void finishedLoad(false);
      writeBoardCache(state.matches.value, Date.now());
    });
  }

  async function finishedLoad(force: boolean) {
    if (finishedRunning) return;
    if (!force && Date.now() - lastFinishedAt < FINISHED_EVERY_MS) return;
    finishedRunning = true;
    try {
      const now = Date.now();
      const token = (await getAccessToken()) ?? null;
      const from = localWallClock(now - FINISHED_WINDOW_MS);
      const to = localWallClock(now);
      const found = await fetchMatchPages(
        apiPath`/matches?status=FINISHED&from=${from}&to=${to}`,
        token,
        FINISHED_LIST_LIMIT,
      ).catch(() => null);
      if (gone || !found) return;
      finishedFound = found;
      const known = byId();
      const added = found.filter((m) => !known.has(m.id));
      if (added.length > 0) {
        state.matches.value = sortBoardOrder([...plainMatches(), ...added]);
        writeBoardCache(state.matches.value, Date.now());
      }
    } finally {
      lastFinishedAt = Date.now();
      finishedRunning = false;
    }
  }

  async function rangeLoad() {
    // Latest range wins: an earlier one's reply, error, end and retries are dropped.
    const mine = ++rangeSeq;
    listSlow.reset();
    const { range, customDate } = state.filters;
    if (range === 'today') {
      state.rangeLoading.value = false;
      return todayLoad();
    }
    state.rangeLoading.value = true;
    state.listError.value = '';
    const askedAt = Date.now();
    const slow = listSlow.watch();
    try {
      const token = (await getAccessToken()) ?? null;
      const seen = new Set<string>();
      const joined: Match[] = [];
      for (const date of datesForRange(range, customDate)) {
        for (const m of await fetchMatchesByDate(date, token, DATE_LIST_LIMIT, slow.onRetry)) {
          const id = String(m.id);
          if (seen.has(id)) continue;
          seen.add(id);
          joined.push({ ...m, id });
        }
      }
      if (gone || mine !== rangeSeq) return;
      state.matches.value = sortBoardOrder(mergeReload(byId(), joined, heldScores(askedAt)));
      memo = snapshotScores(memo, state.matches.value);
      pruneMaps();
      writeBoardCache(state.matches.value, Date.now());
    } catch (e) {
      if (!gone && mine === rangeSeq) state.listError.value = errorText(e);
    } finally {
      slow.done();
      if (mine === rangeSeq) state.rangeLoading.value = false;
    }
  }

  /** The reload of the poll timer, the refresh button and the end of an idle pause. */
  function listReload() {
    // A reload of today's list under another range would replace the
    // range's matches with today's and leave the board empty.
    return state.filters.range === 'today' ? todayLoad() : rangeLoad();
  }

  // ---- first odds and statistics ------------------------------------------

  async function initialOddsPass() {
    const now = Date.now();
    const jobs: Array<() => Promise<void>> = [];
    for (const m of oddsCandidates(state.matches.value, state.odds, now)) {
      jobs.push(async () => {
        try {
          state.odds.set(m.id, buildOddsSnapshot(await fetchMatchOdds(m.id, { bg: true })));
        } catch {
          state.odds.set(m.id, { ah: null, ou: null, failedAt: Date.now() });
        }
      });
    }
    for (const m of state.matches.value.filter((x) => isLiveStatus(x.status))) {
      jobs.push(async () => {
        const s = await fetchLiveStats(m.id, true);
        if (s) state.stats.set(m.id, s);
      });
    }
    await runWorkers(jobs, () => gone);
  }

  // ---- feed ----------------------------------------------------------------

  // The feed hands over its messages a few dozen at a time (its socket's
  // worker gathers them and posts a burst in parts, each its own task). They
  // are taken in a task queued behind the parts already posted, so that a
  // burst is taken together. No timer: a hidden window's timers are held
  // back. A burst too big for one frame is taken in slices, each in a task of
  // its own, so that the page still paints between them; what the burst
  // changed is shown in the task after its last slice, all at once: its
  // scores, its prices when a batch is due, and its goals, in order. The
  // page then draws one frame for a burst, not one per slice and another for
  // its prices.
  let feedQueue: Array<[string, unknown]> = [];
  let feedFlushDue = false;
  let burstGoals: GoalEvent[] = [];
  let burstLive = false;
  /** The burst's new state of each match it changed, not yet in the list. */
  let burstMatches = new Map<string, Match>();

  function handleFeedMessage(matchId: string, data: unknown) {
    if (gone) return;
    feedQueue.push([matchId, data]);
    if (feedFlushDue) return;
    feedFlushDue = true;
    inNextTask(flushFeed);
  }

  function flushFeed() {
    if (gone) {
      feedFlushDue = false;
      return;
    }
    const started = performance.now();
    const now = Date.now();
    let taken = 0;
    while (taken < feedQueue.length) {
      const [matchId, data] = feedQueue[taken++];
      takeFeedMessage(matchId, data, now);
      if (performance.now() - started >= SLICE_MS) break;
    }
    feedQueue = taken === feedQueue.length ? [] : feedQueue.slice(taken);
    if (feedQueue.length > 0) {
      inNextTask(flushFeed);
      return;
    }
    feedFlushDue = false;
    const burst = { at: now, matches: burstMatches, goals: burstGoals, live: burstLive };
    burstMatches = new Map();
    burstGoals = [];
    burstLive = false;
    inNextTask(() => showBurst(burst));
  }

  function showBurst(burst: { at: number; matches: Map<string, Match>; goals: GoalEvent[]; live: boolean }) {
    if (gone) return;
    state.lastFeedAt.value = burst.at;
    const moved = new Set<Match>();
    for (const [id, next] of burst.matches) {
      // a list reload in between brought the match again: the feed's news is newer
      const m = index.value.get(id);
      if (!m) continue;
      if (toRaw(m).status !== next.status) moved.add(toRaw(m));
      m.score = next.score;
      m.status = next.status;
      m.statusShort = next.statusShort;
      m.elapsed = next.elapsed;
    }
    statusesMoved(moved);
    oddsArrived();
    if (burst.goals.length > 0) options.onGoals(burst.goals);
    if (burst.live) scheduleTick();
  }

  function takeFeedMessage(matchId: string, data: unknown, now: number) {
    const msg = classifyFeedMessage(data);
    if (msg.kind === 'live') {
      burstLive = true;
      const m = index.value.get(String(matchId));
      if (!m) return;
      const next = applyLiveUpdate(burstMatches.get(m.id) ?? toRaw(m), msg.data);
      if (msg.data.score !== null) feedScoreAt.set(m.id, now);
      burstMatches.set(m.id, next);
      burstGoals.push(...handGoalsOf([next]));
    } else if (msg.kind === 'odds') {
      const id = String(matchId);
      const current = state.pendingOdds.get(id) ?? state.odds.get(id);
      state.pendingOdds.set(id, mergeOddsMessage(current, msg.data));
    }
  }

  /**
   * After the feed or a poll changed the status of these listed records: the
   * filters, which read the status alone of what those change, see them
   * again, and each row goes where the board order puts it now (a match that
   * has finished leaves the live ones at once, not at the next load).
   */
  function statusesMoved(moved: ReadonlySet<Match>) {
    if (moved.size === 0) return;
    noteMatchesChanged(state);
    const list = plainMatches();
    const placed = replaceInBoardOrder(list, moved);
    if (!sameMatches(list, placed)) state.matches.value = placed;
  }

  /** Stores a match's new odds; a price that changed is a move, whether the feed or a poll saw it. */
  function setOdds(id: string, next: OddsSnapshot, now: number): OddsSnapshot | undefined {
    const current = state.odds.get(id);
    if (current && oddsChangeKey(current) !== oddsChangeKey(next)) state.lastOddsMove.set(id, now);
    state.odds.set(id, next);
    return current;
  }

  // Batches of feed odds, at most one every ODDS_BATCH_MS. A burst's prices
  // are shown with its scores when the last batch is that old, so that one
  // frame draws both; otherwise once that time has passed.
  let lastOddsBatchAt = Number.NEGATIVE_INFINITY;
  let oddsBatchTimer: ReturnType<typeof setTimeout> | null = null;

  function oddsArrived() {
    if (oddsBatchTimer !== null || state.pendingOdds.size === 0) return;
    const wait = lastOddsBatchAt + ODDS_BATCH_MS - Date.now();
    if (wait <= 0) {
      flushOdds();
      return;
    }
    oddsBatchTimer = setTimeout(() => {
      oddsBatchTimer = null;
      if (!gone) flushOdds();
    }, wait);
  }

  function flushOdds() {
    if (state.pendingOdds.size === 0) return;
    const now = Date.now();
    lastOddsBatchAt = now;
    const ids = [...state.pendingOdds.keys()];
    for (const id of ids) {
      const current = setOdds(id, state.pendingOdds.get(id)!, now);
      if (current) state.radarHistory.set(id, appendRadarHistory(state.radarHistory.get(id), current, now));
      state.pendingOdds.delete(id);
    }
    if (state.selected.value && ids.includes(state.selected.value.id)) void loadSelectedOdds();
    // The radar pass is the batch's one walk over every match: a task of its
    // own, so that the new prices are drawn without waiting for it.
    inNextTask(() => radarPass(now));
    scheduleTick();
  }

  function radarPass(now: number) {
    radarTask(() => options.evaluateRadar(now));
  }

  /** A pass, or a piece of one: each task carries on in the next until the pass is over. */
  function radarTask(work: () => boolean | void) {
    if (gone) return;
    const radarStart = performance.now();
    const more = work() === true;
    // Its last duration stays in the page's performance timeline (one entry, replaced).
    performance.clearMeasures(RADAR_MEASURE);
    performance.measure(RADAR_MEASURE, { start: radarStart, detail: { more } });
    if (more && options.resumeRadar) inNextTask(() => radarTask(options.resumeRadar!));
  }

  // ---- ticks -----------------------------------------------------------------

  // What the widget holds after the last tick; none: the next tick is whole.
  let sentTick: SentTick | null = null;

  /** `asked`: the widget asked for a whole snapshot, so it is open. */
  function tick(asked = false) {
    if (gone) return;
    if (asked) sentTick = null;
    void (asked ? Promise.resolve(true) : options.widgetOpen()).then((open) => {
      if (gone) return;
      if (!open) {
        sentTick = null;
        return;
      }
      const built = buildWidgetTick(
        sentTick,
        plainMatches(),
        state.pinnedIds.value,
        toRaw(state.odds),
        Date.now(),
      );
      sentTick = built.sent;
      const sent: WidgetTick = state.pollFailed.value ? { ...built.tick, offline: true } : built.tick;
      // Not delivered: the widget may hold the base before this one.
      void emit(LIVE_TICK_EVENT, sent).catch(() => {
        sentTick = null;
      });
    });
  }

  function scheduleTick() {
    if (pendingTick) return;
    pendingTick = setTimeout(() => {
      pendingTick = null;
      tick();
    }, 1000);
  }

  // The widget shows whether the board's numbers are live: it hears of a
  // lost or regained server at once, not at the next regular tick.
  watch(
    () => state.pollFailed.value,
    () => {
      if (!state.idle.value) tick();
    },
  );

  // ---- subscriptions and fallback polling -----------------------------------

  // The move view shows only matches whose prices moved, and moves are seen
  // on subscribed matches: it watches every live match its other filters keep.
  const moveCandidates = computed(() =>
    state.filters.quickView === 'move'
      ? filterBoard(
          plainList(state),
          { ...state.filters, quickView: '' },
          filterContext(state, state.now.value),
        )
      : null,
  );

  function currentWanted(): string[] {
    if (state.idle.value) return [];
    const shown = moveCandidates.value ?? filtered.value;
    // the shown records are plain: a match among them that goes live comes by the revision
    void state.matchesRev.value;
    return wantedIds(index.value, shown, state.selected.value, state.pinnedIds.value, carried);
  }

  // ---- kickoffs --------------------------------------------------------------

  // While the feed is live the list is reloaded only every few minutes, and a
  // match loaded not started would stay so, unsubscribed, until then. The
  // listed matches whose kickoff time has come count as live for the feed
  // (subscribed, or refreshed while it leaves them out) until the server has
  // them in play; their first score counts from 0 : 0 (the score memory).
  const kickedOff = shallowRef<ReadonlySet<string>>(new Set());
  let kickoffTimer: ReturnType<typeof setTimeout> | null = null;
  let kickoffsSeenAt = Date.now();

  /** Whether the feed should carry `m`: live, or not started past its kickoff time. */
  function carried(m: Match): boolean {
    return isLiveStatus(m.status) || (m.status === 'NS' && kickedOff.value.has(m.id));
  }

  /**
   * Finds the listed matches not started whose kickoff time has come, and
   * wakes at the next one's. True when a kickoff time has come since the
   * last look: the in-play list may have the match by now.
   */
  function noteKickoffs(): boolean {
    if (kickoffTimer !== null) clearTimeout(kickoffTimer);
    kickoffTimer = null;
    if (gone) return false;
    const now = Date.now();
    const since = kickoffsSeenAt;
    kickoffsSeenAt = now;
    const due = new Set<string>();
    let next = Number.POSITIVE_INFINITY;
    let come = false;
    const list = plainMatches();
    for (let i = 0; i < list.length; i++) {
      const m = list[i];
      if (m.status !== 'NS') continue;
      const at = rememberedKickoff(m.kickoffTime);
      if (at > now) next = Math.min(next, at);
      else if (now - at < KICKOFF_WATCH_MS) {
        due.add(m.id);
        if (at > since) come = true;
      }
    }
    const before = kickedOff.value;
    if (due.size !== before.size || [...due].some((id) => !before.has(id))) kickedOff.value = due;
    if (next !== Number.POSITIVE_INFINITY)
      kickoffTimer = setTimeout(refreshOnKickoff, Math.min(next - now, KICKOFF_WATCH_MS));
    return come;
  }

  function refreshOnKickoff() {
    if (noteKickoffs() && !state.idle.value) void quickRefresh();
  }

  async function resubscribe() {
    const ids = currentWanted();
    wanted = ids;
    const token = ids.length === 0 ? '' : ((await getAccessToken()) ?? '');
    if (gone) return;
    await manager.sync(ids, token);
    if (gone) return;
    state.connected.value = ids.length > 0 && manager.connectedCount() > 0;
    fallbackControl();
  }

  function notePolls() {
    state.pollFailed.value = listFailed || selectedFailed;
    if (state.pollFailed.value) state.pollingFallback.value = false;
  }

  function fallbackControl() {
    if (gone) return;
    const needed = needsFallbackPoll(manager.connectedCount(), wanted.length);
    if (needed && !fallbackTimer) {
      void fallbackPoll();
      fallbackTimer = setInterval(() => {
        if (!state.idle.value) void fallbackPoll();
      }, FALLBACK_POLL_MS);
    } else if (!needed && fallbackTimer) {
      clearInterval(fallbackTimer);
      fallbackTimer = null;
      listFailed = false;
      selectedFailed = false;
      state.pollFailed.value = false;
    }
  }

  /** Whether the in-play list came; false on a failure or when the board is gone. */
  async function pollInPlay(): Promise<boolean> {
    const askedAt = Date.now();
    const token = (await getAccessToken()) ?? null;
    let reply: Match[];
    // The first unreachable try is said at once: the client tries again for
    // seconds, and meanwhile the header must not call the data live.
    const unreachable = () => {
      if (gone || listFailed) return;
      listFailed = true;
      notePolls();
    };
    try {
      reply = await fetchMatchPages('/matches?status=IN_PLAY', token, undefined, unreachable);
    } catch {
      if (gone) return false;
      listFailed = true;
      notePolls();
      return false;
    }
    if (gone) return false;
    listFailed = false;
    notePolls();
    // The reply's last page was read in this task; the matches change in the
    // next one and their goals are looked for in a third, so that no task of
    // a poll of several hundred live matches runs long.
    await nextTask();
    if (gone) return false;
    // Only the matches the reply held can have moved: the feed's own ones
    // are looked at as their messages come, and a list load looks at all.
    const moved = new Set<Match>();
    for (const r of reply) {
      const m = index.value.get(r.id);
      if (m !== undefined && toRaw(m).status !== r.status) moved.add(toRaw(m));
    }
    const polled = applyInPlayPoll(state.matches.value, reply, heldScores(askedAt));
    statusesMoved(moved);
    await nextTask();
    if (gone) return false;
    // A goal the feed brought in between was taken into the memory then,
    // and is not announced again.
    const goals = handGoalsOf(polled);
    if (goals.length > 0) options.onGoals(goals);
    return true;
  }

  async function fallbackPoll() {
    let answered = await pollInPlay();
    if (gone) return;
    const live = state.matches.value.filter((m) => isLiveStatus(m.status));
    const turn = takeRotation(live, fallbackCursor, FALLBACK_BATCH);
    fallbackCursor = turn.next;
    await Promise.all(
      turn.taken.map(async (m) => {
        try {
          const [odds, stats] = await Promise.all([
            fetchMatchOdds(m.id, {}),
            fetchLiveStats(m.id, false).catch(() => null),
          ]);
          if (gone) return;
          answered = true;
          state.bookmakers.set(m.id, bookmakerNames(odds?.markets));
          const snap = buildOddsSnapshot(odds);
          delete snap.failedAt;
          setOdds(m.id, snap, Date.now());
          if (stats) state.stats.set(m.id, stats);
        } catch {
          // This match stays as it was.
        }
      }),
    );
    if (gone) return;
    if (state.selected.value && isLiveStatus(state.selected.value.status)) void loadSelectedOdds();
    if (answered) lastFallbackAt = Date.now();
    state.pollingFallback.value = answered;
    // A poll that did not get the list of matches in play has already said so.
    notePolls();
    tick();
  }

  async function quickRefresh() {
    quickCount++;
    if (await pollInPlay()) scheduleTick();
    if (gone || quickCount % 3 !== 0) return;
    const live = state.matches.value.filter((m) => isLiveStatus(m.status));
    const turn = takeRotation(live, statsCursor, STATS_ROTATION);
    statsCursor = turn.next;
    await runWorkers(
      turn.taken.map((m) => async () => {
        const s = await fetchLiveStats(m.id, true);
        if (s && !gone) state.stats.set(m.id, s);
      }),
      () => gone,
    );
  }

  function feedLive(): boolean {
    return isFeedLive({
      wsConnected: state.connected.value,
      lastFeedAt: state.lastFeedAt.value,
      now: Date.now(),
    });
  }

  // ---- the selected match ----------------------------------------------------

  async function loadSelectedOdds() {
    const m = state.selected.value;
    if (!m) return;
    const mine = selectionSeq;
    const slow = oddsSlow.watch();
    // Unreachable is said at the first failed try, as for the list.
    const onRetry = () => {
      slow.onRetry();
      if (gone || mine !== selectionSeq || selectedFailed) return;
      selectedFailed = true;
      notePolls();
    };
    try {
      const odds = await fetchMatchOdds(m.id, { fresh: true, onRetry });
      // A reply for a match the user has left must not show under another.
      if (gone || mine !== selectionSeq) return;
      state.selectedOdds.value = odds;
      state.oddsLoadedAt.value = Date.now();
      state.oddsError.value = '';
      selectedFailed = false;
      notePolls();
    } catch (e) {
      if (gone || mine !== selectionSeq) return;
      state.oddsError.value = errorText(e);
      // Unreachable, as opposed to a refusal for this one match.
      if (state.oddsError.value === NETWORK_ERROR_MESSAGE) {
        selectedFailed = true;
        notePolls();
      }
    } finally {
      slow.done();
    }
  }

  watch(
    () => state.selected.value?.id ?? null,
    () => {
      selectionSeq++;
      oddsSlow.reset();
      if (selectedTimer) clearInterval(selectedTimer);
      selectedTimer = null;
      state.selectedOdds.value = null;
      state.oddsError.value = '';
      state.oddsLoadedAt.value = null;
      selectedFailed = false;
      notePolls();
      state.connected.value = manager.connectedCount() > 0;
      const m = state.selected.value;
      if (!m) return;
      void loadSelectedOdds();
      if (isLiveStatus(m.status)) {
        selectedTimer = setInterval(() => {
          if (state.idle.value) return;
          if (feedLive() && wanted.includes(m.id)) return;
          void loadSelectedOdds();
        }, SELECTED_ODDS_MS);
      }
    },
  );

  useBookmakerLists(state, () => gone);

  // ---- idle --------------------------------------------------------------------

  function endIdle() {
    if (!state.idle.value) return;
    state.idle.value = false;
    void listReload();
    void resubscribe();
  }

  function onInput() {
    lastInput = Date.now();
    if (state.idle.value) endIdle();
  }

  function idleCheck() {
    if (state.pinnedIds.value.length > 0) {
      endIdle();
      return;
    }
    if (!state.idle.value && Date.now() - lastInput > IDLE_AFTER_MS) {
      state.idle.value = true;
      void resubscribe();
    }
  }

  // ---- wiring ------------------------------------------------------------------

  // The wanted list changes with the list, the filters, the selection and the pins.
  // Subscribing opens feed connections (or starts the fallback poll): after
  // the rows that asked for it are on screen. The list itself is worked out
  // then too, not in the frame of a filter change: a change only marks it due.
  let wantedDue = false;
  const wantedKey = effect(() => currentWanted().join(','), {
    scheduler: () => {
      if (wantedDue) return;
      wantedDue = true;
      afterNextPaint(() => {
        wantedDue = false;
        if (!gone && wantedKey() !== wanted.join(',')) void resubscribe();
      });
    },
  });
  disposers.push(() => wantedKey.effect.stop());

  watch(
    () => [state.filters.range, state.filters.customDate],
    () => void rangeLoad(),
  );
  // A new list may hold kickoffs that have come, or bring the next one nearer.
  watch(() => state.matches.value, refreshOnKickoff);

  void listen(LIVE_RESYNC_EVENT, () => tick(true)).then(
    (stop) => (gone ? stop() : disposers.push(stop)),
    () => undefined,
  );

  const onFocus = () => void resubscribe();
  window.addEventListener('focus', onFocus);
  document.addEventListener('visibilitychange', onFocus);
  disposers.push(() => {
    window.removeEventListener('focus', onFocus);
    document.removeEventListener('visibilitychange', onFocus);
  });
  timers.push(
    setInterval(() => {
      if (wanted.length > 0 && manager.connectedCount() < wanted.length) void resubscribe();
    }, RESUBSCRIBE_CHECK_MS),
  );

  unlockAudioOnFirstInput();
  const cached = readBoardCache(Date.now());
  if (cached) {
    state.matches.value = cached;
    memo = snapshotScores(new Map(), cached);
  }
  void todayLoad().finally(() =>
    afterNextPaint(() => {
      if (gone) return;
      tick();
      void resubscribe();
    }),
  );

  timers.push(
    setInterval(() => {
      if (state.idle.value) return;
      const decision = decidePoll({
        wsConnected: state.connected.value,
        lastFeedAt: state.lastFeedAt.value,
        now: Date.now(),
        lastProbeAt,
      });
      if (decision.reason !== lastPollReason) {
        lastPollReason = decision.reason;
        console.info(pollReasonText(decision.reason, 'board'));
      }
      if (decision.reason === 'probe') lastProbeAt = Date.now();
      if (decision.poll) void listReload();
    }, POLL_INTERVAL_MS),
    setInterval(() => {
      state.now.value = Date.now();
      if (state.idle.value) return;
      // A kickoff time that has come refreshes at once. Otherwise against the
      // ids the feed took, not the wanted ones: past the subscription cap a
      // live match has only this refresh to bring its goals.
      if (noteKickoffs() || !feedLive()) void quickRefresh();
      else if (plainMatches().some((m) => carried(m) && !manager.has(m.id))) void quickRefresh();
    }, QUICK_LOOP_MS),
    setInterval(() => {
      state.pollingFallback.value =
        !state.pollFailed.value && lastFallbackAt > 0 && Date.now() - lastFallbackAt < FALLBACK_FRESH_MS;
      if (!state.idle.value) tick();
    }, TICK_MS),
    setInterval(idleCheck, IDLE_CHECK_MS),
  );
  for (const name of INPUT_EVENTS) window.addEventListener(name, onInput, { passive: true });
  disposers.push(() => {
    for (const name of INPUT_EVENTS) window.removeEventListener(name, onInput);
  });

  onScopeDispose(() => {
    // The next board starts its score memory from this cache: with the scores
    // as they are now, a goal announced here is not announced again there.
    if (state.matches.value.length > 0) writeBoardCache(state.matches.value, Date.now());
    gone = true;
    for (const t of timers) clearInterval(t);
    if (fallbackTimer) clearInterval(fallbackTimer);
    if (selectedTimer) clearInterval(selectedTimer);
    if (pendingTick) clearTimeout(pendingTick);
    if (oddsBatchTimer !== null) clearTimeout(oddsBatchTimer);
    if (kickoffTimer !== null) clearTimeout(kickoffTimer);
    feedQueue = [];
    burstGoals = [];
    burstMatches.clear();
    for (const d of disposers) d();
    state.pendingOdds.clear();
    manager.dispose();
  });

  return {
    listReload,
    forceFinished: () => finishedLoad(true),
    endIdle,
    /** Emits one tick now (pins changed, for instance). */
    tick: () => tick(),
  };
}
