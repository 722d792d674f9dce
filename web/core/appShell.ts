// The application shell's fixed parts: the window roles of the one page, the
// main window's views, the title, the keys that belong to one signed-in
// account, and the build's edition flag. No Vue here.

export const APP_TITLE = 'KAVELTROPellarine';

export type WindowRole = 'main' | 'widget' | 'radar';
export type ViewId = 'board' | 'write' | 'stream' | 'settings' | 'ledger';

export const VIEW_LABELS: Readonly<Record<ViewId, string>> = {
  board: '看盘',
  write: '写分析',
  stream: '推流',
  settings: '设置',
  ledger: '战绩账本',
};

/** Local-storage keys of one signed-in account; removed at sign-out and account switch. */
export const SESSION_SCOPED_KEYS: readonly string[] = [
  'mrv-widget-open',
  'mrv-quant-pick',
  'mrv-stream-target',
  'kavelt.radar.hits.v1',
  'kavelt.radar.locate',
  'kavelt.radar.clear',
];

const DOMESTIC_EDITION = true;

/** This build serves the domestic edition of the service. */
export function isDomesticEdition(): boolean {
  return DOMESTIC_EDITION;
}

function viewParam(search: string): string | null {
  return new URLSearchParams(search).get('view');
}

/** The window role from the page address's query (`location.search`). */
export function windowRoleOf(search: string): WindowRole {
  const view = viewParam(search);
  return view === 'widget' || view === 'radar' ? view : 'main';
}

/** The first view a main window was asked for: "write" and "stream" only. */
export function requestedViewOf(search: string): 'write' | 'stream' | null {
  const view = viewParam(search);
  return view === 'write' || view === 'stream' ? view : null;
}

export function documentTitle(role: WindowRole, ready: boolean, signedIn: boolean, view: ViewId): string {
  if (role === 'widget') return `${APP_TITLE} · 实时比分`;
  if (role === 'radar') return `${APP_TITLE} · 异动雷达`;
  return ready && signedIn ? `${APP_TITLE} · ${VIEW_LABELS[view]}` : APP_TITLE;
}

export function removeSessionScopedKeys(storage: Storage = localStorage): void {
  for (const key of SESSION_SCOPED_KEYS) {
    try {
      storage.removeItem(key);
    } catch {
      // A storage that refuses one key must not keep the others.
    }
  }
}
