// Generated articles kept per account and match, so that an article outlives
// the text area, a reload and a sign-out: the match cannot be generated again,
// and its article is the expert's only copy until they delete it.
import { storeInBackground, storeUserData } from '../core/userData';
import type { Match } from '../live/match';
import { isObject } from './services';

export interface KeptArticle {
  matchId: string;
  /** The match as it was picked, so the article can be opened again without a request. */
  match: Match;
  market: string;
  selection: string;
  article: string;
  /** When the article arrived, ms since the epoch. */
  at: number;
}

export const KEPT_ARTICLES_KEY = 'mrv-kept-articles';
export const KEPT_ARTICLES_MAX = 50;

type Store = Record<string, KeptArticle[]>;

function isKept(v: unknown): v is KeptArticle {
  return (
    isObject(v) &&
    typeof v.matchId === 'string' &&
    isObject(v.match) &&
    v.match.id === v.matchId &&
    typeof v.market === 'string' &&
    typeof v.selection === 'string' &&
    typeof v.article === 'string' &&
    typeof v.at === 'number'
  );
}

function readStore(): Store {
  let value: unknown = null;
  try {
    value = JSON.parse(localStorage.getItem(KEPT_ARTICLES_KEY) ?? 'null');
  } catch {
    // An unreadable store holds nothing worth keeping; the next write replaces it.
  }
  return isObject(value) ? (value as Store) : {};
}

function entriesOf(store: Store, account: string): KeptArticle[] {
  const list = Object.prototype.hasOwnProperty.call(store, account) ? store[account] : [];
  return Array.isArray(list) ? list.filter(isKept) : [];
}

function storeText(account: string, entries: KeptArticle[]): string {
  const store = readStore();
  store[account] = entries;
  return JSON.stringify(store);
}

/** The account's kept articles, oldest first. */
export function keptArticles(account: string): KeptArticle[] {
  return entriesOf(readStore(), account);
}

export function keptArticle(account: string, matchId: string): KeptArticle | null {
  return keptArticles(account).find((k) => k.matchId === matchId) ?? null;
}

/**
 * Keeps (or replaces) the match's article; past the bound the oldest leave
 * first, and are answered so the expert can be told. `saved` settles once
 * the article is on disk. Throws when storage refuses.
 */
export function keepArticle(
  account: string,
  entry: KeptArticle,
): { dropped: KeptArticle[]; saved: Promise<void> } {
  const all = [...keptArticles(account).filter((k) => k.matchId !== entry.matchId), entry];
  const cut = Math.max(0, all.length - KEPT_ARTICLES_MAX);
  const saved = storeUserData(KEPT_ARTICLES_KEY, storeText(account, all.slice(cut)));
  return { dropped: all.slice(0, cut), saved };
}

/** Stores the expert's edits of a kept article; a match without one is left alone. */
export function updateKeptArticle(account: string, matchId: string, article: string): void {
  const entries = keptArticles(account);
  const entry = entries.find((k) => k.matchId === matchId);
  if (!entry || entry.article === article) return;
  entry.article = article;
  storeInBackground(KEPT_ARTICLES_KEY, storeText(account, entries));
}

export function removeKeptArticle(account: string, matchId: string): void {
  storeInBackground(
    KEPT_ARTICLES_KEY,
    storeText(
      account,
      keptArticles(account).filter((k) => k.matchId !== matchId),
    ),
  );
}
