import { describe, expect, it } from 'vitest';
import { lookupMessage } from './messages';
import { groupTagsByTone, normalizeTagCode, normalizeTags, topTags, type MatchTag } from './tags';

describe('normalizeTags', () => {
  const codes = (tags: MatchTag[]) => tags.map((t) => [t.code, t.priority]);

  it.each([
    [
      'texts and objects, trimmed and upper-cased',
      ['line-move', { code: ' line_move ', priority: 5 }, 'weak_favorite'],
      [
        ['LINE_MOVE', 5],
        ['WEAK_FAVORITE', 99],
      ],
    ],
    [
      'a repeated code keeps its lowest priority',
      [
        { code: 'LINE_MOVE', priority: 2 },
        { code: 'LINE_MOVE', priority: 1 },
      ],
      [['LINE_MOVE', 1]],
    ],
    [
      'a higher later priority is ignored',
      [
        { code: 'LINE_MOVE', priority: 1 },
        { code: 'LINE_MOVE', priority: 4 },
      ],
      [['LINE_MOVE', 1]],
    ],
    [
      'catalogue defaults',
      ['SAME_ODDS_HISTORY', 'FIXTURE_CONGESTION', 'WEAK_FAVORITE'],
      [
        ['WEAK_FAVORITE', 99],
        ['FIXTURE_CONGESTION', 106],
        ['SAME_ODDS_HISTORY', 107],
      ],
    ],
    [
      'bad priorities fall back',
      [
        { code: 'H2H_DOMINANCE', priority: 'high' },
        { code: 'FORM_TURNING', priority: Infinity },
      ],
      [
        ['H2H_DOMINANCE', 100],
        ['FORM_TURNING', 101],
      ],
    ],
    [
      'equal priorities keep first appearance',
      [
        { code: 'LINEUP_SHOCK', priority: 3 },
        { code: 'ODDS_ANOMALY', priority: 3 },
      ],
      [
        ['LINEUP_SHOCK', 3],
        ['ODDS_ANOMALY', 3],
      ],
    ],
    ['unknown codes and other values are dropped', ['NOT_A_TAG', 7, null, '  ', { priority: 1 }], []],
    ['not a list', 'LINE_MOVE', []],
  ])('%s', (_name, raw, expected) => {
    expect(codes(normalizeTags(raw))).toEqual(expected);
  });

  it('labels each tag and points it at its tab', () => {
    expect(normalizeTags(['bookmaker-divergence'])).toEqual([
      { code: 'BOOKMAKER_DIVERGENCE', priority: 104, label: '多书商分歧', tone: 'warning', target: 'odds' },
    ]);
  });

  it.each([
    [' a-b ', 'A_B'],
    ['', null],
    [3, null],
  ])('normalizeTagCode(%j) is %j', (value, code) => {
    expect(normalizeTagCode(value)).toBe(code);
  });

  it('takes the first tags for the match table', () => {
    const raw = ['LINE_MOVE', 'WEAK_FAVORITE', 'LINEUP_SHOCK'];
    expect(topTags(raw).map((t) => t.code)).toEqual(['WEAK_FAVORITE', 'LINE_MOVE']);
    expect(topTags(raw, 0)).toEqual([]);
    expect(topTags(raw, -1)).toEqual([]);
  });
});

describe('groupTagsByTone', () => {
  it('orders groups by their most important tag, tone order on a tie', () => {
    const tags = normalizeTags([
      { code: 'LINE_MOVE', priority: 3 },
      { code: 'WEAK_FAVORITE', priority: 3 },
      { code: 'SAME_ODDS_HISTORY', priority: 1 },
      { code: 'ODDS_ANOMALY', priority: 2 },
    ]);
    const groups = groupTagsByTone(tags);
    expect(groups.map((g) => [g.tone, g.minPriority, g.tags.map((t) => t.code)])).toEqual([
      ['neutral', 1, ['SAME_ODDS_HISTORY']],
      ['warning', 2, ['ODDS_ANOMALY', 'LINE_MOVE']],
      ['positive', 3, ['WEAK_FAVORITE']],
    ]);
  });

  it('puts positive before warning on equal minimum', () => {
    const tags = normalizeTags([
      { code: 'LINE_MOVE', priority: 3 },
      { code: 'WEAK_FAVORITE', priority: 3 },
      { code: 'SAME_ODDS_HISTORY', priority: 1 },
    ]);
    expect(groupTagsByTone(tags).map((g) => g.tone)).toEqual(['neutral', 'positive', 'warning']);
    expect(groupTagsByTone([])).toEqual([]);
    expect(groupTagsByTone(null)).toEqual([]);
  });
});

describe('lookupMessage', () => {
  it.each([
    ['tagGroup.warning', undefined, '风险'],
    ['tagGroup.warning', 'en', 'Risks'],
    ['tag.jumpHint', 'fr', '跳转到相关区块'],
    ['no.such.key', 'en', 'no.such.key'],
    ['constructor', 'zh', 'constructor'],
  ])('%s in %s', (key, language, text) => {
    expect(lookupMessage(key, language)).toBe(text);
  });
});
