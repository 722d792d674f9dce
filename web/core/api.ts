// The page's client of the maker's API server. Requests travel through the
// shell command `api_request`; around that one exchange the client keeps the
// server's load in check (GET cache, joining, slots, background spacing,
// 429 cooldown) and recovers from network blips and expired tokens.
// Each window runs its own copy: nothing here is shared or stored.

import { isCalendarDate } from './calendar';
import { errorText, invoke } from './bridge';

export const GET_CACHE_TTL_MS = 10_000;
const GET_CACHE_MAX_ENTRIES = 300;
const MAX_CONCURRENT_GETS = 3;
const BG_SPACING_MS = 180;
export const DEFAULT_429_COOLDOWN_MS = 8000;
export const NETWORK_RETRY_DELAYS_MS: readonly number[] = [1000, 2000, 4000];
export const NETWORK_ERROR_MESSAGE = '网络连接失败，请稍后重试';
/** A reply that came but is not the record asked for: a failure, never "nothing there". */
export const MALFORMED_REPLY_MESSAGE = '服务器返回的数据有误，请稍后重试';
/** Said while a request the network failed is tried again, before it fails for good. */
export const NETWORK_RETRYING_MESSAGE = '网络连接不稳定，正在重试…';
const BUSY_MESSAGE = '网络繁忙，请稍后再试';
const BAD_PATH_MESSAGE = '请求参数无效';
export const REDIRECT_FAILURE_MESSAGE = '服务器跳转异常，请稍后重试';
export const BAD_ADDRESS_MESSAGE = '服务地址无效，请联系客服';

export interface ApiRequestOptions {
  /** Access token; none for public paths. */
  token?: string | null;
  /** Request body, sent as its JSON text; absent is sent as null. */
  body?: unknown;
  /** Start through the background spacing. */
  bg?: boolean;
  /** GET only: skip the cache read (the answer is still cached and joined). */
  fresh?: boolean;
  /**
   * GET only: called once when the answer is held up by the network: a try
   * failed on it and the request is tried again, or it waits for a slot
   * held by requests that are. The retries of a GET take more than a minute
   * before they fail, and a view would otherwise say nothing all that time.
   */
  onRetry?: () => void;
}

export interface ApiEnvelope<T = unknown> {
  code: number;
  message: string;
  data: T;
}

/** The shell's answer to `api_request` and `upload_avatar`. */
export interface ApiReply {
  status: number;
  body: string;
  retryAfter: number | null;
}

export interface Endpoints {
  agentBase: string;
  apiBase: string;
  wsBase: string;
}

export class ApiError extends Error {
  readonly code: number;
  readonly status: number;
  readonly retryAfterMs?: number;

  constructor(code: number, message: string, status: number, retryAfterMs?: number) {
    super(message);
    this.name = 'ApiError';
    this.code = code;
    this.status = status;
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs;
  }
}

/**
 * Builds an API path from a template, encoding every interpolated value so
 * that an id can never leave its segment: `apiPath\`/matches/${id}/odds\``.
 * Values after a "?" are encoded as query values. Finite numbers pass as they
 * are; an empty, "." or ".." path segment, or a value that is neither a text
 * nor a finite number, fails with an `ApiError` instead of reaching the server.
 */
export function apiPath(strings: TemplateStringsArray, ...values: unknown[]): string {
  let out = strings[0];
  let inQuery = out.includes('?');
  values.forEach((value, i) => {
    out += encodePathValue(value, inQuery) + strings[i + 1];
    inQuery ||= strings[i + 1].includes('?');
  });
  return out;
}

function encodePathValue(value: unknown, inQuery: boolean): string {
  let text: string;
  if (typeof value === 'number' && Number.isFinite(value)) text = String(value);
  else if (typeof value === 'string') text = value;
  else throw new ApiError(0, BAD_PATH_MESSAGE, 0);
  if (!inQuery && (text === '' || text === '.' || text === '..')) throw new ApiError(0, BAD_PATH_MESSAGE, 0);
  return encodeURIComponent(text);
}

const AUTH_ERROR_CODES = new Set([401, 100002, 101010]);

export function isAuthErrorCode(code: unknown, status: unknown): boolean {
  return status === 401 || (typeof code === 'number' && AUTH_ERROR_CODES.has(code));
}

const NETWORK_WORDS = [
  'error sending request',
  'connection refused',
  'connection reset',
  'connection closed',
  'timed out',
  'timeout',
  'dns',
  'network is unreachable',
  'no route to host',
  'broken pipe',
];

export function isNetworkErrorMessage(text: string): boolean {
  const lower = String(text).toLowerCase();
  return NETWORK_WORDS.some((w) => lower.includes(w));
}

// The shell's network commands word a transport failure for the program:
// a context prefix, then the HTTP client's own English ("request: error
// following redirect for url (…)"), which the network-word test reads. The
// user reads what happened instead; the URL helps nobody.
const SHELL_FAILURE_PREFIX =
  /^(request|upload request|read body|云 agent 请求|云 agent 读取|LLM 请求|LLM 读取): /;
const ENGLISH_PREFIXES = new Set(['request', 'upload request', 'read body']);
const TRANSPORT_MESSAGES: readonly (readonly [string, string])[] = [
  ['error sending request', NETWORK_ERROR_MESSAGE],
  ['error following redirect', REDIRECT_FAILURE_MESSAGE],
  ['builder error', BAD_ADDRESS_MESSAGE],
];

/** A failure text of `api_request`, `upload_avatar`, `agent_generate` or `llm_generate` as the user reads it. */
export function shellFailureMessage(text: string): string {
  const prefix = SHELL_FAILURE_PREFIX.exec(text);
  if (!prefix) return text;
  const rest = text.slice(prefix[0].length);
  const said = TRANSPORT_MESSAGES.find(([words]) => rest.startsWith(words))?.[1];
  // A body failure is worded in Chinese by the shell; only its prefix is English.
  if (said === undefined) return prefix[1] === 'read body' ? rest : text;
  return ENGLISH_PREFIXES.has(prefix[1]) ? said : `${prefix[1]}：${said}`;
}

// A 429 cooldown holds back every GET of the window; a wait longer than this
// is no wait a server means (a runaway value, 1e23 ms or Infinity), and taking
// it would block the window until a restart.
const MAX_RETRY_AFTER_MS = 24 * 60 * 60 * 1000;

/** A Retry-After value (seconds as a number or text, or an HTTP date) in ms; null when unusable. */
export function parseRetryAfterMs(value: unknown, now: number = Date.now()): number | null {
  const ms = retryAfterMs(value, now);
  return ms !== null && ms <= MAX_RETRY_AFTER_MS ? ms : null;
}

function retryAfterMs(value: unknown, now: number): number | null {
  if (typeof value === 'number') {
    return Number.isFinite(value) && value >= 0 ? Math.round(value * 1000) : null;
  }
  if (typeof value !== 'string') return null;
  const text = value.trim();
  if (text === '') return null;
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const at = parseHttpDate(text, now);
  return at === null ? null : Math.max(0, at - now);
}

const HTTP_MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
const MON = HTTP_MONTHS.join('|');
const DAY = 'Mon|Tue|Wed|Thu|Fri|Sat|Sun';
const HMS = '(\\d{2}):(\\d{2}):(\\d{2})';
// The three forms HTTP allows: "Sun, 06 Nov 1994 08:49:37 GMT", the older
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994". The
// platform's own parser would also take "1.5" or "-5" as dates in 2001.
const IMF_DATE = new RegExp(`^(?:${DAY}), (\\d{2}) (${MON}) (\\d{4}) ${HMS} GMT$`);
const RFC850_DATE = new RegExp(
  `^(?:Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday), (\\d{2})-(${MON})-(\\d{2}) ${HMS} GMT$`,
);
const ASCTIME_DATE = new RegExp(`^(?:${DAY}) (${MON}) ( \\d|\\d{2}) ${HMS} (\\d{4})$`);

/** An HTTP date in ms since the epoch, or null when the text is not one. */
function parseHttpDate(text: string, now: number): number | null {
  let day: string, month: string, year: number, h: string, m: string, sec: string;
  let match: RegExpExecArray | null;
  if ((match = IMF_DATE.exec(text))) {
    [, day, month, , h, m, sec] = match;
    year = Number(match[3]);
  } else if ((match = RFC850_DATE.exec(text))) {
    [, day, month, , h, m, sec] = match;
    // A two-digit year more than 50 years ahead is read as the last century.
    year = 2000 + Number(match[3]);
    if (year > new Date(now).getUTCFullYear() + 50) year -= 100;
  } else if ((match = ASCTIME_DATE.exec(text))) {
    [, month, day, h, m, sec] = match;
    year = Number(match[6]);
  } else {
    return null;
  }
  const mon = HTTP_MONTHS.indexOf(month) + 1;
  if (!isCalendarDate(year, mon, Number(day)) || Number(h) > 23 || Number(m) > 59 || Number(sec) > 60)
    return null;
  return Date.UTC(year, mon - 1, Number(day), Number(h), Number(m), Number(sec));
}

export function retryAfterFromReply(reply: ApiReply): number | null {
  const fromHeader = parseRetryAfterMs(reply.retryAfter);
  if (fromHeader !== null) return fromHeader;
  let body: unknown;
  try {
    body = JSON.parse(reply.body);
  } catch {
    return null;
  }
  if (!isObject(body)) return null;
  const fromBody = parseRetryAfterMs(body.retryAfter);
  if (fromBody !== null) return fromBody;
  return isObject(body.data) ? parseRetryAfterMs(body.data.retryAfter) : null;
}

/** Keeps tokens out of cache keys while giving each user's requests their own entries. */
export function tokenFingerprint(token: string | null | undefined): string {
  if (!token) return 'anon';
  let h = 5381;
  for (let i = 0; i < token.length; i++) h = (h * 33 + token.charCodeAt(i)) | 0;
  return (h >>> 0).toString(36);
}

export function requestKey(method: string, path: string, token: string | null | undefined): string {
  return `${method} ${path} ${tokenFingerprint(token)}`;
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// ---- window state ---------------------------------------------------------

/** The callers of one GET, told once that the network holds it up. */
class HeldUp {
  private told = false;
  private readonly listeners: Array<() => void> = [];

  add(listener: (() => void) | undefined): void {
    if (!listener) return;
    if (this.told) listener();
    else this.listeners.push(listener);
  }

  readonly tell = (): void => {
    if (this.told) return;
    this.told = true;
    for (const listener of this.listeners.splice(0)) listener();
  };
}

const cache = new Map<string, { at: number; data: unknown }>();
const inFlight = new Map<string, { pending: Promise<unknown>; heldUp: HeldUp }>();
let cooldownEnd = 0;
let runningGets = 0;
const slotQueue: Array<() => void> = [];
/** GETs being tried again after a network failure, and the queued GETs waiting behind slots. */
let retryingGets = 0;
const slotWaiters = new Set<() => void>();
let bgLastStart = Number.NEGATIVE_INFINITY;
let bgTail: Promise<void> = Promise.resolve();
/** Answers a usable access token for a request refused with `failedToken`, or none. */
export type AuthRecovery = (failedToken: string) => Promise<string | null | undefined>;
let recoveryHook: AuthRecovery | null = null;
let endpointsMemo: Promise<Endpoints> | null = null;

export function getCooldownRemainingMs(now: number = Date.now()): number {
  return Math.max(0, cooldownEnd - now);
}

/** Installs the hook that answers a fresh access token after an authentication error. */
export function setAuthRecovery(hook: AuthRecovery | null): void {
  recoveryHook = hook;
}

/** The shell's endpoints record, asked once per window; a failure is kept as well. */
export function endpoints(): Promise<Endpoints> {
  endpointsMemo ??= invoke<Endpoints>('get_endpoints');
  return endpointsMemo;
}

/** Takes a free slot at once (null), or answers the wait for the next freed one. */
function takeSlot(): Promise<void> | null {
  if (runningGets < MAX_CONCURRENT_GETS) {
    runningGets++;
    return null;
  }
  return new Promise((resolve) => slotQueue.push(resolve));
}

function releaseSlot(): void {
  const next = slotQueue.shift();
  // The freed slot passes straight to the first waiter.
  if (next) next();
  else runningGets--;
}

function backgroundTurn(): Promise<void> {
  const turn = bgTail.then(async () => {
    const wait = Math.max(0, bgLastStart + BG_SPACING_MS - Date.now());
    if (wait > 0) await sleep(wait);
    bgLastStart = Date.now();
  });
  bgTail = turn;
  return turn;
}

async function callShell(
  method: string,
  path: string,
  options: ApiRequestOptions,
  token: string | null,
  onRetry: (() => void) | undefined,
) {
  const args = {
    method,
    path,
    body: options.body === undefined ? null : JSON.stringify(options.body),
    token,
  };
  for (let attempt = 0; ; attempt++) {
    try {
      return await invoke<ApiReply | null>('api_request', args);
    } catch (e) {
      const text = errorText(e);
      if (!isNetworkErrorMessage(text)) throw new ApiError(0, shellFailureMessage(text), 0);
      if (method !== 'GET' || attempt >= NETWORK_RETRY_DELAYS_MS.length) {
        throw new ApiError(0, NETWORK_ERROR_MESSAGE, 0);
      }
      onRetry?.();
      await sleep(NETWORK_RETRY_DELAYS_MS[attempt]);
    }
  }
}

async function exchange(
  method: string,
  path: string,
  options: ApiRequestOptions,
  token: string | null,
  resent: boolean,
  onRetry?: () => void,
): Promise<unknown> {
  const reply = await callShell(method, path, options, token, onRetry);
  if (!isObject(reply) || typeof reply.status !== 'number') throw new ApiError(0, NETWORK_ERROR_MESSAGE, 0);
  const status = reply.status;

  if (status === 429) {
    const ms = retryAfterFromReply(reply) ?? DEFAULT_429_COOLDOWN_MS;
    if (method === 'GET') cooldownEnd = Math.max(cooldownEnd, Date.now() + ms);
    throw new ApiError(429, BUSY_MESSAGE, 429, ms);
  }

  let parsed: unknown;
  try {
    parsed = JSON.parse(reply.body);
  } catch {
    throw new ApiError(status, `HTTP ${status}：非 JSON 响应`, status);
  }
  const envelope: Record<string, unknown> = isObject(parsed) ? parsed : {};
  const code = envelope.code;

  if (status >= 400 || code !== 0) {
    if (!resent && token && recoveryHook && isAuthErrorCode(code, status)) {
      let fresh: string | null | undefined = null;
      try {
        fresh = await recoveryHook(token);
      } catch {
        fresh = null;
      }
      if (fresh && fresh !== token) return exchange(method, path, options, fresh, true, onRetry);
    }
    const message = typeof envelope.message === 'string' && envelope.message ? envelope.message : '';
    throw new ApiError(typeof code === 'number' ? code : status, message || `HTTP ${status}`, status);
  }
  return envelope.data;
}

function store(key: string, data: unknown): void {
  const at = Date.now();
  cache.set(key, { at, data });
  if (cache.size <= GET_CACHE_MAX_ENTRIES) return;
  for (const [k, entry] of cache) {
    if (at - entry.at >= GET_CACHE_TTL_MS) cache.delete(k);
  }
  for (const k of cache.keys()) {
    if (cache.size <= GET_CACHE_MAX_ENTRIES) break;
    cache.delete(k);
  }
}

/**
 * One request to the API server; answers the envelope's `data` or fails with
 * an `ApiError`. Methods are compared exactly: write them in upper case.
 */
export async function api<T = unknown>(
  method: string,
  path: string,
  options: ApiRequestOptions = {},
): Promise<T> {
  const token = options.token || null;
  if (method !== 'GET') {
    if (options.bg) await backgroundTurn();
    return (await exchange(method, path, options, token, false)) as T;
  }

  const key = requestKey('GET', path, token);
  const now = Date.now();
  const hit = cache.get(key);
  if (!options.fresh && hit && now - hit.at < GET_CACHE_TTL_MS) return hit.data as T;

  const remaining = getCooldownRemainingMs(now);
  if (remaining > 0) {
    if (hit) return hit.data as T;
    throw new ApiError(429, BUSY_MESSAGE, 429, remaining);
  }

  const joined = inFlight.get(key);
  if (joined) {
    joined.heldUp.add(options.onRetry);
    return (await joined.pending) as T;
  }

  const heldUp = new HeldUp();
  heldUp.add(options.onRetry);
  let retrying = false;
  const onRetry = () => {
    if (!retrying) {
      retrying = true;
      retryingGets++;
      for (const waiter of slotWaiters) waiter();
    }
    heldUp.tell();
  };
  const pending = (async () => {
    // With a free slot the request leaves in this turn: a caller that is
    // about to render does not hold it back until the rendering is done.
    const wait = takeSlot();
    if (wait) {
      // Behind requests the network holds up, this one is held up as well.
      if (retryingGets > 0) heldUp.tell();
      else slotWaiters.add(heldUp.tell);
      await wait;
      slotWaiters.delete(heldUp.tell);
    }
    try {
      if (options.bg) await backgroundTurn();
      const data = await exchange('GET', path, options, token, false, onRetry);
      store(key, data);
      return data;
    } finally {
      if (retrying) retryingGets--;
      releaseSlot();
    }
  })();
  inFlight.set(key, { pending, heldUp });
  // Registered before any joiner awaits, so the entry is gone when they resume.
  const clear = () => {
    if (inFlight.get(key)?.pending === pending) inFlight.delete(key);
  };
  pending.then(clear, clear);
  return (await pending) as T;
}
