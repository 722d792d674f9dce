// Fixed texts of the settings view and the small formatting it needs. No Vue here.

import { isCertifiedExpert } from '../session';

export function roleLabel(clientRole: unknown): string {
  return isCertifiedExpert(clientRole) ? '认证专家（分析师）' : '普通用户';
}

const APPLICATION_STATUS_LABELS: ReadonlyMap<string, string> = new Map([
  ['NONE', '未申请'],
  ['PENDING', '审核中'],
  ['RESUBMITTED', '复审中'],
  ['REJECTED', '未通过'],
  ['APPROVED', '已通过'],
  ['ERROR', '状态校验失败'],
]);

/** The label of an application status; a status we do not know is shown as it came. */
export function applicationStatusLabel(status: string): string {
  return APPLICATION_STATUS_LABELS.get(status) ?? status;
}

const TIME_ZONE_SOURCE_LABELS: ReadonlyMap<string, string> = new Map([
  ['manual', '手动选择'],
  ['system', '跟随系统'],
  ['language', '按界面语言'],
  ['fallback', '兜底'],
]);

export function timeZoneSourceLabel(source: string): string {
  return TIME_ZONE_SOURCE_LABELS.get(source) ?? source;
}

/** Remaining seconds as minutes and two-digit seconds: 10:00, 9:59 … 0:00. */
export function formatCountdown(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export const MIN_REASON_CHARS = 5;

/** Whether an application reason is long enough, counted in characters after trimming. */
export function reasonLongEnough(reason: string): boolean {
  return [...reason.trim()].length >= MIN_REASON_CHARS;
}
