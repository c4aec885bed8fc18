import { describe, expect, it } from 'vitest';
import { clampHeight, PANEL_MIN } from './PanelSplitter';

describe('clampHeight', () => {
  it.each([
    [300, 800, 300],
    [50, 800, PANEL_MIN], // never smaller than the panel's least
    [790, 800, 680], // the editor keeps its part
    [400, 200, PANEL_MIN], // an area too small for both still shows the panel
  ])('%i in an area of %i is %i', (height, area, want) => {
    expect(clampHeight(height, area)).toBe(want);
  });
});
