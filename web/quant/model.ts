// The quant model: a statistical second opinion on one match from recent
// form, the bookmakers' prices and the odds history, with its caveats.
import type { LiveStats } from '../live/match';
import { distinctMarkets, preferredOddsItems, type MatchOdds, type SnapshotPoint } from '../live/odds';
import { expectedGoals, SMALL_SAMPLE, type GoalRates, type TeamForm } from './form';
import {
  bookmakerConsensus,
  fairProbabilities,
  marketEdges,
  OVERROUND_CAVEAT,
  type ConsensusSummary,
  type EdgeRow,
} from './market';
import { movementSummary, type MovementSummary } from './movement';
import { scoreMatrix, type ScoreProbabilities } from './poisson';
import { readLine } from './text';

export interface QuantInput {
  homeForm: TeamForm | null;
  awayForm: TeamForm | null;
  odds: MatchOdds | null;
  history: SnapshotPoint[] | null;
  stats: LiveStats | null;
  elapsed: number | null;
}

export interface QuantResult {
  lambdas: GoalRates | null;
  probabilities: ScoreProbabilities | null;
  edges: EdgeRow[];
  movement: MovementSummary[];
  caveats: string[];
  ouLine: number | null;
  homePlayed: number | null;
  awayPlayed: number | null;
  consensus: ConsensusSummary[];
}

export const BLEND_CAVEAT = '进行中比赛：预期进球已按现场 xG 分钟速率修正（权重 0.5），xG 本身存在统计误差。';

function formCaveat(form: TeamForm | null | undefined, side: '主队' | '客队'): string | null {
  if (!form) return `${side}近况数据缺失，无法建立泊松模型。`;
  if (form.played < SMALL_SAMPLE) {
    return `${side}近况样本仅 ${form.played} 场（不足 ${SMALL_SAMPLE} 场），预测可靠性下降。`;
  }
  return null;
}

const CONSENSUS_MARKETS: ReadonlyArray<[string, string]> = [
  ['Match Winner', 'Home'],
  ['Goal Line', 'Over'],
  ['Asian Handicap', 'Home'],
];

export function runQuantModel(input: QuantInput): QuantResult {
  const caveats: string[] = [];
  const lambdas = expectedGoals(input.homeForm, input.awayForm, input.stats, input.elapsed);
  const probabilities = lambdas ? scoreMatrix(lambdas.home, lambdas.away) : null;

  for (const caveat of [formCaveat(input.homeForm, '主队'), formCaveat(input.awayForm, '客队')]) {
    if (caveat) caveats.push(caveat);
  }
  if (lambdas?.blended) caveats.push(BLEND_CAVEAT);

  const markets = Array.isArray(input.odds?.markets) ? input.odds.markets : [];
  const book1x2 = fairProbabilities(preferredOddsItems(markets, 'Match Winner'));
  const totalsItems = preferredOddsItems(markets, 'Goal Line') ?? preferredOddsItems(markets, 'Over/Under');
  const bookTotals = fairProbabilities(totalsItems);
  if (!book1x2 && !bookTotals) caveats.push('缺少可用即时赔率，无法对比市场公平概率。');
  if (book1x2 && book1x2.overround > OVERROUND_CAVEAT) {
    caveats.push(`胜平负市场抽水 ${(book1x2.overround * 100).toFixed(1)}%，公平概率为比例法近似。`);
  }

  const edges = [...marketEdges(probabilities, book1x2), ...marketEdges(probabilities, bookTotals)];

  const consensus = CONSENSUS_MARKETS.map(([market, selection]) =>
    bookmakerConsensus(markets, market, selection),
  ).filter((c): c is ConsensusSummary => c !== null);
  const split = consensus.filter((c) => c.level === 'split');
  if (split.length > 0) {
    caveats.push(
      `${split.map((c) => c.market).join('、')}书商分歧较大（公平概率极差 ≥12%），价值参考请降权。`,
    );
  }

  const history = Array.isArray(input.history) ? input.history : [];
  const movement = distinctMarkets(history).map((market) => movementSummary(history, market));
  if (movement.length === 0) caveats.push('暂无盘口历史，无法分析开盘→即时变动。');

  caveats.push('泊松模型为启发式估算（近 10 场进失球 + 经验主客系数），仅供分析参考，不代表比赛结果。');

  const overItem = Array.isArray(totalsItems)
    ? totalsItems.find((x) => x && typeof x.value === 'string' && x.value.startsWith('Over'))
    : undefined;
  const ouLine = overItem ? readLine(overItem.value) : null;

  const homeXg = input.stats?.homeXg;
  if (lambdas?.blended && (homeXg === null || homeXg === undefined)) {
    caveats.push('现场 xG 缺失：预期进球以射正×0.30 作代理估算，误差大于真 xG。');
  }

  return {
    lambdas,
    probabilities,
    edges,
    movement,
    caveats,
    ouLine,
    homePlayed: input.homeForm ? input.homeForm.played : null,
    awayPlayed: input.awayForm ? input.awayForm.played : null,
    consensus,
  };
}
