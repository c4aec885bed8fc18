import { describe, expect, it } from 'vitest';
import { keptTabs } from './views/ViewTabs';

// Which view tabs stay in the bar's row beside the More button; the rest go into its menu.
describe('keptTabs', () => {
  const widths = [100, 100, 100, 100, 100];
  it.each([
    // room, current, kept
    [350, 0, [true, true, true, false, false]],
    [350, 1, [true, true, true, false, false]],
    // The current view stays in the row in place of the last that would fit.
    [350, 4, [true, true, false, false, true]],
    [450, 3, [true, true, true, true, false]],
    // Too narrow for any but the current one.
    [120, 2, [false, false, true, false, false]],
    // No current view among the tabs: the first that fit.
    [250, -1, [true, true, false, false, false]],
  ])('in %i pixels with tab %i current', (room, current, kept) => {
    expect(keptTabs(widths, 50, room, current)).toEqual(kept);
  });

  it('keeps the row in order: once one does not fit, no later narrower one jumps in', () => {
    expect(keptTabs([100, 200, 20], 50, 200, -1)).toEqual([true, false, false]);
  });
});
