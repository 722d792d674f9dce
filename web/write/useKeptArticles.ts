// The writer's kept articles: the account's list, the picked match's entry,
// and the tie between the text area and the kept article it shows, so that
// the expert's edits of a kept article are kept too.
import { computed, ref, watch, type ComputedRef, type Ref } from 'vue';
import { errorText } from '../core/bridge';
import {
  keepArticle,
  keptArticle,
  keptArticles,
  removeKeptArticle,
  updateKeptArticle,
  type KeptArticle,
} from './keptArticles';

export interface UseKeptArticlesOptions {
  account: Readonly<Ref<string>>;
  pickedId: Readonly<Ref<string>>;
  /** The article text area: it holds a kept article from `show` until `release`. */
  article: Ref<string>;
  /** Shown when storage refuses an edit or a deletion. */
  onError: (text: string) => void;
}

export interface KeepOutcome {
  /** False when storage refused the article. */
  stored: boolean;
  /** Why it was refused, '' when stored. */
  reason: string;
  /** Older articles that left to make room, oldest first. */
  dropped: KeptArticle[];
}

export interface UseKeptArticlesReturn {
  /** The account's kept articles, newest first. */
  list: ComputedRef<KeptArticle[]>;
  /** The picked match's kept article, or null. */
  picked: ComputedRef<KeptArticle | null>;
  find(matchId: string): KeptArticle | null;
  /** Puts a kept article of the picked match into the text area. */
  show(entry: KeptArticle): void;
  /** The text area no longer holds a kept article. */
  release(): void;
  /** Keeps an article for `account`; answers once it is on disk, or could not be. */
  keep(account: string, entry: KeptArticle): Promise<KeepOutcome>;
  /** Deletes the picked match's kept article and empties the text area; false when nothing went. */
  removePicked(): boolean;
}

export function useKeptArticles(options: UseKeptArticlesOptions): UseKeptArticlesReturn {
  const { account, pickedId, article, onError } = options;
  // Bumped whenever the stored list changes, so what is derived from it follows.
  const rev = ref(0);
  const list = computed(() => {
    void rev.value;
    return keptArticles(account.value).reverse();
  });
  const picked = computed(() => list.value.find((k) => k.matchId === pickedId.value) ?? null);
  // The account and match whose kept article the text area holds: only then
  // do the expert's edits belong to that article.
  let shown: { account: string; matchId: string } | null = null;

  watch(account, () => {
    shown = null;
  });

  watch(article, (text) => {
    const held = shown;
    if (!held || held.matchId !== pickedId.value || held.account !== account.value) return;
    try {
      updateKeptArticle(held.account, held.matchId, text);
    } catch (e) {
      onError(`稿件改动未能保存到本机：${errorText(e)}`);
    }
  });

  function show(entry: KeptArticle): void {
    shown = { account: account.value, matchId: entry.matchId };
    article.value = entry.article;
  }

  async function keep(who: string, entry: KeptArticle): Promise<KeepOutcome> {
    let kept: ReturnType<typeof keepArticle>;
    try {
      kept = keepArticle(who, entry);
    } catch {
      return { stored: false, dropped: [], reason: '本机存储已满' };
    } finally {
      rev.value++;
    }
    try {
      await kept.saved;
      return { stored: true, dropped: kept.dropped, reason: '' };
    } catch (e) {
      return { stored: false, dropped: kept.dropped, reason: errorText(e) };
    }
  }

  function removePicked(): boolean {
    const entry = picked.value;
    if (!entry) return false;
    try {
      removeKeptArticle(account.value, entry.matchId);
    } catch (e) {
      onError(errorText(e));
      return false;
    } finally {
      rev.value++;
    }
    shown = null;
    article.value = '';
    return true;
  }

  return {
    list,
    picked,
    find: (matchId) => keptArticle(account.value, matchId),
    show,
    release: () => {
      shown = null;
    },
    keep,
    removePicked,
  };
}
