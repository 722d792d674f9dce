// When a view falls back to polling over REST: the feed is absent, has gone
// quiet, or is live but has not been checked against the server for a while
// (a socket can look open and deliver nothing).

export const FALLBACK_POLL_MS = 30_000;
export const FEED_LIVE_WINDOW_MS = 60_000;
export const POLL_INTERVAL_MS = 30_000;
export const DEAD_SOCKET_PROBE_MS = 300_000;

export type PollReason = 'feed_live' | 'probe' | 'feed_stale' | 'disconnected';

export interface PollInput {
  wsConnected: boolean;
  /** Milliseconds of the last feed message; 0 when none. */
  lastFeedAt: number;
  /** Milliseconds of the caller's last probe poll; 0 at start. */
  lastProbeAt: number;
  now: number;
}

export interface PollDecision {
  poll: boolean;
  reason: PollReason;
}

export function isFeedLive(input: Omit<PollInput, 'lastProbeAt'>): boolean {
  return input.wsConnected && input.lastFeedAt > 0 && input.now - input.lastFeedAt < FEED_LIVE_WINDOW_MS;
}

export function decidePoll(input: PollInput): PollDecision {
  if (!input.wsConnected) return { poll: true, reason: 'disconnected' };
  if (!isFeedLive(input)) return { poll: true, reason: 'feed_stale' };
  if (input.now - input.lastProbeAt >= DEAD_SOCKET_PROBE_MS) return { poll: true, reason: 'probe' };
  return { poll: false, reason: 'feed_live' };
}

const REASON_TEXT: Record<PollReason, string> = {
  feed_live: '订阅供数中 → 暂停兜底轮询',
  probe: '订阅供数中 → 执行 5 分钟死连接探测',
  feed_stale: '订阅超时未供数 → 兜底轮询接管（30s）',
  disconnected: '订阅断开 → 兜底轮询接管（30s）',
};

export function pollReasonText(reason: PollReason, who: string): string {
  return `[poll:${who}] ${REASON_TEXT[reason]}`;
}
