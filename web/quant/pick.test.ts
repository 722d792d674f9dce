import { afterEach, describe, expect, it, vi } from 'vitest';
import { carryQuantPick, QUANT_PICK_EVENT, QUANT_PICK_KEY, readQuantPick, type TopPick } from './pick';

afterEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

describe('the stored quant pick', () => {
  const top: TopPick = {
    kind: 'value',
    market: 'TOTAL_GOALS',
    value: 'Over 2.5',
    label: '大 2.5',
    selection: 'OVER',
    handicapLine: 2.5,
    edge: 0.06,
    model: 0.56,
    fair: 0.5,
    reasons: ['一', '二'],
  };

  it('stores the pick, announces it and reads it back', () => {
    const heard = vi.fn();
    window.addEventListener(QUANT_PICK_EVENT, heard);
    const stored = carryQuantPick('m/1', top, 1234);
    window.removeEventListener(QUANT_PICK_EVENT, heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(stored).toEqual({
      matchId: 'm/1',
      market: 'TOTAL_GOALS',
      selection: 'OVER',
      handicapLine: 2.5,
      reasonsText: '一\n二',
      ts: 1234,
    });
    expect(readQuantPick()).toEqual(stored);
  });

  it.each([
    ['absent', null, null],
    ['empty', '', null],
    ['not JSON', '{', null],
    ['not an object', '[1]', null],
    ['empty match id', JSON.stringify({ matchId: '', reasonsText: 'x' }), null],
    ['numeric reasons', JSON.stringify({ matchId: '1', reasonsText: 5 }), null],
    [
      'loose fields',
      JSON.stringify({ matchId: '1', reasonsText: 'r', handicapLine: '2.5', ts: 'now', market: 3 }),
      { matchId: '1', market: '', selection: '', handicapLine: null, reasonsText: 'r', ts: 0 },
    ],
  ])('reads a value that is %s', (_name, text, expected) => {
    if (text !== null) localStorage.setItem(QUANT_PICK_KEY, text);
    expect(readQuantPick()).toEqual(expected);
  });

  it('reads none when storage fails', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readQuantPick()).toBeNull();
  });
});
