// Analysis tags the server puts on a match, turned into ordered, labelled
// tags that point at the detail tab holding their evidence.
import { lookupMessage } from './messages';

export type TagTone = 'positive' | 'warning' | 'neutral';
export type TagTarget = 'odds' | 'odds-history' | 'recent-form' | 'h2h' | 'lineups' | 'analysis';

export interface MatchTag {
  code: string;
  priority: number;
  label: string;
  tone: TagTone;
  target: TagTarget;
}

export interface TagGroup {
  tone: TagTone;
  tags: MatchTag[];
  minPriority: number;
}

// Catalogue order matters: it gives the default priority of a code.
export const TAG_CATALOGUE: ReadonlyArray<{ code: string; tone: TagTone; target: TagTarget }> = [
  { code: 'WEAK_FAVORITE', tone: 'positive', target: 'odds' },
  { code: 'H2H_DOMINANCE', tone: 'positive', target: 'h2h' },
  { code: 'FORM_TURNING', tone: 'positive', target: 'recent-form' },
  { code: 'LINE_MOVE', tone: 'warning', target: 'odds-history' },
  { code: 'ODDS_ANOMALY', tone: 'warning', target: 'analysis' },
  { code: 'BOOKMAKER_DIVERGENCE', tone: 'warning', target: 'odds' },
  { code: 'LINEUP_SHOCK', tone: 'warning', target: 'lineups' },
  { code: 'FIXTURE_CONGESTION', tone: 'warning', target: 'recent-form' },
  { code: 'SAME_ODDS_HISTORY', tone: 'neutral', target: 'odds-history' },
];

export const TONE_ORDER: readonly TagTone[] = ['positive', 'warning', 'neutral'];
export const DEFAULT_TOP_TAGS = 2;
const DEFAULT_PRIORITY_BASE = 99;

export function normalizeTagCode(value: unknown): string | null {
  if (typeof value !== 'string') return null;
  const code = value.trim().toUpperCase().replace(/-/g, '_');
  return code === '' ? null : code;
}

export function normalizeTags(raw: unknown): MatchTag[] {
  if (!Array.isArray(raw) || raw.length === 0) return [];
  // Map keeps each code at the position of its first appearance.
  const priorities = new Map<string, number>();
  for (const entry of raw) {
    const isObj = entry !== null && typeof entry === 'object';
    const code = normalizeTagCode(isObj ? (entry as { code?: unknown }).code : entry);
    const index = code === null ? -1 : TAG_CATALOGUE.findIndex((t) => t.code === code);
    if (code === null || index < 0) continue;
    const given = isObj ? (entry as { priority?: unknown }).priority : undefined;
    const priority =
      typeof given === 'number' && Number.isFinite(given) ? given : DEFAULT_PRIORITY_BASE + index;
    const held = priorities.get(code);
    if (held === undefined || priority < held) priorities.set(code, priority);
  }
  return [...priorities]
    .sort((a, b) => a[1] - b[1])
    .map(([code, priority]) => {
      const { tone, target } = TAG_CATALOGUE.find((t) => t.code === code)!;
      return { code, priority, label: lookupMessage(`tag.${code}`), tone, target };
    });
}

export function topTags(raw: unknown, count = DEFAULT_TOP_TAGS): MatchTag[] {
  return normalizeTags(raw).slice(0, Math.max(0, count));
}

export function groupTagsByTone(tags: readonly MatchTag[] | null | undefined): TagGroup[] {
  if (!tags || tags.length === 0) return [];
  const groups = new Map<TagTone, MatchTag[]>();
  for (const tag of tags) {
    const list = groups.get(tag.tone);
    if (list) list.push(tag);
    else groups.set(tag.tone, [tag]);
  }
  return [...groups]
    .map(([tone, list]) => {
      const sorted = [...list].sort((a, b) => a.priority - b.priority);
      return { tone, tags: sorted, minPriority: sorted[0].priority };
    })
    .sort((a, b) => a.minPriority - b.minPriority || TONE_ORDER.indexOf(a.tone) - TONE_ORDER.indexOf(b.tone));
}
