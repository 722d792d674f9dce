// Deterministic randomness: every generated value is a pure function of the
// seed and a key, so the same seed gives the same world in any order of calls.

export function hashString(text) {
  let h = 0x811c9dc5;
  for (let i = 0; i < text.length; i++) {
    h ^= text.charCodeAt(i);
    h = Math.imul(h, 0x01000193);
  }
  return h >>> 0;
}

// mulberry32: small, fast and good enough for sample data
export function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

export function rngFor(seed, ...keys) {
  return rng(hashString(`${seed}:${keys.join(':')}`));
}

export function pick(r, list) {
  return list[Math.floor(r() * list.length)];
}

export function intBetween(r, lo, hi) {
  return lo + Math.floor(r() * (hi - lo + 1));
}

// Poisson draw by inversion; lambda stays small here
export function poisson(r, lambda) {
  const limit = Math.exp(-lambda);
  let k = 0;
  let p = r();
  while (p > limit) {
    k++;
    p *= r();
  }
  return k;
}
