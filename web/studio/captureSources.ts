// The studio's live sources from outside its own scene: another window's
// picture and sound through the web view's picker, the camera and the
// microphone. Each start turns the web view's refusals into the Chinese texts
// the studio shows, and leaves nothing running when it fails.
import { errorText, hasBridge, invoke } from '../core/bridge';

export type CaptureBackend = 'native' | 'display-media' | 'unsupported';
export type Platform = 'macos' | 'windows' | 'linux' | 'unknown';

export interface CaptureStatus {
  audioAvailable: boolean;
  w: number;
  h: number;
}

export interface WindowCaptureCallbacks {
  onAudioTrack?: (track: MediaStreamTrack) => void;
  onStatus?: (status: CaptureStatus) => void;
  onError?: (message: string) => void;
  /** Native backend only. */
  onFrame?: (frame: unknown) => void;
  /** Native backend only. */
  onAudioPcm?: (pcm: unknown) => void;
}

export interface WindowCapture {
  backend: CaptureBackend;
  videoTrack: MediaStreamTrack | null;
  audioTrack: MediaStreamTrack | null;
  stop: () => Promise<void>;
}

export interface CaptureWindow {
  id: string;
  title?: string;
  app?: string;
}

export const UNSUPPORTED_WINDOW_CAPTURE =
  '当前环境不支持窗口采集（macOS 请在桌面应用内使用；其他平台需浏览器支持屏幕共享）';
export const WINDOW_PICK_CANCELLED = '已取消窗口选择或屏幕录制权限被拒绝';
export const WINDOW_NO_VIDEO = '未获得视频轨，请重试并选择一个窗口';
export const WINDOW_SHARING_ENDED = '窗口共享已被系统停止';
export const MUSIC_NATIVE_ONLY = '独立音频源仅 macOS 桌面应用支持';

export function detectPlatform(userAgent: string | null | undefined): Platform {
  const ua = (userAgent ?? '').toLowerCase();
  if (ua.includes('macintosh') || ua.includes('mac os x')) return 'macos';
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('linux') || ua.includes('android')) return 'linux';
  return 'unknown';
}

function mediaDevices(): MediaDevices | undefined {
  return typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
}

export function captureBackend(): CaptureBackend {
  const platform = detectPlatform(typeof navigator === 'undefined' ? '' : navigator.userAgent);
  if (platform === 'macos' && hasBridge()) return 'native';
  return typeof mediaDevices()?.getDisplayMedia === 'function' ? 'display-media' : 'unsupported';
}

function failureDetail(e: unknown): string {
  return e instanceof Error ? e.message : errorText(e);
}

function errorName(e: unknown): string {
  return e && typeof e === 'object' && typeof (e as { name?: unknown }).name === 'string'
    ? (e as { name: string }).name
    : '';
}

function stopAll(stream: MediaStream): void {
  for (const track of stream.getTracks()) track.stop();
}

/** Windows native capture could take; this system's shell always refuses it. */
export function listCaptureWindows(): Promise<CaptureWindow[]> {
  return invoke<CaptureWindow[]>('capture_list_windows');
}

export async function startWindowCapture(
  _windowId: string | null = null,
  callbacks: WindowCaptureCallbacks = {},
): Promise<WindowCapture> {
  const backend = captureBackend();
  if (backend === 'native') {
    // No native capture exists behind this shell: pass on its own refusal.
    await listCaptureWindows();
    throw new Error(UNSUPPORTED_WINDOW_CAPTURE);
  }
  if (backend === 'unsupported') throw new Error(UNSUPPORTED_WINDOW_CAPTURE);

  let stream: MediaStream;
  try {
    stream = await mediaDevices()!.getDisplayMedia({
      video: { displaySurface: 'window' } as MediaTrackConstraints,
      audio: true,
    });
  } catch (e) {
    throw new Error(
      errorName(e) === 'NotAllowedError' ? WINDOW_PICK_CANCELLED : `窗口采集失败：${failureDetail(e)}`,
    );
  }

  const videoTrack = stream.getVideoTracks()[0] ?? null;
  const audioTrack = stream.getAudioTracks()[0] ?? null;
  if (!videoTrack) {
    stopAll(stream);
    throw new Error(WINDOW_NO_VIDEO);
  }

  let stopped = false;
  // A track stopped by the page fires no "ended"; the guard also keeps a late
  // event after our own stop from reporting a system stop.
  videoTrack.addEventListener('ended', () => {
    if (!stopped) callbacks.onError?.(WINDOW_SHARING_ENDED);
  });
  if (audioTrack) callbacks.onAudioTrack?.(audioTrack);
  callbacks.onStatus?.({ audioAvailable: audioTrack !== null, w: 0, h: 0 });

  return {
    backend: 'display-media',
    videoTrack,
    audioTrack,
    stop: async () => {
      stopped = true;
      try {
        stopAll(stream);
      } catch {
        // Stopping must never fail the caller's clean-up.
      }
    },
  };
}

interface UserMediaTexts {
  unsupported: string;
  denied: string;
  missing: string;
  failed: string;
}

async function userMedia(constraints: MediaStreamConstraints, texts: UserMediaTexts): Promise<MediaStream> {
  const devices = mediaDevices();
  if (typeof devices?.getUserMedia !== 'function') throw new Error(texts.unsupported);
  try {
    return await devices.getUserMedia(constraints);
  } catch (e) {
    const name = errorName(e);
    if (name === 'NotAllowedError') throw new Error(texts.denied);
    if (name === 'NotFoundError') throw new Error(texts.missing);
    throw new Error(`${texts.failed}${failureDetail(e)}`);
  }
}

// The camera is only ever shown in the 320 x 180 picture-in-picture box:
// twice that size is sharp there, and a larger picture is read and scaled
// at a cost the page pays every frame. Its rate stays the camera's own: at
// the studio's 15 a second, the studio's frames would sometimes find the
// camera's last picture again.
const CAMERA_VIDEO = { width: { ideal: 640 }, height: { ideal: 360 }, facingMode: 'user' } as const;

export function startCameraCapture(): Promise<MediaStream> {
  return userMedia(
    { video: CAMERA_VIDEO, audio: false },
    {
      unsupported: '当前环境不支持摄像头采集',
      denied: '摄像头权限被拒绝：请在系统弹窗允许，或到 系统设置›隐私与安全性›摄像头 授权本应用',
      missing: '未检测到摄像头设备',
      failed: '摄像头打开失败：',
    },
  );
}

export function startMicCapture(): Promise<MediaStream> {
  return userMedia(
    { audio: { echoCancellation: true, noiseSuppression: true }, video: false },
    {
      unsupported: '当前环境不支持麦克风采集',
      denied: '麦克风权限被拒绝：请在系统弹窗允许，或到 系统设置›隐私与安全性›麦克风 授权本应用',
      missing: '未检测到麦克风设备',
      failed: '麦克风打开失败：',
    },
  );
}

export async function startMusicCapture(
  _windowId: string | null,
  _callbacks: WindowCaptureCallbacks = {},
): Promise<{ stop: () => Promise<void> }> {
  // A second, separate audio source needs native capture, which this shell lacks.
  throw new Error(MUSIC_NATIVE_ONLY);
}
