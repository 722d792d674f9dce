// Bookmaker lists for the board's bookmaker filter: the matches without a
// list, six requests at a time, until a group fails or the filter is cleared.
import { watch } from 'vue';
import { bookmakerNames } from './boardData';
import { fetchMatchOdds } from './boardRequests';
import type { BoardState } from './boardState';

export const BOOKMAKER_GROUP = 6;

export function useBookmakerLists(state: BoardState, gone: () => boolean): void {
  let running = false;

  async function load() {
    if (running) return;
    running = true;
    try {
      const todo = state.matches.value.filter((m) => !state.bookmakers.has(m.id)).map((m) => m.id);
      for (let i = 0; i < todo.length && state.filters.bookmaker && !gone(); i += BOOKMAKER_GROUP) {
        const results = await Promise.all(
          todo.slice(i, i + BOOKMAKER_GROUP).map(async (id) => {
            try {
              const odds = await fetchMatchOdds(id, { bg: true });
              if (!gone()) state.bookmakers.set(id, bookmakerNames(odds?.markets));
              return true;
            } catch {
              return false;
            }
          }),
        );
        if (results.includes(false)) break;
      }
    } finally {
      running = false;
    }
  }

  watch(
    () => state.filters.bookmaker,
    (value) => {
      if (value) void load();
    },
  );
}
