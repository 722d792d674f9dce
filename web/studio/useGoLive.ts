// Going live from the studio and stopping: the five ways (preview, local
// push, WebRTC through the agent, WebRTC direct, agent relay), the watchdogs
// on the shell's push and the agent's egress, the live clock and the texts of
// the status line. The studio controller owns the sources and hands them in.

import { computed, ref, shallowRef, type Ref, type ShallowRef } from 'vue';
import { errorText, invoke } from '../core/bridge';
import { getAgentBase } from '../core/agentBase';
import { getAccessToken } from '../core/session';
import { startRelayPush, type RelayStatus } from './agentRelay';
import { createAudioMixer, type AudioMixer } from './audioMixer';
import type { CanvasRect } from './compositor';
import {
  chooseGoLiveWay,
  clockText,
  CLOCK_TICK_MS,
  DIRECT_NEEDS_AGENT,
  fetchEgressStatus,
  fetchTurn,
  footerText,
  isBusy,
  isLocalPushEnded,
  LOCAL_PUSH_EXITED,
  localPushStatus,
  NEEDS_SIGN_IN,
  NEEDS_WINDOW_CAPTURE,
  playerAddress,
  previewLine,
  requestEgressStart,
  requestEgressStop,
  SRS_NEEDS_AGENT,
  START_IN_PROGRESS,
  STATUS_POLL_MS,
  statusLine,
  STREAM_TARGET_KEY,
  type EgressStatus,
  type PushStatus,
} from './goLive';
import { startLocalPush, STREAM_FPS, type LocalPushHandle } from './pushClient';
import { startWhipPush, type PushHandle } from './whip';

/** What going live reads and changes of the studio controller's state. */
export interface StudioSources {
  canvasEl: Ref<HTMLCanvasElement | null>;
  background: Ref<'board' | 'window'>;
  capturing: Ref<boolean>;
  windowAudio: Ref<boolean>;
  windowAudioAvailable: Ref<boolean>;
  windowAudioTrack: ShallowRef<MediaStreamTrack | null>;
  micOn: Ref<boolean>;
  micStream: ShallowRef<MediaStream | null>;
  musicOn: Ref<boolean>;
  musicWindow: Ref<string | null>;
  musicSource: ShallowRef<{ stop(): Promise<void> | void } | null>;
  windowLevel: Ref<number>;
  musicLevel: Ref<number>;
  micLevel: Ref<number>;
  mixer: ShallowRef<AudioMixer | null>;
  mixerMicTracks: MediaStreamTrack[];
  selectedCount: () => number;
  unmounted: () => boolean;
}

function readStoredTarget(): string {
  try {
    return localStorage.getItem(STREAM_TARGET_KEY) ?? '';
  } catch {
    return '';
  }
}

function storeTarget(target: string): void {
  try {
    localStorage.setItem(STREAM_TARGET_KEY, target);
  } catch {
    // storage refused: the target still goes live
  }
}

function stopTracks(tracks: MediaStreamTrack[]): void {
  for (const t of tracks) {
    try {
      t.stop();
    } catch {
      // stopping an ended track is harmless
    }
  }
}

export function useGoLive(src: StudioSources) {
  const target = ref(readStoredTarget());
  const compatibility = ref(false);
  const localPush = ref(true);
  const goLiveError = ref('');
  const relayStatus = shallowRef<RelayStatus | null>(null);
  const pushStatus = shallowRef<PushStatus | null>(null);
  const egressStatus = shallowRef<EgressStatus | null>(null);
  const egressId = ref<string | null>(null);
  const previewAddress = ref('');
  const clock = ref('00:00:00');
  const localPushRunning = ref(false);
  const agentBaseAtOpen = getAgentBase();

  let localPushHandle: LocalPushHandle | null = null;
  let relayHandle: PushHandle | null = null;
  let whipHandle: PushHandle | null = null;
  let canvasTracks: MediaStreamTrack[] = [];
  let localStatusTimer: ReturnType<typeof setInterval> | null = null;
  let egressTimer: ReturnType<typeof setInterval> | null = null;
  let egressBase = '';
  // Each start gets a number; a start that a stop has overtaken undoes what
  // it made instead of installing it. A second start while one prepares is
  // ignored: the shell holds one push session, and two preparing starts
  // would end each other's.
  let attempt = 0;
  let preparing = false;
  let relayOwner = 0;

  const busy = computed(() =>
    isBusy(compatibility.value, relayStatus.value, localPushRunning.value, pushStatus.value),
  );
  const canStart = computed(
    () => !busy.value && (src.background.value === 'window' ? src.capturing.value : src.selectedCount() > 0),
  );
  const line = computed(() =>
    statusLine(compatibility.value, relayStatus.value, pushStatus.value, egressStatus.value, clock.value),
  );
  const footer = computed(() => footerText(agentBaseAtOpen, compatibility.value));
  const preview = computed(() => previewLine(previewAddress.value));

  function stopEgressPoll(): void {
    if (egressTimer) clearInterval(egressTimer);
    egressTimer = null;
    previewAddress.value = '';
  }

  function startEgressPoll(base: string): void {
    if (egressTimer) clearInterval(egressTimer);
    egressBase = base;
    const ask = async () => {
      const id = egressId.value;
      if (!id) return;
      const status = await fetchEgressStatus(egressBase, id);
      if (status && egressId.value === id) egressStatus.value = status;
    };
    void ask();
    egressTimer = setInterval(ask, STATUS_POLL_MS);
  }

  function endEgress(): void {
    stopEgressPoll();
    if (egressId.value) requestEgressStop(egressBase, egressId.value);
    egressId.value = null;
  }

  function closeMixer(): Promise<void> {
    const mixer = src.mixer.value;
    src.mixer.value = null;
    return mixer ? mixer.close().catch(() => undefined) : Promise.resolve();
  }

  function stopStreaming(): void {
    attempt++;
    relayHandle?.stop();
    relayHandle = null;
    whipHandle?.stop();
    whipHandle = null;
    if (localStatusTimer) clearInterval(localStatusTimer);
    localStatusTimer = null;
    localPushRunning.value = false;
    localPushHandle?.stop().catch(() => undefined);
    localPushHandle = null;
    const music = src.musicSource.value;
    src.musicSource.value = null;
    if (music) Promise.resolve(music.stop()).catch(() => undefined);
    src.mixerMicTracks.length = 0;
    stopTracks(canvasTracks);
    canvasTracks = [];
    endEgress();
    pushStatus.value = null;
    egressStatus.value = null;
    void closeMixer();
  }

  function watchLocalPush(): void {
    localStatusTimer = setInterval(async () => {
      let status: unknown;
      try {
        status = await invoke<string>('local_push_status');
      } catch {
        return;
      }
      if (!localPushRunning.value || !isLocalPushEnded(status)) return;
      goLiveError.value = LOCAL_PUSH_EXITED + String(status);
      stopStreaming();
    }, STATUS_POLL_MS);
  }

  async function buildAudio(mine: () => boolean): Promise<MediaStreamTrack[] | null> {
    const windowCounts =
      src.background.value === 'window' && src.capturing.value && src.windowAudioAvailable.value;
    const micCounts = src.micOn.value && src.micStream.value !== null;
    if (!windowCounts && !micCounts) return [];
    const mixer = await createAudioMixer();
    if (!mine()) {
      await mixer.close().catch(() => undefined);
      return null;
    }
    src.mixer.value = mixer;
    const windowTrack = src.windowAudioTrack.value;
    if (windowCounts && src.windowAudio.value && windowTrack)
      mixer.addTrack(windowTrack, src.windowLevel.value);
    if (micCounts) {
      for (const t of src.micStream.value?.getAudioTracks() ?? []) {
        mixer.addTrack(t, src.micLevel.value);
        src.mixerMicTracks.push(t);
      }
    }
    mixer.setPcmGain(0, src.windowLevel.value);
    mixer.setPcmGain(1, src.musicLevel.value);
    return [mixer.track];
  }

  async function goLive(): Promise<void> {
    if (preparing) {
      goLiveError.value = START_IN_PROGRESS;
      return;
    }
    preparing = true;
    try {
      await start();
    } finally {
      preparing = false;
      // The refused click's message only holds while the start it waited
      // for prepares; a failed start has written its own text over it.
      if (goLiveError.value === START_IN_PROGRESS) goLiveError.value = '';
    }
  }

  async function start(): Promise<void> {
    goLiveError.value = '';
    stopStreaming();
    if (src.unmounted()) return;
    const id = ++attempt;
    const mine = () => id === attempt && !src.unmounted();

    const trimmed = target.value.trim();
    const way = chooseGoLiveWay(trimmed, compatibility.value, localPush.value);
    if (way.way === 'refused') {
      goLiveError.value = way.reason;
      return;
    }
    const canvas = src.canvasEl.value;
    if (!canvas) return;
    if (src.background.value === 'window' && !src.capturing.value) {
      goLiveError.value = NEEDS_WINDOW_CAPTURE;
      return;
    }
    storeTarget(trimmed);
    const token = await getAccessToken();
    if (!mine()) return;
    if (!token) {
      goLiveError.value = NEEDS_SIGN_IN;
      return;
    }

    try {
      if (way.way === 'preview') {
        pushStatus.value = localPushStatus('live', Date.now());
        return;
      }
      const audioTracks = await buildAudio(mine);
      if (audioTracks === null) return;

      if (way.way === 'relay') {
        // The relay's own "stopped" report after a stop stays on the line.
        relayOwner = id;
        relayHandle = startRelayPush(
          canvas,
          way.url,
          getAgentBase(),
          token,
          (s) => {
            if (relayOwner === id) relayStatus.value = s;
          },
          audioTracks,
        );
        return;
      }

      if (way.way === 'local') {
        pushStatus.value = localPushStatus('connecting', 0);
        const handle = await startLocalPush({
          canvas,
          mixer: audioTracks.length ? src.mixer.value : null,
          target: way.url,
          fps: STREAM_FPS,
        });
        if (!mine()) {
          handle.stop().catch(() => undefined);
          if (src.unmounted()) stopStreaming();
          return;
        }
        localPushHandle = handle;
        localPushRunning.value = true;
        pushStatus.value = localPushStatus('live', Date.now());
        watchLocalPush();
        return;
      }

      const base = getAgentBase();
      let whipUrl: string;
      let iceServer: RTCIceServer | null;
      let bearer: string | null = null;
      if (way.way === 'direct') {
        if (!base) throw new Error(DIRECT_NEEDS_AGENT);
        whipUrl = `${base}/stream/whip`;
        bearer = way.bearer;
        iceServer = await fetchTurn(base, token);
      } else {
        if (!base) throw new Error(SRS_NEEDS_AGENT);
        const egress = await requestEgressStart(base, way.url, token);
        egressBase = base;
        if (id === attempt) {
          egressId.value = egress.egressId;
          previewAddress.value = playerAddress(base, egress.streamKey);
        } else {
          requestEgressStop(base, egress.egressId);
        }
        whipUrl = egress.whipUrl;
        iceServer = egress.turn ?? null;
      }
      if (!mine()) {
        if (src.unmounted()) stopStreaming();
        return;
      }

      canvasTracks = canvas.captureStream(STREAM_FPS).getVideoTracks();
      const stream = new MediaStream([...canvasTracks, ...audioTracks]);
      pushStatus.value = localPushStatus('connecting', 0);
      const handle = await startWhipPush(
        stream,
        whipUrl,
        (s) => {
          if (id === attempt) pushStatus.value = s;
        },
        iceServer,
        bearer,
      );
      if (!mine()) {
        handle.stop();
        if (src.unmounted()) stopStreaming();
        return;
      }
      whipHandle = handle;
      if (way.way === 'srs') startEgressPoll(base);
    } catch (e) {
      if (src.unmounted()) {
        stopStreaming();
        return;
      }
      if (id !== attempt) return;
      goLiveError.value = errorText(e);
      stopTracks(canvasTracks);
      canvasTracks = [];
      endEgress();
      whipHandle = null;
      pushStatus.value = null;
      egressStatus.value = null;
      await closeMixer();
    }
  }

  const clockTimer = setInterval(() => {
    const status = compatibility.value ? relayStatus.value : pushStatus.value;
    clock.value = clockText(status, Date.now());
  }, CLOCK_TICK_MS);

  /** The studio drew the picture due at `due`, `changed` of it new: a local push takes it. */
  function picture(due: number, drawMs: number, changed?: CanvasRect | null): void {
    localPushHandle?.picture(due, drawMs, changed);
  }

  /** Ends every push and the clock; the controller calls it when the view closes. */
  function dispose(): void {
    clearInterval(clockTimer);
    stopStreaming();
  }

  return {
    target,
    compatibility,
    localPush,
    goLiveError,
    relayStatus,
    pushStatus,
    egressStatus,
    previewAddress,
    clock,
    busy,
    canStart,
    statusLine: line,
    footer,
    previewText: preview,
    goLive,
    stopStreaming,
    picture,
    dispose,
  };
}

export type GoLive = ReturnType<typeof useGoLive>;
