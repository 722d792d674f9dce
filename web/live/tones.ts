// The alert tones, synthesised: short oscillator notes with exponential gain
// envelopes. There are no sound files. The web view starts audio suspended
// until the user interacts, so each window resumes its context on the first
// press.

interface Note {
  freq: number;
  start: number;
  duration: number;
}

interface Tone {
  wave: OscillatorType;
  notes: readonly Note[];
  peak: number;
  tail: number;
}

const SILENCE = 0.0001;
const ATTACK_S = 0.02;

const GOAL_TONE: Tone = {
  wave: 'sine',
  notes: [
    { freq: 2093, start: 0, duration: 0.11 },
    { freq: 2637, start: 0.14, duration: 0.16 },
  ],
  peak: 0.3,
  tail: 0.03,
};

const RADAR_TONE: Tone = {
  wave: 'triangle',
  notes: [
    { freq: 1568, start: 0, duration: 0.09 },
    { freq: 2093, start: 0.12, duration: 0.14 },
  ],
  peak: 0.25,
  tail: 0.02,
};

const BELL_TONE: Tone = {
  wave: 'sine',
  notes: [{ freq: 880, start: 0, duration: 0.6 }],
  peak: 0.3,
  tail: 0.02,
};

type AudioContextClass = typeof AudioContext;

let context: AudioContext | null = null;
let unlockArmed = false;

/** This window's audio context, created on first use; null without Web Audio. */
export function sharedAudioContext(): AudioContext | null {
  if (context) return context;
  if (typeof window === 'undefined') return null;
  const w = window as unknown as { AudioContext?: AudioContextClass; webkitAudioContext?: AudioContextClass };
  const Ctor = w.AudioContext ?? w.webkitAudioContext;
  if (!Ctor) return null;
  try {
    context = new Ctor();
  } catch {
    return null;
  }
  return context;
}

function resumeIfSuspended(ctx: AudioContext): void {
  if (ctx.state !== 'suspended') return;
  try {
    void ctx.resume().catch(() => undefined);
  } catch {
    // A context that cannot resume stays silent; the tone still reports scheduled.
  }
}

/** Once per window: the first pointer or key press resumes the audio context. */
export function unlockAudioOnFirstInput(): void {
  if (unlockArmed || typeof window === 'undefined') return;
  unlockArmed = true;
  const unlock = () => {
    window.removeEventListener('pointerdown', unlock, true);
    window.removeEventListener('keydown', unlock, true);
    const ctx = sharedAudioContext();
    if (ctx) resumeIfSuspended(ctx);
  };
  window.addEventListener('pointerdown', unlock, true);
  window.addEventListener('keydown', unlock, true);
}

function play(tone: Tone): boolean {
  const ctx = sharedAudioContext();
  if (!ctx) return false;
  try {
    resumeIfSuspended(ctx);
    const t = ctx.currentTime;
    for (const note of tone.notes) {
      const from = t + note.start;
      const to = from + note.duration;
      const osc = ctx.createOscillator();
      const gain = ctx.createGain();
      osc.type = tone.wave;
      osc.frequency.setValueAtTime(note.freq, from);
      gain.gain.setValueAtTime(SILENCE, from);
      gain.gain.exponentialRampToValueAtTime(tone.peak, from + ATTACK_S);
      gain.gain.exponentialRampToValueAtTime(SILENCE, to);
      osc.connect(gain);
      gain.connect(ctx.destination);
      osc.start(from);
      osc.stop(to + tone.tail);
    }
    return true;
  } catch {
    return false;
  }
}

export function playGoalTone(): boolean {
  return play(GOAL_TONE);
}

export function playRadarTone(): boolean {
  return play(RADAR_TONE);
}

export function playBellTone(): boolean {
  return play(BELL_TONE);
}

/** The radar's sound choice: "whistle", "bell", "off", else the radar tone. */
export function playRadarSound(choice: string | null | undefined): boolean {
  if (choice === 'off') return false;
  if (choice === 'whistle') return playGoalTone();
  if (choice === 'bell') return playBellTone();
  return playRadarTone();
}
