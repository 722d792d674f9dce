import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { UpdateProgress } from './bridge';
import {
  compareVersions,
  createUpdater,
  manualDownloadUrl,
  UPDATE_CHECK_DELAY_MS,
  type UpdateHandle,
  type UpdaterDeps,
  type UpdaterState,
} from './updater';

function handle(version: string, install?: (p: (e: UpdateProgress) => void) => Promise<void>): UpdateHandle {
  return {
    version,
    body: `notes of ${version}`,
    downloadAndInstall: vi.fn(install ?? (async () => undefined)),
    close: vi.fn(async () => undefined),
  };
}

function setup(deps: Partial<UpdaterDeps> = {}) {
  const full: UpdaterDeps = {
    check: vi.fn(async () => null),
    relaunch: vi.fn(async () => undefined),
    getVersion: vi.fn(async () => '0.6.0'),
    ...deps,
  };
  const updater = createUpdater(full);
  const seen: UpdaterState[] = [];
  updater.subscribe((s) => seen.push(s));
  return { updater, deps: full, seen, phases: () => seen.map((s) => s.phase) };
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

it.each([
  ['0.6.0', '0.6', 0],
  ['0.6.0', '0.10.0', -1],
  ['1.2.x', '1.2.0', 0],
  ['1.10', '1.9.9', 1],
  ['2', '', 1],
])('compareVersions(%s, %s) = %i', (a, b, expected) => {
  expect(compareVersions(a, b)).toBe(expected);
});

describe('first check', () => {
  it('waits 15 s, then checks silently: nothing found stays idle and says nothing', async () => {
    const fetchPolicy = vi.fn(async () => ({}));
    const { updater, deps, phases } = setup({ fetchPolicy });
    updater.initUpdater();
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS - 1);
    expect(deps.check).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(fetchPolicy).toHaveBeenCalledTimes(1);
    expect(phases()).not.toContain('uptodate');
    expect(updater.getState()).toMatchObject({ phase: 'idle', currentVersion: '0.6.0', forcedVersion: null });
  });

  it.each([
    ['the found update', handle('0.7.1'), '0.7.1'],
    ['the minimum version when the server has none', null, '0.7.0'],
  ])('forces an upgrade below the minimum version, naming %s', async (_what, found, named) => {
    const { updater } = setup({
      check: async () => found,
      fetchPolicy: async () => ({ minVersion: '0.7.0' }),
    });
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    expect(updater.getState()).toMatchObject({ phase: 'forced', newVersion: named, forcedVersion: named });
  });

  it.each([
    ['a policy without minVersion', async () => ({ note: 'x' }), async () => '0.6.0'],
    ['a failed policy fetch', async () => Promise.reject(new Error('offline')), async () => '0.6.0'],
    ['a version that could not be read', async () => ({ minVersion: '9.0.0' }), () => Promise.reject('no')],
  ])('only checks silently with %s', async (_what, fetchPolicy, getVersion) => {
    const found = handle('0.6.1');
    const { updater } = setup({ check: async () => found, fetchPolicy, getVersion });
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    expect(updater.getState()).toMatchObject({
      phase: 'available',
      newVersion: '0.6.1',
      forcedVersion: null,
    });
  });

  it('logs a failed silent check and stays idle', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { updater } = setup({ check: () => Promise.reject('timeout') });
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    expect(updater.getState().phase).toBe('idle');
    expect(warn).toHaveBeenCalledWith('[updater] 静默检查失败（忽略）:', 'timeout');
  });
});

describe('visible check', () => {
  it('goes through checking to available, uptodate or error, closing a replaced handle', async () => {
    const first = handle('0.7.0');
    const answers: Array<() => Promise<UpdateHandle | null>> = [
      async () => first,
      async () => null,
      () => Promise.reject(new Error('签名无效')),
    ];
    const { updater, phases } = setup({ check: () => answers.shift()!() });
    await updater.checkNow();
    expect(updater.getState()).toMatchObject({ phase: 'available', notes: 'notes of 0.7.0' });
    await updater.checkNow();
    expect(first.close).toHaveBeenCalled();
    expect(updater.getState()).toMatchObject({ phase: 'uptodate', newVersion: null, notes: null });
    await updater.checkNow();
    expect(updater.getState()).toMatchObject({ phase: 'error', error: '签名无效' });
    expect(phases()).toEqual(['idle', 'checking', 'available', 'checking', 'uptodate', 'checking', 'error']);
  });
});

describe('download and install', () => {
  it('follows progress with a total and restarts after the install', async () => {
    const totals: Array<[number, number | null]> = [];
    const update = handle('0.7.0', async (report) => {
      report({ event: 'Started', data: { contentLength: 2048 } });
      report({ event: 'Progress', data: { chunkLength: 1000 } });
      report({ event: 'Progress', data: { chunkLength: 1048 } });
      report({ event: 'Finished' });
    });
    const { updater, deps, seen } = setup({ check: async () => update });
    await updater.checkNow();
    await updater.downloadAndInstall();
    for (const s of seen) if (s.phase === 'downloading') totals.push([s.downloaded, s.total]);
    expect(totals).toEqual([
      [0, null],
      [0, 2048],
      [1000, 2048],
      [2048, 2048],
    ]);
    expect(seen.map((s) => s.phase).slice(-3)).toEqual(['downloading', 'installing', 'ready']);
    expect(deps.relaunch).toHaveBeenCalledTimes(1);
  });

  it('keeps the total empty when the server announces no size, and does not restart when asked not to', async () => {
    const update = handle('0.7.0', async (report) => {
      report({ event: 'Started', data: { contentLength: null } });
      report({ event: 'Progress', data: { chunkLength: 5 } });
    });
    const { updater, deps } = setup({ check: async () => update });
    await updater.checkNow();
    await updater.downloadAndInstall({ relaunch: false });
    expect(updater.getState()).toMatchObject({ phase: 'ready', downloaded: 5, total: null });
    expect(deps.relaunch).not.toHaveBeenCalled();
  });

  it('ignores a second call while downloading and reports a failure', async () => {
    let fail!: (e: unknown) => void;
    const update = handle('0.7.0', () => new Promise((_, reject) => (fail = reject)));
    const { updater } = setup({ check: async () => update });
    await updater.checkNow();
    const running = updater.downloadAndInstall();
    await updater.downloadAndInstall();
    expect(update.downloadAndInstall).toHaveBeenCalledTimes(1);
    fail('磁盘已满');
    await running;
    expect(updater.getState()).toMatchObject({ phase: 'error', error: '磁盘已满' });
  });

  it('shows a refused restart as an update error', async () => {
    const { updater } = setup({ relaunch: () => Promise.reject('restart refused') });
    await updater.relaunchApp();
    expect(updater.getState()).toMatchObject({ phase: 'error', error: 'restart refused' });
  });

  it('checks first without a held update and stops when none is found', async () => {
    const { updater, deps } = setup();
    await updater.downloadAndInstall();
    expect(deps.check).toHaveBeenCalledTimes(1);
    expect(updater.getState().phase).toBe('uptodate');
  });

  it('stays forced after a failed forced upgrade', async () => {
    const update = handle('0.7.0', () => Promise.reject('网络中断'));
    const { updater } = setup({
      check: async () => update,
      fetchPolicy: async () => ({ minVersion: '0.7.0' }),
    });
    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    await updater.downloadAndInstall();
    updater.dismiss();
    expect(updater.getState()).toMatchObject({ phase: 'idle', forcedVersion: '0.7.0' });
  });
});

describe('dismiss', () => {
  it('returns to idle from available and is ignored while forced, downloading or ready', async () => {
    let finish!: () => void;
    const update = handle('0.7.0', () => new Promise<void>((resolve) => (finish = resolve)));
    const { updater } = setup({
      check: async () => update,
      fetchPolicy: async () => ({ minVersion: '1.0' }),
    });
    await updater.checkNow();
    updater.dismiss();
    expect(updater.getState()).toMatchObject({ phase: 'idle', newVersion: null, notes: null });

    updater.initUpdater();
    await vi.advanceTimersByTimeAsync(UPDATE_CHECK_DELAY_MS);
    updater.dismiss();
    expect(updater.getState().phase).toBe('forced');

    const running = updater.downloadAndInstall({ relaunch: false });
    updater.dismiss();
    expect(updater.getState().phase).toBe('downloading');
    finish();
    await running;
    updater.dismiss();
    expect(updater.getState().phase).toBe('ready');
  });
});

it.each([
  [
    'Mozilla/5.0 (Windows NT 10.0; Win64; x64)',
    '0.7.0',
    'https://dl.example/downloads/KAVELTRO-CN_0.7.0_x64-setup.exe',
  ],
  [
    'Mozilla/5.0 (X11; Linux x86_64) QtWebEngine/6.4.2 Chrome/102.0.5005.177',
    '0.7.0',
    'https://dl.example/downloads/KAVELTRO-CN_0.7.0_linux-x86_64',
  ],
  [
    'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)',
    '0.7.0',
    'https://dl.example/downloads/KAVELTRO-CN_0.7.0_aarch64.dmg',
  ],
  ['Mozilla/5.0 (Windows NT 10.0)', null, 'https://dl.example/downloads/'],
])('links the manual installer for %s and version %s', (agent, version, url) => {
  expect(manualDownloadUrl(version, agent, 'https://dl.example/')).toBe(url);
});
