// Keeps the feed's subscribed set in step with what a view wants to watch.
// One manager per view; syncs run one after another so that a slow one can
// never apply after a later one.
import { openFeed, type FeedClient, type FeedMessageCallback, type FeedStatusCallback } from './feed';

export const MAX_SUBSCRIPTIONS = 1000;

export interface SubscriptionHandlers {
  onMessage(matchId: string, data: unknown): void;
  onStatus?(matchId: string, connected: boolean): void;
}

export type FeedFactory = (
  token: string,
  onMessage: FeedMessageCallback,
  onStatus: FeedStatusCallback,
) => FeedClient;

export class SubscriptionManager {
  readonly handlers: SubscriptionHandlers;
  readonly max: number;
  readonly feedFactory: FeedFactory;
  private queue: Promise<void> = Promise.resolve();
  private lastToken: string | null = null;
  private disposed = false;
  private feed: FeedClient | null = null;
  private feedConnected = false;
  private readonly feedSubs = new Set<string>();

  constructor(handlers: SubscriptionHandlers, max = MAX_SUBSCRIPTIONS, feedFactory: FeedFactory = openFeed) {
    this.handlers = handlers;
    this.max = max;
    this.feedFactory = feedFactory;
  }

  /** Runs after every earlier sync; settles once this one has run, and never rejects. */
  sync(ids: readonly string[], token: string): Promise<void> {
    const run = this.queue.then(() => this.doSync(ids, token));
    this.queue = run.catch(() => undefined);
    return this.queue;
  }

  /** The body of one sync; call it only through `sync`. */
  doSync(ids: readonly string[], token: string): void {
    if (this.disposed) return;
    const wanted = [...new Set(ids.map(String))].slice(0, Math.max(0, this.max));

    if (token !== this.lastToken || !this.feed) {
      this.feed?.close();
      // Dropped before the factory runs: should it throw, the next sync opens a feed again
      // instead of keeping the closed one.
      this.feed = null;
      this.feedConnected = false;
      this.feedSubs.clear();
      this.lastToken = token;
      let client: FeedClient | null = null;
      client = this.feedFactory(
        token,
        (matchId, _channel, data) => this.handlers.onMessage(matchId, data),
        (connected) => {
          // A replaced client's late close report must not touch the new feed's state.
          if (client === null || client !== this.feed) return;
          this.feedConnected = connected;
          for (const id of this.feedSubs) this.report(id, connected);
        },
      );
      this.feed = client;
    }

    const wantedSet = new Set(wanted);
    for (const id of [...this.feedSubs]) {
      if (wantedSet.has(id)) continue;
      this.feedSubs.delete(id);
      this.report(id, false);
    }
    for (const id of wanted) {
      if (this.feedSubs.has(id)) continue;
      this.feedSubs.add(id);
      this.report(id, this.feedConnected);
    }
    this.feed.setSubs(wanted);
  }

  get size(): number {
    return this.feedSubs.size;
  }

  has(id: string): boolean {
    return this.feedSubs.has(id);
  }

  isConnected(id: string): boolean {
    return this.feedConnected && this.feedSubs.has(id);
  }

  connectedCount(): number {
    return this.feedConnected ? this.feedSubs.size : 0;
  }

  ids(): string[] {
    return [...this.feedSubs];
  }

  dispose(): void {
    this.disposed = true;
    const feed = this.feed;
    this.feed = null;
    this.feedConnected = false;
    this.feedSubs.clear();
    feed?.close();
  }

  private report(id: string, connected: boolean): void {
    this.handlers.onStatus?.(id, connected);
  }
}

/** A view polls by itself while it wants matches and none of them is connected. */
export function needsFallbackPoll(connectedCount: number, wantedCount: number): boolean {
  return wantedCount > 0 && connectedCount === 0;
}
