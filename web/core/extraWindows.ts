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

export function widgetWindowOptions(screenWidth = availableWidth()): WindowOptions {
  return {
    label: WIDGET_LABEL,
    url: 'index.html?view=widget',
    title: `${APP_TITLE} · 实时比分`,
    width: 380,
    height: 480,
    minWidth: 300,
    minHeight: 240,
    x: Math.max(8, screenWidth - 396),
    y: 96,
    alwaysOnTop: true,
    resizable: true,
  };
}

/**
 * The radar window at the screen's top right, unless it would come down over
 * `keepClear` (the account menu it is opened from, with "退出登录" in it):
 * always on top, it would keep the user from signing out. It then goes below
 * that box, or to its left when the screen is not tall enough.
 */
export function radarWindowOptions(
  screenWidth = availableWidth(),
  keepClear: ScreenBox | null = null,
  screenHeight = availableHeight(),
): WindowOptions {
  const width = 460;
  const height = 560;
  let x = Math.max(8, screenWidth - 480);
  let y = 120;
  if (keepClear && overlaps({ left: x, top: y, right: x + width, bottom: y + height }, keepClear)) {
    const below = Math.ceil(keepClear.bottom) + 8;
    if (screenHeight === null || below + height <= screenHeight) y = below;
    else x = Math.max(8, Math.floor(keepClear.left) - width - 8);
  }
  return {
    label: RADAR_LABEL,
    url: 'index.html?view=radar',
    title: `${APP_TITLE} · 异动雷达`,
    width,
    height,
    minWidth: 360,
    minHeight: 320,
    x,
    y,
    alwaysOnTop: true,
    resizable: true,
  };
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

// The open of each label in flight. A second open (a double click, or a click
// while the widget reopens at start) waits for it: asked at the same time,
// both would find no window and the second creation would be refused.
const opening = new Map<string, Promise<string | null>>();

// Creates the window, or focuses it when it exists; answers the text to show
// under the header, or null.
function openOrFocus(
  options: WindowOptions,
  errorPrefix: string,
  before: () => void,
): Promise<string | null> {
  const previous = opening.get(options.label);
  const run = (previous ?? Promise.resolve(null)).then(() => openOrFocusNow(options, errorPrefix, before));
  opening.set(options.label, run);
  const clear = () => {
    if (opening.get(options.label) === run) opening.delete(options.label);
  };
  run.then(clear, clear);
  return run;
}

async function openOrFocusNow(
  options: WindowOptions,
  errorPrefix: string,
  before: () => void,
): Promise<string | null> {
  let creating = false;
  try {
    if (await windowExists(options.label)) {
      before();
      await focusWindow(options.label);
      return null;
    }
    before();
    creating = true;
    await createWindow(options);
    return null;
  } catch (e) {
    // The host rejects a creation with the window's own error text.
    return creating ? errorPrefix + errorText(e) : errorText(e);
  }
}

/** Opens (or focuses) the live-score widget; answers an error text or null. */
export function openWidgetWindow(): Promise<string | null> {
  return openOrFocus(widgetWindowOptions(), '小组件创建失败：', () => setStored(WIDGET_OPEN_KEY, '1'));
}

/**
 * Opens (or focuses) the radar window, clear of `keepClear` (see
 * radarWindowOptions); answers an error text or null.
 */
export function openRadarWindow(keepClear: ScreenBox | null = null): Promise<string | null> {
  return openOrFocus(radarWindowOptions(availableWidth(), keepClear), '雷达小窗创建失败：', () => undefined);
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
