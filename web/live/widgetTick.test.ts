import { describe, expect, it } from 'vitest';
import { buildWidgetSnapshot, snapshotScores, type WidgetSnapshot } from './goals';
import type { Match } from './match';
import type { OddsSnapshot } from './odds';
import { widgetQuotes } from './widgetDisplay';
import { applyTickChanges, buildWidgetTick, isTickChanges, memoAfterChanges } from './widgetTick';
import { match, score } from './testing/matches';

const quotes = (odd: string): OddsSnapshot => ({
  ah: { homeOdd: odd, awayOdd: '0.95', line: -0.5, homeLets: true, label: '-0.5' },
  ou: null,
});

interface Board {
  matches: Match[];
  pins: string[];
  odds: Map<string, OddsSnapshot>;
}

const start = (): Board => ({
  matches: [
    match('1'),
    match('2', { kickoffTime: '2024-05-01 09:00:00' }),
    match('3', { status: 'NS', score: null, elapsed: null }),
    match('4', { status: 'FINISHED' }),
  ],
  pins: [],
  odds: new Map([
    ['1', quotes('0.90')],
    ['2', quotes('0.80')],
  ]),
});

// What the widget holds after each tick, replayed as it takes them.
function widgetAfter(ticks: Array<ReturnType<typeof buildWidgetTick>['tick']>) {
  let held = new Map<string, WidgetSnapshot['matches'][number]>();
  let odds: Record<string, unknown> = {};
  let list: WidgetSnapshot['matches'] = [];
  for (const tick of ticks) {
    if (isTickChanges(tick)) {
      const next = applyTickChanges(held, odds, tick);
      if (!next) return null;
      list = next.matches;
      odds = next.odds;
    } else {
      list = tick.matches;
      odds = tick.odds;
    }
    held = new Map(list.map((m) => [m.id, m]));
  }
  return { matches: list, odds };
}

describe('ticks of changes to the widget', () => {
  const steps: Array<[string, (b: Board) => void, number]> = [
    ['nothing moved', () => undefined, 0],
    ['a goal and a minute', (b) => Object.assign(b.matches[0], { score: score(1, 0), elapsed: 31 }), 1],
    ['new quotes', (b) => b.odds.set('2', quotes('0.85')), 0],
    ['quotes gone', (b) => b.odds.delete('1'), 0],
    ['a kickoff joins', (b) => Object.assign(b.matches[2], { status: 'IN_PLAY', score: score(0, 0) }), 1],
    ['a final whistle leaves', (b) => Object.assign(b.matches[1], { status: 'FINISHED' }), 0],
    ['a pin reorders and adds', (b) => (b.pins = ['4']), 1],
    ['a match leaves the list', (b) => b.matches.splice(0, 1), 0],
  ];

  it.each(steps)('after "%s" the widget holds the whole snapshot', (_name, change, sentMatches) => {
    const board = start();
    const first = buildWidgetTick(null, board.matches, board.pins, board.odds, 1);
    expect(isTickChanges(first.tick)).toBe(false);
    change(board);
    const second = buildWidgetTick(first.sent, board.matches, board.pins, board.odds, 2);
    expect(isTickChanges(second.tick)).toBe(true);
    const whole = buildWidgetSnapshot(board.matches, board.pins, board.odds, 2);
    // of the odds, the quotes a row shows
    const quotes = Object.fromEntries(Object.entries(whole.odds).map(([id, o]) => [id, widgetQuotes(o)]));
    expect(widgetAfter([first.tick, second.tick])).toEqual({ matches: whole.matches, odds: quotes });
    // only what changed travels
    expect((second.tick as { matches: unknown[] }).matches).toHaveLength(sentMatches);
  });

  it('builds rows for the changed matches only; the others stay those of the base', () => {
    const board = start();
    const first = buildWidgetTick(null, board.matches, [], board.odds, 1);
    Object.assign(board.matches[0], { score: score(1, 0) });
    const second = buildWidgetTick(first.sent, board.matches, [], board.odds, 2);
    expect(second.sent.matches.get('2')).toBe(first.sent.matches.get('2'));
    expect(second.sent.matches.get('1')).not.toBe(first.sent.matches.get('1'));
  });

  it('a widget without the whole snapshot cannot take changes', () => {
    const board = start();
    const first = buildWidgetTick(null, board.matches, [], board.odds, 1);
    const second = buildWidgetTick(first.sent, board.matches, [], board.odds, 2);
    expect(widgetAfter([second.tick])).toBeNull();
  });

  it('keeps the score memory of matches that did not change and reads the changed ones', () => {
    const whole = buildWidgetSnapshot(start().matches, [], new Map(), 1).matches;
    const memo = snapshotScores(new Map(), whole as Match[]);
    const moved = whole.map((m) => (m.id === '1' ? { ...m, score: score(2, 0) } : m));
    const next = memoAfterChanges(memo, moved, new Set(['1']));
    expect(next.get('1')?.score).toEqual({ home: 2, away: 0 });
    expect(next.get('2')).toBe(memo.get('2'));
    expect([...next.keys()].sort()).toEqual(['1', '2']);
  });
});
