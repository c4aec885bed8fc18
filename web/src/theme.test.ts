// The primary button's text against its background, in each theme, as the style sheet sets them:
// WCAG AA asks 4.5:1 for normal text, resting and hovered.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

const css = readFileSync(new URL('./styles.css', import.meta.url), 'utf8');

// The variables of the first rule with this selector.
function variables(selector: string): Record<string, string> {
  const at = css.indexOf(`${selector} {`);
  const body = css.slice(at, css.indexOf('}', at));
  return Object.fromEntries([...body.matchAll(/(--[\w-]+):\s*(#[0-9a-f]{6})\s*;/gi)].map((m) => [m[1], m[2]]));
}

function rgb(hex: string): number[] {
  return [1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16));
}

function luminance([r, g, b]: number[]): number {
  const lin = (c: number) => (c / 255 <= 0.03928 ? c / 255 / 12.92 : ((c / 255 + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

function ratio(a: number[], b: number[]): number {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('primary button contrast', () => {
  const light = variables(':root');
  const themes: Array<[string, Record<string, string>]> = [
    ['light', light],
    ['dark', { ...light, ...variables(":root[data-theme='dark']") }],
  ];
  // The hover mixes the accent with black, as .button-primary:hover says.
  const hover = css.match(/\.button-primary:hover\s*{[^}]*color-mix\(in srgb, var\(--accent\) (\d+)%, black\)/);

  it('reads the hover mix from the style sheet', () => expect(hover).not.toBeNull());

  it.each(themes)('%s theme reaches 4.5:1', (_name, vars) => {
    const accent = rgb(vars['--accent']);
    const text = rgb(vars['--accent-fg']);
    const share = Number(hover![1]) / 100;
    const hovered = accent.map((c) => Math.round(c * share));
    expect(ratio(accent, text)).toBeGreaterThanOrEqual(4.5);
    expect(ratio(hovered, text)).toBeGreaterThanOrEqual(4.5);
  });
});
