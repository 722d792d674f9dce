import { beforeEach, describe, expect, it, vi } from 'vitest';
import { ApiError, MALFORMED_REPLY_MESSAGE } from '../core/api';
import { fetchMatchesByDate, fetchMatchesPage } from './matchList';

const api = vi.hoisted(() => vi.fn());
vi.mock('../core/api', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../core/api')>()),
  api,
}));

const page = (from: number, count: number) =>
  Array.from({ length: count }, (_, i) => ({ id: String(from + i), status: 'NS' }));

/** Serves full pages of 100 distinct matches unless `sizes` says otherwise. */
function servePages(sizes: number[] = []) {
  api.mockImplementation(async (_method: string, path: string) => {
    const pageNum = Number(new URL(path, 'http://x').searchParams.get('pageNum'));
    return { records: page((pageNum - 1) * 100, sizes[pageNum - 1] ?? 100), total: 999 };
  });
}

beforeEach(() => api.mockReset());

describe('fetchMatchesPage', () => {
  it('asks for one page with the token and reads its records', async () => {
    api.mockResolvedValue({ records: page(0, 2), total: 2 });
    expect(await fetchMatchesPage('2024-05-01', 'tok', 50, 3)).toHaveLength(2);
    expect(api).toHaveBeenCalledWith('GET', '/matches?date=2024-05-01&pageSize=50&pageNum=3', {
      token: 'tok',
    });
  });

  it('encodes the date as a query value', async () => {
    api.mockResolvedValue({ records: [] });
    await fetchMatchesPage('2024-05-01&status=NS', null);
    expect(api.mock.calls[0][1]).toBe('/matches?date=2024-05-01%26status%3DNS&pageSize=100&pageNum=1');
  });

  it('reads an empty list as no matches', async () => {
    api.mockResolvedValue({ records: [], total: 0 });
    expect(await fetchMatchesPage('2024-05-01', 't')).toEqual([]);
  });

  it.each([null, {}, { records: 'x' }, { records: null, total: null }, { records: [null, { id: null }] }])(
    'fails on %j, which is no page of matches',
    async (reply) => {
      api.mockResolvedValue(reply);
      await expect(fetchMatchesPage('2024-05-01', 't')).rejects.toMatchObject({
        name: 'ApiError',
        message: MALFORMED_REPLY_MESSAGE,
      });
    },
  );
});

describe('fetchMatchesByDate', () => {
  // [case, page sizes, limit, pages fetched, matches]
  const cases: Array<[string, number[], number | undefined, number, number]> = [
    ['default limit', [], undefined, 5, 500],
    ['board limit', [], 400, 4, 400],
    ['limit above six pages', [], 1000, 6, 600],
    ['short second page', [100, 30], undefined, 2, 130],
    ['limit inside a page keeps it whole', [], 150, 2, 200],
    ['empty first page', [0], undefined, 1, 0],
  ];
  it.each(cases)('%s', async (_name, sizes, limit, pages, count) => {
    servePages(sizes);
    const matches = await fetchMatchesByDate('2024-05-01', 't', limit);
    expect(api).toHaveBeenCalledTimes(pages);
    expect(matches).toHaveLength(count);
  });

  it('lists a repeated id once, at its first position, and skips records without one', async () => {
    api
      .mockResolvedValueOnce({ records: [{ id: 'a' }, { id: 7 }, ...page(100, 98)] })
      .mockResolvedValueOnce({ records: [{ id: '7' }, { id: 'b' }, { id: 'a' }, {}, null] });
    const matches = await fetchMatchesByDate('2024-05-01', 't');
    expect(matches.map((m) => String(m.id)).filter((id) => !/^\d{3}$/.test(id))).toEqual(['a', '7', 'b']);
    expect(matches[1]).toEqual({ id: 7 });
    expect(matches).toHaveLength(101);
  });

  it('fails as a whole when any page fails', async () => {
    const error = new ApiError(500, '服务器错误', 500);
    api.mockResolvedValueOnce({ records: page(0, 100) }).mockRejectedValueOnce(error);
    await expect(fetchMatchesByDate('2024-05-01', 't')).rejects.toBe(error);
    expect(api).toHaveBeenCalledTimes(2);
  });
});
