// Leagues and teams of the sample world: plain names as the data provider
// sends them and Chinese names where the service has translated them (some
// lower leagues have none, so the plain-name fallback gets exercised too).

const t = (id, name, zh, strength) => ({ id, name, zh, strength });

export const LEAGUES = [
  {
    id: 39,
    name: 'Premier League',
    zh: '英超',
    tier: 'TIER1',
    teams: [
      t(42, 'Arsenal', '阿森纳', 1.9),
      t(49, 'Chelsea', '切尔西', 1.6),
      t(40, 'Liverpool', '利物浦', 1.95),
      t(50, 'Manchester City', '曼城', 2.0),
      t(33, 'Manchester United', '曼联', 1.5),
      t(47, 'Tottenham', '热刺', 1.55),
      t(34, 'Newcastle', '纽卡斯尔联', 1.5),
      t(66, 'Aston Villa', '阿斯顿维拉', 1.45),
      t(51, 'Brighton', '布莱顿', 1.35),
      t(48, 'West Ham', '西汉姆联', 1.2),
    ],
  },
  {
    id: 140,
    name: 'La Liga',
    zh: '西甲',
    tier: 'TIER1',
    teams: [
      t(541, 'Real Madrid', '皇家马德里', 2.0),
      t(529, 'Barcelona', '巴塞罗那', 1.95),
      t(530, 'Atletico Madrid', '马德里竞技', 1.6),
      t(536, 'Sevilla', '塞维利亚', 1.2),
      t(548, 'Real Sociedad', '皇家社会', 1.3),
      t(533, 'Villarreal', '比利亚雷亚尔', 1.35),
      t(543, 'Real Betis', '皇家贝蒂斯', 1.3),
      t(531, 'Athletic Club', '毕尔巴鄂竞技', 1.4),
    ],
  },
  {
    id: 135,
    name: 'Serie A',
    zh: '意甲',
    tier: 'TIER1',
    teams: [
      t(505, 'Inter', '国际米兰', 1.85),
      t(489, 'AC Milan', 'AC米兰', 1.6),
      t(496, 'Juventus', '尤文图斯', 1.55),
      t(492, 'Napoli', '那不勒斯', 1.65),
      t(497, 'Roma', '罗马', 1.4),
      t(487, 'Lazio', '拉齐奥', 1.35),
      t(499, 'Atalanta', '亚特兰大', 1.6),
      t(502, 'Fiorentina', '佛罗伦萨', 1.3),
    ],
  },
  {
    id: 78,
    name: 'Bundesliga',
    zh: '德甲',
    tier: 'TIER1',
    teams: [
      t(157, 'Bayern Munich', '拜仁慕尼黑', 2.1),
      t(165, 'Borussia Dortmund', '多特蒙德', 1.7),
      t(173, 'RB Leipzig', 'RB莱比锡', 1.6),
      t(168, 'Bayer Leverkusen', '勒沃库森', 1.75),
      t(162, 'Werder Bremen', '不莱梅', 1.25),
      t(169, 'Eintracht Frankfurt', '法兰克福', 1.45),
      t(172, 'VfB Stuttgart', '斯图加特', 1.5),
      t(161, 'Wolfsburg', '沃尔夫斯堡', 1.2),
    ],
  },
  {
    id: 61,
    name: 'Ligue 1',
    zh: '法甲',
    tier: 'TIER1',
    teams: [
      t(85, 'Paris Saint Germain', '巴黎圣日耳曼', 2.0),
      t(81, 'Marseille', '马赛', 1.5),
      t(80, 'Lyon', '里昂', 1.4),
      t(91, 'Monaco', '摩纳哥', 1.5),
      t(79, 'Lille', '里尔', 1.4),
      t(84, 'Nice', '尼斯', 1.25),
    ],
  },
  {
    id: 88,
    name: 'Eredivisie',
    zh: '荷甲',
    tier: 'TIER2',
    teams: [
      t(194, 'Ajax', '阿贾克斯', 1.6),
      t(197, 'PSV Eindhoven', '埃因霍温', 1.8),
      t(209, 'Feyenoord', '费耶诺德', 1.7),
      t(201, 'AZ Alkmaar', '阿尔克马尔', 1.45),
    ],
  },
  {
    id: 98,
    name: 'J1 League',
    zh: 'J1联赛',
    tier: 'TIER2',
    teams: [
      t(290, 'Kashima Antlers', '鹿岛鹿角', 1.4),
      t(287, 'Urawa Reds', '浦和红钻', 1.35),
      t(294, 'Kawasaki Frontale', '川崎前锋', 1.5),
      t(296, 'Yokohama F. Marinos', '横滨水手', 1.45),
      t(303, 'Vissel Kobe', '神户胜利船', 1.5),
      t(288, 'Gamba Osaka', '大阪钢巴', 1.3),
    ],
  },
  {
    id: 169,
    name: 'Super League',
    zh: '中超',
    tier: 'TIER2',
    teams: [
      t(833, 'Shanghai Port', '上海海港', 1.6),
      t(836, 'Shandong Taishan', '山东泰山', 1.5),
      t(830, 'Beijing Guoan', '北京国安', 1.4),
      t(5728, 'Chengdu Rongcheng', '成都蓉城', 1.45),
      t(831, 'Shanghai Shenhua', '上海申花', 1.45),
      t(847, 'Zhejiang FC', '浙江队', 1.25),
    ],
  },
  {
    id: 188,
    name: 'A-League',
    zh: '澳超',
    tier: 'TIER3',
    teams: [
      t(944, 'Sydney FC', '悉尼FC', 1.45),
      t(945, 'Melbourne Victory', '墨尔本胜利', 1.4),
      t(940, 'Central Coast Mariners', '中央海岸水手', 1.3),
      t(941, 'Wellington Phoenix', '惠灵顿凤凰', 1.25),
    ],
  },
  {
    id: 131,
    name: 'Primera B Metropolitana',
    zh: '',
    tier: 'TIER3',
    teams: [
      t(1950, 'Deportivo Armenio', '', 1.1),
      t(1951, 'Villa San Carlos', '', 1.05),
      t(1952, 'Comunicaciones', '', 1.1),
      t(1953, 'Fenix', '', 1.0),
    ],
  },
];

// Main books first, in the order the page prefers them; the two others only
// appear when a caller asks for every bookmaker.
export const MAIN_BOOKMAKERS = ['Bet365', 'Crown', 'Macauslot', 'Pinnacle'];
export const ALL_BOOKMAKERS = [...MAIN_BOOKMAKERS, 'William Hill', 'SBOBET'];

export const BOOKMAKER_STYLE = {
  Bet365: { margin: 0.055, periodSec: 40 },
  Crown: { margin: 0.045, periodSec: 50 },
  Macauslot: { margin: 0.07, periodSec: 70 },
  Pinnacle: { margin: 0.03, periodSec: 30 },
  'William Hill': { margin: 0.065, periodSec: 90 },
  SBOBET: { margin: 0.05, periodSec: 60 },
};

export const SURNAMES = [
  '王',
  '李',
  '张',
  '刘',
  '陈',
  '杨',
  '黄',
  '赵',
  '周',
  '吴',
  '徐',
  '孙',
  '马',
  '朱',
  '胡',
  '郭',
  '何',
  '林',
  '罗',
  '高',
];
export const PLAYER_NAMES = [
  'Silva',
  'Müller',
  'Rossi',
  'García',
  'Smith',
  'Martin',
  'Kim',
  'Tanaka',
  'Dubois',
  'Jansen',
  'Costa',
  'Novak',
  'Fernández',
  'Kovač',
  'Walker',
  'Moreau',
  'Bernardi',
  'Schmidt',
  'Suzuki',
  'Park',
  'López',
  'Wright',
  'Rodríguez',
  'Zhang',
  'Wang',
  'Li',
  'Nakamura',
  'Hansen',
  'Petrov',
  'Okafor',
];
export const COACHES = [
  'M. Arteta',
  'C. Ancelotti',
  'S. Inzaghi',
  'X. Alonso',
  'L. Enrique',
  'K. Slot',
  'H. Flick',
  'A. Slot',
];
export const FORMATIONS = ['4-3-3', '4-2-3-1', '3-5-2', '4-4-2', '3-4-3', '5-3-2'];

export const EXPERT_NAMES = ['老K看球', '盘口侦探', '数据狂人', '绿茵参谋', '周末军师', '夜猫子看盘'];
