// One stereo 48 kHz output track from the studio's sound: any number of live
// tracks, each at its own gain, plus two PCM feeds played by an audio worklet
// (or a script processor where the web view has no worklets). The local push
// takes the same mix from a tap on the audio thread of the same context.

import { createLiveDelay, type LiveDelay } from './liveDelay';
import { PcmFeeds } from './pcmFeeds';

const SAMPLE_RATE = 48_000;
const FALLBACK_BLOCK = 4096;

/** The worklet module: a file of the app's own origin, since the policy admits no blob: scripts. */
export const PCM_FEED_MODULE_URL = new URL('./pcmFeed.worklet.js', import.meta.url).href;
export const PCM_TAP_MODULE_URL = new URL('./pcmTap.worklet.js', import.meta.url).href;

/** Sample frames in each chunk the tap hands over: about 43 ms. */
export const TAP_FRAMES = 2048;
/** Sample frames in each chunk a live input's own tap hands over, for measuring its delay. */
const PROBE_FRAMES = 1024;
/** Blocks (10 ms each) of a live input the engine may hold for the page while it is busy. */
const PROBE_QUEUE = 50;

/**
 * A chunk of the mix: interleaved 16-bit stereo in the platform's byte order
 * (little-endian on every desktop the app runs on), and the context's frame
 * number of its first sample frame.
 */
export interface MixChunk {
  frame: number;
  pcm: Int16Array;
  /**
   * When the audio thread took the chunk's last sample frame, on the page's
   * clock; absent where the tap could not say.
   */
  takenMs?: number;
  /**
   * How long the live inputs' sound took from reaching the page to the mix,
   * as measured (ms); null while a live input is still being measured,
   * absent when there is none to measure.
   */
  inputDelayMs?: number | null;
}

export interface MixTap {
  readonly sampleRate: number;
  close(): void;
}

export interface AudioMixer {
  track: MediaStreamTrack;
  addTrack(track: MediaStreamTrack, gain?: number): void;
  setTrackGain(track: MediaStreamTrack, gain: number): void;
  setPcmGain(feed: number, gain: number): void;
  feedPcm(samples: Float32Array, feed?: number): void;
  /** Hands the mix to `onChunk` as the audio thread takes it. */
  tap(onChunk: (chunk: MixChunk) => void): Promise<MixTap>;
  close(): Promise<void>;
}

function clampGain(gain: number): number {
  return Math.min(1, Math.max(0, Number(gain) || 0));
}

interface AudioDataLike {
  format: string | null;
  sampleRate: number;
  numberOfFrames: number;
  numberOfChannels: number;
  timestamp: number;
  allocationSize(options: { planeIndex: number }): number;
  copyTo(destination: ArrayBufferView, options: { planeIndex: number }): void;
  close(): void;
}
type TrackProcessor = new (init: { track: MediaStreamTrack; maxBufferSize?: number }) => {
  readable: ReadableStream<AudioDataLike>;
};

/** A sample as the taps write it (pcmTap.worklet.js), so that both copies of a sound compare equal. */
function toInt16(sample: number): number {
  if (Number.isNaN(sample)) return 0;
  return Math.trunc(Math.min(1, Math.max(-1, sample)) * 32767);
}

/** The first channel of a block of a track's sound as 16-bit samples; null for a layout not known. */
export function firstChannel(data: AudioDataLike): Int16Array | null {
  const n = data.numberOfFrames;
  const step = data.format === 'f32' || data.format === 's16' ? data.numberOfChannels : 1;
  const out = new Int16Array(n);
  if (data.format === 'f32-planar' || data.format === 'f32') {
    const plane = new Float32Array(data.allocationSize({ planeIndex: 0 }) / 4);
    data.copyTo(plane, { planeIndex: 0 });
    for (let i = 0; i < n; i++) out[i] = toInt16(plane[i * step]);
    return out;
  }
  if (data.format === 's16-planar' || data.format === 's16') {
    const plane = new Int16Array(data.allocationSize({ planeIndex: 0 }) / 2);
    data.copyTo(plane, { planeIndex: 0 });
    for (let i = 0; i < n; i++) out[i] = plane[i * step];
    return out;
  }
  return null;
}

/** What the tap's worklet posts: a chunk, and the wall clock's time (ms) on the audio thread as it took its last frame. */
interface TapMessage {
  frame: number;
  pcm: Int16Array;
  at?: number;
}

/**
 * A chunk as the page hands it on: the audio thread's time of it moved onto
 * the page's clock. Both clocks are read now, side by side, so the page's
 * lateness does not enter, and the wall clock being set meanwhile moves both.
 */
function chunkOf({ frame, pcm, at }: TapMessage): MixChunk {
  return typeof at === 'number'
    ? { frame, pcm, takenMs: at - Date.now() + performance.now() }
    : { frame, pcm };
}

/** The left samples of interleaved stereo. */
function leftOf(pcm: Int16Array): Int16Array {
  const out = new Int16Array(pcm.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = pcm[2 * i];
  return out;
}

function quietly(fn: () => void): void {
  try {
    fn();
  } catch {
    // disconnecting what is already gone is harmless
  }
}

export async function createAudioMixer(): Promise<AudioMixer> {
  if (typeof AudioContext === 'undefined') throw new Error('当前环境不支持 WebAudio');
  const context = new AudioContext({ sampleRate: SAMPLE_RATE });
  const destination = context.createMediaStreamDestination();
  // Everything the mix holds meets here, on its way to the track and to any tap.
  const bus = context.createGain();
  bus.connect(destination);
  const feeds = new PcmFeeds();
  let workletNode: AudioWorkletNode | null = null;
  let processor: ScriptProcessorNode | null = null;

  try {
    if (context.audioWorklet) {
      await context.audioWorklet.addModule(PCM_FEED_MODULE_URL);
      workletNode = new AudioWorkletNode(context, 'pcm-feed', { outputChannelCount: [2] });
      workletNode.connect(bus);
    } else {
      const node = context.createScriptProcessor(FALLBACK_BLOCK, 0, 2);
      node.onaudioprocess = (e) => {
        const out = e.outputBuffer;
        feeds.mix(out.getChannelData(0), out.numberOfChannels > 1 ? out.getChannelData(1) : null);
      };
      node.connect(bus);
      processor = node;
    }
    context.resume().catch(() => undefined);
    const track = destination.stream.getAudioTracks()[0];
    if (!track) throw new Error('无法创建音频输出轨');

    const sources: MediaStreamAudioSourceNode[] = [];
    const taps = new Set<AudioWorkletNode>();
    const gains = new Map<MediaStreamTrack, GainNode>();
    let closed = false;

    const port = workletNode?.port ?? null;

    // Each live input's delay into the mix, measured while it plays.
    const measured = new Map<MediaStreamTrack, { delay: LiveDelay; stop: () => void }>();
    let probeModule: Promise<void> | null = null;
    const Processor = (globalThis as { MediaStreamTrackProcessor?: TrackProcessor })
      .MediaStreamTrackProcessor;

    // Reads `input` twice: as the track gives it, block by block, and as its
    // node gives it to the mix (a tap on the node, ahead of its gain, so a
    // muted input is still measured). Without track processors or worklets
    // the input is mixed unmeasured.
    function measure(input: MediaStreamTrack, source: AudioNode): void {
      if (!context.audioWorklet || typeof Processor !== 'function') return;
      const delay = createLiveDelay(context.sampleRate);
      let stopped = false;
      let probe: AudioWorkletNode | null = null;
      let reader: ReadableStreamDefaultReader<AudioDataLike> | null = null;
      const stop = () => {
        stopped = true;
        if (measured.get(input)?.delay === delay) measured.delete(input);
        reader?.cancel().catch(() => undefined);
        const node = probe;
        if (!node) return;
        node.port.postMessage('stop');
        node.port.onmessage = null;
        quietly(() => source.disconnect(node));
        quietly(() => node.disconnect());
      };
      measured.set(input, { delay, stop });
      void (async () => {
        try {
          probeModule ??= context.audioWorklet.addModule(PCM_TAP_MODULE_URL);
          await probeModule;
          if (stopped) return;
          const node = new AudioWorkletNode(context, 'pcm-tap', {
            numberOfInputs: 1,
            numberOfOutputs: 1,
            channelCount: 2,
            channelCountMode: 'explicit',
            channelInterpretation: 'discrete',
            processorOptions: { frames: PROBE_FRAMES },
          });
          probe = node;
          node.port.onmessage = (e: MessageEvent<TapMessage>) => {
            const chunk = chunkOf(e.data);
            delay.mixed(chunk.frame, leftOf(chunk.pcm), performance.now(), chunk.takenMs);
          };
          source.connect(node);
          node.connect(context.destination);
          reader = new Processor({ track: input, maxBufferSize: PROBE_QUEUE }).readable.getReader();
          while (!stopped) {
            const { value, done } = await reader.read();
            if (done || !value) break;
            const receivedMs = performance.now();
            try {
              const samples = firstChannel(value);
              if (samples) delay.captured(value.timestamp, samples, value.sampleRate, receivedMs);
            } finally {
              value.close();
            }
          }
        } catch {
          // measuring is best effort: the input plays on, unmeasured
        }
      })();
    }

    // The delay of the first live input measured: inputs share the engine's path into the mix.
    function inputDelayMs(): number | null | undefined {
      if (!measured.size) return undefined;
      for (const { delay } of measured.values()) {
        const ms = delay.delayMs();
        if (ms !== null) return ms;
      }
      return null;
    }

    const mixer: AudioMixer = {
      track,
      addTrack(input, gain = 1) {
        const source = context.createMediaStreamSource(new MediaStream([input]));
        const gainNode = context.createGain();
        gainNode.gain.value = clampGain(gain);
        source.connect(gainNode);
        gainNode.connect(bus);
        sources.push(source);
        gains.set(input, gainNode);
        measure(input, source);
        const onEnded = () => {
          input.removeEventListener('ended', onEnded);
          measured.get(input)?.stop();
          quietly(() => source.disconnect());
          quietly(() => gainNode.disconnect());
          if (gains.get(input) === gainNode) gains.delete(input);
          const at = sources.indexOf(source);
          if (at >= 0) sources.splice(at, 1);
        };
        input.addEventListener('ended', onEnded);
      },
      setTrackGain(input, gain) {
        const node = gains.get(input);
        if (node) node.gain.value = clampGain(gain);
      },
      setPcmGain(feed, gain) {
        if (feed !== 0 && feed !== 1) return;
        const value = clampGain(gain);
        feeds.gain[feed] = value;
        port?.postMessage({ gain: value, ch: feed });
      },
      feedPcm(samples, feed = 0) {
        if (feed !== 0 && feed !== 1) return;
        if (port) {
          if (samples.length < 2) return;
          port.postMessage({ d: samples, ch: feed }, [samples.buffer]);
        } else {
          feeds.enqueue(feed, samples);
        }
      },
      async tap(onChunk) {
        if (closed) throw new Error('混音已关闭');
        if (!context.audioWorklet) throw new Error('当前环境不支持音频工作线程，无法推送声音');
        await context.audioWorklet.addModule(PCM_TAP_MODULE_URL);
        const node = new AudioWorkletNode(context, 'pcm-tap', {
          numberOfInputs: 1,
          numberOfOutputs: 1,
          channelCount: 2,
          channelCountMode: 'explicit',
          processorOptions: { frames: TAP_FRAMES },
        });
        node.port.onmessage = (e: MessageEvent<TapMessage>) => {
          if (!taps.has(node)) return;
          const inputDelay = inputDelayMs();
          const chunk = chunkOf(e.data);
          onChunk(inputDelay === undefined ? chunk : { ...chunk, inputDelayMs: inputDelay });
        };
        bus.connect(node);
        // The tap plays nothing (its output stays silent); the context's
        // output is what pulls it through every render quantum.
        node.connect(context.destination);
        taps.add(node);
        return {
          sampleRate: context.sampleRate,
          close() {
            if (!taps.delete(node)) return;
            node.port.postMessage('stop');
            node.port.onmessage = null;
            quietly(() => bus.disconnect(node));
            quietly(() => node.disconnect());
          },
        };
      },
      async close() {
        if (closed) return;
        closed = true;
        for (const node of taps) {
          node.port.onmessage = null;
          quietly(() => node.disconnect());
        }
        taps.clear();
        for (const { stop } of [...measured.values()]) stop();
        for (const source of sources.splice(0)) quietly(() => source.disconnect());
        for (const node of gains.values()) quietly(() => node.disconnect());
        gains.clear();
        if (workletNode) quietly(() => workletNode?.disconnect());
        if (processor) {
          processor.onaudioprocess = null;
          quietly(() => processor?.disconnect());
        }
        await context.close().catch(() => undefined);
      },
    };
    return mixer;
  } catch (e) {
    await context.close().catch(() => undefined);
    throw e;
  }
}
