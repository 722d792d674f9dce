import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError } from '../core/api';
import { fetchLeagueHitRate, fetchOfficialPredictions } from './official';

const api = vi.hoisted(() => vi.fn());
const getAccessToken = vi.hoisted(() => vi.fn(async () => 'current'));
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  api,
}));
vi.mock('../core/session', () => ({ getAccessToken }));

beforeEach(() => {
  api.mockReset();
  getAccessToken.mockClear();
});

describe('fetchOfficialPredictions', () => {
  it('encodes the match id and takes the current token when none is given', async () => {
    api.mockResolvedValue([{ id: 1, market: 'HANDICAP' }, null, 'x']);
    expect(await fetchOfficialPredictions('a/../b?c')).toEqual([{ id: 1, market: 'HANDICAP' }]);
    expect(api).toHaveBeenCalledWith('GET', '/official-ai/matches/a%2F..%2Fb%3Fc/predictions', {
      token: 'current',
    });
  });

  it('uses a given token as it is', async () => {
    api.mockResolvedValue({ rows: [] });
    expect(await fetchOfficialPredictions('7', 'mine')).toEqual([]);
    expect(api).toHaveBeenCalledWith('GET', '/official-ai/matches/7/predictions', { token: 'mine' });
    expect(getAccessToken).not.toHaveBeenCalled();
  });

  it('lets failures through', async () => {
    const error = new ApiError(500, '服务器错误', 500);
    api.mockRejectedValue(error);
    await expect(fetchOfficialPredictions('7', 't')).rejects.toBe(error);
    await expect(fetchOfficialPredictions('..', 't')).rejects.toBeInstanceOf(ApiError);
  });
});

describe('fetchLeagueHitRate', () => {
  it('asks for the league as text', async () => {
    api.mockResolvedValue({ hit: 3, miss: 1, push: 0, rate: 0.75 });
    expect(await fetchLeagueHitRate(39)).toEqual({ hit: 3, miss: 1, push: 0, rate: 0.75 });
    expect(api).toHaveBeenCalledWith('GET', '/official-ai/leagues/39/hit-rate', { token: 'current' });
  });

  it.each([
    ['a failure', () => api.mockRejectedValue(new ApiError(0, '网络连接失败，请稍后重试', 0)), '39'],
    ['a reply that is not a record', () => api.mockResolvedValue([1]), '39'],
    ['an empty league id', () => api.mockResolvedValue({ hit: 1 }), ''],
  ])('answers null for %s', async (_name, arrange, leagueId) => {
    arrange();
    expect(await fetchLeagueHitRate(leagueId, 't')).toBeNull();
  });

  it.each([null, undefined, Number.NaN])('asks nothing for the league id %s', async (leagueId) => {
    api.mockResolvedValue({ hit: 1, miss: 0, push: 0, rate: 1 });
    expect(await fetchLeagueHitRate(leagueId, 't')).toBeNull();
    expect(api).not.toHaveBeenCalled();
  });
});
