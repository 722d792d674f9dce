// The two extra windows of the main window: the live-score widget and the
// radar window. Each is created once and focused when asked for again.

import {
  closeWindow,
  createWindow,
  errorText,
  focusWindow,
  getAllWindows,
  type WindowOptions,
} from './bridge';
import { APP_TITLE } from './appShell';

export const WIDGET_OPEN_KEY = 'mrv-widget-open';
export const WIDGET_LABEL = 'widget';
export const RADAR_LABEL = 'radar';
type ExtraWindowLabel = typeof WIDGET_LABEL | typeof RADAR_LABEL;

// Used when the screen does not tell its available width.
const FALLBACK_SCREEN_WIDTH = 1440;

function availableWidth(): number {
  const width = typeof screen === 'undefined' ? undefined : screen.availWidth;
  return typeof width === 'number' && width > 0 ? width : FALLBACK_SCREEN_WIDTH;
}

function availableHeight(): number | null {
  const height = typeof screen === 'undefined' ? undefined : screen.availHeight;
  return typeof height === 'number' && height > 0 ? height : null;
}

/** A box on the screen, in screen pixels. */
export interface ScreenBox {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** Where an element of this window's page lies on the screen. */
export function screenBoxOf(el: Element): ScreenBox {
  const r = el.getBoundingClientRect();
  // The page starts below the window's title bar, where the frame has one.
  const left = window.screenX + Math.max(0, (window.outerWidth - window.innerWidth) / 2);
  const top = window.screenY + Math.max(0, window.outerHeight - window.innerHeight);
  return { left: left + r.left, top: top + r.top, right: left + r.right, bottom: top + r.bottom };
}

function overlaps(a: ScreenBox, b: ScreenBox): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Space kept between a placed window and what it keeps clear of.
const GAP = 8;

/**
 * Where a window of `width` × `height` goes: at `preferred` unless that
 * covers one of `keepClear`, else at the nearest place beside, above or
 * below those boxes that covers none of them and stays on the screen. The
 * boxes come most important first: where no place on the screen clears them
 * all, the last ones are given up one by one; with none left, `preferred`.
 */
export function placeWindow(
  width: number,
  height: number,
  preferred: { x: number; y: number },
  keepClear: readonly ScreenBox[],
  screenWidth: number,
  screenHeight: number | null,
): { x: number; y: number } {
  const xs = [
    preferred.x,
    ...keepClear.flatMap((b) => [Math.floor(b.left) - width - GAP, Math.ceil(b.right) + GAP]),
  ];
  const ys = [
    preferred.y,
    ...keepClear.flatMap((b) => [Math.ceil(b.bottom) + GAP, Math.floor(b.top) - height - GAP]),
  ];
  const onScreen = ({ x, y }: { x: number; y: number }) =>
    x >= 0 && x + width <= screenWidth && y >= 0 && (screenHeight === null || y + height <= screenHeight);
  const candidates = xs
    .flatMap((x) => ys.map((y) => ({ x, y })))
    .filter(onScreen)
    .sort((a, b) => distance(a, preferred) - distance(b, preferred));
  for (let kept = keepClear.length; kept > 0; kept--) {
    const boxes = keepClear.slice(0, kept);
    const free = candidates.find(
      ({ x, y }) =>
        !boxes.some((b) => overlaps({ left: x, top: y, right: x + width, bottom: y + height }, b)),
    );
    if (free) return free;
  }
  return preferred;
}

function distance(a: { x: number; y: number }, b: { x: number; y: number }): number {
  return Math.abs(a.x - b.x) + Math.abs(a.y - b.y);
}

type ExtraWindowKind = Omit<WindowOptions, 'x' | 'y' | 'alwaysOnTop' | 'resizable'> & {
  /** Its usual place: this far left of the screen's right edge, this far down. */
  fromRight: number;
  top: number;
};

const KINDS: Record<ExtraWindowLabel, ExtraWindowKind> = {
  [WIDGET_LABEL]: {
    label: WIDGET_LABEL,
    url: 'index.html?view=widget',
    title: `${APP_TITLE} · 实时比分`,
    width: 380,
    height: 480,
    minWidth: 300,
    minHeight: 240,
    fromRight: 396,
    top: 96,
  },
  [RADAR_LABEL]: {
    label: RADAR_LABEL,
    url: 'index.html?view=radar',
    title: `${APP_TITLE} · 异动雷达`,
    width: 460,
    height: 560,
    minWidth: 360,
    minHeight: 320,
    fromRight: 480,
    top: 120,
  },
};

// An extra window at its usual place near the screen's top right, or clear
// of `keepClear` (see placeWindow): the account menu first, since an
// always-on-top window over "退出登录" keeps the user from signing out, then
// the other extra window.
export function extraWindowOptions(
  label: ExtraWindowLabel,
  screenWidth = availableWidth(),
  keepClear: readonly ScreenBox[] = [],
  screenHeight = availableHeight(),
): WindowOptions {
  const { fromRight, top, ...kind } = KINDS[label];
  const preferred = { x: Math.max(8, screenWidth - fromRight), y: top };
  const { x, y } = placeWindow(kind.width, kind.height, preferred, keepClear, screenWidth, screenHeight);
  return { ...kind, x, y, alwaysOnTop: true, resizable: true };
}

async function windowExists(label: string): Promise<boolean> {
  return (await getAllWindows()).includes(label);
}

/**
 * Whether the window `label` is open, asked of the shell at most once per
 * `everyMs`; an unanswered question counts as open. For traffic meant only
 * for that window, which costs the sender even when nobody receives it.
 */
export function windowWatch(label: string, everyMs = 1000): () => Promise<boolean> {
  let asked: { at: number; open: Promise<boolean> } | null = null;
  return () => {
    const now = Date.now();
    if (!asked || now - asked.at >= everyMs || now < asked.at) {
      asked = { at: now, open: windowExists(label).catch(() => true) };
    }
    return asked.open;
  };
}

function setStored(key: string, value: string): void {
  try {
    localStorage.setItem(key, value);
  } catch {
    // Reopening at the next start is a convenience; the window still opens.
  }
}

// Where this page put each extra window it created, kept while the window
// is open: the other one is placed clear of it. A window the user moved
// since is kept clear of where it was put.
const placed = new Map<string, ScreenBox>();

// The open of each label in flight. A second open (a double click, or a click
// while the widget reopens at start) waits for it: asked at the same time,
// both would find no window and the second creation would be refused.
const opening = new Map<string, Promise<string | null>>();

// Creates the window, clear of `keepClear` and of the other open extra
// windows, or focuses it when it exists; answers the text to show under the
// header, or null.
function openOrFocus(
  label: ExtraWindowLabel,
  keepClear: ScreenBox | null,
  errorPrefix: string,
  before: () => void,
): Promise<string | null> {
  const previous = opening.get(label);
  const run = (previous ?? Promise.resolve(null)).then(() =>
    openOrFocusNow(label, keepClear, errorPrefix, before),
  );
  opening.set(label, run);
  const clear = () => {
    if (opening.get(label) === run) opening.delete(label);
  };
  run.then(clear, clear);
  return run;
}

async function openOrFocusNow(
  label: ExtraWindowLabel,
  keepClear: ScreenBox | null,
  errorPrefix: string,
  before: () => void,
): Promise<string | null> {
  let creating = false;
  try {
    const open = await getAllWindows();
    for (const known of [...placed.keys()]) if (!open.includes(known)) placed.delete(known);
    if (open.includes(label)) {
      before();
      await focusWindow(label);
      return null;
    }
    before();
    creating = true;
    const others = [...placed].filter(([other]) => other !== label).map(([, box]) => box);
    const chosen = extraWindowOptions(label, availableWidth(), [
      ...(keepClear ? [keepClear] : []),
      ...others,
    ]);
    await createWindow(chosen);
    if (chosen.x !== undefined && chosen.y !== undefined) {
      placed.set(label, {
        left: chosen.x,
        top: chosen.y,
        right: chosen.x + chosen.width,
        bottom: chosen.y + chosen.height,
      });
    }
    return null;
  } catch (e) {
    // The host rejects a creation with the window's own error text.
    return creating ? errorPrefix + errorText(e) : errorText(e);
  }
}

/**
 * Opens (or focuses) the live-score widget, clear of `keepClear` (the
 * account menu's reach) and of the radar window; answers an error text or
 * null.
 */
export function openWidgetWindow(keepClear: ScreenBox | null = null): Promise<string | null> {
  return openOrFocus(WIDGET_LABEL, keepClear, '小组件创建失败：', () => setStored(WIDGET_OPEN_KEY, '1'));
}

/**
 * Opens (or focuses) the radar window, clear of `keepClear` (the account
 * menu) and of the widget; answers an error text or null.
 */
export function openRadarWindow(keepClear: ScreenBox | null = null): Promise<string | null> {
  return openOrFocus(RADAR_LABEL, keepClear, '雷达小窗创建失败：', () => undefined);
}

/** Closes both extra windows where they exist; never fails. */
export async function closeExtraWindows(): Promise<void> {
  let labels: string[] = [];
  try {
    labels = await getAllWindows();
  } catch {
    return;
  }
  await Promise.all(
    [WIDGET_LABEL, RADAR_LABEL]
      .filter((label) => labels.includes(label))
      .map((label) => closeWindow(label).catch(() => undefined)),
  );
}
