// The page's small two-language message table. The interface is Chinese; the
// English column stays so a language switch needs no new keys.

export type Language = 'zh' | 'en';

export type MessageTable = Readonly<Record<Language, Readonly<Record<string, string>>>>;

export const MESSAGES: MessageTable = {
  zh: {
    'tag.WEAK_FAVORITE': '弱让强',
    'tag.FIXTURE_CONGESTION': '赛程密集',
    'tag.H2H_DOMINANCE': '交锋压制',
    'tag.FORM_TURNING': '状态拐点',
    'tag.LINE_MOVE': '盘口异动',
    'tag.ODDS_ANOMALY': '异常指数',
    'tag.BOOKMAKER_DIVERGENCE': '多书商分歧',
    'tag.LINEUP_SHOCK': '阵容强变',
    'tag.SAME_ODDS_HISTORY': '同赔历史',
    'tagGroup.positive': '机会',
    'tagGroup.warning': '风险',
    'tagGroup.neutral': '参考',
    'tag.jumpHint': '跳转到相关区块',
  },
  en: {
    'tag.WEAK_FAVORITE': 'Weak favourite',
    'tag.FIXTURE_CONGESTION': 'Fixture congestion',
    'tag.H2H_DOMINANCE': 'H2H dominance',
    'tag.FORM_TURNING': 'Form turning',
    'tag.LINE_MOVE': 'Line move',
    'tag.ODDS_ANOMALY': 'Odds anomaly',
    'tag.BOOKMAKER_DIVERGENCE': 'Bookmaker divergence',
    'tag.LINEUP_SHOCK': 'Lineup shock',
    'tag.SAME_ODDS_HISTORY': 'Same-odds history',
    'tagGroup.positive': 'Opportunities',
    'tagGroup.warning': 'Risks',
    'tagGroup.neutral': 'Reference',
    'tag.jumpHint': 'Jump to related section',
  },
};

// Own keys only: a key such as "constructor" must not find Object's members.
function has(obj: object, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(obj, key);
}

export function currentLanguage(): Language {
  return 'zh';
}

export function lookupMessage(key: string, language: string = currentLanguage()): string {
  const table = has(MESSAGES, language) ? MESSAGES[language as Language] : undefined;
  if (table && has(table, key)) return table[key];
  return has(MESSAGES.zh, key) ? MESSAGES.zh[key] : key;
}
