// The studio view's controller: its sources (board scene or a captured window
// with region crop and black-frame hold, the keyed camera, subtitle, logo
// mask, window sound and microphone with their levels), the frame loop that
// composes the 1280×720 canvas at most 15 times a second, and going live.
//
// StreamView calls it once in its setup and binds the four element refs
// (canvasEl, cameraVideoEl, captureVideoEl, pickCanvasEl) in its template;
// the match feed is under `feed`, going live and its status under `live`.
// Everything it starts ends when the view's scope ends.

import { computed, ref, shallowRef, onScopeDispose } from 'vue';
import { invoke } from '../core/bridge';
import type { AudioMixer } from './audioMixer';
import {
  captureBackend,
  startCameraCapture,
  startMicCapture,
  startMusicCapture,
  startWindowCapture,
  type WindowCapture,
} from './captureSources';
import { createFrameComposer } from './compositor';
import {
  dragRect,
  createFrameSchedule,
  FRAME_TICK_MS,
  pointerFraction,
  regionFromDrag,
  type CropDrag,
  type CropRegion,
} from './frameMath';
import { closeSegmenter, loadSegmenter, segmentFrame, type PersonMask, type SegmenterState } from './keying';
import { startTickWorker } from './pushClient';
import { useGoLive } from './useGoLive';
import { CameraPicture } from './cameraPicture';
import { WindowPicture } from './windowPicture';
import { useStudioMatchFeed, type StudioMatchFeedOptions } from './useStudioMatchFeed';

export const BOARD_TITLE = 'KAVELTROPellarine · 实时看盘';
export const CAPTURE_LABEL = '系统选择器窗口';
export const KEYING_LOADING = '抠像模型加载中…';
export const KEYING_UNAVAILABLE = '抠像不可用，已降级为整帧画中画';
export const CAMERA_GONE = '摄像头已断开，画中画已移除';
const PICK_OUTLINE = '#22d3ee';
// The engine draws this canvas in software, and paints such a canvas into
// the page's own tiles: every frame that changed it, even only the camera's
// box, re-rasterised the whole preview at its scaled size on the compositor's
// workers (a tenth of a core with the camera on). A desynchronized canvas is
// handed to the compositor as a surface of its own, which the display scales
// as it composes the window. Pushing reads the same context.
const CANVAS_CONTEXT: CanvasRenderingContext2DSettings = { desynchronized: true };

export type AudioLevelSource = 'window' | 'music' | 'mic';

export interface StudioControllerOptions {
  /** Passed to the studio match feed (its API client, token source, feed manager). */
  feed?: StudioMatchFeedOptions;
}

function stopStream(stream: MediaStream | null): void {
  for (const t of stream?.getTracks() ?? []) {
    try {
      t.stop();
    } catch {
      // an ended track is fine
    }
  }
}

function playQuietly(el: HTMLVideoElement | null): void {
  el?.play()?.catch(() => undefined);
}

function videoReady(el: HTMLVideoElement | null): el is HTMLVideoElement {
  return !!el && el.readyState >= 2 && el.videoWidth > 0;
}

export function useStudioController(options: StudioControllerOptions = {}) {
  const feed = useStudioMatchFeed(options.feed);

  const canvasEl = ref<HTMLCanvasElement | null>(null);
  const cameraVideoEl = ref<HTMLVideoElement | null>(null);
  const captureVideoEl = ref<HTMLVideoElement | null>(null);
  const pickCanvasEl = ref<HTMLCanvasElement | null>(null);

  const backend = captureBackend();
  const background = ref<'board' | 'window'>('board');
  const windowCapture = shallowRef<WindowCapture | null>(null);
  const capturing = ref(false);
  const captureStarting = ref(false);
  const windowAudioTrack = shallowRef<MediaStreamTrack | null>(null);
  const windowAudioAvailable = ref(false);
  const captureError = ref('');
  const installWarning = ref('');
  const regionPicking = ref(false);
  const cropRegion = ref<CropRegion | null>(null);
  const regionDrag = ref<CropDrag | null>(null);
  const holdLastFrame = ref(true);
  const subtitle = ref('');
  const logoMask = ref(false);
  const showOdds = ref(true);
  const cameraOn = ref(false);
  const cameraStream = shallowRef<MediaStream | null>(null);
  const cameraError = ref('');
  const keying = ref(true);
  const segmenterState = ref<SegmenterState>('idle');
  const personMask = shallowRef<PersonMask | null>(null);
  const windowAudio = ref(true);
  const windowLevel = ref(1);
  const musicLevel = ref(1);
  const micLevel = ref(1);
  const musicOn = ref(false);
  const musicWindow = ref<string | null>(null);
  const musicSource = shallowRef<{ stop(): Promise<void> | void } | null>(null);
  const micOn = ref(false);
  const micStream = shallowRef<MediaStream | null>(null);
  const micError = ref('');
  const mixer = shallowRef<AudioMixer | null>(null);
  const mixerMicTracks: MediaStreamTrack[] = [];
  let unmounted = false;
  const windowPicture = new WindowPicture();
  const cameraPicture = new CameraPicture();

  const keyingHint = computed(() => {
    if (!cameraOn.value || !keying.value) return '';
    if (segmenterState.value === 'loading') return KEYING_LOADING;
    if (segmenterState.value === 'unavailable') return KEYING_UNAVAILABLE;
    return '';
  });

  const live = useGoLive({
    canvasEl,
    background,
    capturing,
    windowAudio,
    windowAudioAvailable,
    windowAudioTrack,
    micOn,
    micStream,
    musicOn,
    musicWindow,
    musicSource,
    windowLevel,
    musicLevel,
    micLevel,
    mixer,
    mixerMicTracks,
    selectedCount: () => feed.selectedCount.value,
    unmounted: () => unmounted,
  });

  // ---- window capture

  function stopWindowCapture(): void {
    const capture = windowCapture.value;
    windowCapture.value = null;
    capture?.stop().catch(() => undefined);
    capturing.value = false;
    windowAudioTrack.value = null;
    windowAudioAvailable.value = false;
    windowPicture.forget();
    if (captureVideoEl.value) captureVideoEl.value.srcObject = null;
  }

  async function startWindowPick(): Promise<void> {
    if (captureStarting.value) return;
    captureStarting.value = true;
    captureError.value = '';
    stopWindowCapture();
    try {
      const capture = await startWindowCapture(null, {
        onAudioTrack(track) {
          windowAudioTrack.value = track;
          windowAudioAvailable.value = true;
        },
        onStatus(status) {
          windowAudioAvailable.value = status.audioAvailable;
        },
        onError(message) {
          captureError.value = message;
          stopWindowCapture();
        },
      });
      if (unmounted) {
        capture.stop().catch(() => undefined);
        return;
      }
      windowCapture.value = capture;
      capturing.value = true;
      const el = captureVideoEl.value;
      if (capture.videoTrack && el) {
        el.srcObject = new MediaStream([capture.videoTrack]);
        playQuietly(el);
      }
    } catch (e) {
      if (!unmounted) captureError.value = e instanceof Error ? e.message : String(e);
      stopWindowCapture();
    } finally {
      captureStarting.value = false;
    }
  }

  function onBackgroundChange(): void {
    live.goLiveError.value = '';
    if (background.value === 'board') stopWindowCapture();
  }

  // A permission granted in the system settings shows only at the next focus.
  async function onFocus(): Promise<void> {
    if (!captureError.value) return;
    try {
      if ((await invoke<boolean>('capture_permission_recheck')) === true) captureError.value = '';
    } catch {
      // the error stays
    }
  }

  // ---- region picker

  function pickPosition(e: MouseEvent): { x: number; y: number } | null {
    const el = pickCanvasEl.value;
    if (!el) return null;
    return pointerFraction(e.clientX, e.clientY, el.getBoundingClientRect());
  }

  function onPickDown(e: MouseEvent): void {
    const p = pickPosition(e);
    if (p) regionDrag.value = { x0: p.x, y0: p.y, x1: p.x, y1: p.y };
  }

  function onPickMove(e: MouseEvent): void {
    const drag = regionDrag.value;
    const p = pickPosition(e);
    if (drag && p) regionDrag.value = { ...drag, x1: p.x, y1: p.y };
  }

  function onPickUp(): void {
    const drag = regionDrag.value;
    if (!drag) return;
    regionDrag.value = null;
    const region = regionFromDrag(drag);
    if (region) cropRegion.value = region;
  }

  function clearCrop(): void {
    cropRegion.value = null;
  }

  // ---- camera and keying

  async function ensureSegmenter(): Promise<void> {
    if (segmenterState.value === 'ready' || segmenterState.value === 'loading') return;
    segmenterState.value = 'loading';
    const ok = await loadSegmenter().catch(() => false);
    if (unmounted) return;
    segmenterState.value = ok ? 'ready' : 'unavailable';
  }

  // A second click while the device prompt is open would start a second
  // stream and lose the first, leaving its camera or microphone on.
  let cameraStarting = false;
  let micStarting = false;

  function cameraOff(): void {
    stopStream(cameraStream.value);
    cameraStream.value = null;
    cameraOn.value = false;
    personMask.value = null;
    cameraPicture.forget();
    if (cameraVideoEl.value) cameraVideoEl.value.srcObject = null;
  }

  async function toggleCamera(): Promise<void> {
    if (cameraStarting) return;
    cameraError.value = '';
    if (cameraOn.value) {
      cameraOff();
      return;
    }
    cameraStarting = true;
    try {
      const stream = await startCameraCapture();
      if (unmounted) {
        stopStream(stream);
        return;
      }
      cameraStream.value = stream;
      // A camera unplugged or taken by the system ends its track: its last
      // picture would stay over the scene, black, while the box says it is on.
      for (const track of stream.getVideoTracks())
        track.addEventListener(
          'ended',
          () => {
            if (cameraStream.value !== stream || unmounted) return;
            cameraOff();
            cameraError.value = CAMERA_GONE;
          },
          { once: true },
        );
      const el = cameraVideoEl.value;
      if (el) {
        el.srcObject = stream;
        playQuietly(el);
      }
      cameraOn.value = true;
      if (keying.value) void ensureSegmenter();
    } catch (e) {
      if (!unmounted) cameraError.value = e instanceof Error ? e.message : String(e);
    } finally {
      cameraStarting = false;
    }
  }

  function onKeyingChange(): void {
    if (keying.value && cameraOn.value) void ensureSegmenter();
    if (!keying.value) personMask.value = null;
  }

  // ---- microphone, music and levels

  async function toggleMic(): Promise<void> {
    if (micStarting) return;
    micError.value = '';
    if (micOn.value) {
      stopStream(micStream.value);
      micStream.value = null;
      micOn.value = false;
      return;
    }
    micStarting = true;
    try {
      const stream = await startMicCapture();
      if (unmounted) {
        stopStream(stream);
        return;
      }
      micStream.value = stream;
      micOn.value = true;
      const m = mixer.value;
      if (m) {
        for (const t of stream.getAudioTracks()) {
          m.addTrack(t, micLevel.value);
          mixerMicTracks.push(t);
        }
      }
    } catch (e) {
      if (!unmounted) micError.value = e instanceof Error ? e.message : String(e);
    } finally {
      micStarting = false;
    }
  }

  function stopMusicSource(): void {
    const source = musicSource.value;
    musicSource.value = null;
    if (source) Promise.resolve(source.stop()).catch(() => undefined);
  }

  // Music needs a window that only native capture can list; this shell has
  // none, so the row's only effect is its level. The start stays for a shell that has one.
  async function startMusic(): Promise<void> {
    if (!musicOn.value || !musicWindow.value) return;
    stopMusicSource();
    try {
      const source = await startMusicCapture(musicWindow.value, {});
      if (unmounted) {
        source.stop().catch(() => undefined);
        return;
      }
      musicSource.value = source;
    } catch (e) {
      if (!unmounted) captureError.value = e instanceof Error ? e.message : String(e);
    }
  }

  function toggleMusicSource(): void {
    if (!musicOn.value) stopMusicSource();
    else void startMusic();
  }

  function onMusicWindowChange(): void {
    void startMusic();
  }

  function setLevel(source: AudioLevelSource, value: number): void {
    const m = mixer.value;
    if (source === 'window') {
      windowLevel.value = value;
      m?.setPcmGain(0, value);
      if (m && windowAudioTrack.value) m.setTrackGain(windowAudioTrack.value, value);
    } else if (source === 'music') {
      musicLevel.value = value;
      m?.setPcmGain(1, value);
    } else {
      micLevel.value = value;
      if (m) for (const t of mixerMicTracks) m.setTrackGain(t, value);
    }
  }

  // ---- the frame loop

  const frameDue = createFrameSchedule();
  const composer = createFrameComposer();

  // A tick that comes while the last picture still waits for its camera read
  // is let pass; the schedule makes up the picture it skipped.
  let framing = false;
  function onFrameTick(now: number): void {
    if (framing) return;
    framing = true;
    void frame(now).finally(() => (framing = false));
  }

  async function frame(now: number): Promise<void> {
    const due = frameDue(now);
    if (due === null) return;
    if (!canvasEl.value?.getContext('2d', CANVAS_CONTEXT)) return;

    const camEl = cameraVideoEl.value;
    if (cameraOn.value && keying.value && segmenterState.value === 'ready' && camEl) {
      const mask = segmentFrame(camEl, now);
      if (mask) personMask.value = mask;
    }
    const cameraEnabled = cameraOn.value && videoReady(camEl);
    const camera = cameraEnabled ? await cameraPicture.grab(camEl as HTMLVideoElement) : null;
    // The studio may have closed, or the canvas gone, while the camera was read.
    const ctx = unmounted ? null : canvasEl.value?.getContext('2d', CANVAS_CONTEXT);
    if (!ctx) return;

    const capEl = captureVideoEl.value;
    const source: CanvasImageSource | null = capturing.value && videoReady(capEl) ? capEl : null;
    const sourceW = source ? (capEl as HTMLVideoElement).videoWidth : 0;
    const sourceH = source ? (capEl as HTMLVideoElement).videoHeight : 0;
    const region = cropRegion.value;
    const picture = source
      ? windowPicture.process({ image: source, width: sourceW, height: sourceH }, holdLastFrame.value, region)
      : null;

    const pick = pickCanvasEl.value;
    if (regionPicking.value && pick && source) {
      const pctx = pick.getContext('2d');
      if (pctx) {
        pctx.drawImage(source, 0, 0, pick.width, pick.height);
        const outline = regionDrag.value ? dragRect(regionDrag.value) : region;
        if (outline) {
          pctx.strokeStyle = PICK_OUTLINE;
          pctx.lineWidth = 2;
          pctx.strokeRect(
            outline.x * pick.width,
            outline.y * pick.height,
            outline.w * pick.width,
            outline.h * pick.height,
          );
        }
      }
    }

    const changed = composer.compose(ctx, {
      board: { title: BOARD_TITLE, ts: Date.now(), showOdds: showOdds.value, rows: feed.sceneRows.value },
      background: background.value,
      windowFrame: picture?.image ?? null,
      windowW: picture?.width ?? 0,
      windowH: picture?.height ?? 0,
      camera: {
        enabled: cameraEnabled,
        frame: camera?.image ?? (cameraEnabled ? (camEl as HTMLVideoElement) : null),
        frameW: camera?.width ?? camEl?.videoWidth ?? 0,
        frameH: camera?.height ?? camEl?.videoHeight ?? 0,
        keyed: keying.value && segmenterState.value === 'ready',
        mask: personMask.value,
        pixels: camera?.pixels ?? null,
      },
      subtitle: subtitle.value,
      logoMask: logoMask.value,
    });
    // Each picture is pushed once, with the time it was due and what of it changed.
    live.picture(due, performance.now() - now, changed);
  }

  // ---- opening and closing

  let frameWorker: Worker | null = null;
  function startFrameTimer(): void {
    frameWorker?.terminate();
    try {
      frameWorker = startTickWorker(FRAME_TICK_MS, () => onFrameTick(performance.now()));
    } catch {
      frameWorker = null;
    }
  }

  feed.start();
  startFrameTimer();
  const focusHandler = () => void onFocus();
  window.addEventListener('focus', focusHandler);
  invoke<string | null>('app_install_warning').then(
    (text) => {
      if (!unmounted) installWarning.value = text ?? '';
    },
    () => undefined,
  );

  onScopeDispose(() => {
    unmounted = true;
    window.removeEventListener('focus', focusHandler);
    feed.stop();
    frameWorker?.terminate();
    frameWorker = null;
    live.dispose();
    stopMusicSource();
    stopWindowCapture();
    stopStream(cameraStream.value);
    cameraStream.value = null;
    stopStream(micStream.value);
    micStream.value = null;
    mixerMicTracks.length = 0;
    closeSegmenter();
  });

  return {
    canvasEl,
    cameraVideoEl,
    captureVideoEl,
    pickCanvasEl,
    backend,
    captureLabel: CAPTURE_LABEL,
    background,
    capturing,
    captureStarting,
    windowAudioAvailable,
    captureError,
    installWarning,
    regionPicking,
    cropRegion,
    regionDrag,
    holdLastFrame,
    subtitle,
    logoMask,
    showOdds,
    cameraOn,
    cameraError,
    keying,
    segmenterState,
    keyingHint,
    windowAudio,
    windowLevel,
    musicLevel,
    micLevel,
    musicOn,
    musicWindow,
    micOn,
    micError,
    startWindowPick,
    onBackgroundChange,
    onPickDown,
    onPickMove,
    onPickUp,
    onPickLeave: onPickUp,
    clearCrop,
    toggleCamera,
    onKeyingChange,
    toggleMic,
    toggleMusicSource,
    onMusicWindowChange,
    setLevel,
    /** Runs one frame at `now` (ms); the worker drives it, tests call it. */
    frame,
    feed,
    live,
  };
}

export type StudioController = ReturnType<typeof useStudioController>;
