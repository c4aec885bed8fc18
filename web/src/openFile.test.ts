import { describe, expect, it } from 'vitest';
import { projectRelative } from './openFile';

describe("a turn's file as the project names it", () => {
  it.each([
    ['src/a.ts', 'src/a.ts'],
    ['/work/shop/src/a.ts', 'src/a.ts'],
    ['/work/shop-other/a.ts', null],
    ['/data/worktrees/shop/Korn/src/a.ts', null],
    ['../outside.ts', null],
    ['/work/shop/../etc/passwd', null],
    ['/work/shop/', null],
    ['', null],
  ])('%s → %s', (path, want) => {
    expect(projectRelative('/work/shop/', path)).toBe(want);
  });
});
