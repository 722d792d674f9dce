// Account services around the session: e-mail codes and binding, the avatar
// upload, and the one-time activation code that carries an expert account
// over to the other edition of the service.

import { api, ApiError, shellFailureMessage, type ApiReply } from './api';
import { errorText, invoke } from './bridge';
import { getAccessToken } from './session';

export const SIGN_IN_FIRST = '请先登录';

const EMAIL_PATTERN = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function isValidEmail(text: string): boolean {
  return EMAIL_PATTERN.test(String(text ?? '').trim());
}

const EMAIL_ERROR_TEXTS: Record<number, string> = {
  101062: '注册必须绑定邮箱，请填写邮箱',
  101063: '验证码发送过频，请 60s 后再试',
  101064: '验证码无效或已过期，请重填/重发',
  101065: '验证码错误次数过多，请重新发码',
  101066: '邮件通道不可用，请稍后再试',
  101067: '验证码邮件发送失败，请稍后再试',
  101068: '邮箱已被他人绑定，请换邮箱',
  101069: '邮箱格式不正确',
};

/** The text to show for a failed e-mail call. */
export function emailErrorMessage(error: unknown): string {
  if (error instanceof ApiError && EMAIL_ERROR_TEXTS[error.code]) return EMAIL_ERROR_TEXTS[error.code];
  if (error instanceof Error) return error.message;
  return errorText(error);
}

async function requireToken(): Promise<string> {
  const token = await getAccessToken();
  if (!token) throw new ApiError(0, SIGN_IN_FIRST, 0);
  return token;
}

export async function sendRegisterEmailCode(email: string): Promise<void> {
  await api('POST', '/auth/email-code', { body: { email: email.trim() } });
}

export async function sendBindEmailCode(email: string): Promise<void> {
  const token = await getAccessToken();
  await api('POST', '/users/me/email/code', { token, body: { email: email.trim() } });
}

export async function bindEmail(email: string, code: string): Promise<void> {
  const token = await getAccessToken();
  await api('POST', '/users/me/email', { token, body: { email: email.trim(), code: code.trim() } });
}

/** The e-mail address bound to the account, or null. */
export async function fetchBoundEmail(): Promise<string | null> {
  const token = await getAccessToken();
  if (!token) return null;
  // Read past the cache so that a binding made a moment ago shows.
  const profile = await api<{ email?: unknown } | null>('GET', '/users/me', { token, fresh: true });
  return typeof profile?.email === 'string' && profile.email ? profile.email : null;
}

/** A one-time code (8 digits) that activates this expert account in the other edition. */
export async function requestActivationCode(): Promise<string> {
  const token = await requireToken();
  const data = await api<{ code?: unknown } | null>('POST', '/auth/sorvex/activation-code', { token });
  return data?.code === undefined || data.code === null ? '' : String(data.code);
}

/** Sets the password of `username` in this edition with a code from the other one. */
export async function activateWithCode(username: string, code: string, newPassword: string): Promise<void> {
  await api('POST', '/auth/sorvex/activate', { body: { username, code, newPassword } });
}

function base64Of(bytes: Uint8Array): string {
  let binary = '';
  // Chunks keep String.fromCharCode within the engine's argument limit.
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

/** Uploads a new avatar image; answers its URL. */
export async function uploadAvatar(file: Blob & { name?: string }): Promise<string> {
  const token = await getAccessToken();
  // The shell refuses a call without a token in its own words; say it plainly.
  if (!token) throw new Error(SIGN_IN_FIRST);
  const bytesBase64 = base64Of(new Uint8Array(await file.arrayBuffer()));
  let reply: ApiReply;
  try {
    reply = await invoke<ApiReply>('upload_avatar', {
      bytesBase64,
      filename: file.name || 'avatar.png',
      mime: file.type || 'image/png',
      token,
    });
  } catch (e) {
    throw new Error(shellFailureMessage(errorText(e)));
  }
  let envelope: Record<string, unknown>;
  try {
    const parsed: unknown = JSON.parse(reply.body);
    envelope = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>) : {};
  } catch {
    throw new Error(`HTTP ${reply.status}：非 JSON 响应`);
  }
  if (reply.status >= 400 || envelope.code !== 0) {
    const message = typeof envelope.message === 'string' ? envelope.message : '';
    throw new Error(message || `HTTP ${reply.status}`);
  }
  const data = envelope.data as { avatarUrl?: unknown } | null | undefined;
  return typeof data?.avatarUrl === 'string' ? data.avatarUrl : '';
}
