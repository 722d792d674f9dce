// The multiplexed WebSocket feed of the API server: its client (connect,
// subscribe by match id, reconnect with back-off) and the normalisation of
// its payloads into score and odds records. The page opens the socket itself;
// only the endpoints record comes from the shell.
import { endpoints } from '../core/api';
import type { Match } from './match';
import type { OddsMessage } from './odds';
import { openFeedSocket, type FeedSocket } from './feedSocket';

export interface LiveMessage {
  matchId: string;
  score: string | null;
  status: string;
  statusShort: string | null;
  elapsed: number | null;
  capturedAt: string | null;
}

export interface FeedCommand {
  op: 'sub' | 'unsub';
  ids: string[];
}

export interface FeedClient {
  setSubs(ids: readonly string[]): void;
  close(): void;
}

export type FeedMessageCallback = (matchId: string, channel: string, data: unknown) => void;
export type FeedStatusCallback = (connected: boolean) => void;

export type ClassifiedFeedMessage =
  { kind: 'live'; data: LiveMessage } | { kind: 'odds'; data: OddsMessage } | { kind: 'unknown' };

const RECONNECT_BASE_MS = 1000;
const RECONNECT_MAX_MS = 30_000;
const RECONNECT_MAX_EXPONENT = 5;

/** Delay before reconnect attempt number `failures` (1 for the first). */
export function reconnectDelayMs(failures: number): number {
  return Math.min(RECONNECT_MAX_MS, RECONNECT_BASE_MS * 2 ** Math.min(failures, RECONNECT_MAX_EXPONENT));
}

export function feedUrl(wsBase: string, token: string | null | undefined): string {
  const url = `${wsBase}/feed`;
  return token ? `${url}?token=${encodeURIComponent(token)}` : url;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/** Opens the feed at once; the client reconnects by itself until closed or refused. */
export function openFeed(
  token: string | null | undefined,
  onMessage: FeedMessageCallback,
  onStatus: FeedStatusCallback,
): FeedClient {
  let socket: FeedSocket | null = null;
  let closedForGood = false;
  let failures = 0;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let subs: string[] = [];
  let open = false;

  const send = (command: FeedCommand) => {
    try {
      socket?.send(JSON.stringify(command));
    } catch {
      // A socket that cannot send is closing; the next open re-sends the list.
    }
  };

  /** A message as its socket parsed it. */
  const onParsed = (msg: unknown) => {
    if (!isObject(msg)) return;
    if (msg.error === 'unauthorized') {
      closedForGood = true;
      onStatus(false);
      socket?.close();
      return;
    }
    if (msg.matchId === null || msg.matchId === undefined || typeof msg.channel !== 'string') return;
    const id = String(msg.matchId);
    const payload = isObject(msg.data) ? { ...msg.data, matchId: id } : msg.data;
    onMessage(id, msg.channel, payload);
  };

  const connect = async () => {
    if (closedForGood) return;
    let wsBase: string;
    try {
      wsBase = (await endpoints()).wsBase;
    } catch {
      // No endpoints, no feed: the caller's fallback poll carries the data.
      return;
    }
    if (closedForGood) return;
    let ws: FeedSocket;
    try {
      ws = openFeedSocket(feedUrl(wsBase, token));
    } catch {
      // A base the browser refuses outright would fail the same way again.
      return;
    }
    socket = ws;
    ws.onopen = () => {
      if (socket !== ws) return;
      failures = 0;
      open = true;
      onStatus(true);
      send({ op: 'sub', ids: [...subs] });
    };
    ws.onmessage = (e) => {
      if (socket === ws) onParsed(e.data);
    };
    ws.onerror = () => ws.close();
    ws.onclose = () => {
      if (socket !== ws) return;
      socket = null;
      open = false;
      onStatus(false);
      if (closedForGood) return;
      failures += 1;
      reconnectTimer = setTimeout(() => {
        reconnectTimer = null;
        void connect();
      }, reconnectDelayMs(failures));
    };
  };

  void connect();

  return {
    setSubs(ids) {
      const next = [...ids];
      const before = new Set(subs);
      const after = new Set(next);
      const removed = subs.filter((id) => !after.has(id));
      const added = next.filter((id) => !before.has(id));
      subs = next;
      if (!open) return;
      if (removed.length) send({ op: 'unsub', ids: removed });
      if (added.length) send({ op: 'sub', ids: added });
    },
    close() {
      closedForGood = true;
      if (reconnectTimer !== null) clearTimeout(reconnectTimer);
      reconnectTimer = null;
      socket?.close();
    },
  };
}

const SHORT_CODES = new Set(['1H', '2H', 'HT', 'FT', 'NS']);

function statusFromShort(code: string): string {
  if (code === 'HT') return 'PAUSED';
  if (code === 'FT') return 'FINISHED';
  if (code === 'NS') return 'NS';
  return 'IN_PLAY';
}

export function normalizeLiveMessage(data: unknown): LiveMessage | null {
  if (!isObject(data) || typeof data.matchId !== 'string' || !('score' in data)) return null;
  const status = data.status;
  let short: string | null = null;
  if (typeof data.statusShort === 'string') short = data.statusShort;
  else if (typeof status === 'string' && SHORT_CODES.has(status)) short = status;
  if (typeof status !== 'string' && short === null) return null;

  let score: string | null = null;
  if (typeof data.score === 'string') score = data.score;
  else if (isObject(data.score)) score = JSON.stringify(data.score);

  const elapsed = typeof data.elapsed === 'number' && Number.isFinite(data.elapsed) ? data.elapsed : null;
  const capturedAt = typeof data.capturedAt === 'string' ? data.capturedAt : null;
  const resolved =
    typeof status === 'string' && !SHORT_CODES.has(status) ? status : statusFromShort(short as string);
  return { matchId: data.matchId, score, status: resolved, statusShort: short, elapsed, capturedAt };
}

export function normalizeOddsMessage(data: unknown): OddsMessage | null {
  if (!isObject(data) || typeof data.matchId !== 'string' || typeof data.market !== 'string') return null;
  let odds: string;
  if (typeof data.odds === 'string') odds = data.odds;
  else if (Array.isArray(data.odds)) odds = JSON.stringify(data.odds);
  else return null;
  const line = data.handicapLine;
  return {
    matchId: data.matchId,
    market: data.market,
    odds,
    handicapLine: typeof line === 'number' && Number.isFinite(line) ? line : null,
    bookmaker: typeof data.bookmaker === 'string' ? data.bookmaker : null,
    capturedAt: typeof data.capturedAt === 'string' ? data.capturedAt : null,
  };
}

export function classifyFeedMessage(data: unknown): ClassifiedFeedMessage {
  if (!isObject(data)) return { kind: 'unknown' };
  if (typeof data.market === 'string') {
    const odds = normalizeOddsMessage(data);
    return odds ? { kind: 'odds', data: odds } : { kind: 'unknown' };
  }
  if (typeof data.status === 'string' && 'score' in data) {
    const live = normalizeLiveMessage(data);
    return live ? { kind: 'live', data: live } : { kind: 'unknown' };
  }
  return { kind: 'unknown' };
}

export function applyLiveUpdate(match: Match, msg: LiveMessage): Match {
  return {
    ...match,
    score: msg.score ?? match.score,
    status: msg.status,
    statusShort: msg.statusShort,
    elapsed: msg.elapsed ?? match.elapsed ?? null,
  };
}
