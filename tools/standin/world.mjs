// The sample world: a schedule of matches around the start time and a
// simulation in which every match's state is a pure function of its seed
// and the clock. Nothing is stored per tick, so freezing or moving the clock
// gives the same answers every time.
import { LEAGUES } from './catalog.mjs';
import { rngFor, pick, poisson, intBetween } from './random.mjs';
import { businessDateKey, utcText, BUSINESS_OFFSET_MS } from './timefmt.mjs';

export const MIN = 60_000;
export const HOUR = 60 * MIN;
export const DAY = 24 * HOUR;
const HT_BREAK_MIN = 15;

// Today's matches by kickoff offset from the start, in minutes, chosen so
// that the board starts with matches in every state.
const TODAY_OFFSETS = [
  -3,
  -12,
  -21,
  -33,
  -41, // first half
  -50,
  -55, // half-time
  -66,
  -74,
  -85,
  -95,
  -103, // second half
  -130,
  -150,
  -200,
  -260,
  -320,
  -400,
  -480, // finished
  7,
  15,
  30,
  45,
  60,
  90,
  120,
  150,
  180,
  240,
  300,
  360,
  420,
  480,
  600,
  720, // later today
];
const UNKNOWN_KICKOFF_OFFSET = -18;
const UNKNOWN_RESULT_OFFSET = -190;
const FUTURE_DAYS = [
  [1, 14],
  [2, 10],
];
const RECENT_PAST_DAYS = [
  [1, 14],
  [2, 12],
  [3, 10],
];
const ARCHIVE_DAYS = 90; // finished matches behind the ledger, 3 a day

// A busier day (the `matches` option) adds matches that kick off at an even
// pace over the hours around the start, so that as many come into play as
// leave it: the lists the board loads stay about as full while the clock
// runs. In play and finished take these shares of the wanted count, each kept
// under what one list request pages out to the board (six pages of 100, 300
// finished); half-time holds what the pace leaves at the break; upcoming takes
// the rest, and at least enough for the pace to last BUSY_PACE_MIN (beyond
// the board's 600 when it must: the board loads the next 600).
const BUSY_IN_PLAY = [0.3, 600];
const BUSY_FINISHED = [0.15, 300];
// Room under the in-play cap: the count wanders a little as matches of
// different lengths come and go.
const BUSY_IN_PLAY_ROOM = 20;
const BUSY_PACE_MIN = 240;
// Minutes a match is in play on average (two halves of 45, 1–3 and 2–6
// minutes added), and at most from kickoff to the final whistle.
const PLAY_MIN = 96;
const LONGEST_MATCH_MIN = 48 + HT_BREAK_MIN + 45 + 6;

const TAG_CODES = [
  'WEAK_FAVORITE',
  'H2H_DOMINANCE',
  'FORM_TURNING',
  'LINE_MOVE',
  'ODDS_ANOMALY',
  'BOOKMAKER_DIVERGENCE',
  'LINEUP_SHOCK',
  'FIXTURE_CONGESTION',
  'SAME_ODDS_HISTORY',
];
const WEEKDAYS = ['周日', '周一', '周二', '周三', '周四', '周五', '周六'];

export class World {
  /** `matches`: how many matches today's board should hold at the start; the plain world when unset. */
  constructor({ seed, start, matches = null }) {
    this.seed = seed;
    this.t0 = Math.floor(start / (5 * MIN)) * 5 * MIN;
    this.matches = [];
    this.byId = new Map();
    this.build(start, matches);
  }

  build(start, busy) {
    const plan = [];
    for (const off of TODAY_OFFSETS) plan.push({ kickoff: this.t0 + off * MIN });
    plan.push({ kickoff: this.t0 + UNKNOWN_KICKOFF_OFFSET * MIN, special: 'kickoff_unconfirmed' });
    plan.push({ kickoff: this.t0 + UNKNOWN_RESULT_OFFSET * MIN, special: 'result_unconfirmed' });
    for (const [day, count] of FUTURE_DAYS) {
      for (let i = 0; i < count; i++) plan.push({ kickoff: this.t0 + day * DAY - 6 * HOUR + i * 50 * MIN });
    }
    for (const [day, count] of RECENT_PAST_DAYS) {
      for (let i = 0; i < count; i++) plan.push({ kickoff: this.t0 - day * DAY - 4 * HOUR + i * 55 * MIN });
    }
    for (let day = 4; day <= ARCHIVE_DAYS; day++) {
      for (let i = 0; i < 3; i++) plan.push({ kickoff: this.t0 - day * DAY + (i - 1) * 2 * HOUR });
    }
    plan.forEach((p, i) => this.add(this.generate(i, p)));
    if (busy) this.addBusyDay(start, busy);
    this.assignLottery();
  }

  // Extra matches after the plain world's, so that its ids and seeds stay.
  addBusyDay(start, wanted) {
    const held = new Map([
      ['IN_PLAY', 0],
      ['PAUSED', 0],
      ['NS', 0],
      ['FINISHED', 0],
    ]);
    for (const m of this.matches) {
      const { status } = this.phase(m, start);
      const recent = status !== 'FINISHED' || start - m.kickoff < 2 * DAY;
      if (held.has(status) && recent) held.set(status, held.get(status) + 1);
    }
    const left = Math.max(0, wanted - [...held.values()].reduce((a, b) => a + b, 0));
    const share = ([part, cap], status) =>
      Math.max(0, Math.min(Math.round(left * part), cap - held.get(status)));
    const inPlay = Math.min(
      share(BUSY_IN_PLAY, 'IN_PLAY'),
      BUSY_IN_PLAY[1] - BUSY_IN_PLAY_ROOM - held.get('IN_PLAY'),
    );
    if (inPlay <= 0) return;
    const gap = PLAY_MIN / inPlay; // minutes between two kickoffs
    const atBreak = Math.round(HT_BREAK_MIN / gap);
    const finished = share(BUSY_FINISHED, 'FINISHED');
    const upcoming = Math.max(left - inPlay - atBreak - finished, Math.ceil(BUSY_PACE_MIN / gap));
    let index = this.matches.length;
    // From the last kickoff to come back to the first that has ended by now.
    for (let k = 0; k < upcoming + inPlay + atBreak + finished + LONGEST_MATCH_MIN / gap; k++) {
      const offset = (upcoming - k) * gap;
      this.add(this.generate(index++, { kickoff: this.t0 + Math.round(offset * 60) * 1000 }));
    }
  }

  add(m) {
    this.matches.push(m);
    this.byId.set(m.id, m);
  }

  generate(index, { kickoff, special = null }) {
    const r = rngFor(this.seed, 'match', index);
    const league = pickLeague(r);
    const home = pick(r, league.teams);
    let away = pick(r, league.teams);
    while (away.id === home.id) away = pick(r, league.teams);
    const lambdaHome = clamp(1.45 * (home.strength / away.strength) ** 0.9 * 1.08, 0.3, 3.5);
    const lambdaAway = clamp(1.2 * (away.strength / home.strength) ** 0.9 * 0.95, 0.25, 3.2);
    const s1 = intBetween(r, 1, 3);
    const s2 = intBetween(r, 2, 6);
    const m = {
      id: String(1200000 + index),
      index,
      league,
      home,
      away,
      kickoff,
      special,
      s1,
      s2,
      h1End: 45 + s1,
      total: 90 + s1 + s2,
      lambdaHome,
      lambdaAway,
      tags: [],
      lottery: { jc: '', bd: '', cz: '', issue: '' },
    };
    m.events = this.generateEvents(m, r);
    m.minutes = this.generateMinutes(m);
    m.tags = generateTags(r);
    m.corners = { home: lambdaHome * 3.4, away: lambdaAway * 3.4 };
    return m;
  }

  generateEvents(m, r) {
    const events = [];
    const at = (lo, hi) => lo + r() * (hi - lo);
    const add = (type, side, clock) => events.push({ type, side, clock });
    for (const side of ['home', 'away']) {
      const lambda = side === 'home' ? m.lambdaHome : m.lambdaAway;
      for (let g = poisson(r, lambda); g > 0; g--)
        add(r() < 0.06 ? 'PENALTY' : 'GOAL', side, at(0.5, m.total));
      if (r() < 0.04) add('OWN_GOAL', side, at(1, m.total));
      for (let c = poisson(r, 1.9); c > 0; c--) add('YELLOW_CARD', side, at(5, m.total));
      if (r() < 0.07) add('RED_CARD', side, at(30, m.total));
      const corners = poisson(r, (side === 'home' ? m.lambdaHome : m.lambdaAway) * 3.4);
      for (let c = corners; c > 0; c--) add('CORNER', side, at(0.5, m.total));
      for (let s = intBetween(r, 3, 5); s > 0; s--) add('SUBSTITUTION', side, at(m.h1End + 8, m.total));
    }
    if (r() < 0.2) add('VAR', r() < 0.5 ? 'home' : 'away', at(10, m.total));
    events.sort((a, b) => a.clock - b.clock);
    return events.map((e, i) => ({
      ...e,
      id: `${m.id}-${i + 1}`,
      // an own goal counts for the other side
      scorer: e.type === 'OWN_GOAL' ? (e.side === 'home' ? 'away' : 'home') : e.side,
      ...matchMinute(m, e.clock),
    }));
  }

  // Cumulative statistics at the end of each played minute
  generateMinutes(m) {
    const r = rngFor(this.seed, 'minutes', m.index);
    const base = clamp(50 + (m.home.strength - m.away.strength) * 18, 30, 70);
    const rows = [];
    const acc = {
      homeShots: 0,
      awayShots: 0,
      homeShotsOnTarget: 0,
      awayShotsOnTarget: 0,
      homeAttacks: 0,
      awayAttacks: 0,
      homeDangerousAttacks: 0,
      awayDangerousAttacks: 0,
      homeFouls: 0,
      awayFouls: 0,
      homeOffsides: 0,
      awayOffsides: 0,
      homeXg: 0,
      awayXg: 0,
      possSum: 0,
    };
    const minutes = Math.ceil(m.total) + 1;
    for (let i = 0; i < minutes; i++) {
      const poss = clamp(base + (r() - 0.5) * 30, 15, 85);
      acc.possSum += poss;
      for (const side of ['home', 'away']) {
        const lambda = side === 'home' ? m.lambdaHome : m.lambdaAway;
        const share = side === 'home' ? poss / 50 : (100 - poss) / 50;
        acc[`${side}Attacks`] += Math.round(share * (0.6 + r() * 0.8));
        if (r() < 0.45 * share) acc[`${side}DangerousAttacks`]++;
        if (r() < 0.1 * lambda) {
          acc[`${side}Shots`]++;
          if (r() < 0.38) {
            acc[`${side}ShotsOnTarget`]++;
            acc[`${side}Xg`] += 0.12 + r() * 0.2;
          } else acc[`${side}Xg`] += 0.02 + r() * 0.06;
        }
        if (r() < 0.12) acc[`${side}Fouls`]++;
        if (r() < 0.025) acc[`${side}Offsides`]++;
      }
      rows.push({ ...acc, possession: acc.possSum / (i + 1) });
    }
    return rows;
  }

  // Numbers of the three lotteries for matches of the well-covered leagues,
  // counted per business day in kickoff order.
  assignLottery() {
    const byDay = new Map();
    for (const m of [...this.matches].sort((a, b) => a.kickoff - b.kickoff)) {
      const key = businessDateKey(m.kickoff);
      const seq = byDay.get(key) ?? { jc: 0, bd: 0, cz: 0 };
      byDay.set(key, seq);
      const d = new Date(m.kickoff + BUSINESS_OFFSET_MS);
      const issue = `${String(d.getUTCFullYear()).slice(2)}${String(dayOfYear(d)).padStart(3, '0')}`;
      if (m.league.tier !== 'TIER3') {
        seq.jc++;
        m.lottery.jc = `${WEEKDAYS[d.getUTCDay()]}${String(seq.jc).padStart(3, '0')}`;
      }
      if (m.league.zh) {
        seq.bd++;
        m.lottery.bd = String(seq.bd).padStart(3, '0');
      }
      if (m.league.tier === 'TIER1' && seq.cz < 14) {
        seq.cz++;
        m.lottery.cz = String(seq.cz);
      }
      if (m.lottery.jc || m.lottery.bd || m.lottery.cz) m.lottery.issue = issue;
    }
  }

  // Where a match stands at time t: status, minute, played clock (minutes)
  phase(m, t) {
    const d = (t - m.kickoff) / MIN;
    if (m.special === 'kickoff_unconfirmed' && d >= 0) {
      return { status: 'UNKNOWN', statusShort: null, elapsed: null, clock: 0, reason: 'kickoff_unconfirmed' };
    }
    if (d < 0) return { status: 'NS', statusShort: 'NS', elapsed: null, clock: 0 };
    const htEnd = m.h1End + HT_BREAK_MIN;
    const end = htEnd + 45 + m.s2;
    if (d < m.h1End)
      return { status: 'IN_PLAY', statusShort: '1H', elapsed: Math.min(45, Math.floor(d) + 1), clock: d };
    if (d < htEnd) return { status: 'PAUSED', statusShort: 'HT', elapsed: 45, clock: m.h1End };
    if (d < end) {
      return {
        status: 'IN_PLAY',
        statusShort: '2H',
        elapsed: Math.min(90, 45 + Math.floor(d - htEnd) + 1),
        clock: m.h1End + (d - htEnd),
      };
    }
    if (m.special === 'result_unconfirmed') {
      return {
        status: 'UNKNOWN',
        statusShort: null,
        elapsed: 90,
        clock: m.total,
        reason: 'result_unconfirmed',
      };
    }
    return { status: 'FINISHED', statusShort: 'FT', elapsed: 90, clock: m.total };
  }

  // Real time at which the match clock reads `clock` played minutes
  timeAtClock(m, clock) {
    const realMin = clock < m.h1End ? clock : clock + HT_BREAK_MIN;
    return m.kickoff + realMin * MIN;
  }

  endTime(m) {
    return m.kickoff + (m.total + HT_BREAK_MIN) * MIN;
  }

  goalsAt(m, clock) {
    let home = 0;
    let away = 0;
    for (const e of m.events) {
      if (e.clock > clock) break;
      if (!isGoal(e)) continue;
      if (e.scorer === 'home') home++;
      else away++;
    }
    return { home, away };
  }

  scoreJson(m, t) {
    const ph = this.phase(m, t);
    if (ph.status === 'NS' || ph.reason === 'kickoff_unconfirmed') return null;
    const ft = this.goalsAt(m, ph.clock);
    const half = ph.clock >= m.h1End ? this.goalsAt(m, m.h1End - 1e-9) : { home: null, away: null };
    return JSON.stringify({ fulltime: ft, halftime: half });
  }

  eventsAt(m, t) {
    const { clock, status } = this.phase(m, t);
    if (status === 'NS') return [];
    return m.events
      .filter((e) => e.clock <= clock)
      .map((e) => ({
        id: e.id,
        matchId: m.id,
        type: e.type,
        minute: e.minute,
        extra: e.extra,
        side: e.side,
        teamId: e.side === 'home' ? m.home.id : m.away.id,
      }));
  }

  statsAt(m, t) {
    const { clock, status } = this.phase(m, t);
    if (status === 'NS') return null;
    const row = m.minutes[Math.min(m.minutes.length - 1, Math.floor(clock))];
    const half = m.minutes[Math.min(m.minutes.length - 1, Math.floor(Math.min(clock, m.h1End)))];
    const counts = (type, side) =>
      m.events.filter((e) => e.clock <= clock && e.type === type && e.side === side).length;
    const goals = this.goalsAt(m, clock);
    const possession = Math.round(row.possession);
    const halfPossession = Math.round(half.possession);
    return {
      matchId: m.id,
      homePossession: possession,
      awayPossession: 100 - possession,
      homeShots: row.homeShots + goals.home,
      awayShots: row.awayShots + goals.away,
      homeShotsOnTarget: row.homeShotsOnTarget + goals.home,
      awayShotsOnTarget: row.awayShotsOnTarget + goals.away,
      homeAttacks: row.homeAttacks,
      awayAttacks: row.awayAttacks,
      homeDangerousAttacks: row.homeDangerousAttacks,
      awayDangerousAttacks: row.awayDangerousAttacks,
      homeCorners: counts('CORNER', 'home'),
      awayCorners: counts('CORNER', 'away'),
      homeYellowCards: counts('YELLOW_CARD', 'home'),
      awayYellowCards: counts('YELLOW_CARD', 'away'),
      homeRedCards: counts('RED_CARD', 'home'),
      awayRedCards: counts('RED_CARD', 'away'),
      homeFouls: row.homeFouls,
      awayFouls: row.awayFouls,
      homeOffsides: row.homeOffsides,
      awayOffsides: row.awayOffsides,
      homeXg: round2(row.homeXg + goals.home * 0.35),
      awayXg: round2(row.awayXg + goals.away * 0.35),
      firstHalf: JSON.stringify({
        possession: { home: halfPossession, away: 100 - halfPossession },
        shots_on_target: { home: half.homeShotsOnTarget, away: half.awayShotsOnTarget },
        attacks: { home: half.homeAttacks, away: half.awayAttacks },
        dangerous_attacks: { home: half.homeDangerousAttacks, away: half.awayDangerousAttacks },
      }),
    };
  }

  // The record as GET /matches serves it
  toMatch(m, t, predictionCount = 0) {
    const ph = this.phase(m, t);
    const rec = {
      id: m.id,
      leagueId: m.league.id,
      leagueName: m.league.name,
      leagueNameI18n: m.league.zh,
      homeTeamId: m.home.id,
      awayTeamId: m.away.id,
      homeTeamName: m.home.name,
      awayTeamName: m.away.name,
      homeTeamNameI18n: m.home.zh,
      awayTeamNameI18n: m.away.zh,
      kickoffTime: utcText(m.kickoff),
      status: ph.status,
      statusShort: ph.statusShort,
      statusReason: ph.reason ?? '',
      elapsed: ph.elapsed,
      score: this.scoreJson(m, t),
      tags: m.tags,
      jingcaiNumber: m.lottery.jc,
      beidanNumber: m.lottery.bd,
      traditionalNumber: m.lottery.cz,
      lotteryIssueNo: m.lottery.issue,
      predictionCount,
    };
    return rec;
  }

  // Matches the two teams played before this one, newest first
  pastMatchesOf(teamId, before, limit) {
    return this.matches
      .filter((m) => (m.home.id === teamId || m.away.id === teamId) && this.endTime(m) <= before)
      .sort((a, b) => b.kickoff - a.kickoff)
      .slice(0, limit);
  }
}

export function isGoal(e) {
  return e.type === 'GOAL' || e.type === 'PENALTY' || e.type === 'OWN_GOAL';
}

function matchMinute(m, clock) {
  if (clock < m.h1End) {
    const n = Math.floor(clock) + 1;
    return n > 45 ? { minute: 45, extra: n - 45 } : { minute: n, extra: null };
  }
  const n = 45 + Math.floor(clock - m.h1End) + 1;
  return n > 90 ? { minute: 90, extra: n - 90 } : { minute: n, extra: null };
}

function pickLeague(r) {
  // the big leagues play more often
  const weights = LEAGUES.map((l) => (l.tier === 'TIER1' ? 3 : l.tier === 'TIER2' ? 2 : 1));
  let x = r() * weights.reduce((a, b) => a + b, 0);
  for (let i = 0; i < LEAGUES.length; i++) {
    x -= weights[i];
    if (x < 0) return LEAGUES[i];
  }
  return LEAGUES[0];
}

function generateTags(r) {
  const tags = [];
  const n = r() < 0.4 ? 0 : intBetween(r, 1, 3);
  for (let i = 0; i < n; i++) {
    const code = pick(r, TAG_CODES);
    tags.push(r() < 0.5 ? code : { code, priority: intBetween(r, 1, 20) });
  }
  return tags;
}

function dayOfYear(d) {
  return Math.floor((d - Date.UTC(d.getUTCFullYear(), 0, 1)) / DAY) + 1;
}

export function clamp(x, lo, hi) {
  return Math.min(hi, Math.max(lo, x));
}

export function round2(x) {
  return Math.round(x * 100) / 100;
}
