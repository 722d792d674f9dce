import { describe, expect, it } from 'vitest';
import { radarWindowOptions } from './extraWindows';

// The account menu of a 1280 px main window at the screen's left edge.
const MENU = { left: 1074, top: 56, right: 1264, bottom: 250 };

describe('radar window placement', () => {
  it.each([
    ['no menu to keep clear', 1600, null, 1000, { x: 1120, y: 120 }],
    [
      'a menu out of its way',
      1600,
      { left: 100, top: 56, right: 290, bottom: 250 },
      1000,
      { x: 1120, y: 120 },
    ],
    ['a menu under its default place: below the menu', 1600, MENU, 1000, { x: 1120, y: 258 }],
    ['below does not fit the screen: left of the menu', 1600, MENU, 768, { x: 606, y: 120 }],
    ['the screen height unknown: below the menu', 1600, MENU, null, { x: 1120, y: 258 }],
  ])('%s', (_, width, keepClear, height, place) => {
    const o = radarWindowOptions(width, keepClear, height);
    expect({ x: o.x, y: o.y }).toEqual(place);
    expect([o.width, o.height]).toEqual([460, 560]);
  });
});
