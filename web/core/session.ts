// The signed-in user of this window: one session, kept in the credential
// store through the shell so that other windows and later starts find it,
// with sign-in, registration, token refresh, sign-out, profile and roles.

import { api, ApiError, isAuthErrorCode, setAuthRecovery } from './api';
import { invoke } from './bridge';

export type ClientRole = 'USER' | 'CERTIFIED_EXPERT';

export interface Session {
  account: string;
  accessToken: string;
  refreshToken: string;
  /** Access token expiry, ms since the epoch. */
  expiresAt: number;
  clientRole?: ClientRole;
}

/** The `data` of /auth/login and /auth/refresh. */
interface TokenReply {
  accessToken?: unknown;
  refreshToken?: unknown;
  expiresIn?: unknown;
  clientRole?: unknown;
}

export interface RegisterForm {
  username: string;
  nickname: string;
  email: string;
  password: string;
  birthDate: string;
  residenceRegion: 'HK' | 'MO' | 'TW' | 'OTHER';
  emailCode: string;
  inviteCode?: string;
}

/** Why a session ended: 'refused' when the server refused to refresh it. */
export type SessionEnd = 'refused';

/** Called with the session after every change; `ended` says why a session ended, when known. */
export type SessionListener = (session: Session | null, ended?: SessionEnd) => void;

const SESSION_ACCOUNT = 'session';
const DEFAULT_EXPIRES_IN_S = 3600;
/** A token this close to expiry is refreshed before use. */
const REFRESH_MARGIN_MS = 120_000;
const BAD_TOKEN_REPLY = '登录服务返回的数据不完整，请稍后重试';

let current: Session | null = null;
const listeners = new Set<SessionListener>();
let refreshing: Promise<Session | null> | null = null;

export function normalizeClientRole(value: unknown): ClientRole | null {
  return value === 'USER' || value === 'CERTIFIED_EXPERT' ? value : null;
}

export function isCertifiedExpert(clientRole: unknown): boolean {
  return normalizeClientRole(clientRole) === 'CERTIFIED_EXPERT';
}

/** Whether the account may ask for a cross-edition activation code. */
export function isExpertAccount(clientRole: unknown, certLevel: unknown): boolean {
  if (clientRole === undefined || clientRole === null)
    return certLevel === 'CERTIFIED' || certLevel === 'EXPERT';
  return isCertifiedExpert(clientRole);
}

export function canStream(clientRole: unknown, hostApplyStatus: unknown): boolean {
  return isCertifiedExpert(clientRole) && hostApplyStatus === 'APPROVED';
}

export function getSession(): Session | null {
  return current;
}

/** Calls `listener` after every change of the session; answers the unsubscribe function. */
export function onSessionChange(listener: SessionListener): () => void {
  // Wrapped so that the same function may be registered twice and removed once.
  const entry: SessionListener = (...change) => listener(...change);
  listeners.add(entry);
  return () => {
    listeners.delete(entry);
  };
}

function notify(ended?: SessionEnd): void {
  for (const listener of [...listeners]) {
    try {
      if (ended) listener(current, ended);
      else listener(current);
    } catch (e) {
      console.error(e);
    }
  }
}

// Fixed key order, and no `clientRole` key when there is no role.
function sessionJson(s: Session): string {
  const record: Record<string, unknown> = {
    account: s.account,
    accessToken: s.accessToken,
    refreshToken: s.refreshToken,
    expiresAt: s.expiresAt,
  };
  if (s.clientRole !== undefined) record.clientRole = s.clientRole;
  return JSON.stringify(record);
}

/**
 * Makes `session` current after writing it to the credential store. A failed
 * write fails the call and leaves the window as it was; a failed clear still
 * signs this window out (the stored record would otherwise win at the next
 * start) and then fails.
 */
export async function setSession(session: Session | null): Promise<void> {
  if (session) {
    await invoke('token_store', { account: SESSION_ACCOUNT, secret: sessionJson(session) });
    current = session;
    notify();
    return;
  }
  await endSession();
}

async function endSession(ended?: SessionEnd): Promise<void> {
  let failure: unknown = null;
  try {
    await invoke('token_clear', { account: SESSION_ACCOUNT });
  } catch (e) {
    failure = e;
  }
  current = null;
  notify(ended);
  if (failure) throw failure;
}

/** Reads the stored session; called once at the start of every window. */
export async function restoreSession(): Promise<Session | null> {
  const text = await invoke<string | null>('token_load', { account: SESSION_ACCOUNT });
  if (text === null || text === undefined) return null;
  let parsed: unknown = null;
  try {
    parsed = JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
    const record = parsed as Record<string, unknown>;
    if ('clientRole' in record) record.clientRole = normalizeClientRole(record.clientRole) ?? 'USER';
    current = record as unknown as Session;
  } else {
    current = null;
  }
  notify();
  return current;
}

function sessionFromReply(
  account: string,
  reply: unknown,
  previousRole: ClientRole | undefined,
  roleRequired: boolean,
): Session {
  const r = (typeof reply === 'object' && reply !== null ? reply : {}) as TokenReply;
  // A session without tokens would fail every later request with a misleading text.
  if (typeof r.accessToken !== 'string' || !r.accessToken || typeof r.refreshToken !== 'string') {
    throw new ApiError(0, BAD_TOKEN_REPLY, 0);
  }
  const expiresIn =
    typeof r.expiresIn === 'number' && Number.isFinite(r.expiresIn) ? r.expiresIn : DEFAULT_EXPIRES_IN_S;
  const session: Session = {
    account,
    accessToken: r.accessToken,
    refreshToken: r.refreshToken,
    expiresAt: Date.now() + expiresIn * 1000,
  };
  let role: ClientRole | undefined;
  if (roleRequired) {
    if ('clientRole' in r) role = normalizeClientRole(r.clientRole) ?? 'USER';
  } else {
    role = normalizeClientRole(r.clientRole) ?? previousRole;
  }
  if (role) session.clientRole = role;
  return session;
}

export async function login(account: string, password: string): Promise<Session> {
  const name = account.trim();
  const reply = await api('POST', '/auth/login', { body: { account: name, password } });
  const session = sessionFromReply(name, reply, undefined, true);
  await setSession(session);
  return session;
}

export async function register(form: RegisterForm): Promise<Session> {
  const body: Record<string, unknown> = {
    username: form.username,
    nickname: form.nickname,
    email: form.email,
    password: form.password,
    birthDate: form.birthDate,
    residenceRegion: form.residenceRegion,
    emailCode: form.emailCode,
  };
  const invite = form.inviteCode?.trim();
  if (invite) body.inviteCode = invite;
  Object.assign(body, {
    termsAccepted: true,
    utmSource: 'desktop-studio',
    utmMedium: 'desktop-app',
    utmCampaign: 'mirovane-app-p1',
  });
  await api('POST', '/auth/register', { body });
  return login(form.email.trim() || form.username, form.password);
}

// Still the sign-in a refresh started from (a role change keeps it).
function sameLogin(base: Session): boolean {
  return current !== null && current.refreshToken === base.refreshToken;
}

/** Renews the tokens; concurrent callers share one refresh. */
export function refreshSession(): Promise<Session | null> {
  if (refreshing) return refreshing;
  const base = current;
  if (!base) return Promise.resolve(null);
  const run = (async () => {
    try {
      const reply = await api('POST', '/auth/refresh', { body: { refreshToken: base.refreshToken } });
      // Signed out or switched accounts meanwhile: the answer belongs to nobody.
      if (!sameLogin(base)) return current;
      const role = normalizeClientRole(current?.clientRole) ?? undefined;
      const next = sessionFromReply(base.account, reply, role, false);
      await setSession(next);
      return next;
    } catch (e) {
      if (e instanceof ApiError && isAuthErrorCode(e.code, e.status ?? 0) && sameLogin(base)) {
        await endSession('refused').catch(() => undefined);
      }
      throw e;
    } finally {
      refreshing = null;
    }
  })();
  refreshing = run;
  return run;
}

setAuthRecovery(async (failedToken) => {
  // A request that went out before an earlier refresh came back takes that
  // refresh's token instead of spending the new refresh token on another one.
  const s = current;
  if (s && failedToken && s.accessToken !== failedToken) return s.accessToken;
  try {
    return (await refreshSession())?.accessToken ?? null;
  } catch {
    return null;
  }
});

/**
 * The access token as it can be sent right now (null when signed out), or
 * undefined when it is close to expiry and `getAccessToken` must refresh it
 * first. Lets a caller send its request in the same turn instead of a later one.
 */
export function accessTokenNow(): string | null | undefined {
  const s = current;
  if (!s) return null;
  return s.expiresAt - Date.now() < REFRESH_MARGIN_MS ? undefined : s.accessToken;
}

/** The token to send right now; refreshed first when it expires within two minutes. Never fails. */
export async function getAccessToken(): Promise<string | null> {
  const now = accessTokenNow();
  if (now !== undefined) return now;
  try {
    await refreshSession();
  } catch {
    // A network failure keeps the old token; a refused refresh has signed out.
  }
  return current?.accessToken ?? null;
}

/**
 * Signs this window out at once; the server is told in the background (the
 * shell's own request time-out bounds that call), so a silent server cannot
 * keep the window looking signed in.
 */
export async function logout(): Promise<void> {
  const s = current;
  if (s) {
    void api('POST', '/auth/logout', { token: s.accessToken, body: { refreshToken: s.refreshToken } }).catch(
      () => undefined,
    );
  }
  await setSession(null);
}

export interface Profile {
  clientRole?: unknown;
  email?: unknown;
  certLevel?: unknown;
  [key: string]: unknown;
}

/** The signed-in user's profile, or null; a changed role is stored. */
export async function fetchProfile(): Promise<Profile | null> {
  const token = await getAccessToken();
  if (!token) return null;
  let profile: Profile | null;
  try {
    // Read past the cache: this follows the user's own changes (e-mail, role).
    profile = await api<Profile | null>('GET', '/users/me', { token, fresh: true });
  } catch {
    return null;
  }
  const role = normalizeClientRole(profile?.clientRole);
  const s = current;
  if (role && s && role !== s.clientRole) {
    await setSession({ ...s, clientRole: role }).catch(() => undefined);
  }
  return profile;
}
