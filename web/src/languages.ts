// The 27 interface languages the desk knows, in its order; the page has texts for only some of
// them, and the others are offered marked as such (the page then shows English).

export const LANGUAGE_CODES = [
  'th',
  'en',
  'zh-Hans',
  'zh-Hant',
  'ja',
  'ko',
  'vi',
  'id',
  'ms',
  'fil',
  'hi',
  'bn',
  'es',
  'pt-BR',
  'fr',
  'de',
  'it',
  'nl',
  'pl',
  'ru',
  'uk',
  'tr',
  'sw',
  'ar',
  'fa',
  'he',
  'ur',
] as const;

// One of the 27 codes, exactly as the desk compares them.
export function isLangCode(code: unknown): code is string {
  return typeof code === 'string' && (LANGUAGE_CODES as readonly string[]).includes(code);
}

export interface LanguageChoice {
  code: string;
  name: string; // in the language itself
  translated: boolean;
}

const OWN_NAMES: Record<string, string> = { th: 'ไทย', en: 'English' };

export function languageName(code: string): string {
  if (OWN_NAMES[code]) return OWN_NAMES[code];
  try {
    return new Intl.DisplayNames([code], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

// Every code in the desk's order; `translated` tells which the page has texts for. A saved code
// outside the list (an older setting) is kept at the end, so the choice shows what is in force.
export function languageChoices(translated: (code: string) => boolean, current = ''): LanguageChoice[] {
  const codes: string[] = [...LANGUAGE_CODES];
  if (current && !codes.includes(current)) codes.push(current);
  return codes.map((code) => ({ code, name: languageName(code), translated: translated(code) }));
}
