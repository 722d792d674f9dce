// Per-match detail replies (form, head-to-head, line-ups, intelligence, goal
// timing), experts' predictions, the official AI view and the results ledger.
import { EXPERT_NAMES, PLAYER_NAMES, SURNAMES, COACHES, FORMATIONS } from './catalog.mjs';
import { rngFor, pick, intBetween } from './random.mjs';
import { businessText, utcText, signedLine, shortDecimal } from './timefmt.mjs';
import { clamp, round2, DAY } from './world.mjs';

export const PLATFORM_EXPERT_ID = '7000000000000000901';

const EXPERTS = EXPERT_NAMES.map((nickname, i) => ({
  id: String(7000000000000000910 + i * 7).slice(0, 19),
  nickname,
  certLevel: i < 4 ? 'CERTIFIED' : 'NONE',
  winRateBps: 5200 + i * 350,
  tags: [
    {
      tagLabel: ['亚盘专精', '大小球', '欧赔分析', '冷门猎手', '英超通', '亚洲联赛'][i],
      tagCode: 'T' + i,
      scope: 'PREDICTION_TYPE',
      confidence: 80,
    },
    { tagLabel: '连红达人', tagCode: 'STREAK', scope: 'PERFORMANCE', confidence: 40 + i * 10 },
    {
      tagLabel: ['稳健', '激进', '数据流', '直觉派', '夜猫子', '老球迷'][i],
      tagCode: 'S' + i,
      scope: 'PLAYSTYLE',
      confidence: 70,
    },
  ],
}));

export class Content {
  constructor(world, odds) {
    this.world = world;
    this.odds = odds;
    this.published = new Map(); // matchId -> predictions published through the agent
    this.nextPredictionId = 880000;
  }

  reset() {
    this.published.clear();
  }

  // Past matches of one side, as the recent-form reply lists them
  recentForm(m, t) {
    const side = (team) =>
      this.world.pastMatchesOf(team.id, Math.min(t, m.kickoff), 10).map((p) => ({
        id: p.id,
        homeTeamId: p.home.id,
        awayTeamId: p.away.id,
        homeTeamName: p.home.name,
        awayTeamName: p.away.name,
        homeTeamNameI18n: p.home.zh,
        awayTeamNameI18n: p.away.zh,
        leagueName: p.league.name,
        leagueNameI18n: p.league.zh,
        kickoffTime: utcText(p.kickoff),
        score: this.world.scoreJson(p, t),
      }));
    return { home: side(m.home), away: side(m.away) };
  }

  h2h(m) {
    const r = rngFor(this.world.seed, 'h2h', m.id);
    const rows = [];
    const n = intBetween(r, 3, 9);
    for (let i = 0; i < n; i++) {
      const homeIsHome = r() < 0.5;
      const [h, a] = homeIsHome ? [m.home, m.away] : [m.away, m.home];
      const hs = Math.min(5, Math.floor(r() * r() * 5 + (h.strength > a.strength ? 0.7 : 0.2)));
      const as = Math.min(5, Math.floor(r() * r() * 4 + (a.strength > h.strength ? 0.6 : 0.1)));
      rows.push({
        id: `${m.id}-h2h-${i + 1}`,
        matchKickoffTime: utcText(m.kickoff - (i + 1) * (120 + intBetween(r, 0, 150)) * DAY),
        homeTeamName: h.name,
        homeTeamNameI18n: h.zh,
        awayTeamName: a.name,
        awayTeamNameI18n: a.zh,
        homeScore: hs,
        awayScore: as,
        winner: hs > as ? 'HOME' : hs < as ? 'AWAY' : 'DRAW',
        referenceTeamIsHome: homeIsHome,
      });
    }
    return rows;
  }

  lineups(m, t) {
    // published an hour before kickoff; until then the teams list nobody
    const published = t >= m.kickoff - 3600_000;
    const team = (side, tm) => {
      if (!published) return { teamName: tm.zh || tm.name, formation: null, coach: null, startXI: [] };
      const r = rngFor(this.world.seed, 'lineup', m.id, side);
      const formation = pick(r, FORMATIONS);
      const rows = formation.split('-').map(Number);
      const counts = { G: 1, D: rows[0], M: rows.slice(1, -1).reduce((x, y) => x + y, 0), F: rows.at(-1) };
      const startXI = [];
      let number = 1;
      for (const pos of ['G', 'D', 'M', 'F']) {
        for (let i = 0; i < counts[pos]; i++) {
          startXI.push({
            pos,
            number: number === 1 ? 1 : intBetween(r, 2, 40),
            name: playerName(r, m.league),
          });
          number++;
        }
      }
      return { teamName: tm.zh || tm.name, formation, coach: pick(r, COACHES), startXI };
    };
    return { home: team('home', m.home), away: team('away', m.away) };
  }

  intelBrief(m) {
    const r = rngFor(this.world.seed, 'intel', m.id);
    const h = m.home.zh || m.home.name;
    const a = m.away.zh || m.away.name;
    const items = [
      { kind: 'FORM', text: `${h}近 5 场 ${intBetween(r, 1, 4)} 胜，主场进攻效率联赛前列。` },
      {
        kind: 'STANDING',
        text: `${h}目前排名第 ${intBetween(r, 1, 10)}，${a}排名第 ${intBetween(r, 5, 18)}。`,
      },
      { kind: 'INJURY', text: `${a}主力后卫伤缺，预计缺席本场；${h}中场轮换。` },
      {
        kind: 'ODDS',
        text: `亚盘初盘开出${r() < 0.5 ? '主让半球' : '平手'}，临场${r() < 0.5 ? '升盘' : '降水'}。`,
      },
      { kind: 'H2H', text: `两队近 ${intBetween(r, 4, 8)} 次交锋${h}占优。` },
      {
        kind: 'WEATHER',
        text: `比赛地${pick(r, ['小雨', '晴', '多云', '大风'])}，气温 ${intBetween(r, 2, 25)}℃。`,
      },
    ];
    return items.filter(() => r() < 0.8);
  }

  goalTiming(m) {
    const segs = ['0-15', '16-30', '31-45', '46-60', '61-75', '76-90'];
    const side = (key) => {
      const r = rngFor(this.world.seed, 'timing', m.id, key);
      const split = (n) => {
        const raw = segs.map(() => 0.5 + r());
        const sum = raw.reduce((x, y) => x + y, 0);
        return raw.map((x) => round2((x / sum) * 100));
      };
      const scored = split();
      const conceded = split();
      return segs.map((seg, i) => ({ seg, scoredPct: scored[i], concededPct: conceded[i] }));
    };
    return { home: side('home'), away: side('away'), window: 30 };
  }

  // Predictions of the service's experts; finished matches carry outcomes
  predictionsFor(m, t) {
    const r = rngFor(this.world.seed, 'pred', m.id);
    const count = m.league.tier === 'TIER3' ? 0 : intBetween(r, 0, 4);
    const list = [];
    for (let i = 0; i < count; i++) {
      const platform = i === 0 && r() < 0.5;
      const e = platform ? null : pick(r, EXPERTS);
      const type = pick(r, ['ASIAN_HANDICAP', 'TOTAL_GOALS', 'WIN_DRAW_WIN']);
      const line = type === 'TOTAL_GOALS' ? 2.5 : type === 'ASIAN_HANDICAP' ? -0.25 : null;
      const selection = pick(r, type === 'TOTAL_GOALS' ? ['OVER', 'UNDER'] : ['HOME', 'AWAY']);
      list.push(
        this.predictionRecord(m, t, {
          id: String(500000 + m.index * 10 + i),
          authorId: platform ? PLATFORM_EXPERT_ID : e.id,
          authorNickname: platform ? '平台分析师' : e.nickname,
          certLevel: platform ? 'CERTIFIED' : e.certLevel,
          authorWinRateBps: platform ? 6150 : e.winRateBps,
          authorTags: platform ? [] : e.tags,
          type,
          selection,
          handicapLine: line,
          reason: predictionReason(m, type, selection),
          publishedAt: m.kickoff - (3 + i) * 3600_000,
        }),
      );
    }
    return [...list, ...(this.published.get(m.id) ?? [])].filter((p) => p.publishedAtMs <= t);
  }

  predictionRecord(m, t, p) {
    const ph = this.world.phase(m, t);
    const settled = ph.status === 'FINISHED';
    const goals = this.world.goalsAt(m, ph.clock);
    const label = selectionLabel(m, p.type, p.selection, p.handicapLine);
    return {
      id: p.id,
      matchId: m.id,
      type: p.type,
      authorId: p.authorId,
      authorNickname: p.authorNickname,
      certLevel: p.certLevel,
      authorWinRateBps: p.authorWinRateBps,
      authorTags: p.authorTags,
      authorHighlight: p.authorTags.length
        ? {
            settled: 20,
            won: Math.round(p.authorWinRateBps / 500),
            kind: 'LEAGUE',
            leagueName: m.league.zh || m.league.name,
            streak: 3,
          }
        : null,
      homeTeamName: m.home.name,
      homeTeamNameI18n: m.home.zh,
      awayTeamName: m.away.name,
      awayTeamNameI18n: m.away.zh,
      leagueName: m.league.name,
      leagueNameI18n: m.league.zh,
      selectionLabel: label,
      outcome: settled ? settle(p.type, p.selection, p.handicapLine, goals).outcome : '',
      authorAvatar: null,
      handicapLine: p.handicapLine,
      reason: p.reason,
      publishedAt: businessText(p.publishedAt),
      publishedAtMs: p.publishedAt,
    };
  }

  publish(m, t, user, req, article) {
    const list = this.published.get(m.id) ?? [];
    const type = req.market === 'HANDICAP' ? 'ASIAN_HANDICAP' : req.market;
    const rec = this.predictionRecord(m, t, {
      id: String(this.nextPredictionId++),
      authorId: user.id,
      authorNickname: user.nickname,
      certLevel: 'CERTIFIED',
      authorWinRateBps: null,
      authorTags: [],
      type,
      selection: req.selection,
      handicapLine: typeof req.handicapLine === 'number' ? req.handicapLine : null,
      reason: article,
      publishedAt: t,
    });
    list.push(rec);
    this.published.set(m.id, list);
    return rec;
  }

  officialPredictions(m, t) {
    const r = rngFor(this.world.seed, 'ai', m.id);
    const ph = this.world.phase(m, t);
    const goals = this.world.goalsAt(m, ph.clock);
    const open = this.odds.opening(m, Math.max(t, this.odds.openingTime(m)));
    const lineOf = (market) =>
      open.markets.find((x) => x.market === market)?.bookmakers.find((b) => b.bookmaker === 'Pinnacle')
        ?.handicapLine ?? null;
    const rows = [];
    const ahLine = lineOf('Asian Handicap') ?? 0;
    const ouLine = lineOf('Goal Line') ?? 2.5;
    const homeEdge = m.lambdaHome - m.lambdaAway;
    const add = (market, selection, line, modelProb) => {
      const marketProb = clamp(modelProb - 0.02 - r() * 0.08, 0.3, 0.8);
      const settled = ph.status === 'FINISHED' ? settle(market, selection, line, goals) : null;
      rows.push({
        id: `${m.id}-ai-${rows.length + 1}`,
        matchId: m.id,
        market,
        selection,
        handicapLine: line,
        modelProb: round2(modelProb),
        marketProb: round2(marketProb),
        valueEdge: round2(modelProb - marketProb),
        settledResult: settled ? settled.ai : undefined,
        reason: `模型基于近 10 场攻防与盘口变化，${market === 'HANDICAP' ? '让球' : '大小球'}方向给出 ${Math.round(modelProb * 100)}% 概率。`,
      });
    };
    add(
      'HANDICAP',
      homeEdge + ahLine >= 0 ? 'HOME' : 'AWAY',
      ahLine,
      clamp(0.52 + Math.abs(homeEdge) * 0.05 + r() * 0.06, 0.5, 0.75),
    );
    add(
      'TOTAL_GOALS',
      m.lambdaHome + m.lambdaAway > ouLine ? 'OVER' : 'UNDER',
      ouLine,
      clamp(0.5 + r() * 0.12, 0.5, 0.7),
    );
    return m.league.tier === 'TIER3' ? [] : rows;
  }

  leagueHitRate(leagueId, t) {
    let hit = 0;
    let miss = 0;
    let push = 0;
    for (const m of this.world.matches) {
      if (String(m.league.id) !== String(leagueId) || this.world.endTime(m) > t) continue;
      for (const p of this.officialPredictions(m, t)) {
        if (p.settledResult === 'HIT') hit++;
        else if (p.settledResult === 'MISS') miss++;
        else if (p.settledResult === 'PUSH') push++;
      }
    }
    const n = hit + miss;
    return { leagueId: String(leagueId), hit, miss, push, rate: n ? round2(hit / n) : 0 };
  }

  // Signals of the service's model: one per finished match, most of them
  signals(t) {
    const out = [];
    for (const m of this.world.matches) {
      if (this.world.endTime(m) > t || m.special) continue;
      const r = rngFor(this.world.seed, 'signal', m.id);
      if (r() < 0.25) continue;
      const market = r() < 0.55 ? 'HANDICAP' : 'TOTAL_GOALS';
      const bookMarket = market === 'HANDICAP' ? 'Asian Handicap' : 'Goal Line';
      const publishAt = m.kickoff - intBetween(r, 2, 10) * 3600_000;
      const pub = this.odds.capture(m, 'Pinnacle', bookMarket, publishAt);
      const close = this.odds.capture(m, 'Pinnacle', bookMarket, m.kickoff - 60_000);
      if (!pub || !close) continue;
      const selection = market === 'HANDICAP' ? (r() < 0.55 ? 'HOME' : 'AWAY') : r() < 0.5 ? 'OVER' : 'UNDER';
      const idx = selection === 'HOME' || selection === 'OVER' ? 0 : 1;
      const pubOdds = Number(JSON.parse(pub.odds)[idx].odd);
      const closeOdds = Number(JSON.parse(close.odds)[idx].odd);
      const sideLine = (l) => (market === 'HANDICAP' && selection === 'AWAY' ? -l : l);
      const goals = this.world.goalsAt(m, m.total);
      const result = settle(market, selection, pub.handicapLine, goals);
      const clv = round2(pubOdds / closeOdds - 1);
      out.push({
        id: `S${m.id}`,
        matchId: m.id,
        leagueId: m.league.id,
        leagueName: m.league.name,
        tier: m.league.tier,
        homeName: m.home.name,
        awayName: m.away.name,
        market,
        selection,
        publishLine: sideLine(pub.handicapLine),
        publishOdds: pubOdds,
        closingLine: sideLine(close.handicapLine),
        closingOdds: closeOdds,
        clvPositive: clv > 0,
        clvValue: clv,
        finalHome: goals.home,
        finalAway: goals.away,
        settleStatus: result.ledger,
        profit: round2(result.units * (result.units > 0 ? pubOdds - 1 : 1)),
        publishedAt: businessText(publishAt),
        publishedAtMs: publishAt,
      });
    }
    return out.sort((a, b) => b.publishedAtMs - a.publishedAtMs);
  }

  ledgerSummary(days, t) {
    const from = t - days * DAY;
    const list = this.signals(t)
      .filter((s) => s.publishedAtMs >= from)
      .reverse();
    const settled = list.filter((s) => s.settleStatus !== 'PENDING');
    const decided = settled.filter((s) => s.settleStatus !== 'PUSH' && s.settleStatus !== 'VOID');
    const won = decided.filter((s) => s.settleStatus === 'WIN' || s.settleStatus === 'WIN_HALF').length;
    let cum = 0;
    let streakW = 0;
    let streakL = 0;
    let maxW = 0;
    let maxL = 0;
    const roiCurve = [];
    for (const s of settled) {
      cum = round2(cum + s.profit);
      roiCurve.push({ at: s.publishedAt, cumProfit: cum });
      if (s.profit > 0) (streakW++, (streakL = 0));
      else if (s.profit < 0) (streakL++, (streakW = 0));
      maxW = Math.max(maxW, streakW);
      maxL = Math.max(maxL, streakL);
    }
    const leagues = new Map();
    for (const s of settled) {
      const row = leagues.get(s.leagueId) ?? {
        leagueId: s.leagueId,
        leagueName: s.leagueName,
        tier: s.tier,
        list: [],
      };
      row.list.push(s);
      leagues.set(s.leagueId, row);
    }
    const leagueRanking = [...leagues.values()].map(({ list: l, ...row }) => {
      const dec = l.filter((s) => s.settleStatus !== 'PUSH' && s.settleStatus !== 'VOID');
      const w = dec.filter((s) => s.profit > 0).length;
      const profit = round2(l.reduce((x, s) => x + s.profit, 0));
      return {
        ...row,
        sampleCount: l.length,
        winRate: dec.length ? round2((w / dec.length) * 100) : null,
        roi: round2((profit / l.length) * 100),
        profit,
      };
    });
    const profit = round2(settled.reduce((x, s) => x + s.profit, 0));
    return {
      window: days,
      total: list.length,
      settled: settled.length,
      winRate: decided.length ? round2((won / decided.length) * 100) : 0,
      roi: settled.length ? round2((profit / settled.length) * 100) : 0,
      profit,
      clvPositiveRate: list.length
        ? round2((list.filter((s) => s.clvPositive).length / list.length) * 100)
        : 0,
      maxWinStreak: maxW,
      maxLoseStreak: maxL,
      dataAsOf: businessText(t),
      roiCurve,
      leagueRanking,
    };
  }
}

function playerName(r, league) {
  return league.id === 169
    ? `${pick(r, SURNAMES)}${pick(r, ['伟', '磊', '涛', '鹏', '杰', '强'])}`
    : pick(r, PLAYER_NAMES);
}

function selectionLabel(m, type, selection, line) {
  if (type === 'TOTAL_GOALS') return `${selection === 'OVER' ? '大' : '小'} ${shortDecimal(line ?? 2.5)}`;
  if (type === 'WIN_DRAW_WIN') return { HOME: '主胜', DRAW: '平', AWAY: '客胜' }[selection] ?? selection;
  const team = selection === 'HOME' ? m.home : m.away;
  const l = line ?? 0;
  return `${team.zh || team.name} ${signedLine(selection === 'HOME' ? l : -l)}`;
}

function predictionReason(m, type, selection) {
  const h = m.home.zh || m.home.name;
  const a = m.away.zh || m.away.name;
  return [
    `${h}主场近期状态回暖，控球与射正数据都在联赛上游。`,
    `${a}客场防守漏洞明显，近 5 个客场场均失球超过 1.5 个。`,
    type === 'TOTAL_GOALS'
      ? `两队交锋偏向${selection === 'OVER' ? '大球' : '小球'}，本场看${selection === 'OVER' ? '大' : '小'}。`
      : `综合盘口走势，本场倾向${selection === 'HOME' ? h : a}方向。`,
    '仅供参考，理性看球。',
  ].join('\n');
}

// Settles a pick on a final score; a handicap line is the home side's, a
// totals line the goal line.
export function settle(market, selection, line, goals) {
  let margin;
  if (market === 'TOTAL_GOALS') {
    const total = goals.home + goals.away;
    margin = selection === 'OVER' ? total - line : line - total;
  } else if (market === 'WIN_DRAW_WIN') {
    const d = goals.home - goals.away;
    const win = selection === 'HOME' ? d > 0 : selection === 'AWAY' ? d < 0 : d === 0;
    return win
      ? { outcome: 'WON', ai: 'HIT', ledger: 'WIN', units: 1 }
      : { outcome: 'LOST', ai: 'MISS', ledger: 'LOSE', units: -1 };
  } else {
    const d = goals.home - goals.away;
    margin = selection === 'HOME' ? d + line : -d - line;
  }
  if (margin >= 0.5) return { outcome: 'WON', ai: 'HIT', ledger: 'WIN', units: 1 };
  if (margin === 0.25) return { outcome: 'HALF_WON', ai: 'HIT', ledger: 'WIN_HALF', units: 0.5 };
  if (margin === 0) return { outcome: 'VOID', ai: 'PUSH', ledger: 'PUSH', units: 0 };
  if (margin === -0.25) return { outcome: 'HALF_LOST', ai: 'MISS', ledger: 'LOSE_HALF', units: -0.5 };
  return { outcome: 'LOST', ai: 'MISS', ledger: 'LOSE', units: -1 };
}
