import { describe, expect, it } from 'vitest';
import { LANGUAGE_CODES } from './languages';
import { en, type Texts } from './texts';

// The page's languages besides Thai and English (whose texts are texts.ts itself); a text lands
// with all of them.
const CODES = LANGUAGE_CODES.filter((c) => c !== 'th' && c !== 'en');

const modules = import.meta.glob<{ default: Partial<Texts> }>('./lang/*.ts', { eager: true });
const tableOf = (code: string) => modules[`./lang/${code}.ts`]?.default;
const holes = (s: string) => (s.match(/\{\w+\}/g) ?? []).sort();
const keys = Object.keys(en) as Array<keyof Texts>;

describe('language modules', () => {
  it('are the 25 languages, no more', () => {
    expect(Object.keys(modules).sort()).toEqual(CODES.map((c) => `./lang/${c}.ts`).sort());
  });

  it.each(CODES)('%s has every English text, none empty', (code) => {
    const table = tableOf(code) ?? {};
    expect(
      keys.filter((k) => !(k in table)),
      'missing',
    ).toEqual([]);
    expect(
      keys.filter((k) => k in table && !table[k]?.trim()),
      'empty',
    ).toEqual([]);
  });

  it.each(CODES)('%s keeps no text that English no longer has', (code) => {
    expect(Object.keys(tableOf(code) ?? {}).filter((k) => !(k in en))).toEqual([]);
  });

  it.each(CODES)('%s has exactly the placeholders of English', (code) => {
    const table = tableOf(code) ?? {};
    const differ = keys
      .filter((k) => typeof table[k] === 'string' && holes(table[k]).join() !== holes(en[k]).join())
      .map((k) => `${k}: ${table[k]}`);
    expect(differ).toEqual([]);
  });
});
