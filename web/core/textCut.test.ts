import { describe, expect, it } from 'vitest';
import { cutText } from './textCut';

describe('cutText', () => {
  it.each([
    ['keeps a text within the limit', 'ab😀', 4, 'ab😀'],
    ['cuts plain text at the limit', 'abcdef', 4, 'abcd'],
    ['drops a pair the limit would split', 'abc😀d', 4, 'abc'],
    ['keeps a pair that ends at the limit', 'ab😀d', 4, 'ab😀'],
    ['cuts CJK text by units', '你好世界', 2, '你好'],
    ['gives nothing for a zero limit', 'abc', 0, ''],
  ])('%s', (_, text, max, expected) => {
    expect(cutText(text, max)).toBe(expected);
  });

  it('never ends on a lead surrogate', () => {
    const text = '😀'.repeat(10);
    for (let max = 0; max <= text.length; max++) {
      const cut = cutText(text, max);
      expect(cut).not.toMatch(/[\ud800-\udbff]$/);
      expect(cut.length).toBeGreaterThanOrEqual(max - 1);
    }
  });
});
