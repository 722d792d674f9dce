// Whether and how a window announces a goal: the user's settings (shared by
// all windows through local storage), the rule that keeps the main window and
// the widget from both sounding, the tone and the spoken sentence.
import { persistInBackground } from '../core/userData';
import { playGoalTone } from './tones';
import type { GoalEvent } from './goals';

export type GoalAlertScope = 'pinned' | 'all';

export interface GoalAlertSettings {
  sound: boolean;
  voice: boolean;
  scope: GoalAlertScope;
}

export interface GoalAlertOptions {
  role: 'main' | 'widget';
  /** The main window has ticked within the last 25 s; the main window passes true. */
  mainAlive: boolean;
  /** Read from storage when absent. */
  settings?: GoalAlertSettings;
  pinnedIds: Iterable<string>;
  /** Display name of the scoring team; may be empty. */
  teamName: string;
}

export const GOAL_ALERT_KEY = 'mrv-goal-alert';

export const DEFAULT_GOAL_ALERT_SETTINGS: Readonly<GoalAlertSettings> = Object.freeze({
  sound: true,
  voice: false,
  scope: 'pinned',
});

export function normalizeGoalAlertSettings(value: unknown): GoalAlertSettings {
  const d = DEFAULT_GOAL_ALERT_SETTINGS;
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return { ...d };
  const v = value as Record<string, unknown>;
  return {
    sound: typeof v.sound === 'boolean' ? v.sound : d.sound,
    voice: typeof v.voice === 'boolean' ? v.voice : d.voice,
    scope: v.scope === 'all' || v.scope === 'pinned' ? v.scope : 'pinned',
  };
}

export function loadGoalAlertSettings(): GoalAlertSettings {
  try {
    return normalizeGoalAlertSettings(JSON.parse(localStorage.getItem(GOAL_ALERT_KEY) ?? 'null'));
  } catch {
    return { ...DEFAULT_GOAL_ALERT_SETTINGS };
  }
}

/** Stores the settings; false when storage refused them (the previous settings stay in force). */
export function saveGoalAlertSettings(settings: GoalAlertSettings): boolean {
  try {
    const text = JSON.stringify(normalizeGoalAlertSettings(settings));
    localStorage.setItem(GOAL_ALERT_KEY, text);
    persistInBackground(GOAL_ALERT_KEY, text);
    return true;
  } catch {
    return false;
  }
}

export function goalSpeechText(
  side: 'home' | 'away' | string,
  home: number,
  away: number,
  teamName: string,
): string {
  const who = side === 'home' ? '主队' : '客队';
  return teamName
    ? `进球！${who} ${teamName}，比分 ${home} 比 ${away}`
    : `进球！${who}得分，比分 ${home} 比 ${away}`;
}

export function speakText(text: string): boolean {
  try {
    const synth = typeof window === 'undefined' ? undefined : window.speechSynthesis;
    if (!synth || typeof SpeechSynthesisUtterance === 'undefined') return false;
    const utterance = new SpeechSynthesisUtterance(text);
    utterance.lang = 'zh-CN';
    utterance.rate = 1.05;
    synth.speak(utterance);
    return true;
  } catch {
    return false;
  }
}

function includes(ids: Iterable<string>, id: string): boolean {
  if (ids instanceof Set) return ids.has(id);
  for (const x of ids) if (String(x) === id) return true;
  return false;
}

export function alertGoal(goal: GoalEvent, options: GoalAlertOptions): { played: boolean; spoke: boolean } {
  const silent = { played: false, spoke: false };
  if (options.role !== 'main' && options.mainAlive) return silent;
  const settings = options.settings ?? loadGoalAlertSettings();
  if (settings.scope !== 'all' && !includes(options.pinnedIds, goal.matchId)) return silent;
  const played = settings.sound ? playGoalTone() : false;
  const spoke = settings.voice
    ? speakText(goalSpeechText(goal.side, goal.home, goal.away, options.teamName))
    : false;
  return { played, spoke };
}
