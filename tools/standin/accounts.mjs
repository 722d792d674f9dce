// Accounts, sessions, e-mail codes, applications and activation codes of the
// stand-in's user service. Passwords are kept as salted scrypt digests and
// tokens are random; the clock is the world's, so tests can age tokens.
import { randomBytes, randomInt, scryptSync, timingSafeEqual } from 'node:crypto';

export const DEMO_PASSWORD = 'demo1234';
const REFRESH_TTL_MS = 30 * 24 * 3600 * 1000;
const EMAIL_CODE_TTL_MS = 10 * 60 * 1000;
const EMAIL_RESEND_MS = 60 * 1000;
const EMAIL_MAX_ATTEMPTS = 5;
const ACTIVATION_TTL_MS = 10 * 60 * 1000;

export class ApiFailure extends Error {
  constructor(status, code, message, data = null) {
    super(message);
    this.status = status;
    this.code = code;
    this.data = data;
  }
}

const fail = (status, code, message) => {
  throw new ApiFailure(status, code, message);
};

export const EMAIL_RE = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

function digest(password, salt = randomBytes(16)) {
  return { salt, hash: scryptSync(password, salt, 32, { N: 1024 }) };
}

export class Accounts {
  constructor({ clock, log = () => {} }) {
    this.clock = clock;
    this.log = log;
    this.accessTtlSec = 3600;
    this.reset();
  }

  reset() {
    this.users = new Map(); // id -> user
    this.access = new Map(); // access token -> {userId, family, expiresAt}
    this.refresh = new Map(); // refresh token -> {userId, family, expiresAt}
    this.revokedFamilies = new Set();
    this.emailCodes = new Map(); // purpose|email -> {code, expiresAt, sentAt, attempts}
    this.mail = []; // every code sent, newest last, for tests and the console
    this.activationCodes = new Map(); // code -> {username, expiresAt}
    this.avatars = new Map(); // file name -> {mime, bytes}
    this.nextId = 10001;
    const demo = (username, nickname, role, extra = {}) =>
      this.createUser({
        username,
        nickname,
        email: `${username}@kaveltro.example`,
        password: DEMO_PASSWORD,
        clientRole: role,
        ...extra,
      });
    demo('demo-user', '球迷小王', 'USER');
    demo('demo-expert', '老K看球', 'CERTIFIED_EXPERT', {
      expertApply: { status: 'APPROVED', reviewComment: null },
    });
    demo('demo-host', '直播间阿杰', 'CERTIFIED_EXPERT', {
      expertApply: { status: 'APPROVED', reviewComment: null },
      hostApply: { status: 'APPROVED', reviewComment: null },
    });
  }

  createUser({
    username,
    nickname,
    email,
    password,
    clientRole = 'USER',
    expertApply = null,
    hostApply = null,
    extra = {},
  }) {
    const id = String(this.nextId++);
    const user = {
      id,
      username,
      nickname: nickname || username,
      email: email || null,
      password: digest(password),
      clientRole,
      avatarUrl: null,
      createdAt: this.clock.now(),
      expertApply,
      hostApply,
      ...extra,
    };
    this.users.set(id, user);
    return user;
  }

  findByAccount(account) {
    const key = String(account ?? '')
      .trim()
      .toLowerCase();
    for (const u of this.users.values()) {
      if (u.username.toLowerCase() === key || (u.email && u.email.toLowerCase() === key)) return u;
    }
    return null;
  }

  findByUsername(username) {
    for (const u of this.users.values()) if (u.username === username) return u;
    return null;
  }

  findByEmail(email) {
    const key = email.toLowerCase();
    for (const u of this.users.values()) if (u.email && u.email.toLowerCase() === key) return u;
    return null;
  }

  checkPassword(user, password) {
    const { hash } = digest(String(password ?? ''), user.password.salt);
    return timingSafeEqual(hash, user.password.hash);
  }

  setPassword(user, password) {
    user.password = digest(password);
  }

  issue(user, family = randomBytes(8).toString('hex')) {
    const now = this.clock.now();
    const accessToken = randomBytes(24).toString('base64url');
    const refreshToken = randomBytes(24).toString('base64url');
    this.access.set(accessToken, { userId: user.id, family, expiresAt: now + this.accessTtlSec * 1000 });
    this.refresh.set(refreshToken, { userId: user.id, family, expiresAt: now + REFRESH_TTL_MS });
    return {
      accessToken,
      refreshToken,
      expiresIn: this.accessTtlSec,
      clientRole: user.clientRole,
      userId: user.id,
      nickname: user.nickname,
    };
  }

  login(account, password) {
    const user = this.findByAccount(account);
    if (!user || !this.checkPassword(user, password)) fail(400, 101001, '账号或密码错误');
    return this.issue(user);
  }

  // Refresh tokens stay valid until sign-out: every window of the client
  // holds its own copy of the session and may refresh with an older one.
  refreshSession(refreshToken) {
    const entry = this.refresh.get(String(refreshToken ?? ''));
    if (!entry || this.revokedFamilies.has(entry.family) || entry.expiresAt <= this.clock.now()) {
      fail(401, 100002, '登录已过期，请重新登录');
    }
    const user = this.users.get(entry.userId);
    if (!user) fail(401, 100002, '登录已过期，请重新登录');
    return this.issue(user, entry.family);
  }

  logout(accessToken, refreshToken) {
    const entry = this.access.get(accessToken ?? '') ?? this.refresh.get(String(refreshToken ?? ''));
    if (entry) this.revokedFamilies.add(entry.family);
  }

  // The user behind a bearer token: null for no token, a failure for a bad one
  authenticate(token) {
    if (!token) return null;
    const entry = this.access.get(token);
    if (!entry || this.revokedFamilies.has(entry.family)) fail(401, 101010, '登录凭证无效，请重新登录');
    if (entry.expiresAt <= this.clock.now()) fail(401, 100002, '登录已过期，请重新登录');
    const user = this.users.get(entry.userId);
    if (!user) fail(401, 101010, '登录凭证无效，请重新登录');
    return user;
  }

  expireAccessTokens() {
    const now = this.clock.now();
    for (const entry of this.access.values()) entry.expiresAt = Math.min(entry.expiresAt, now);
  }

  sendEmailCode(purpose, rawEmail, forUser = null) {
    const email = String(rawEmail ?? '').trim();
    if (!email) fail(400, 101062, '注册必须绑定邮箱，请填写邮箱');
    if (!EMAIL_RE.test(email)) fail(400, 101069, '邮箱格式不正确');
    const owner = this.findByEmail(email);
    if (owner && owner !== forUser) fail(400, 101068, '邮箱已被他人绑定，请换邮箱');
    const key = `${purpose}|${email.toLowerCase()}`;
    const now = this.clock.now();
    const prev = this.emailCodes.get(key);
    if (prev && now - prev.sentAt < EMAIL_RESEND_MS) fail(429, 101063, '验证码发送过频，请 60s 后再试');
    const code = String(randomInt(0, 1_000_000)).padStart(6, '0');
    this.emailCodes.set(key, { code, sentAt: now, expiresAt: now + EMAIL_CODE_TTL_MS, attempts: 0 });
    this.mail.push({ purpose, email, code, at: now });
    this.log(`e-mail code for ${email} (${purpose}): ${code}`);
    return { expiresIn: EMAIL_CODE_TTL_MS / 1000 };
  }

  consumeEmailCode(purpose, rawEmail, rawCode) {
    const email = String(rawEmail ?? '').trim();
    const key = `${purpose}|${email.toLowerCase()}`;
    const entry = this.emailCodes.get(key);
    if (!entry || entry.expiresAt <= this.clock.now()) fail(400, 101064, '验证码无效或已过期，请重填/重发');
    if (String(rawCode ?? '').trim() !== entry.code) {
      entry.attempts++;
      if (entry.attempts >= EMAIL_MAX_ATTEMPTS) {
        this.emailCodes.delete(key);
        fail(400, 101065, '验证码错误次数过多，请重新发码');
      }
      fail(400, 101064, '验证码无效或已过期，请重填/重发');
    }
    this.emailCodes.delete(key);
  }

  register(body) {
    const username = String(body.username ?? '').trim();
    const email = String(body.email ?? '').trim();
    const password = String(body.password ?? '');
    if (!/^[\p{L}\p{N}_-]{3,20}$/u.test(username))
      fail(400, 101070, '用户名需为 3-20 位字母、数字、下划线或连字符');
    if (this.findByUsername(username)) fail(400, 101071, '用户名已被占用');
    if (!email) fail(400, 101062, '注册必须绑定邮箱，请填写邮箱');
    if (!EMAIL_RE.test(email)) fail(400, 101069, '邮箱格式不正确');
    if (this.findByEmail(email)) fail(400, 101068, '邮箱已被他人绑定，请换邮箱');
    if (password.length < 6) fail(400, 101072, '密码至少 6 位');
    if (body.termsAccepted !== true) fail(400, 101073, '请先阅读并同意用户协议');
    if (
      !/^\d{4}-\d{2}-\d{2}$/.test(String(body.birthDate ?? '')) ||
      !Number.isFinite(Date.parse(body.birthDate))
    ) {
      fail(400, 101074, '出生日期格式不正确');
    }
    if (!['HK', 'MO', 'TW', 'OTHER'].includes(body.residenceRegion)) fail(400, 101075, '请选择常住地区');
    this.consumeEmailCode('register', email, body.emailCode);
    const user = this.createUser({
      username,
      nickname: String(body.nickname ?? '').trim() || username,
      email,
      password,
      extra: { birthDate: body.birthDate, residenceRegion: body.residenceRegion },
    });
    return { userId: user.id, username: user.username };
  }

  bindEmail(user, rawEmail, code) {
    const email = String(rawEmail ?? '').trim();
    if (!EMAIL_RE.test(email)) fail(400, 101069, '邮箱格式不正确');
    const owner = this.findByEmail(email);
    if (owner && owner !== user) fail(400, 101068, '邮箱已被他人绑定，请换邮箱');
    this.consumeEmailCode(`bind:${user.id}`, email, code);
    user.email = email;
    return { email };
  }

  profile(user) {
    const expert = user.clientRole === 'CERTIFIED_EXPERT';
    return {
      id: user.id,
      username: user.username,
      nickname: user.nickname,
      email: user.email,
      emailVerified: Boolean(user.email),
      avatarUrl: user.avatarUrl,
      clientRole: user.clientRole,
      certLevel: expert ? 'CERTIFIED' : 'NONE',
      createdAt: new Date(user.createdAt).toISOString(),
    };
  }

  apply(user, kind, reason) {
    const text = String(reason ?? '').trim();
    if (text.length < 5) fail(400, 101083, '申请说明至少 5 个字');
    if (kind === 'expert' && user.clientRole === 'CERTIFIED_EXPERT') fail(400, 101081, '你已是认证专家');
    if (kind === 'host' && user.clientRole !== 'CERTIFIED_EXPERT')
      fail(403, 101084, '仅认证专家可申请主播认证');
    const field = kind === 'host' ? 'hostApply' : 'expertApply';
    const prev = user[field];
    if (prev && (prev.status === 'PENDING' || prev.status === 'RESUBMITTED')) {
      fail(400, 101082, '申请审核中，请勿重复提交');
    }
    if (prev && prev.status === 'APPROVED') fail(400, 101087, '申请已通过，无需重复提交');
    user[field] = { status: prev ? 'RESUBMITTED' : 'PENDING', reviewComment: null, reason: text };
    return { status: user[field].status };
  }

  review(user, kind, status, reviewComment = null) {
    const field = kind === 'host' ? 'hostApply' : 'expertApply';
    user[field] = status === 'NONE' ? null : { status, reviewComment };
    if (kind === 'expert' && status === 'APPROVED') user.clientRole = 'CERTIFIED_EXPERT';
  }

  mintActivationCode(username) {
    let code;
    do code = String(randomInt(0, 100_000_000)).padStart(8, '0');
    while (this.activationCodes.has(code));
    this.activationCodes.set(code, { username, expiresAt: this.clock.now() + ACTIVATION_TTL_MS });
    return { code, expiresIn: ACTIVATION_TTL_MS / 1000 };
  }

  // The code was minted on the other edition for the same user name; here it
  // sets this side's password, creating the account when it is new here.
  activate(body) {
    const username = String(body.username ?? '').trim();
    const code = String(body.code ?? '').trim();
    const password = String(body.newPassword ?? '');
    const entry = this.activationCodes.get(code);
    if (!entry || entry.username !== username || entry.expiresAt <= this.clock.now()) {
      fail(400, 101086, '激活码无效或已过期');
    }
    if (password.length < 6) fail(400, 101072, '密码至少 6 位');
    this.activationCodes.delete(code);
    const user = this.findByUsername(username);
    if (user) this.setPassword(user, password);
    else {
      this.createUser({
        username,
        nickname: username,
        password,
        clientRole: 'CERTIFIED_EXPERT',
        expertApply: { status: 'APPROVED', reviewComment: null },
      });
    }
    return { username };
  }
}
