// The studio's live match list: offered matches (in play and paused, reloaded
// every minute), the host's selection of up to eight, their scores and odds
// kept current by the feed (with a polling fallback while it is down), and
// the board scene's rows. Every wait checks whether the view has gone, so
// nothing outlives it.
import { computed, onScopeDispose, ref, shallowRef, triggerRef } from 'vue';
import { api as defaultApi, apiPath } from '../core/api';
import { errorText } from '../core/bridge';
import { getAccessToken as defaultGetAccessToken } from '../core/session';
import { applyLiveUpdate, classifyFeedMessage } from '../live/feed';
import type { Match, MatchPage } from '../live/match';
import { mergeOddsMessage, type MatchOdds, type OddsSnapshot } from '../live/odds';
import { FALLBACK_POLL_MS } from '../live/pollPolicy';
import {
  MAX_SUBSCRIPTIONS,
  needsFallbackPoll,
  SubscriptionManager,
  type SubscriptionHandlers,
} from '../live/subscriptions';
import {
  defaultSelection,
  LIMIT_MESSAGE,
  liveSelectedIds,
  MATCH_REFRESH_MS,
  MAX_SELECTED,
  mergeMatchPages,
  oddsTextsOf,
  quoteFromOdds,
  readPinnedIds,
  sceneRows as buildSceneRows,
  STUDIO_PAGE_SIZE,
  type OddsTexts,
  type StudioQuote,
} from './matchFeed';

/** The slice of the subscription manager the studio uses. */
export interface StudioFeedManager {
  sync(ids: readonly string[], token: string): Promise<void>;
  connectedCount(): number;
  dispose(): void;
}

export interface StudioMatchFeedOptions {
  /** API client; defaults to the page's. */
  api?: <T>(method: string, path: string, options?: { token?: string | null }) => Promise<T>;
  /** Sign-in token source; defaults to the session's. */
  getAccessToken?: () => Promise<string | null>;
  /** Makes the feed's subscription manager; defaults to the live feed's. */
  createManager?: (handlers: SubscriptionHandlers) => StudioFeedManager;
  /** Where the board keeps its pinned matches; defaults to local storage. */
  storage?: Pick<Storage, 'getItem'> | null;
  /** Period of the list reload, 60 s by default. */
  refreshMs?: number;
}

function defaultStorage(): Pick<Storage, 'getItem'> | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

export function useStudioMatchFeed(options: StudioMatchFeedOptions = {}) {
  const request = options.api ?? defaultApi;
  const getToken = options.getAccessToken ?? defaultGetAccessToken;
  const storage = options.storage === undefined ? defaultStorage() : options.storage;
  const refreshMs = options.refreshMs ?? MATCH_REFRESH_MS;

  const matches = shallowRef<Match[]>([]);
  const loadError = ref('');
  const limitMessage = ref('');
  const selected = shallowRef(new Set<string>());
  const quotes = new Map<string, StudioQuote | OddsSnapshot>();
  const oddsTexts = shallowRef(new Map<string, OddsTexts>());

  let defaultsApplied = false;
  let wantedCount = 0;
  let refreshTimer: ReturnType<typeof setInterval> | null = null;
  let fallbackTimer: ReturnType<typeof setInterval> | null = null;
  let disposed = false;
  let started = false;
  // Overlapping refreshes (timer, fallback poll) may answer out of order: an
  // older answer must never replace a newer list.
  let refreshSeq = 0;
  let appliedSeq = 0;

  const handlers: SubscriptionHandlers = {
    onMessage: (matchId, data) => onFeedMessage(String(matchId), data),
    onStatus: () => updateFallbackPoll(),
  };
  const manager: StudioFeedManager = options.createManager
    ? options.createManager(handlers)
    : new SubscriptionManager(handlers);

  const sceneRows = computed(() => buildSceneRows(matches.value, selected.value, oddsTexts.value));
  const selectedCount = computed(() => selected.value.size);

  function setOddsTexts(id: string, texts: OddsTexts): void {
    oddsTexts.value.set(id, texts);
    triggerRef(oddsTexts);
  }

  function onFeedMessage(id: string, data: unknown): void {
    if (disposed) return;
    const msg = classifyFeedMessage(data);
    if (msg.kind === 'live') {
      const index = matches.value.findIndex((m) => String(m.id) === id);
      if (index < 0) return;
      const next = matches.value.slice();
      next[index] = applyLiveUpdate(next[index], msg.data);
      matches.value = next;
    } else if (msg.kind === 'odds') {
      const quote = mergeOddsMessage(quotes.get(id) as OddsSnapshot | undefined, msg.data);
      quotes.set(id, quote);
      setOddsTexts(id, oddsTextsOf(quote));
    }
  }

  function updateFallbackPoll(): void {
    if (disposed) return;
    const needed = needsFallbackPoll(manager.connectedCount(), wantedCount);
    if (needed && !fallbackTimer) {
      fallbackTimer = setInterval(() => void refreshMatches(), FALLBACK_POLL_MS);
      void refreshMatches();
    } else if (!needed && fallbackTimer) {
      clearInterval(fallbackTimer);
      fallbackTimer = null;
    }
  }

  async function syncFeed(): Promise<void> {
    const ids = liveSelectedIds(matches.value, selected.value, MAX_SUBSCRIPTIONS);
    wantedCount = ids.length;
    const token = await getToken();
    if (disposed) return;
    await manager.sync(token && ids.length > 0 ? ids : [], token && ids.length > 0 ? token : '');
    if (disposed) return;
    updateFallbackPoll();
  }

  async function loadOdds(token: string | null): Promise<void> {
    const ids = matches.value.filter((m) => selected.value.has(String(m.id))).map((m) => String(m.id));
    await Promise.all(
      ids.map(async (id) => {
        let quote: StudioQuote;
        try {
          const odds = await request<MatchOdds | null>('GET', apiPath`/matches/${id}/odds?scope=all`, {
            token,
          });
          quote = quoteFromOdds(odds);
        } catch {
          quote = { ah: null, ou: null };
        }
        if (disposed) return;
        quotes.set(id, quote);
        setOddsTexts(id, oddsTextsOf(quote));
      }),
    );
    if (disposed) return;
    let removed = false;
    for (const id of [...quotes.keys()]) {
      if (selected.value.has(id)) continue;
      quotes.delete(id);
      removed = oddsTexts.value.delete(id) || removed;
    }
    if (removed) triggerRef(oddsTexts);
  }

  function applySelectionRules(list: Match[]): void {
    const onList = new Set(list.map((m) => String(m.id)));
    const next = new Set([...selected.value].filter((id) => onList.has(id)));
    if (!defaultsApplied && list.length > 0) {
      defaultsApplied = true;
      for (const id of defaultSelection(list, readPinnedIds(storage))) {
        if (next.size < MAX_SELECTED) next.add(id);
      }
    }
    selected.value = next;
  }

  async function refreshMatches(): Promise<void> {
    const seq = ++refreshSeq;
    try {
      const token = await getToken();
      if (disposed) return;
      const page = (status: string) =>
        request<MatchPage | null>('GET', `/matches?status=${status}&pageSize=${STUDIO_PAGE_SIZE}`, { token });
      const [inPlay, paused] = await Promise.all([page('IN_PLAY'), page('PAUSED').catch(() => null)]);
      if (disposed || seq < appliedSeq) return;
      appliedSeq = seq;
      const list = mergeMatchPages(inPlay?.records, paused?.records);
      matches.value = list;
      loadError.value = '';
      applySelectionRules(list);
      await syncFeed();
      if (disposed) return;
      await loadOdds(token);
    } catch (e) {
      // A stale refresh that fails must not blame a newer list that loaded.
      if (!disposed && seq >= appliedSeq) loadError.value = errorText(e);
    }
  }

  function toggleMatch(id: string): void {
    limitMessage.value = '';
    const key = String(id);
    const next = new Set(selected.value);
    if (next.has(key)) next.delete(key);
    else if (next.size >= MAX_SELECTED) {
      limitMessage.value = LIMIT_MESSAGE;
      return;
    } else next.add(key);
    selected.value = next;
    void syncFeed();
    void getToken().then((token) => (disposed ? undefined : loadOdds(token)));
  }

  /** Loads the list now and then every minute. */
  function start(): void {
    if (started || disposed) return;
    started = true;
    void refreshMatches();
    refreshTimer = setInterval(() => void refreshMatches(), refreshMs);
  }

  /** Ends the timers and the feed; later replies change nothing. */
  function stop(): void {
    if (disposed) return;
    disposed = true;
    if (refreshTimer) clearInterval(refreshTimer);
    if (fallbackTimer) clearInterval(fallbackTimer);
    refreshTimer = fallbackTimer = null;
    manager.dispose();
  }

  onScopeDispose(stop);

  return {
    matches,
    loadError,
    limitMessage,
    selected,
    selectedCount,
    oddsTexts,
    sceneRows,
    refreshMatches,
    toggleMatch,
    start,
    stop,
  };
}

export type StudioMatchFeed = ReturnType<typeof useStudioMatchFeed>;
