// Timestamps as the maker's API writes them: match and capture times in UTC
// without a zone; business times (ledger, publications) in UTC+8 without one.

const pad = (n, w = 2) => String(n).padStart(w, '0');

export function utcText(ms) {
  const d = new Date(ms);
  return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}T${pad(d.getUTCHours())}:${pad(
    d.getUTCMinutes(),
  )}:${pad(d.getUTCSeconds())}`;
}

export const BUSINESS_OFFSET_MS = 8 * 3600 * 1000;

export function businessText(ms) {
  return utcText(ms + BUSINESS_OFFSET_MS).replace('T', ' ');
}

// The calendar date of an instant in the business zone, YYYY-MM-DD
export function businessDateKey(ms) {
  return utcText(ms + BUSINESS_OFFSET_MS).slice(0, 10);
}

// A date-time text from a query: with a zone it is taken as written, without
// one as UTC (the page writes its device's wall-clock time).
export function parseQueryTime(text) {
  if (!text) return null;
  const zoned = /([zZ]|[+-]\d\d:?\d\d)$/.test(text);
  const ms = Date.parse(zoned ? text : `${text}Z`);
  return Number.isFinite(ms) ? ms : null;
}

export function shortDecimal(n) {
  return String(Math.round(n * 100) / 100);
}

export function signedLine(n) {
  if (n === 0) return '0';
  return n > 0 ? `+${shortDecimal(n)}` : shortDecimal(n);
}
