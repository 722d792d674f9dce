import { describe, expect, it } from 'vitest';
import type { MatchOdds } from '../live/odds';
import {
  bookmakerLabel,
  diffPrices,
  flattenOdds,
  historyMarketLabel,
  panelMarketLabel,
  selectionText,
} from './oddsLabels';

const entry = (bookmaker: string, capturedAt: string, items: Array<[string, string]> | string) => ({
  bookmaker,
  capturedAt,
  handicapLine: null,
  odds: typeof items === 'string' ? items : JSON.stringify(items.map(([value, odd]) => ({ value, odd }))),
});

describe('odds rows', () => {
  const odds: MatchOdds = {
    markets: [
      {
        market: 'Match Winner',
        bookmakers: [
          entry('Bet365', '2024-05-01 11:59:00', [['Home', '2.00']]),
          entry('Bet365', '2024-05-01 12:00:00', [
            ['Home', '2.10'],
            ['Away', '3.10'],
          ]),
          entry('Crown', '2024-05-01 12:00:00', 'not json'),
          entry('Crown', '2024-05-01 11:00:00', [['Home', '1.90']]),
        ],
      },
    ],
  };

  it('keeps the latest capture per bookmaker and splits at kickoff', () => {
    const rows = flattenOdds(odds, { id: '1', kickoffTime: '2024-05-01T12:00:00Z' });
    expect(rows.map((r) => [r.bookmaker, r.value, r.odd, r.phase])).toEqual([
      ['Bet365', 'Home', '2.10', 'live'],
      ['Bet365', 'Away', '3.10', 'live'],
      ['Crown', 'Home', '1.90', 'pre'],
    ]);
    expect(flattenOdds(odds, null).every((r) => r.phase === 'pre')).toBe(true);
  });

  it('flashes a moved price once and never a new row', () => {
    let base = new Map<string, string>();
    const rows = flattenOdds(odds, null);
    let pass = diffPrices(base, rows);
    expect(pass.flashes.size).toBe(0);
    base = pass.baseline;
    const moved = rows.map((r) => (r.bookmaker === 'Crown' ? { ...r, odd: '1.85' } : r));
    pass = diffPrices(base, moved);
    expect([...pass.flashes]).toEqual([['Match Winner|Crown|Home', 'down']]);
    const other = moved.map((r) => (r.value === 'Away' ? { ...r, odd: '3.30' } : r));
    pass = diffPrices(pass.baseline, other);
    expect([...pass.flashes]).toEqual([['Match Winner|Bet365|Away', 'up']]);
  });
});

describe('odds names', () => {
  it('differs between the panels and passes unknown names through', () => {
    expect(panelMarketLabel('Double Chance')).toBe('双重机会');
    expect(historyMarketLabel('Double Chance')).toBe('Double Chance');
    expect(bookmakerLabel('Crown')).toBe('皇冠');
    expect(bookmakerLabel('NewBook')).toBe('NewBook');
    expect(bookmakerLabel('constructor')).toBe('constructor');
  });

  it('turns the away sign of a handicap selection', () => {
    expect(selectionText('Asian Handicap', 'Away -0.5')).toBe('客 +0.5');
    expect(selectionText('Over/Under', 'Over 2.5')).toBe('大 2.5');
  });
});
