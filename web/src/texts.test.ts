import { describe, expect, it, vi } from 'vitest';
import { countText, directionOf, en, format, hasTexts, isTextLanguage, loadTexts, textsFor, th } from './texts';

describe('text tables', () => {
  it('Thai and English have the same keys, none empty', () => {
    expect(Object.keys(th).sort()).toEqual(Object.keys(en).sort());
    for (const [key, value] of [...Object.entries(en), ...Object.entries(th)]) {
      expect(value.trim(), key).not.toBe('');
    }
  });

  it('placeholders match between the two tables', () => {
    const holes = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
    for (const key of Object.keys(en) as Array<keyof typeof en>) {
      expect(holes(th[key]), key).toEqual(holes(en[key]));
    }
  });

  it.each([
    ['th', th.allProjects],
    ['en', en.allProjects],
    ['fr', en.allProjects], // not shipped and not loaded: English
    ['', en.allProjects],
  ])('textsFor(%j) picks its table', (lang, expected) => {
    expect(textsFor(lang).allProjects).toBe(expected);
  });

  it('a language without a module stays unloaded and falls back to English', async () => {
    expect(await loadTexts('zz')).toBe(false);
    expect(hasTexts('zz')).toBe(false);
    expect(textsFor('zz')).toBe(en);
    expect(await loadTexts('th')).toBe(true);
  });

  it.each([
    ['th', true],
    ['en', true],
    ['de', true],
    ['ar', true],
    ['zz', false],
    ['', false],
  ])('isTextLanguage(%j) is %s', (lang, expected) => {
    expect(isTextLanguage(lang)).toBe(expected);
  });

  // Each name in its own tongue makes WebKit read that locale's data; the page holds none of it until
  // a list of languages is shown.
  it('loading the tables names no language', async () => {
    const names = vi.spyOn(Intl, 'DisplayNames');
    try {
      vi.resetModules();
      await import('./texts');
      expect(names).not.toHaveBeenCalled();
    } finally {
      names.mockRestore();
    }
  });
});

it.each([
  ['ar', 'rtl'],
  ['fa', 'rtl'],
  ['he', 'rtl'],
  ['ur', 'rtl'],
  ['en', 'ltr'],
  ['th', 'ltr'],
  ['ja', 'ltr'],
  ['de', 'ltr'],
  ['', 'ltr'],
])('%j runs %s', (lang, dir) => {
  expect(directionOf(lang)).toBe(dir);
});

describe('format and counts', () => {
  it('fills known names and leaves unknown ones', () => {
    expect(format('{n} of {total} ({x})', { n: 2, total: 5 })).toBe('2 of 5 ({x})');
  });

  it.each([
    [en, 0, '0 members'],
    [en, 1, '1 member'],
    [en, 2, '2 members'],
    [th, 1, 'สมาชิก 1 คน'],
    [th, 3, 'สมาชิก 3 คน'],
  ])('member count %#', (texts, n, expected) => {
    expect(countText(texts, 'memberCount', n)).toBe(expected);
  });

  it.each([
    [1, 'Send 1 part'],
    [3, 'Send 3 parts'],
  ])('picked parts to send %#', (n, expected) => {
    expect(countText(en, 'liveSend', n)).toBe(expected);
  });
});
