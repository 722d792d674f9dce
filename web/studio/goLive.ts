// Going live, the parts without Vue: which way a start takes, the cloud
// agent's stream endpoints, and the texts of the status line and footer.

import type { RelayStatus } from './agentRelay';
import { formatDuration, validateTarget, type TargetCheck } from './pushClient';
import { parseWhipTarget, type WhipCodec, type WhipStatus } from './whip';

export const STREAM_TARGET_KEY = 'mrv-stream-target';
export const COMPAT_NEEDS_TARGET =
  '兼容模式（WS 中继）需要填写 rtmp/srt 转推地址；腾讯直推/仅预览请切回 WebRTC 模式';
export const NEEDS_WINDOW_CAPTURE = '请先选择并开始窗口采集';
export const NEEDS_SIGN_IN = '请先登录';
export const DIRECT_NEEDS_AGENT = '腾讯直推需配置云 agent（WHIP 信令代理；媒体流仍本机直连腾讯，不转推）';
export const SRS_NEEDS_AGENT = '未配置云 agent（WebRTC 模式需云 agent 与 SRS 同机部署）';
export const LOCAL_PUSH_EXITED = '本机直推 ffmpeg 退出：';
/** A start asked for while an earlier one still prepares (an ffmpeg download can take minutes). */
export const START_IN_PROGRESS = '上一次推流仍在启动中，请稍候再试';
export const STATUS_POLL_MS = 3000;
export const CLOCK_TICK_MS = 1000;

export interface EgressStatus {
  egress: string;
  srsStream: boolean;
  message?: string;
}

export interface EgressStart {
  egressId: string;
  streamKey: string;
  whipUrl: string;
  turn?: RTCIceServer | null;
}

/** The status of the WebRTC push, or the one the studio writes itself for a local push or preview. */
export interface PushStatus {
  phase: WhipStatus['phase'];
  codec: WhipCodec | 'local';
  message: string;
  startedAt: number | null;
}

export function localPushStatus(phase: 'connecting' | 'live', now: number): PushStatus {
  return phase === 'live'
    ? { phase, codec: 'local', message: '', startedAt: now }
    : { phase, codec: 'unknown', message: '', startedAt: null };
}

export type GoLiveWay =
  | { way: 'refused'; reason: string }
  | { way: 'preview' }
  | { way: 'direct'; bearer: string }
  | { way: 'local'; url: string }
  | { way: 'srs'; url: string }
  | { way: 'relay'; url: string };

/** The way a start takes for a target, before anything has started. */
export function chooseGoLiveWay(target: string, compatibility: boolean, localPush: boolean): GoLiveWay {
  const trimmed = target.trim();
  const whip = parseWhipTarget(trimmed);
  let check: TargetCheck | null = null;
  if (!whip && trimmed) {
    check = validateTarget(trimmed);
    if (!check.ok) return { way: 'refused', reason: check.reason };
  }
  if (compatibility && !check) return { way: 'refused', reason: COMPAT_NEEDS_TARGET };
  if (!trimmed) return { way: 'preview' };
  if (whip) return { way: 'direct', bearer: whip.bearer };
  const url = (check as TargetCheck).url;
  if (compatibility) return { way: 'relay', url };
  return localPush ? { way: 'local', url } : { way: 'srs', url };
}

export function isLocalPushEnded(status: unknown): boolean {
  return typeof status === 'string' && (status.startsWith('exited') || status.startsWith('error'));
}

export function isBusy(
  compatibility: boolean,
  relay: RelayStatus | null,
  localPushRunning: boolean,
  push: PushStatus | null,
): boolean {
  if (compatibility) return relay?.phase === 'connecting' || relay?.phase === 'live';
  return localPushRunning || ['connecting', 'live', 'reconnecting'].includes(push?.phase ?? '');
}

/** The clock: time since the first live moment while live, else zero. */
export function clockText(status: { phase: string; startedAt: number | null } | null, now: number): string {
  if (status && status.startedAt !== null && status.phase === 'live')
    return formatDuration(now - status.startedAt);
  return '00:00:00';
}

const SOCKET_TEXT: Record<string, string> = { open: '已连接', closed: '已断开' };
const FFMPEG_TEXT: Record<string, string> = { running: '运行中', starting: '启动中', exited: '已退出' };
const PHASE_TEXT: Record<string, string> = {
  live: '已连接',
  reconnecting: '恢复中',
  failed: '失败',
  stopped: '已停止',
};
const EGRESS_TEXT: Record<string, string> = {
  running: '运行中',
  waiting: '等流',
  exited: '已退出',
  timeout: '等流超时',
  stopped: '已停止',
  replaced: '被替换',
};

export interface StatusLine {
  text: string;
  bad: boolean;
}

export function statusLine(
  compatibility: boolean,
  relay: RelayStatus | null,
  push: PushStatus | null,
  egress: EgressStatus | null,
  clock: string,
): StatusLine | null {
  if (compatibility && relay) {
    let text = `WS：${SOCKET_TEXT[relay.ws] ?? '连接中'} · ffmpeg：${FFMPEG_TEXT[relay.ffmpeg] ?? '未知'} · 时长 ${clock}`;
    if (relay.audio) text += ' · 含音频';
    if (relay.message) text += ` · ${relay.message}`;
    return { text, bad: relay.phase === 'error' };
  }
  if (!push) return null;
  const srs = egress ? (egress.srsStream ? '在' : '不在') : '—';
  let text = `WebRTC：${PHASE_TEXT[push.phase] ?? '连接中'} · 转推：${(egress && EGRESS_TEXT[egress.egress]) || '未知'} · SRS 流：${srs} · 时长 ${clock}`;
  if (push.codec === 'vp8') text += ' · VP8 回落（SRS 转 RTMP 需 H264）';
  if (push.phase === 'failed') text += ` · ${push.message}`;
  else if (egress?.message) text += ` · ${egress.message}`;
  return {
    text,
    bad: push.phase === 'failed' || egress?.egress === 'exited' || egress?.egress === 'timeout',
  };
}

export function footerText(agentBase: string, compatibility: boolean): string {
  return (
    `agent：${agentBase || '（本地模式，未配置云 agent）'} · ` +
    (compatibility ? 'WS 中继（兼容）' : 'WebRTC(WHIP)→SRS→转推') +
    ' · 画面 1280×720@15fps · 数据 WS 实时推送（断线兜底 30s）'
  );
}

export function previewLine(address: string): string {
  return address ? `预览（浏览器打开看自己的画面）：${address}` : '';
}

interface Envelope<T> {
  code?: unknown;
  message?: unknown;
  data?: T;
}

async function readEnvelope<T>(res: Response): Promise<Envelope<T> | null> {
  try {
    const body = await res.json();
    return body && typeof body === 'object' ? (body as Envelope<T>) : null;
  } catch {
    return null;
  }
}

/** Asks the agent for an egress to the target; fails with the agent's text. */
export async function requestEgressStart(
  agentBase: string,
  target: string,
  token: string,
): Promise<EgressStart> {
  const res = await fetch(`${agentBase}/stream/start`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ target, token }),
  });
  const reply = await readEnvelope<EgressStart>(res);
  if (!res.ok || reply?.code !== 0 || !reply.data) {
    const message = typeof reply?.message === 'string' && reply.message ? reply.message : '';
    throw new Error(message || `agent /stream/start HTTP ${res.status}`);
  }
  return reply.data;
}

/** The egress status, or null when the agent did not answer one. Never fails. */
export async function fetchEgressStatus(agentBase: string, id: string): Promise<EgressStatus | null> {
  try {
    const res = await fetch(`${agentBase}/stream/status?id=${encodeURIComponent(id)}`);
    const reply = await readEnvelope<EgressStatus>(res);
    return reply?.code === 0 && reply.data ? reply.data : null;
  } catch {
    return null;
  }
}

/** Ends an egress; nobody waits for it and a failure changes nothing. */
export function requestEgressStop(agentBase: string, id: string): void {
  fetch(`${agentBase}/stream/stop`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id }),
  }).catch(() => undefined);
}

/** The TURN entry for a direct push; a request that fails outright fails the start. */
export async function fetchTurn(agentBase: string, token: string): Promise<RTCIceServer | null> {
  const res = await fetch(`${agentBase}/stream/turn?token=${encodeURIComponent(token)}`);
  const reply = await readEnvelope<{ turn?: RTCIceServer }>(res);
  return reply?.data?.turn ?? null;
}

export function playerAddress(agentBase: string, streamKey: string): string {
  return `${agentBase}/stream/player?stream=${encodeURIComponent(streamKey)}`;
}
