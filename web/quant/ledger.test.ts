import { describe, expect, it } from 'vitest';
import {
  clvText,
  curvePoints,
  leagueNameZh,
  marketLabel,
  pageCount,
  percentText,
  rankLeagues,
  resolveMatchNames,
  selectionLabel,
  settleLabel,
  signedText,
  tierLabel,
  type MatchNames,
} from './ledger';

describe('labels', () => {
  it.each([
    [marketLabel, 'asian handicap', '让球(亚盘)'],
    [marketLabel, 'Over/Under', '大小球'],
    [marketLabel, '1x2', '胜平负'],
    [marketLabel, 'EXOTIC', 'EXOTIC'],
    [marketLabel, null, '—'],
    [selectionLabel, 'home', '主队'],
    [selectionLabel, 'no', '否'],
    [selectionLabel, undefined, '—'],
    [settleLabel, 'WIN_HALF', '赢半'],
    [settleLabel, 'win', 'win'], // settlement is matched exactly
    [settleLabel, '', '—'],
    [tierLabel, 'tier2', '次级'],
    [tierLabel, 'TIER9', '—'],
  ])('%o(%o) is %o', (fn, value, label) => {
    expect((fn as (v: unknown) => string)(value)).toBe(label);
  });

  it.each([
    ['Korea Republic K League 1', '韩国 Republic K 联赛 1'],
    ['Copa Libertadores', '杯 Libertadores'],
    ['Championship', '英冠'],
    ['Brazil Serie B', '巴西 甲级 B'],
    ['USA MLS', '美国 MLS'],
    ['Saudi Pro LEAGUE', '沙特 Pro 联赛'],
    ['', '—'],
    [null, '—'],
  ])('league %o reads %o', (name, zh) => {
    expect(leagueNameZh(name)).toBe(zh);
  });
});

describe('number texts', () => {
  it('writes percents, signed figures and CLV with two decimals and "—" for missing', () => {
    expect([percentText(55.2), percentText(Number.NaN), percentText('5')]).toEqual(['55.20%', '—', '—']);
    expect([signedText(1.5), signedText(0), signedText(-0.08), signedText(null)]).toEqual([
      '+1.50',
      '0.00',
      '-0.08',
      '—',
    ]);
    expect(clvText({ clvPositive: false, clvValue: -0.08 })).toBe('负 CLV -0.08');
    expect(clvText({ clvPositive: true, clvValue: 0.1 })).toBe('正 CLV +0.10');
    expect(clvText({ clvPositive: true })).toBe('正 CLV');
    expect(clvText({ clvValue: Number.POSITIVE_INFINITY })).toBe('—');
  });

  it('counts pages of 20, at least one', () => {
    expect([pageCount(45), pageCount(40), pageCount(0)]).toEqual([3, 2, 1]);
  });
});

describe('rankLeagues', () => {
  it('ranks by win rate then samples; a missing rate goes last; small samples apart by size', () => {
    const { ranked, small } = rankLeagues([
      { leagueName: 'a', sampleCount: 12, winRate: 60 },
      { leagueName: 'b', sampleCount: 30, winRate: 60 },
      { leagueName: 'c', sampleCount: 40, winRate: null },
      { leagueName: 'd', sampleCount: 10, winRate: 0 },
      { leagueName: 'e', sampleCount: 9, winRate: 70 },
      { leagueName: 'f', sampleCount: 3, winRate: 100 },
    ]);
    expect(ranked.map((r) => r.leagueName)).toEqual(['b', 'a', 'd', 'c']);
    expect(small.map((r) => r.leagueName)).toEqual(['e', 'f']);
  });
});

describe('curvePoints', () => {
  it('spans the width, puts the zero line by the range and treats bad values as 0', () => {
    const g = curvePoints([{ cumProfit: 0 }, { cumProfit: 2 }, { cumProfit: -2 }]);
    expect(g.points).toBe('6.0,65.0 560.0,6.0 1114.0,124.0');
    expect(g.zeroY).toBe(65);
    const neg = curvePoints([{ cumProfit: -1 }, { cumProfit: Number.NaN as number }, { cumProfit: -3 }]);
    expect(neg.zeroY).toBe(6);
    expect([neg.lo, neg.hi]).toEqual([-3, 0]);
    expect(curvePoints([{ cumProfit: 5 }]).points).toBe('6.0,6.0');
    expect(curvePoints([]).count).toBe(0);
  });
});

describe('resolveMatchNames', () => {
  it('keeps at most four lookups in flight and reports each as it arrives', async () => {
    let inFlight = 0;
    let peak = 0;
    const seen: string[] = [];
    const lookup = async (id: string): Promise<MatchNames> => {
      inFlight++;
      peak = Math.max(peak, inFlight);
      await new Promise((r) => setTimeout(r, Number(id.slice(1))));
      inFlight--;
      return { home: id, away: null, league: null };
    };
    const ids = ['m5', 'm1', 'm3', 'm2', 'm4', 'm0', 'm6'];
    await resolveMatchNames(ids, lookup, (id) => seen.push(id));
    expect(peak).toBe(4);
    expect([...seen].sort()).toEqual([...ids].sort());
  });
});
