import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  alertGoal,
  DEFAULT_GOAL_ALERT_SETTINGS,
  GOAL_ALERT_KEY,
  goalSpeechText,
  loadGoalAlertSettings,
  normalizeGoalAlertSettings,
  saveGoalAlertSettings,
  speakText,
} from './goalAlert';
import type { GoalEvent } from './goals';

const tones = vi.hoisted(() => ({ playGoalTone: vi.fn(() => true) }));
vi.mock('./tones', () => tones);

const goal: GoalEvent = { type: 'goal', matchId: '7', side: 'away', home: 1, away: 1, elapsed: 60 };

class Utterance {
  lang = '';
  rate = 1;
  constructor(readonly text: string) {}
}

beforeEach(() => {
  localStorage.clear();
  tones.playGoalTone.mockClear();
  vi.unstubAllGlobals();
});

describe('goal-alert settings', () => {
  it.each([
    [null, DEFAULT_GOAL_ALERT_SETTINGS],
    ['x', DEFAULT_GOAL_ALERT_SETTINGS],
    [
      { sound: 'yes', voice: 1, scope: 'some' },
      { sound: true, voice: false, scope: 'pinned' },
    ],
    [
      { sound: false, voice: true, scope: 'all' },
      { sound: false, voice: true, scope: 'all' },
    ],
  ])('normalises %j', (value, expected) => {
    expect(normalizeGoalAlertSettings(value)).toEqual(expected);
  });

  it('round-trips through storage and reads bad JSON as the defaults', () => {
    saveGoalAlertSettings({ sound: false, voice: true, scope: 'all' });
    expect(JSON.parse(localStorage.getItem(GOAL_ALERT_KEY)!)).toEqual({
      sound: false,
      voice: true,
      scope: 'all',
    });
    expect(loadGoalAlertSettings()).toEqual({ sound: false, voice: true, scope: 'all' });
    localStorage.setItem(GOAL_ALERT_KEY, '{bad');
    expect(loadGoalAlertSettings()).toEqual(DEFAULT_GOAL_ALERT_SETTINGS);
  });

  it('keeps the old value when storage refuses a save', () => {
    saveGoalAlertSettings({ sound: true, voice: true, scope: 'all' });
    const spy = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(saveGoalAlertSettings({ sound: false, voice: false, scope: 'pinned' })).toBe(false);
    spy.mockRestore();
    expect(loadGoalAlertSettings().voice).toBe(true);
  });
});

describe('alertGoal', () => {
  it('keeps the widget silent while the main window is alive, without reading settings', () => {
    const read = vi.spyOn(localStorage, 'getItem');
    expect(alertGoal(goal, { role: 'widget', mainAlive: true, pinnedIds: ['7'], teamName: '' })).toEqual({
      played: false,
      spoke: false,
    });
    expect(read).not.toHaveBeenCalled();
    read.mockRestore();
  });

  it('applies the scope: pinned matches only unless "all"', () => {
    const base = { role: 'main' as const, mainAlive: true, teamName: '' };
    expect(alertGoal(goal, { ...base, pinnedIds: new Set(['8']) }).played).toBe(false);
    expect(alertGoal(goal, { ...base, pinnedIds: new Set(['7']) }).played).toBe(true);
    saveGoalAlertSettings({ sound: true, voice: false, scope: 'all' });
    expect(alertGoal(goal, { ...base, pinnedIds: [] }).played).toBe(true);
  });

  it('plays and speaks when both are on; the widget sounds once the main window is stale', () => {
    const speak = vi.fn();
    vi.stubGlobal('speechSynthesis', { speak });
    vi.stubGlobal('SpeechSynthesisUtterance', Utterance);
    const result = alertGoal(goal, {
      role: 'widget',
      mainAlive: false,
      settings: { sound: true, voice: true, scope: 'pinned' },
      pinnedIds: ['7'],
      teamName: '客队名',
    });
    expect(result).toEqual({ played: true, spoke: true });
    expect(speak.mock.calls[0][0]).toMatchObject({
      text: '进球！客队 客队名，比分 1 比 1',
      lang: 'zh-CN',
      rate: 1.05,
    });
  });

  it('reports no speech without speech support or when it raises', () => {
    vi.stubGlobal('speechSynthesis', undefined);
    expect(speakText('x')).toBe(false);
    vi.stubGlobal('SpeechSynthesisUtterance', Utterance);
    vi.stubGlobal('speechSynthesis', {
      speak: () => {
        throw new Error('no voice');
      },
    });
    expect(speakText('x')).toBe(false);
  });
});

it.each([
  ['away', 1, 1, '', '进球！客队得分，比分 1 比 1'],
  ['home', 2, 0, '北京国安', '进球！主队 北京国安，比分 2 比 0'],
])('goalSpeechText(%s, %i, %i, %j)', (side, home, away, name, text) => {
  expect(goalSpeechText(side, home, away, name)).toBe(text);
});
