import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeBridge, type FakeBridge } from '../core/testing/fakeBridge';
import {
  captureBackend,
  detectPlatform,
  listCaptureWindows,
  startCameraCapture,
  startMicCapture,
  startMusicCapture,
  startWindowCapture,
} from './captureSources';

class Track extends EventTarget {
  stopped = false;
  constructor(public kind: 'audio' | 'video') {
    super();
  }
  stop() {
    this.stopped = true;
  }
}

function stream(...tracks: Track[]) {
  return {
    getTracks: () => tracks,
    getVideoTracks: () => tracks.filter((t) => t.kind === 'video'),
    getAudioTracks: () => tracks.filter((t) => t.kind === 'audio'),
  } as unknown as MediaStream;
}

function domError(name: string, message = 'boom') {
  return Object.assign(new Error(message), { name });
}

const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36';
const MAC_UA = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';

let bridge: FakeBridge | null = null;

function environment(ua: string, devices: Partial<MediaDevices> | undefined, inShell: boolean) {
  vi.stubGlobal('navigator', { userAgent: ua, mediaDevices: devices });
  if (inShell) bridge = installFakeBridge();
}

beforeEach(() => {
  bridge = null;
});

afterEach(() => {
  bridge?.uninstall();
  vi.unstubAllGlobals();
});

describe('capture backend', () => {
  it.each([
    ['', 'unknown'],
    [undefined, 'unknown'],
    [MAC_UA, 'macos'],
    ['X (Windows NT 10.0) Linux-ish', 'windows'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['Mozilla/5.0 (Linux; ANDROID 14)', 'linux'],
  ])('detectPlatform(%j) = %s', (ua, platform) => {
    expect(detectPlatform(ua)).toBe(platform);
  });

  const display = { getDisplayMedia: vi.fn() };
  it.each([
    ['Windows in the shell', WINDOWS_UA, display, true, 'display-media'],
    ['macOS in the shell', MAC_UA, display, true, 'native'],
    ['macOS outside the shell', MAC_UA, display, false, 'display-media'],
    ['macOS in the shell without display media', MAC_UA, {}, true, 'native'],
    ['a web view without display media', WINDOWS_UA, {}, true, 'unsupported'],
    ['a page without media devices', WINDOWS_UA, undefined, false, 'unsupported'],
  ])('%s → %s', (_name, ua, devices, inShell, backend) => {
    environment(ua, devices as Partial<MediaDevices> | undefined, inShell);
    expect(captureBackend()).toBe(backend);
  });
});

describe('startWindowCapture', () => {
  function picker(result: MediaStream | Error) {
    const getDisplayMedia = vi.fn(async () => {
      if (result instanceof Error) throw result;
      return result;
    });
    environment(WINDOWS_UA, { getDisplayMedia } as Partial<MediaDevices>, true);
    return getDisplayMedia;
  }

  it('asks for a window with sound and reports the audio track and status before answering', async () => {
    const video = new Track('video');
    const audio = new Track('audio');
    const getDisplayMedia = picker(stream(video, audio));
    const order: string[] = [];
    const capture = await startWindowCapture(null, {
      onAudioTrack: (t) => order.push(t === (audio as never) ? 'audio' : 'other'),
      onStatus: (s) => order.push(JSON.stringify(s)),
    });
    expect(getDisplayMedia).toHaveBeenCalledWith({ video: { displaySurface: 'window' }, audio: true });
    expect(order).toEqual(['audio', '{"audioAvailable":true,"w":0,"h":0}']);
    expect(capture).toMatchObject({ backend: 'display-media', videoTrack: video, audioTrack: audio });
  });

  it('takes a pick without sound', async () => {
    picker(stream(new Track('video')));
    const onAudioTrack = vi.fn();
    const onStatus = vi.fn();
    const capture = await startWindowCapture(null, { onAudioTrack, onStatus });
    expect(capture.audioTrack).toBeNull();
    expect(onAudioTrack).not.toHaveBeenCalled();
    expect(onStatus).toHaveBeenCalledWith({ audioAvailable: false, w: 0, h: 0 });
  });

  it('reports a sharing ended by the system once, but not a stop of its own', async () => {
    const video = new Track('video');
    const audio = new Track('audio');
    picker(stream(video, audio));
    const onError = vi.fn();
    const capture = await startWindowCapture(null, { onError });
    video.dispatchEvent(new Event('ended'));
    expect(onError).toHaveBeenCalledWith('窗口共享已被系统停止');

    onError.mockClear();
    await capture.stop();
    video.dispatchEvent(new Event('ended'));
    expect(onError).not.toHaveBeenCalled();
    expect(video.stopped && audio.stopped).toBe(true);
  });

  it('refuses a stream without video and stops what it brought', async () => {
    const audio = new Track('audio');
    picker(stream(audio));
    await expect(startWindowCapture()).rejects.toThrow('未获得视频轨，请重试并选择一个窗口');
    expect(audio.stopped).toBe(true);
  });

  it.each([
    [domError('NotAllowedError'), '已取消窗口选择或屏幕录制权限被拒绝'],
    [domError('AbortError', 'device busy'), '窗口采集失败：device busy'],
    ['odd', '窗口采集失败：odd'],
  ])('turns a picker failure into its text (%s)', async (failure, text) => {
    const getDisplayMedia = vi.fn(() => Promise.reject(failure));
    environment(WINDOWS_UA, { getDisplayMedia } as Partial<MediaDevices>, true);
    await expect(startWindowCapture()).rejects.toThrow(text);
  });

  it('fails at once where the web view offers no display capture', async () => {
    environment(WINDOWS_UA, {}, true);
    await expect(startWindowCapture()).rejects.toThrow(
      '当前环境不支持窗口采集（macOS 请在桌面应用内使用；其他平台需浏览器支持屏幕共享）',
    );
  });

  it('passes on the shell refusal for native capture', async () => {
    environment(MAC_UA, {}, true);
    bridge!.handle('capture_list_windows', () => {
      throw '当前平台不支持原生窗口采集（仅 macOS；Windows 请用浏览器窗口选择器）';
    });
    await expect(startWindowCapture()).rejects.toThrow('当前平台不支持原生窗口采集');
    await expect(listCaptureWindows()).rejects.toThrow('当前平台不支持原生窗口采集');
  });
});

describe('camera and microphone', () => {
  const cases = [
    {
      name: 'camera',
      start: startCameraCapture,
      constraints: {
        video: {
          width: { ideal: 640 },
          height: { ideal: 360 },
          facingMode: 'user',
        },
        audio: false,
      },
      unsupported: '当前环境不支持摄像头采集',
      denied: '摄像头权限被拒绝：请在系统弹窗允许，或到 系统设置›隐私与安全性›摄像头 授权本应用',
      missing: '未检测到摄像头设备',
      failed: '摄像头打开失败：busy',
    },
    {
      name: 'microphone',
      start: startMicCapture,
      constraints: { audio: { echoCancellation: true, noiseSuppression: true }, video: false },
      unsupported: '当前环境不支持麦克风采集',
      denied: '麦克风权限被拒绝：请在系统弹窗允许，或到 系统设置›隐私与安全性›麦克风 授权本应用',
      missing: '未检测到麦克风设备',
      failed: '麦克风打开失败：busy',
    },
  ];

  it.each(cases)('$name: asks with its constraints and maps each failure', async (c) => {
    const s = stream(new Track('video'));
    const getUserMedia = vi.fn(async () => s);
    environment(WINDOWS_UA, { getUserMedia } as Partial<MediaDevices>, true);
    await expect(c.start()).resolves.toBe(s);
    expect(getUserMedia).toHaveBeenCalledWith(c.constraints);

    for (const [failure, text] of [
      [domError('NotAllowedError'), c.denied],
      [domError('NotFoundError'), c.missing],
      [domError('NotReadableError', 'busy'), c.failed],
    ] as const) {
      getUserMedia.mockRejectedValueOnce(failure);
      await expect(c.start()).rejects.toThrow(text);
    }

    environment(WINDOWS_UA, {}, false);
    await expect(c.start()).rejects.toThrow(c.unsupported);
  });
});

it('refuses a separate music source', async () => {
  await expect(startMusicCapture('w1')).rejects.toThrow('独立音频源仅 macOS 桌面应用支持');
});
