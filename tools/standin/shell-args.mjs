// Argument decoding with the shell's refusal texts, so that page tests see
// the same failures the desktop shell gives.

export class ShellError extends Error {}

const KIND = { string: 'a string', boolean: 'a boolean', u32: 'u32' };

function describe(v) {
  if (v === null) return 'null';
  if (typeof v === 'string') return `string ${JSON.stringify(v)}`;
  if (typeof v === 'number') return Number.isInteger(v) ? `integer \`${v}\`` : `floating point \`${v}\``;
  if (typeof v === 'boolean') return `boolean \`${v}\``;
  return Array.isArray(v) ? 'sequence' : 'map';
}

function refuse(cmd, key, detail) {
  throw new ShellError(`invalid args \`${key}\` for command \`${cmd}\`: ${detail}`);
}

function holdsLoneSurrogate(v) {
  if (typeof v === 'string') return !v.isWellFormed();
  if (v && typeof v === 'object') return Object.values(v).some(holdsLoneSurrogate);
  return false;
}

// The shell's JSON reader refuses half of a surrogate pair, and with it the
// whole argument object: the refusal names the argument it stopped in,
// whichever argument was asked for (the shell adds where it stopped).
function refuseUnreadable(cmd, args) {
  if (!args || typeof args !== 'object') return;
  const key = Object.keys(args).find((k) => holdsLoneSurrogate(args[k]));
  if (key !== undefined) refuse(cmd, key, 'lone leading surrogate in hex escape');
}

export function required(cmd, args, key, type) {
  refuseUnreadable(cmd, args);
  if (!args || typeof args !== 'object' || Array.isArray(args) || !(key in args)) {
    refuse(cmd, key, `command ${cmd} missing required key ${key}`);
  }
  const v = args[key];
  const ok =
    (type === 'string' && typeof v === 'string') ||
    (type === 'boolean' && typeof v === 'boolean') ||
    (type === 'u32' && Number.isInteger(v) && v >= 0 && v <= 4294967295);
  if (!ok) {
    const kind = type === 'u32' && typeof v === 'number' && Number.isInteger(v) ? 'value' : 'type';
    refuse(cmd, key, `invalid ${kind}: ${describe(v)}, expected ${KIND[type]}`);
  }
  return v;
}

export function optionalString(cmd, args, key) {
  refuseUnreadable(cmd, args);
  if (!args || typeof args !== 'object' || Array.isArray(args)) return null;
  const v = args[key];
  if (v === undefined || v === null) return null;
  if (typeof v !== 'string') refuse(cmd, key, `invalid type: ${describe(v)}, expected a string`);
  return v;
}

// Retry-After in whole seconds, as the shell reads it
export function parseRetryAfter(value) {
  if (value == null) return null;
  const text = Array.isArray(value) ? value[0] : value;
  if (!/^[\t\x20-\x7e]*$/.test(text)) return null;
  const m = /^\+?(\d+)$/.exec(text.trim());
  if (!m) return null;
  const n = BigInt(m[1]);
  return n > 18446744073709551615n ? null : Number(n);
}

// Strict standard base64, with the shell's failure texts
export function decodeBase64(text) {
  const alphabet = /[A-Za-z0-9+/]/;
  const pad = text.indexOf('=');
  const body = pad === -1 ? text : text.slice(0, pad);
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    const inPadding = pad !== -1 && i >= pad;
    if (inPadding ? c !== '=' : !alphabet.test(c)) {
      throw new ShellError(`base64 decode: Invalid symbol ${text.charCodeAt(i)}, offset ${i}.`);
    }
  }
  if (body.length % 4 === 1) throw new ShellError(`base64 decode: Invalid input length: ${body.length}`);
  if (text.length % 4 !== 0 || (pad !== -1 && text.length - pad > 2))
    throw new ShellError('base64 decode: Invalid padding');
  return Buffer.from(text, 'base64');
}
