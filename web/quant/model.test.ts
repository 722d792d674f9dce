import { describe, expect, it } from 'vitest';
import type { BookmakerOdds, MatchOdds, SnapshotPoint } from '../live/odds';
import type { EdgeRow } from './market';
import { runQuantModel, type QuantInput, type QuantResult } from './model';
import { pickTopSelection } from './pick';
import { form, gridSum } from './testing';

const oddsText = (...pairs: Array<[string, number | string]>) =>
  JSON.stringify(pairs.map(([value, odd]) => ({ value, odd: String(odd) })));
const capture = (bookmaker: string, odds: string, capturedAt = '2024-05-01 10:00:00'): BookmakerOdds => ({
  bookmaker,
  capturedAt,
  handicapLine: null,
  odds,
});
const point = (capturedAt: string, market: string, odds: string): SnapshotPoint => ({
  bookmaker: 'Bet365',
  capturedAt: `2024-05-01 ${capturedAt}`,
  market,
  handicapLine: null,
  odds,
});
const pct = (p: number) => `${(p * 100).toFixed(1)}%`;
const HEURISTIC = '泊松模型为启发式估算（近 10 场进失球 + 经验主客系数），仅供分析参考，不代表比赛结果。';
const BLEND = '进行中比赛：预期进球已按现场 xG 分钟速率修正（权重 0.5），xG 本身存在统计误差。';

describe('runQuantModel and the top pick before kickoff', () => {
  const LH = 1.84;
  const LA = 1.045;
  const input: QuantInput = {
    homeForm: form(1.8, 1.0, 10),
    awayForm: form(1.2, 1.4, 4),
    odds: {
      markets: [
        {
          market: 'Match Winner',
          bookmakers: [
            capture('Crown', oddsText(['Home', 2.0], ['Draw', 3.4], ['Away', 3.8])),
            capture('Bet365', oddsText(['Home', 2.1], ['Draw', 3.3], ['Away', 3.6])),
          ],
        },
        {
          market: 'Goal Line',
          bookmakers: [capture('Bet365', oddsText(['Over 2.5', 1.9], ['Under 2.5', 1.95]))],
        },
        {
          market: 'Over/Under',
          bookmakers: [capture('Bet365', oddsText(['Over 3.5', 3], ['Under 3.5', 1.3]))],
        },
      ],
    },
    history: [
      point('11:00:00', 'Match Winner', oddsText(['Home', 2.1], ['Draw', 3.3], ['Away', 3.6])),
      point('10:00:00', 'Match Winner', oddsText(['Home', 2.2], ['Draw', 3.3], ['Away', 3.6])),
    ],
    stats: null,
    elapsed: null,
  };
  const result = runQuantModel(input);

  // Independent references: the preferred bookmaker is Bet365.
  const s1x2 = 1 / 2.1 + 1 / 3.3 + 1 / 3.6;
  const fairHome = 1 / 2.1 / s1x2;
  const sTotals = 1 / 1.9 + 1 / 1.95;
  const pHome = gridSum(LH, LA, (i, j) => i > j);
  const pOver = gridSum(LH, LA, (i, j) => i + j >= 3);

  it('computes rates, grid and edges against the preferred prices', () => {
    expect(result.lambdas?.home).toBeCloseTo(LH, 9);
    expect(result.lambdas?.away).toBeCloseTo(LA, 9);
    expect(result.probabilities?.pHome).toBeCloseTo(pHome, 9);
    expect(result.edges.map((e) => e.value)).toEqual(['Home', 'Draw', 'Away', 'Over 2.5', 'Under 2.5']);
    const expected = [
      pHome - fairHome,
      gridSum(LH, LA, (i, j) => i === j) - 1 / 3.3 / s1x2,
      gridSum(LH, LA, (i, j) => i < j) - 1 / 3.6 / s1x2,
      pOver - 1 / 1.9 / sTotals,
      1 - pOver - 1 / 1.95 / sTotals,
    ];
    result.edges.forEach((e, i) => expect(e.edge).toBeCloseTo(expected[i], 9));
    expect(result.edges.map((e) => e.valueRef)).toEqual([true, true, false, false, false]);
    expect(result.ouLine).toBe(2.5);
    expect([result.homePlayed, result.awayPlayed]).toEqual([10, 4]);
  });

  it('summarises consensus, movement and caveats', () => {
    expect(result.consensus.map((c) => [c.market, c.books, c.level])).toEqual([
      ['Match Winner', 2, 'converged'],
      ['Goal Line', 1, 'converged'],
    ]);
    expect(result.movement.map((m) => m.text)).toEqual([
      '胜平负：1 家公司覆盖，1 项水位有变动，主选项水位多数下调（1 家同向）',
    ]);
    expect(result.caveats).toEqual(['客队近况样本仅 4 场（不足 6 场），预测可靠性下降。', HEURISTIC]);
  });

  it('picks the largest positive value edge with its reasons', () => {
    const pick = pickTopSelection(result)!;
    expect(pick).toMatchObject({
      kind: 'value',
      market: 'WIN_DRAW_WIN',
      selection: 'HOME',
      value: 'Home',
      label: '主胜',
      handicapLine: null,
    });
    expect(pick.edge).toBeCloseTo(pHome - fairHome, 9);
    expect(pick.reasons).toEqual([
      '价值首选：主胜 为模型与市场分歧最大的价值方向。',
      `主胜：模型 ${pct(pHome)} vs 市场公平 ${pct(fairHome)}，差 +${((pHome - fairHome) * 100).toFixed(1)} 个百分点。`,
      '预期进球 λ：主 1.84 / 客 1.04。',
      '近况样本：主 10 场 / 客 4 场。',
      '样本不足 6 场，预测可靠性下降，请谨慎参考。',
      '盘口变动：胜平负：1 家公司覆盖，1 项水位有变动，主选项水位多数下调（1 家同向），变动与首选方向同向。',
      '启发式估算，仅供分析参考。',
    ]);
  });
});

describe('runQuantModel caveats', () => {
  it('lists every gap when nothing is known', () => {
    const result = runQuantModel({
      homeForm: null,
      awayForm: null,
      odds: null,
      history: null,
      stats: null,
      elapsed: null,
    });
    expect(result).toMatchObject({
      lambdas: null,
      probabilities: null,
      edges: [],
      movement: [],
      consensus: [],
      ouLine: null,
    });
    expect([result.homePlayed, result.awayPlayed]).toEqual([null, null]);
    expect(result.caveats).toEqual([
      '主队近况数据缺失，无法建立泊松模型。',
      '客队近况数据缺失，无法建立泊松模型。',
      '缺少可用即时赔率，无法对比市场公平概率。',
      '暂无盘口历史，无法分析开盘→即时变动。',
      HEURISTIC,
    ]);
    expect(pickTopSelection(result)).toBeNull();
  });

  it('flags the live blend, a high margin, split books and the shots proxy, in order', () => {
    const odds: MatchOdds = {
      markets: [
        {
          market: 'Match Winner',
          bookmakers: [
            capture('Bet365', oddsText(['Home', 1.8], ['Draw', 3.2], ['Away', 3.6])),
            capture('Crown', oddsText(['Home', 3.0], ['Draw', 3.2], ['Away', 2.2])),
          ],
        },
        {
          market: 'Over/Under',
          bookmakers: [capture('Crown', oddsText(['Over 2.75', 1.9], ['Under 2.75', 1.9]))],
        },
        {
          market: 'Asian Handicap',
          bookmakers: [
            capture('Crown', oddsText(['Home -0.5', 1.5], ['Away 0.5', 2.6])),
            capture('Bet365', oddsText(['Home -0.5', 2.5], ['Away 0.5', 1.55])),
          ],
        },
      ],
    };
    const result = runQuantModel({
      homeForm: form(1.5, 1.0),
      awayForm: form(1.0, 1.5),
      odds,
      history: [],
      stats: { homeShotsOnTarget: 4, awayShotsOnTarget: 1 },
      elapsed: 60,
    });
    const overround = 1 / 1.8 + 1 / 3.2 + 1 / 3.6 - 1;
    expect(result.lambdas?.blended).toBe(true);
    expect(result.lambdas?.home).toBeCloseTo(0.5 * 1.5 * 1.15 + 0.5 * ((1.2 / 60) * 90), 9);
    expect(result.ouLine).toBe(2.75);
    expect(result.caveats).toEqual([
      BLEND,
      `胜平负市场抽水 ${(overround * 100).toFixed(1)}%，公平概率为比例法近似。`,
      'Match Winner、Asian Handicap书商分歧较大（公平概率极差 ≥12%），价值参考请降权。',
      '暂无盘口历史，无法分析开盘→即时变动。',
      HEURISTIC,
      '现场 xG 缺失：预期进球以射正×0.30 作代理估算，误差大于真 xG。',
    ]);
    expect(result.caveats[1]).toBe('胜平负市场抽水 14.6%，公平概率为比例法近似。');
    expect(pickTopSelection(result)?.reasons.slice(-2)).toEqual([BLEND, '启发式估算，仅供分析参考。']);
  });

  it('ignores malformed odds and history without failing', () => {
    const result = runQuantModel({
      homeForm: form(1, 1),
      awayForm: form(1, 1),
      odds: { markets: [{ market: 'Match Winner', bookmakers: [capture('A', 'not json')] }] } as MatchOdds,
      history: [point('10:00:00', 'Match Winner', '{')],
      stats: null,
      elapsed: null,
    });
    expect(result.edges).toEqual([]);
    expect(result.caveats).toContain('缺少可用即时赔率，无法对比市场公平概率。');
    expect(result.movement.map((m) => m.text)).toEqual(['胜平负：暂无盘口历史']);
  });
});

describe('pickTopSelection', () => {
  const row = (value: string, model: number, edge: number, valueRef = Math.abs(edge) >= 0.05): EdgeRow => ({
    value,
    label: value,
    model,
    fair: model - edge,
    edge,
    valueRef,
    text: '',
  });
  const result = (edges: EdgeRow[], fields: Partial<QuantResult> = {}): QuantResult => ({
    lambdas: null,
    probabilities: null,
    edges,
    movement: [],
    caveats: [],
    ouLine: null,
    homePlayed: null,
    awayPlayed: null,
    consensus: [],
    ...fields,
  });

  it.each([
    [
      'largest positive value edge',
      [row('Home', 0.5, 0.06), row('Over 2.5', 0.5, 0.08), row('Away', 0.2, 0.07)],
      'Over 2.5',
      'value',
    ],
    ['first of equal edges', [row('Away', 0.3, 0.06), row('Under 2.5', 0.4, 0.06)], 'Away', 'value'],
    [
      'a negative value edge is never picked',
      [row('Home', 0.3, -0.06), row('Away', 0.25, 0.01)],
      'Home',
      'probability',
    ],
    [
      'highest model probability otherwise',
      [row('Home', 0.4, 0.01), row('Draw', 0.3, 0), row('Under 2.5', 0.62, -0.02)],
      'Under 2.5',
      'probability',
    ],
    [
      'first of equal probabilities',
      [row('Home', 0.4, 0.01), row('Over 2.5', 0.4, 0)],
      'Home',
      'probability',
    ],
  ])('%s', (_name, edges, value, kind) => {
    expect(pickTopSelection(result(edges))).toMatchObject({ value, kind });
  });

  it('maps totals picks to their market, selection and line', () => {
    const movement = runQuantModel({
      homeForm: null,
      awayForm: null,
      odds: null,
      history: [
        point('10:00:00', 'Over/Under', oddsText(['Over 2.5', 1.9], ['Under 2.5', 1.9])),
        point('11:00:00', 'Over/Under', oddsText(['Over 2.5', 2.0], ['Under 2.5', 1.8])),
      ],
      stats: null,
      elapsed: null,
    }).movement;
    const pick = pickTopSelection(result([row('Under 2.25', 0.6, 0.02)], { movement, homePlayed: 8 }))!;
    expect(pick).toMatchObject({ market: 'TOTAL_GOALS', selection: 'UNDER', handicapLine: 2.25 });
    expect(pick.reasons).toEqual([
      '模型概率首选（无显著价值差）：Under 2.25 为模型概率最高方向。',
      'Under 2.25：模型 60.0% vs 市场公平 58.0%，差 +2.0 个百分点。',
      '近况样本：主 8 场。',
      '盘口变动：大小球：1 家公司覆盖，2 项水位有变动，主选项水位多数上调（1 家同向），变动与首选方向同向。',
      '启发式估算，仅供分析参考。',
    ]);
  });

  it('has no pick without edges or for a selection it cannot name', () => {
    expect(pickTopSelection(result([]))).toBeNull();
    expect(pickTopSelection(null)).toBeNull();
    expect(pickTopSelection(result([row('1:0', 0.2, 0.1)]))).toBeNull();
  });
});
