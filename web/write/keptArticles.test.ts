import { beforeEach, describe, expect, it } from 'vitest';
import type { Match } from '../live/match';
import {
  keepArticle,
  keptArticle,
  keptArticles,
  KEPT_ARTICLES_KEY,
  KEPT_ARTICLES_MAX,
  removeKeptArticle,
  updateKeptArticle,
  type KeptArticle,
} from './keptArticles';

const entry = (id: string, article = `稿件 ${id}`): KeptArticle => ({
  matchId: id,
  match: { id, homeTeamName: 'A', awayTeamName: 'B' } as Match,
  market: 'WIN_DRAW_WIN',
  selection: 'HOME',
  article,
  at: 1,
});

beforeEach(() => localStorage.clear());

describe('kept articles', () => {
  it('keeps the latest articles per account, oldest leaving first, one per match', () => {
    for (let i = 0; i <= KEPT_ARTICLES_MAX; i++) keepArticle('a', entry(`m${i}`));
    keepArticle('b', entry('m0'));
    const ids = keptArticles('a').map((k) => k.matchId);
    expect(ids).toHaveLength(KEPT_ARTICLES_MAX);
    expect(ids[0]).toBe('m1');
    expect(keptArticle('b', 'm0')?.article).toBe('稿件 m0');

    keepArticle('a', entry('m5', '重写'));
    expect(keptArticles('a').filter((k) => k.matchId === 'm5')).toHaveLength(1);
    expect(keptArticles('a').at(-1)?.article).toBe('重写');
  });

  it('stores edits and deletions of one account only, and leaves a match without an article alone', () => {
    keepArticle('a', entry('m1'));
    keepArticle('b', entry('m1'));
    updateKeptArticle('a', 'm1', '改过');
    updateKeptArticle('a', 'm2', '无主');
    expect(keptArticle('a', 'm1')?.article).toBe('改过');
    expect(keptArticle('a', 'm2')).toBeNull();
    removeKeptArticle('a', 'm1');
    expect(keptArticles('a')).toEqual([]);
    expect(keptArticle('b', 'm1')?.article).toBe('稿件 m1');
  });

  it.each([
    ['unreadable text', '{'],
    ['a list', '[]'],
    ['entries of the wrong shape', JSON.stringify({ a: [{ matchId: 'm1' }, 5] })],
  ])('reads %s as nothing kept, and the next article replaces it', (_, stored) => {
    localStorage.setItem(KEPT_ARTICLES_KEY, stored);
    expect(keptArticles('a')).toEqual([]);
    keepArticle('a', entry('m1'));
    expect(keptArticles('a').map((k) => k.matchId)).toEqual(['m1']);
  });
});
