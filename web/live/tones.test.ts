import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

type Call = [string, ...unknown[]];

/** Records what a tone schedules on a context at time 10. */
class FakeContext {
  static created = 0;
  calls: Call[] = [];
  state = 'suspended';
  currentTime = 10;
  destination = {};
  constructor() {
    FakeContext.created++;
  }
  resume = vi.fn(async () => {
    this.state = 'running';
  });
  createOscillator() {
    const calls = this.calls;
    return {
      type: '',
      frequency: { setValueAtTime: (f: number, t: number) => calls.push(['freq', f, t]) },
      connect: () => undefined,
      start(t: number) {
        calls.push(['start', this.type, t]);
      },
      stop: (t: number) => calls.push(['stop', t]),
    };
  }
  createGain() {
    const calls = this.calls;
    return {
      gain: {
        setValueAtTime: (v: number, t: number) => calls.push(['set', v, t]),
        exponentialRampToValueAtTime: (v: number, t: number) => calls.push(['ramp', v, t]),
      },
      connect: () => undefined,
    };
  }
}

const round = (calls: Call[]) =>
  calls.map((c) => c.map((x) => (typeof x === 'number' ? Math.round(x * 1e5) / 1e5 : x)));

async function load() {
  vi.resetModules();
  return import('./tones');
}

beforeEach(() => {
  FakeContext.created = 0;
  vi.stubGlobal('AudioContext', FakeContext);
});
afterEach(() => vi.unstubAllGlobals());

describe('tones', () => {
  it('schedules the goal tone as two sine notes with their envelopes', async () => {
    const tones = await load();
    expect(tones.playGoalTone()).toBe(true);
    const ctx = tones.sharedAudioContext() as unknown as FakeContext;
    expect(ctx.resume).toHaveBeenCalled();
    expect(round(ctx.calls)).toEqual([
      ['freq', 2093, 10],
      ['set', 0.0001, 10],
      ['ramp', 0.3, 10.02],
      ['ramp', 0.0001, 10.11],
      ['start', 'sine', 10],
      ['stop', 10.14],
      ['freq', 2637, 10.14],
      ['set', 0.0001, 10.14],
      ['ramp', 0.3, 10.16],
      ['ramp', 0.0001, 10.3],
      ['start', 'sine', 10.14],
      ['stop', 10.33],
    ]);
  });

  it.each([
    ['whistle', 'sine', 2],
    ['bell', 'sine', 1],
    ['radar', 'triangle', 2],
    ['anything', 'triangle', 2],
  ])('radar sound %s plays a %s tone of %i notes', async (choice, wave, notes) => {
    const tones = await load();
    expect(tones.playRadarSound(choice)).toBe(true);
    const starts = (tones.sharedAudioContext() as unknown as FakeContext).calls.filter(
      (c) => c[0] === 'start',
    );
    expect(starts.map((c) => c[1])).toEqual(Array(notes).fill(wave));
  });

  it('stops the bell at 0.62 s and plays nothing for "off"', async () => {
    const tones = await load();
    expect(tones.playRadarSound('off')).toBe(false);
    expect(FakeContext.created).toBe(0);
    tones.playBellTone();
    const ctx = tones.sharedAudioContext() as unknown as FakeContext;
    expect(round(ctx.calls.filter((c) => c[0] === 'stop'))).toEqual([['stop', 10.62]]);
  });

  it('reports false without Web Audio and uses the prefixed context when alone', async () => {
    vi.stubGlobal('AudioContext', undefined);
    let tones = await load();
    expect(tones.playGoalTone()).toBe(false);
    vi.stubGlobal('webkitAudioContext', FakeContext);
    tones = await load();
    expect(tones.playRadarTone()).toBe(true);
  });

  it('resumes on the first press only, arming once per window', async () => {
    const tones = await load();
    const add = vi.spyOn(window, 'addEventListener');
    tones.unlockAudioOnFirstInput();
    tones.unlockAudioOnFirstInput();
    expect(add.mock.calls.map((c) => c[0])).toEqual(['pointerdown', 'keydown']);
    window.dispatchEvent(new Event('keydown'));
    const ctx = tones.sharedAudioContext() as unknown as FakeContext;
    expect(ctx.resume).toHaveBeenCalledTimes(1);
    ctx.state = 'suspended';
    window.dispatchEvent(new Event('pointerdown'));
    expect(ctx.resume).toHaveBeenCalledTimes(1);
    add.mockRestore();
  });
});
