import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  closeExtraWindows,
  extraWindowOptions,
  openRadarWindow,
  openWidgetWindow,
  type ScreenBox,
} from './extraWindows';
import { installFakeBridge, trackWindows } from './testing/fakeBridge';

// The account menu of a 1280 px main window at the screen's left edge.
const MENU = { left: 1074, top: 56, right: 1264, bottom: 250 };
// The account area and menu of a main window maximized on a 1600 × 1000 screen.
const MAXIMIZED_MENU = { left: 1354, top: 8, right: 1584, bottom: 227 };

const boxOf = (o: { x?: number; y?: number; width: number; height: number }): ScreenBox => ({
  left: o.x!,
  top: o.y!,
  right: o.x! + o.width,
  bottom: o.y! + o.height,
});
const overlap = (a: ScreenBox, b: ScreenBox) =>
  a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('extra window placement', () => {
  it.each([
    ['radar, no menu to keep clear', 'radar', [], 1000, { x: 1120, y: 120 }],
    [
      'radar, a menu out of its way',
      'radar',
      [{ left: 100, top: 56, right: 290, bottom: 250 }],
      1000,
      { x: 1120, y: 120 },
    ],
    ['radar, a menu under its default place: below the menu', 'radar', [MENU], 1000, { x: 1120, y: 258 }],
    ['radar, below does not fit the screen: left of the menu', 'radar', [MENU], 768, { x: 606, y: 120 }],
    ['radar, the screen height unknown: below the menu', 'radar', [MENU], null, { x: 1120, y: 258 }],
    ['widget, no menu to keep clear', 'widget', [], 1000, { x: 1204, y: 96 }],
    [
      'widget, the menu of a maximized main window: below it',
      'widget',
      [MAXIMIZED_MENU],
      1000,
      { x: 1204, y: 235 },
    ],
    [
      'radar beside the widget below the menu: left of the widget',
      'radar',
      [MAXIMIZED_MENU, { left: 1204, top: 235, right: 1584, bottom: 715 }],
      1000,
      { x: 736, y: 120 },
    ],
    [
      'no room to clear the other window too: the menu still kept clear',
      'widget',
      [MAXIMIZED_MENU, { left: 0, top: 0, right: 1600, bottom: 1000 }],
      1000,
      { x: 1204, y: 235 },
    ],
  ] as const)('%s', (_, label, keepClear, height, place) => {
    const o = extraWindowOptions(label, 1600, keepClear, height);
    expect({ x: o.x, y: o.y }).toEqual(place);
  });
});

describe('opening both extra windows', () => {
  afterEach(async () => {
    await closeExtraWindows();
    vi.unstubAllGlobals();
  });

  // In either order, on the screen of a maximized main window: the second
  // keeps clear of the first and both of the account menu.
  it.each([
    ['widget', 'radar'],
    ['radar', 'widget'],
  ])('%s first, then %s', async (first, second) => {
    vi.stubGlobal('screen', { availWidth: 1600, availHeight: 1000 });
    const bridge = installFakeBridge();
    trackWindows(bridge, ['main']);
    const open = (label: string) =>
      label === 'widget' ? openWidgetWindow(MAXIMIZED_MENU) : openRadarWindow(MAXIMIZED_MENU);
    expect(await open(first)).toBeNull();
    expect(await open(second)).toBeNull();
    const [a, b] = bridge
      .callsOf('plugin:webview|create_webview_window')
      .map((c) => boxOf(c.options as { x: number; y: number; width: number; height: number }));
    expect(overlap(a, b)).toBe(false);
    expect(overlap(a, MAXIMIZED_MENU) || overlap(b, MAXIMIZED_MENU)).toBe(false);
  });
});
