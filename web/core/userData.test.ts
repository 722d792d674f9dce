import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from './testing/fakeBridge';
import {
  LOST_TEXT,
  NOT_LOADED_TEXT,
  USER_DATA_KEYS,
  clearUserDataNotice,
  persistInBackground,
  persistUserData,
  restoreUserData,
  userDataNotice,
} from './userData';
import { KEPT_ARTICLES_KEY } from '../write/keptArticles';
import { CUSTOM_TEMPLATES_KEY, SYNC_CONSENT_KEY, WRITTEN_MATCHES_KEY } from '../write/services';
import { OPENING_LINE_KEY, TEMPLATE_ID_KEY } from '../write/writeForm';
import { RADAR_RULES_KEY, RADAR_SOUND_KEY, RADAR_UNREAD_KEY } from '../quant/radar';
import { PINS_KEY } from '../board/boardState';
import { GOAL_ALERT_KEY } from '../live/goalAlert';

let bridge: FakeBridge;

function copyHolds(
  entries: Record<string, string> | null,
  extra: { damaged?: boolean; problem?: string } = {},
) {
  bridge.handle('user_data_load', () => ({
    entries,
    damaged: extra.damaged ?? false,
    problem: extra.problem ?? null,
  }));
}

beforeEach(() => {
  localStorage.clear();
  clearUserDataNotice();
  bridge = installFakeBridge();
});

afterEach(() => {
  bridge.uninstall();
  vi.restoreAllMocks();
});

describe('restoring at start', () => {
  it('covers every key that holds what the user made or chose', () => {
    for (const key of [
      KEPT_ARTICLES_KEY,
      WRITTEN_MATCHES_KEY,
      CUSTOM_TEMPLATES_KEY,
      SYNC_CONSENT_KEY,
      TEMPLATE_ID_KEY,
      OPENING_LINE_KEY,
      RADAR_RULES_KEY,
      RADAR_UNREAD_KEY,
      RADAR_SOUND_KEY,
      PINS_KEY,
      GOAL_ALERT_KEY,
      'kavelt.tz',
    ]) {
      expect(USER_DATA_KEYS).toContain(key);
    }
    // Caches and what a sign-out removes are no one's work.
    for (const key of ['mrv-board-cache', 'mrv-cloud-template', 'kavelt.radar.hits.v1', 'mrv-quant-pick']) {
      expect(USER_DATA_KEYS).not.toContain(key);
    }
  });

  it('puts the copy back over a storage that lost everything or its last writes', async () => {
    const articles = JSON.stringify({ expert1: [{ matchId: 'm2' }] });
    copyHolds({ [KEPT_ARTICLES_KEY]: articles, 'kavelt.tz': 'Asia/Tokyo' });
    // The engine kept an older list and a zone the user had since returned to automatic.
    localStorage.setItem(KEPT_ARTICLES_KEY, JSON.stringify({ expert1: [] }));
    localStorage.setItem('desktop.tz', 'UTC');
    localStorage.setItem('mrv-board-cache', 'cache');

    expect(await restoreUserData()).toBe(true);
    expect(localStorage.getItem(KEPT_ARTICLES_KEY)).toBe(articles);
    expect(localStorage.getItem('kavelt.tz')).toBe('Asia/Tokyo');
    expect(localStorage.getItem('desktop.tz')).toBeNull();
    expect(localStorage.getItem('mrv-board-cache')).toBe('cache');
    expect(userDataNotice.value).toBe('');
    expect(bridge.callsOf('user_data_write')).toEqual([]);
    // Nothing differs the next time.
    expect(await restoreUserData()).toBe(false);
  });

  it('makes the first copy from the storage when there is none yet', async () => {
    localStorage.setItem(PINS_KEY, '["7"]');
    localStorage.setItem('mrv-board-cache', 'cache');
    expect(await restoreUserData()).toBe(false);
    expect(bridge.callsOf('user_data_write')).toEqual([{ changes: { [PINS_KEY]: '["7"]' } }]);
    expect(userDataNotice.value).toBe('');
  });

  it.each([
    ['a damaged copy and an empty storage', { damaged: true }, false, LOST_TEXT],
    ['a damaged copy beside an intact storage', { damaged: true }, true, ''],
    [
      'a folder that takes no writes',
      { problem: '数据文件夹「/x」不可写，本次的设置和稿件无法保存到本机' },
      true,
      '数据文件夹「/x」不可写，本次的设置和稿件无法保存到本机',
    ],
  ])('says what is wrong once: %s', async (_case, extra, storageHolds, notice) => {
    copyHolds(null, extra);
    if (storageHolds) localStorage.setItem(RADAR_RULES_KEY, '[]');
    await restoreUserData();
    expect(userDataNotice.value).toBe(notice);
    // A folder that takes nothing gets no copy to fail on.
    expect(bridge.callsOf('user_data_write')).toHaveLength('problem' in extra ? 0 : 1);
  });

  it('says so when the storage takes nothing back', async () => {
    copyHolds({ [PINS_KEY]: '["7"]' });
    const refused = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new DOMException('quota', 'QuotaExceededError');
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await restoreUserData();
    refused.mockRestore();
    expect(userDataNotice.value).toBe(NOT_LOADED_TEXT);
  });

  it('starts as before when the shell cannot answer', async () => {
    bridge.handle('user_data_load', () => {
      throw 'Command user_data_load not found';
    });
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    localStorage.setItem(PINS_KEY, '["7"]');
    expect(await restoreUserData()).toBe(false);
    expect(localStorage.getItem(PINS_KEY)).toBe('["7"]');
  });
});

describe('saving', () => {
  it('sends one write at a time, the latest value of each key, and settles every caller', async () => {
    const answers: Array<() => void> = [];
    bridge.handle('user_data_write', () => new Promise<void>((r) => answers.push(r)));
    const first = persistUserData(PINS_KEY, '["1"]');
    const second = persistUserData(PINS_KEY, '["1","2"]');
    const third = persistUserData('kavelt.tz', null);
    const ignored = persistUserData('mrv-board-cache', 'x');
    await expect(ignored).resolves.toBeUndefined();
    expect(bridge.callsOf('user_data_write')).toEqual([{ changes: { [PINS_KEY]: '["1"]' } }]);
    let settled = false;
    void first.then(() => (settled = true));
    answers[0]();
    await first;
    expect(settled).toBe(true);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    expect(bridge.callsOf('user_data_write')[1]).toEqual({
      changes: { [PINS_KEY]: '["1","2"]', 'kavelt.tz': null },
    });
    answers[1]();
    await Promise.all([second, third]);
  });

  it('tells a failed background save once', async () => {
    bridge.handle('user_data_write', () => {
      throw '无法保存到本机：磁盘空间不足';
    });
    persistInBackground(PINS_KEY, '[]');
    await vi.waitFor(() => expect(userDataNotice.value).toBe('无法保存到本机：磁盘空间不足'));
    clearUserDataNotice();
    persistInBackground(PINS_KEY, '["3"]');
    await new Promise((r) => setTimeout(r, 0));
    expect(userDataNotice.value).toBe('');
  });
});
