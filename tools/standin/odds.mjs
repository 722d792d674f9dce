// Bookmakers' prices. A capture of one bookmaker's market is a pure function
// of the match, the bookmaker and the time bucket, derived from a Poisson
// view of the goals still to come, the bookmaker's margin and a little drift.
import { BOOKMAKER_STYLE, MAIN_BOOKMAKERS, ALL_BOOKMAKERS } from './catalog.mjs';
import { rngFor } from './random.mjs';
import { utcText, signedLine, shortDecimal } from './timefmt.mjs';
import { clamp, HOUR } from './world.mjs';

export const MARKETS = [
  'Match Winner',
  'Asian Handicap',
  'Goal Line',
  'Asian Handicap Half',
  'Goal Line Half',
  'Corner Line',
  'Both Teams Score',
];
export const MAIN_MARKETS = ['Asian Handicap', 'Goal Line', 'Match Winner'];
export const FEED_MARKETS = [
  'Asian Handicap',
  'Goal Line',
  'Asian Handicap Half',
  'Goal Line Half',
  'Match Winner',
];
const PREMATCH_SLOWDOWN = 15;
const OPENING_LEAD_MS = 36 * HOUR;
const GRID = 10;

export class OddsBook {
  constructor(world) {
    this.world = world;
    this.historyMemo = new Map(); // recent replies: panels reload the history every 30 s
  }

  openingTime(m) {
    return m.kickoff - OPENING_LEAD_MS;
  }

  period(m, bookmaker, t) {
    const sec = BOOKMAKER_STYLE[bookmaker].periodSec;
    return (t < m.kickoff ? sec * PREMATCH_SLOWDOWN : sec) * 1000;
  }

  // Start of the bucket that holds t; prices stop moving at the final whistle
  bucketStart(m, bookmaker, t) {
    const capped = Math.max(this.openingTime(m), Math.min(t, this.world.endTime(m)));
    const p = this.period(m, bookmaker, capped);
    return Math.floor(capped / p) * p;
  }

  offered(m, market, t) {
    if (market.endsWith('Half')) return this.world.phase(m, t).clock < m.h1End - 1;
    return true;
  }

  capture(m, bookmaker, market, t) {
    const at = this.bucketStart(m, bookmaker, t);
    if (!this.offered(m, market, at)) return null;
    const quote = this.quote(m, bookmaker, market, at);
    if (!quote) return null;
    return {
      bookmaker,
      capturedAt: utcText(at),
      handicapLine: quote.line,
      odds: JSON.stringify(quote.items),
    };
  }

  quote(m, bookmaker, market, at) {
    const w = this.world;
    const ph = w.phase(m, at);
    const goals = w.goalsAt(m, ph.clock);
    const left = Math.max(0, m.total - ph.clock) / 90;
    const style = BOOKMAKER_STYLE[bookmaker];
    const bucket = Math.floor(at / this.period(m, bookmaker, at));
    const r = rngFor(w.seed, 'odds', m.id, bookmaker, market, bucket);
    const drift = () => 1 + (r() - 0.5) * 0.035;
    const price = (fair) => clamp(Math.round((fair / (1 + style.margin)) * drift() * 100) / 100, 1.01, 51);
    // A slow book now and then still shows the previous quarter line
    const lag = bookmaker === 'Macauslot' && r() < 0.25 ? 0.25 : 0;
    const rh = m.lambdaHome * left;
    const ra = m.lambdaAway * left;
    switch (market) {
      case 'Match Winner': {
        const p = outcome(rh, ra, goals.home - goals.away);
        return {
          line: null,
          items: [
            { value: 'Home', odd: fmt(price(1 / Math.max(p.home, 0.01))) },
            { value: 'Draw', odd: fmt(price(1 / Math.max(p.draw, 0.01))) },
            { value: 'Away', odd: fmt(price(1 / Math.max(p.away, 0.01))) },
          ],
        };
      }
      case 'Asian Handicap':
      case 'Asian Handicap Half': {
        const half = market.endsWith('Half');
        const [eh, ea] = half ? halfRates(m, ph.clock) : [rh, ra];
        const line = -quarter(eh - ea) + lag;
        const [home, away] = twoWayPrices(diffDistribution(eh, ea), line, price);
        return {
          line,
          items: [
            // Both sides carry the home line; the page turns the sign for the away label.
            { value: `Home ${signedLine(line)}`, odd: fmt(home) },
            { value: `Away ${signedLine(line)}`, odd: fmt(away) },
          ],
        };
      }
      case 'Goal Line':
      case 'Goal Line Half': {
        const half = market.endsWith('Half');
        const [eh, ea] = half ? halfRates(m, ph.clock) : [rh, ra];
        const scored = half ? w.goalsAt(m, Math.min(ph.clock, m.h1End - 1e-9)) : goals;
        const already = scored.home + scored.away;
        const line = Math.max(already + 0.5, already + quarter(eh + ea) + lag);
        const dist = totalDistribution(eh + ea).map((p, k) => [k + already, p]);
        const [over, under] = twoWayPrices(new Map(dist), -line, price);
        return {
          line,
          items: [
            { value: `Over ${shortDecimal(line)}`, odd: fmt(over) },
            { value: `Under ${shortDecimal(line)}`, odd: fmt(under) },
          ],
        };
      }
      case 'Corner Line': {
        const stats = w.statsAt(m, at);
        const taken = stats ? stats.homeCorners + stats.awayCorners : 0;
        const line = taken + Math.max(0.5, Math.round((m.corners.home + m.corners.away) * left) + 0.5);
        return {
          line,
          items: [
            { value: `Over ${shortDecimal(line)}`, odd: fmt(price(1.9)) },
            { value: `Under ${shortDecimal(line)}`, odd: fmt(price(1.9)) },
          ],
        };
      }
      case 'Both Teams Score': {
        const ph2 = 1 - (goals.home > 0 ? 0 : Math.exp(-rh));
        const pa2 = 1 - (goals.away > 0 ? 0 : Math.exp(-ra));
        const yes = clamp(ph2 * pa2, 0.02, 0.98);
        return {
          line: null,
          items: [
            { value: 'Yes', odd: fmt(price(1 / yes)) },
            { value: 'No', odd: fmt(price(1 / (1 - yes))) },
          ],
        };
      }
      default:
        return null;
    }
  }

  // GET /matches/<id>/odds: each bookmaker's latest capture per market
  current(m, t, { allBookmakers = false } = {}) {
    const books = allBookmakers ? ALL_BOOKMAKERS : MAIN_BOOKMAKERS;
    const markets = [];
    for (const market of MARKETS) {
      const bookmakers = books.map((b) => this.capture(m, b, market, t)).filter(Boolean);
      if (bookmakers.length) markets.push({ market, bookmakers });
    }
    return { markets };
  }

  opening(m, t) {
    const at = this.openingTime(m);
    if (t < at) return { markets: [] };
    return this.current(m, at, { allBookmakers: true });
  }

  // Price changes of the main markets and books, oldest first, at most `limit`
  history(m, t, { limit = 100, mainOnly = true } = {}) {
    const end = Math.min(t, this.world.endTime(m));
    const key = `${m.id}|${Math.floor(end / 10_000)}|${limit}|${mainOnly}`;
    const memo = this.historyMemo.get(key);
    if (memo) return memo;
    const books = mainOnly ? MAIN_BOOKMAKERS : ALL_BOOKMAKERS;
    const markets = mainOnly ? MAIN_MARKETS : MARKETS;
    const points = [];
    for (const bookmaker of books) {
      for (const market of markets) {
        let last = null;
        for (let at = this.openingTime(m); at <= end; at += this.period(m, bookmaker, at)) {
          const c = this.capture(m, bookmaker, market, at);
          if (!c || c.odds === last) continue;
          last = c.odds;
          points.push({ ...c, market });
        }
      }
    }
    points.sort((a, b) => (a.capturedAt < b.capturedAt ? -1 : a.capturedAt > b.capturedAt ? 1 : 0));
    const reply = points.slice(-limit);
    if (this.historyMemo.size >= 64) this.historyMemo.delete(this.historyMemo.keys().next().value);
    this.historyMemo.set(key, reply);
    return reply;
  }

  // The prices around half-time, as the odds history view labels them
  halfTime(m, t) {
    const ph = this.world.phase(m, t);
    if (ph.status === 'NS' || ph.clock < m.h1End) return { markets: [], reason: 'not_paused_yet' };
    if (m.index % 7 === 0 && ph.status !== 'PAUSED') return { markets: [], reason: 'no_paused_record' };
    const paused = ph.status === 'PAUSED';
    const at = paused ? t : this.world.timeAtClock(m, m.h1End) - 1;
    const source = paused ? 'current_snapshot' : 'pre_ht_last_tick';
    const markets = [];
    for (const market of ['Asian Handicap', 'Goal Line', 'Match Winner']) {
      const bookmakers = MAIN_BOOKMAKERS.map((b) => this.capture(m, b, market, at))
        .filter(Boolean)
        .map((c) => ({ ...c, htSource: source }));
      if (bookmakers.length) markets.push({ market, bookmakers });
    }
    return { markets, reason: paused ? null : 'paused_passed' };
  }
}

const fmt = (x) => x.toFixed(2);

function quarter(x) {
  return Math.round(x * 4) / 4;
}

// Expected goals in what is left of the first half
function halfRates(m, clock) {
  const left = Math.max(0, m.h1End - clock) / 90;
  return [m.lambdaHome * left * 0.9, m.lambdaAway * left * 0.9];
}

function poissonRow(lambda) {
  const row = [Math.exp(-lambda)];
  for (let k = 1; k <= GRID; k++) row.push((row[k - 1] * lambda) / k);
  return row;
}

function totalDistribution(lambda) {
  return poissonRow(lambda);
}

// Distribution of (home goals - away goals) still to come
function diffDistribution(rh, ra) {
  const ph = poissonRow(rh);
  const pa = poissonRow(ra);
  const dist = new Map();
  for (let i = 0; i <= GRID; i++) {
    for (let j = 0; j <= GRID; j++) dist.set(i - j, (dist.get(i - j) ?? 0) + ph[i] * pa[j]);
  }
  return dist;
}

function outcome(rh, ra, lead) {
  const p = { home: 0, draw: 0, away: 0 };
  for (const [d, q] of diffDistribution(rh, ra)) {
    const final = d + lead;
    if (final > 0) p.home += q;
    else if (final === 0) p.draw += q;
    else p.away += q;
  }
  return p;
}

// Fair two-way prices of a handicap on a distribution of x: the first side
// wins when x + line > 0. A quarter line is two half stakes on its neighbours.
function twoWayPrices(dist, line, price) {
  const halves = Number.isInteger(line * 2) ? [line] : [line - 0.25, line + 0.25];
  let winA = 0;
  let loseA = 0;
  for (const l of halves) {
    for (const [x, q] of dist) {
      const v = x + l;
      if (v > 0) winA += q / halves.length;
      else if (v < 0) loseA += q / halves.length;
    }
  }
  const fairA = 1 + loseA / Math.max(winA, 1e-6);
  const fairB = 1 + winA / Math.max(loseA, 1e-6);
  return [price(clamp(fairA, 1.05, 30)), price(clamp(fairB, 1.05, 30))];
}
