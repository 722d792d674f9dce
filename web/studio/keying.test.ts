import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  closeSegmenter,
  loadSegmenter,
  segmenterState,
  segmentFrame,
  setVisionKitLoader,
  toPersonMask,
  type VisionKit,
} from './keying';

const readyVideo = { readyState: 4, videoWidth: 640, videoHeight: 480 } as HTMLVideoElement;

function fakeKit(options: { failGpu?: boolean; failCpu?: boolean; failFiles?: boolean } = {}) {
  const segmenter = {
    segmentForVideo: vi.fn((_v: unknown, _ts: number) => ({
      categoryMask: { width: 2, height: 2, getAsUint8Array: () => new Uint8Array([0, 1, 0, 255]) },
      close: vi.fn(),
    })),
    close: vi.fn(),
  };
  const kit: VisionKit = {
    forVisionTasks: vi.fn(async () => {
      if (options.failFiles) throw new Error('404');
      return { fileset: true };
    }),
    createSegmenter: vi.fn(async (_f: unknown, delegate: 'GPU' | 'CPU') => {
      if (delegate === 'GPU' && options.failGpu) throw new Error('no gpu');
      if (delegate === 'CPU' && options.failCpu) throw new Error('no model');
      return segmenter;
    }),
  };
  return { kit, segmenter };
}

afterEach(() => {
  closeSegmenter();
  setVisionKitLoader(null);
});

describe('loadSegmenter', () => {
  it('falls back to the CPU delegate and becomes ready', async () => {
    const { kit } = fakeKit({ failGpu: true });
    setVisionKitLoader(async () => kit);
    await expect(loadSegmenter()).resolves.toBe(true);
    expect(segmenterState()).toBe('ready');
    expect(kit.forVisionTasks).toHaveBeenCalledWith('/mediapipe/wasm');
    expect(vi.mocked(kit.createSegmenter).mock.calls.map((c) => c[1])).toEqual(['GPU', 'CPU']);
    // Ready: answers at once without touching the kit again.
    await expect(loadSegmenter()).resolves.toBe(true);
    expect(kit.createSegmenter).toHaveBeenCalledTimes(2);
  });

  it.each([
    ['the model cannot be loaded with either delegate', { failGpu: true, failCpu: true }],
    ['the runtime files are missing', { failFiles: true }],
  ])('is unavailable when %s, and tries again on the next load', async (_name, failure) => {
    const broken = fakeKit(failure);
    setVisionKitLoader(async () => broken.kit);
    await expect(loadSegmenter()).resolves.toBe(false);
    expect(segmenterState()).toBe('unavailable');
    expect(segmentFrame(readyVideo, 1)).toBeNull();

    const good = fakeKit();
    setVisionKitLoader(async () => good.kit);
    await expect(loadSegmenter()).resolves.toBe(true);
  });

  it('is unavailable when the kit itself cannot be imported', async () => {
    setVisionKitLoader(() => Promise.reject(new Error('chunk failed')));
    await expect(loadSegmenter()).resolves.toBe(false);
    expect(segmenterState()).toBe('unavailable');
  });

  it('refuses a second load while one is in flight', async () => {
    const { kit } = fakeKit();
    setVisionKitLoader(async () => kit);
    const first = loadSegmenter();
    await expect(loadSegmenter()).resolves.toBe(false);
    await expect(first).resolves.toBe(true);
    expect(kit.createSegmenter).toHaveBeenCalledTimes(1);
  });

  it('discards what a load overtaken by closeSegmenter makes, even after a newer load started', async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const slow = fakeKit();
    const fast = fakeKit();
    setVisionKitLoader(async () => {
      await gate;
      return slow.kit;
    });
    const overtaken = loadSegmenter();
    closeSegmenter();
    setVisionKitLoader(async () => fast.kit);
    await expect(loadSegmenter()).resolves.toBe(true);
    release();
    await expect(overtaken).resolves.toBe(false);
    expect(slow.segmenter.close).toHaveBeenCalled();
    expect(segmenterState()).toBe('ready');
    segmentFrame(readyVideo, 5);
    expect(fast.segmenter.segmentForVideo).toHaveBeenCalled();
  });
});

describe('segmentFrame', () => {
  it('turns category 0 into the person, keeps timestamps increasing and releases every result', async () => {
    const { kit, segmenter } = fakeKit();
    setVisionKitLoader(async () => kit);
    await loadSegmenter();
    const mask = segmentFrame(readyVideo, 100);
    expect(mask).toEqual({ width: 2, height: 2, values: new Uint8Array([1, 0, 1, 0]), kind: 'category' });
    segmentFrame(readyVideo, 100);
    segmentFrame(readyVideo, 50);
    expect(segmenter.segmentForVideo.mock.calls.map((c) => c[1])).toEqual([100, 101, 102]);
    for (const r of segmenter.segmentForVideo.mock.results) expect(r.value.close).toHaveBeenCalled();

    closeSegmenter();
    expect(segmenter.close).toHaveBeenCalled();
    await loadSegmenter();
    segmentFrame(readyVideo, 0);
    expect(segmenter.segmentForVideo.mock.calls.at(-1)?.[1]).toBe(1);
  });

  it('gives null for a video without a picture, a result without a mask and a throwing kit', async () => {
    const { kit, segmenter } = fakeKit();
    setVisionKitLoader(async () => kit);
    await loadSegmenter();
    expect(
      segmentFrame({ readyState: 1, videoWidth: 640, videoHeight: 480 } as HTMLVideoElement, 1),
    ).toBeNull();
    expect(
      segmentFrame({ readyState: 4, videoWidth: 0, videoHeight: 480 } as HTMLVideoElement, 1),
    ).toBeNull();
    segmenter.segmentForVideo.mockReturnValueOnce({ close: vi.fn() } as never);
    expect(segmentFrame(readyVideo, 1)).toBeNull();
    segmenter.segmentForVideo.mockImplementationOnce(() => {
      throw new Error('graph error');
    });
    expect(segmentFrame(readyVideo, 2)).toBeNull();
  });

  it('maps bytes to person values', () => {
    expect([...toPersonMask([0, 1, 15, 0])]).toEqual([1, 0, 0, 1]);
  });
});
