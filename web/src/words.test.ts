import { describe, expect, it } from 'vitest';
import { EFFORTS, PERMISSIONS } from './setup';
import { en, th } from './texts';
import { effortWord, permissionWord } from './words';

describe('effort and permission words', () => {
  it.each([
    ['', 'Program default', 'ค่าเริ่มต้นของโปรแกรม'],
    ['high', 'High', 'สูง'],
    ['max', 'Maximum', 'สูงสุด'],
    ['turbo', 'turbo', 'turbo'],
  ])('effort %j reads %j and %j', (value, english, thai) => {
    expect(effortWord(value, en)).toBe(english);
    expect(effortWord(value, th)).toBe(thai);
  });

  it("a task without its own effort takes the member's", () => {
    expect(effortWord('', en, 'memberDefault')).toBe('Member default');
  });

  it.each([
    ['', 'Program default'],
    ['acceptEdits', 'Accept file edits'],
    ['accept-edits', 'Accept file edits'],
    ['bypassPermissions', 'Never ask (every action allowed)'],
    ['workspace-write', 'Write in the workspace'],
    ['custom-mode', 'custom-mode'],
  ])('permission %j reads %j', (value, english) => expect(permissionWord(value, en)).toBe(english));

  // Every value the dialogs offer reads as a word, not the program's own spelling, in both languages.
  const offered = [
    ...EFFORTS.map((v) => ['effort', v, effortWord] as const),
    ...Object.values(PERMISSIONS)
      .flat()
      .map((v) => ['permission', v, permissionWord] as const),
  ];
  it.each(offered)('%s %j has a word', (_kind, value, word) => {
    for (const texts of [en, th]) {
      expect(word(value, texts)).not.toBe(value);
      expect(word(value, texts).trim()).not.toBe('');
    }
    expect(word(value, th)).not.toBe(word(value, en));
  });
});
