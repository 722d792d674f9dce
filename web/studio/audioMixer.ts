// One stereo 48 kHz output track from the studio's sound: any number of live
// tracks, each at its own gain, plus two PCM feeds played by an audio worklet
// (or a script processor where the web view has no worklets). The local push
// takes the same mix from a tap on the audio thread of the same context.

import { PcmFeeds } from './pcmFeeds';

const SAMPLE_RATE = 48_000;
const FALLBACK_BLOCK = 4096;

/** The worklet module: a file of the app's own origin, since the policy admits no blob: scripts. */
export const PCM_FEED_MODULE_URL = new URL('./pcmFeed.worklet.js', import.meta.url).href;
export const PCM_TAP_MODULE_URL = new URL('./pcmTap.worklet.js', import.meta.url).href;

/** Sample frames in each chunk the tap hands over: about 43 ms. */
export const TAP_FRAMES = 2048;

/**
 * A chunk of the mix: interleaved 16-bit stereo in the platform's byte order
 * (little-endian on every desktop the app runs on), and the context's frame
 * number of its first sample frame.
 */
export interface MixChunk {
  frame: number;
  pcm: Int16Array;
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
        const onEnded = () => {
          input.removeEventListener('ended', onEnded);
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
        node.port.onmessage = (e: MessageEvent<MixChunk>) => {
          if (taps.has(node)) onChunk(e.data);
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
