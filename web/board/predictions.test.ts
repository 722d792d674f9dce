import { describe, expect, it, vi } from 'vitest';
import {
  authorDisplayName,
  authorHighlightText,
  authorTagChips,
  avatarInitial,
  fetchExpertPredictions,
  hitRateText,
  predictionMarketLabel,
} from './predictions';

const apiMock = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (orig) => ({ ...(await orig<object>()), api: apiMock }));
vi.mock('../core/session', () => ({ getAccessToken: async () => 'tok' }));

describe('prediction labels', () => {
  it.each([
    ['WIN_DRAW_WIN', '胜平负'],
    [' asian_handicap ', '让球'],
    ['corner_asian_handicap', '让球'],
    ['TOTAL_CORNERS', '大小球'],
    ['YELLOW_CARDS', '红黄牌'],
    ['both_score', '双方进球'],
    ['Exotic', 'Exotic'],
    ['', ''],
  ])('market %j reads %j', (code, label) => {
    expect(predictionMarketLabel(code)).toBe(label);
  });

  it('names the platform expert whatever its nickname', () => {
    const name = authorDisplayName('7000000000000000901', '小王');
    expect(name).toBe('平台分析师');
    expect(avatarInitial(name)).toBe('平');
    expect(authorDisplayName('1', null)).toBe('分析师');
    expect(avatarInitial('  ')).toBe('析');
  });

  it('rounds the hit rate half up and skips a missing one', () => {
    expect(hitRateText(6250)).toBe('命中率 63%');
    expect(hitRateText(null)).toBe('');
    expect(hitRateText(Number.NaN)).toBe('');
  });

  it('words the highlight record', () => {
    expect(authorHighlightText({ settled: 10, won: 7, kind: 'LEAGUE', leagueName: '英超', streak: 3 })).toBe(
      '英超 10场7中 70% · 连红3',
    );
    expect(authorHighlightText({ settled: 4, streak: 1 })).toBe('4场0中 0%');
    expect(authorHighlightText({ settled: 0, won: 0 })).toBe('');
  });

  it('keeps three confident labelled tags', () => {
    const chips = authorTagChips([
      { tagLabel: 'low', confidence: 40 },
      { tagLabel: ' A ', scope: 'performance', confidence: 90 },
      { tagLabel: '', tagCode: '', confidence: 90 },
      { tagCode: 'B' },
      { tagLabel: 'C', confidence: 50 },
      { tagLabel: 'D' },
    ]);
    expect(chips).toEqual([
      { label: 'A', scope: 'PERFORMANCE' },
      { label: 'B', scope: '' },
      { label: 'C', scope: '' },
    ]);
  });
});

describe('fetchExpertPredictions', () => {
  it('asks in key order and reads a missing records as empty', async () => {
    apiMock.mockResolvedValueOnce({});
    expect(await fetchExpertPredictions({ matchId: 'a&b', pageSize: 30, sort: 'LATEST' })).toEqual([]);
    expect(apiMock).toHaveBeenCalledWith(
      'GET',
      '/predictions?matchId=a%26b&pageNum=1&pageSize=30&sort=LATEST',
      {
        token: 'tok',
      },
    );
  });
});
