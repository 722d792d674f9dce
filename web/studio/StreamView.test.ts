import { mount } from '@vue/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { computed, nextTick, ref, shallowRef } from 'vue';
import type { Match } from '../live/match';

// The view only lays out what the controller holds: a controller made of
// plain refs lets each test set the state and read what is shown.
function fakeController() {
  const live = {
    target: ref(''),
    compatibility: ref(false),
    localPush: ref(true),
    goLiveError: ref(''),
    busy: ref(false),
    canStart: ref(true),
    statusLine: ref<{ text: string; bad: boolean } | null>(null),
    footer: ref('agent：x'),
    previewAddress: ref(''),
    goLive: vi.fn(),
    stopStreaming: vi.fn(),
  };
  const feed = {
    matches: shallowRef<Match[]>([{ id: '1', homeTeamName: 'A', awayTeamName: 'B', leagueName: 'L' }]),
    selected: shallowRef(new Set<string>(['1'])),
    loadError: ref(''),
    limitMessage: ref(''),
    toggleMatch: vi.fn(),
  };
  return {
    canvasEl: ref<HTMLCanvasElement | null>(null),
    cameraVideoEl: ref<HTMLVideoElement | null>(null),
    captureVideoEl: ref<HTMLVideoElement | null>(null),
    pickCanvasEl: ref<HTMLCanvasElement | null>(null),
    backend: 'display-media' as string,
    captureLabel: '系统选择器窗口',
    background: ref<'board' | 'window'>('board'),
    capturing: ref(false),
    captureError: ref(''),
    installWarning: ref(''),
    regionPicking: ref(false),
    cropRegion: ref<object | null>(null),
    holdLastFrame: ref(false),
    windowAudio: ref(true),
    windowAudioAvailable: ref(false),
    windowLevel: ref(1),
    musicOn: ref(false),
    musicLevel: ref(0.504),
    musicWindow: ref<string | null>(null),
    micOn: ref(false),
    micLevel: ref(1),
    subtitle: ref(''),
    logoMask: ref(false),
    cameraOn: ref(false),
    keying: ref(true),
    cameraError: ref(''),
    micError: ref(''),
    keyingHint: computed(() => ''),
    showOdds: ref(false),
    startWindowPick: vi.fn(),
    onBackgroundChange: vi.fn(),
    onPickDown: vi.fn(),
    onPickMove: vi.fn(),
    onPickUp: vi.fn(),
    onPickLeave: vi.fn(),
    clearCrop: vi.fn(),
    toggleCamera: vi.fn(),
    onKeyingChange: vi.fn(),
    toggleMic: vi.fn(),
    toggleMusicSource: vi.fn(),
    onMusicWindowChange: vi.fn(),
    setLevel: vi.fn(),
    feed,
    live,
  };
}

const current = vi.hoisted(() => ({ ctl: null as unknown }));
vi.mock('./useStudioController', () => ({ useStudioController: () => current.ctl }));

import { guardClickSequences } from '../core/clickGuard';
import StreamView from './StreamView.vue';

let ctl: ReturnType<typeof fakeController>;
beforeEach(() => {
  ctl = fakeController();
  current.ctl = ctl;
});

function button(wrapper: ReturnType<typeof mount>, text: string) {
  return wrapper.findAll('button').find((b) => b.text() === text);
}

function checkbox(wrapper: ReturnType<typeof mount>, label: string) {
  return wrapper
    .findAll('label')
    .find((l) => l.text() === label)!
    .find('input');
}

describe('StreamView', () => {
  it('binds the studio canvas at 1280×720 and hands the elements to the controller', () => {
    const wrapper = mount(StreamView);
    const canvas = wrapper.find('canvas.board');
    expect([canvas.attributes('width'), canvas.attributes('height')]).toEqual(['1280', '720']);
    expect(ctl.canvasEl.value).toBe(canvas.element);
    expect(wrapper.findAll('video.hidden-video')).toHaveLength(2);
    expect(ctl.cameraVideoEl.value).toBeInstanceOf(HTMLVideoElement);
    expect(wrapper.find('[data-view="stream"]').exists()).toBe(true);
  });

  it('shows the window block only for the window background', async () => {
    const wrapper = mount(StreamView);
    expect(button(wrapper, '选择窗口…（系统弹窗）')).toBeUndefined();
    expect(wrapper.text()).not.toContain('捕获窗口内容对外公开');

    await wrapper.find('input[value="window"]').setValue(true);
    expect(ctl.background.value).toBe('window');
    expect(ctl.onBackgroundChange).toHaveBeenCalled();
    expect(button(wrapper, '选择窗口…（系统弹窗）')).toBeDefined();
    expect(button(wrapper, '清除框选')?.attributes('disabled')).toBeDefined();
    expect(wrapper.text()).toContain('捕获窗口内容对外公开，请确认有权分发所选画面与声音');
    expect(wrapper.text()).toContain('请先开始窗口采集');

    ctl.capturing.value = true;
    ctl.captureError.value = '窗口共享已被系统停止';
    await nextTick();
    expect(button(wrapper, '重新选择窗口…')).toBeDefined();
    expect(wrapper.find('.capture-error').text()).toBe('窗口共享已被系统停止');
    expect(wrapper.text()).toContain('采集中：系统选择器窗口 · 无窗口音频');
  });

  it('offers the region picker while region picking is on', async () => {
    ctl.background.value = 'window';
    const wrapper = mount(StreamView);
    await checkbox(wrapper, '手动框选播放区域').setValue(true);
    const pick = wrapper.find('canvas.crop-pick');
    expect([pick.attributes('width'), pick.attributes('height')]).toEqual(['480', '270']);
    await pick.trigger('mousedown');
    await pick.trigger('mouseleave');
    expect(ctl.onPickDown).toHaveBeenCalled();
    expect(ctl.onPickLeave).toHaveBeenCalled();
    expect(ctl.pickCanvasEl.value).toBe(pick.element);
  });

  it('names the unsupported backend instead of offering a pick button', () => {
    ctl.backend = 'unsupported';
    ctl.background.value = 'window';
    const wrapper = mount(StreamView);
    expect(wrapper.text()).toContain('当前环境不支持窗口采集（macOS 请在桌面应用内使用）');
    expect(wrapper.findAll('button').some((b) => b.text().startsWith('选择窗口'))).toBe(false);
  });

  it('locks the stream settings while busy but leaves the sources usable', async () => {
    ctl.background.value = 'window';
    ctl.live.busy.value = true;
    const wrapper = mount(StreamView);
    const disabled = (el: { attributes(n: string): string | undefined }) =>
      el.attributes('disabled') !== undefined;
    expect(disabled(wrapper.find('input[placeholder="rtmp://your-server/live/stream-key"]'))).toBe(true);
    expect(wrapper.findAll('input[type="radio"]').every(disabled)).toBe(true);
    expect(disabled(button(wrapper, '选择窗口…（系统弹窗）')!)).toBe(true);
    expect(disabled(checkbox(wrapper, '本机直推（rtmp/srt 由本机 ffmpeg 编码，不经过云）'))).toBe(true);
    expect(disabled(checkbox(wrapper, '兼容模式（WS 中继）'))).toBe(true);
    expect(button(wrapper, '开始推流')).toBeUndefined();
    for (const label of [
      '麦克风',
      '摄像头（左下角画中画）',
      '显示盘口',
      '台标遮罩（右上）',
      '采集窗口音频',
    ]) {
      expect(disabled(checkbox(wrapper, label))).toBe(false);
    }
    expect(disabled(wrapper.find('.picker input[type="checkbox"]'))).toBe(false);

    await button(wrapper, '停止推流')!.trigger('click');
    expect(ctl.live.stopStreaming).toHaveBeenCalled();
  });

  // The button turns into the stop in place: a double click's second click
  // lands on the stop, which must wait for a click of its own.
  it('starts one push on a double click and stops only on a separate click', async () => {
    ctl.live.goLive.mockImplementation(() => {
      ctl.live.busy.value = true;
    });
    const unguard = guardClickSequences(window);
    const wrapper = mount(StreamView, { attachTo: document.body });
    await button(wrapper, '开始推流')!.trigger('click', { detail: 1 });
    await button(wrapper, '停止推流')!.trigger('click', { detail: 2 });
    await button(wrapper, '停止推流')!.trigger('click', { detail: 3 });
    expect(ctl.live.goLive).toHaveBeenCalledTimes(1);
    expect(ctl.live.stopStreaming).not.toHaveBeenCalled();

    await button(wrapper, '停止推流')!.trigger('click', { detail: 1 });
    expect(ctl.live.stopStreaming).toHaveBeenCalledTimes(1);
    wrapper.unmount();
    unguard();
  });

  it('disables local push in compatibility mode whatever its value', () => {
    ctl.live.compatibility.value = true;
    const wrapper = mount(StreamView);
    expect(
      checkbox(wrapper, '本机直推（rtmp/srt 由本机 ffmpeg 编码，不经过云）').attributes('disabled'),
    ).toBeDefined();
  });

  it('holds the start back with a hint while nothing is selected for the board', async () => {
    ctl.feed.selected.value = new Set();
    ctl.live.canStart.value = false;
    const wrapper = mount(StreamView);
    expect(button(wrapper, '开始推流')?.attributes('disabled')).toBeDefined();
    expect(wrapper.text()).toContain('请先在右侧选择要转播的场次');

    ctl.live.canStart.value = true;
    await nextTick();
    await button(wrapper, '开始推流')!.trigger('click');
    expect(ctl.live.goLive).toHaveBeenCalled();
  });

  it('writes the target, the subtitle and the switches back to the controller', async () => {
    const wrapper = mount(StreamView);
    await wrapper.find('input[placeholder="rtmp://your-server/live/stream-key"]').setValue(' rtmp://h/app ');
    await wrapper.find('input[aria-label="字幕条文字"]').setValue('下半场开始');
    await checkbox(wrapper, '台标遮罩（右上）').setValue(true);
    await checkbox(wrapper, '显示盘口').setValue(true);
    await checkbox(wrapper, '兼容模式（WS 中继）').setValue(true);
    expect(ctl.live.target.value).toBe(' rtmp://h/app ');
    expect(ctl.subtitle.value).toBe('下半场开始');
    expect([ctl.logoMask.value, ctl.showOdds.value, ctl.live.compatibility.value]).toEqual([
      true,
      true,
      true,
    ]);
  });

  it('shows levels as whole percentages and reports slider moves as fractions', async () => {
    const wrapper = mount(StreamView);
    const music = wrapper.find('input[aria-label="音乐音量"]');
    expect((music.element as HTMLInputElement).value).toBe('50');
    await wrapper.find('input[aria-label="麦克风音量"]').setValue('35');
    expect(ctl.setLevel).toHaveBeenCalledWith('mic', 0.35);
    expect(wrapper.find('select.win-select').attributes('disabled')).toBeDefined();
  });

  it('keeps keying off-limits without a camera and shows the source errors and the keying hint', async () => {
    ctl.cameraError.value = '未检测到摄像头设备';
    ctl.micError.value = '未检测到麦克风设备';
    const wrapper = mount(StreamView);
    expect(checkbox(wrapper, '自动抠像').attributes('disabled')).toBeDefined();
    expect(wrapper.findAll('p.error').map((p) => p.text())).toEqual([
      '未检测到摄像头设备',
      '未检测到麦克风设备',
    ]);
    await checkbox(wrapper, '摄像头（左下角画中画）').trigger('change');
    expect(ctl.toggleCamera).toHaveBeenCalled();
  });

  it('marks a bad status line and shows the preview address', () => {
    ctl.live.statusLine.value = { text: 'WebRTC：失败 · 转推：未知', bad: true };
    ctl.live.previewAddress.value = 'http://agent/stream/player?stream=k';
    const wrapper = mount(StreamView);
    const status = wrapper.find('.statusline');
    expect(status.text()).toBe('WebRTC：失败 · 转推：未知');
    expect(status.classes()).toContain('bad');
    expect(wrapper.find('.preview-line').text()).toBe(
      '预览（浏览器打开看自己的画面）：http://agent/stream/player?stream=k',
    );
  });

  it('passes picker clicks to the match feed', async () => {
    const wrapper = mount(StreamView);
    await wrapper.find('.picker input[type="checkbox"]').setValue(false);
    expect(ctl.feed.toggleMatch).toHaveBeenCalledWith('1');
  });
});
