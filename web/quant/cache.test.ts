import { beforeEach, describe, expect, it } from 'vitest';
import {
  clearQuantCache,
  isQuantCacheFresh,
  readQuantCache,
  storeQuantCache,
  type QuantCacheEntry,
} from './cache';
import type { QuantResult } from './model';

const entry = (at: number): QuantCacheEntry => ({
  at,
  result: {} as QuantResult,
  official: [],
  hitRate: null,
});

beforeEach(() => clearQuantCache());

describe('quant result cache', () => {
  it('drops the match added first, even when it was refreshed since', () => {
    for (let i = 1; i <= 30; i++) storeQuantCache(`m${i}`, entry(i));
    storeQuantCache('m1', entry(100));
    storeQuantCache('m31', entry(101));
    expect(readQuantCache('m1')).toBeNull();
    expect(readQuantCache('m2')?.at).toBe(2);
    expect(readQuantCache('m31')?.at).toBe(101);
  });

  it('counts an entry younger than a minute as fresh', () => {
    expect(isQuantCacheFresh(entry(0), 59_999)).toBe(true);
    expect(isQuantCacheFresh(entry(0), 60_000)).toBe(false);
  });

  it('empties on clear', () => {
    storeQuantCache('m', entry(1));
    clearQuantCache();
    expect(readQuantCache('m')).toBeNull();
  });
});
