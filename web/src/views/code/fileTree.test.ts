import { describe, expect, it } from 'vitest';
import { listingsAfter, nameProblem, openAfter, parentOf, touchedFolders, treeRows, type TreeItem } from './fileTree';

const item = (name: string, dir = false): TreeItem => ({ name, dir, size: 0 });

describe('the tree', () => {
  it('lists each open folder under it, at its depth', () => {
    const listings = {
      '': [item('src', true), item('docs', true), item('a.md')],
      src: [item('lib', true), item('main.ts')],
      'src/lib': [item('x.ts')],
    };
    const rows = treeRows(listings, new Set(['src', 'src/lib']));
    expect(rows.map((r) => [r.path, r.depth, r.open])).toEqual([
      ['src', 0, true],
      ['src/lib', 1, true],
      ['src/lib/x.ts', 2, false],
      ['src/main.ts', 1, false],
      ['docs', 0, false],
      ['a.md', 0, false],
    ]);
    // A closed folder hides what it holds, even when listed before.
    expect(treeRows(listings, new Set(['src/lib'])).map((r) => r.path)).toEqual(['src', 'docs', 'a.md']);
  });

  it.each([
    ['', false, 'codeNameEmpty'],
    ['  ', true, 'codeNameEmpty'],
    ['a/b', false, 'codeNameSlash'],
    ['a/b', true, null],
    ['..', false, 'codeNameBad'],
    ['x/../../etc', true, 'codeNameBad'],
    ['a//b', true, 'codeNameBad'],
    ['a\\b', false, 'codeNameBad'],
    ['new.ts', false, null],
  ])('name %j (nested %s)', (name, nested, problem) => {
    expect(nameProblem(name, nested)).toBe(problem);
  });

  it('a rename or the Trash moves the open folders and drops stale listings', () => {
    const open = new Set(['src', 'src/lib', 'srcx', 'docs']);
    expect([...openAfter(open, 'src', 'code')].sort()).toEqual(['code', 'code/lib', 'docs', 'srcx']);
    expect([...openAfter(open, 'src', null)].sort()).toEqual(['docs', 'srcx']);
    const listings = { '': [item('src', true)], src: [], 'src/lib': [], srcx: [] };
    expect(Object.keys(listingsAfter(listings, 'src')).sort()).toEqual(['', 'srcx']);
    expect(touchedFolders('src/a.ts', 'lib/b/a.ts', 'top.md')).toEqual(['src', 'lib/b', '']);
    expect(parentOf('a')).toBe('');
  });
});
