import { describe, expect, it } from 'vitest';
import { en } from '../../texts';
import {
  asPointChanges,
  asPoints,
  asRestoreDone,
  patchSides,
  pointFolders,
  pointsMoved,
  pointTitle,
  restoreList,
} from './points';

const ID = 'a'.repeat(40);

describe('restore points', () => {
  it('reads the list, dropping rows without a point id, and names each point', () => {
    const points = asPoints([
      { id: ID, ts: 5, meta: { label: 'turn', agent: 'lead', name: 'Pim' } },
      { id: 'b'.repeat(40), ts: 6, meta: { label: 'before-restore', of: ID } },
      { id: 'c'.repeat(40), ts: 7, meta: { label: 'restore', of: ID } },
      { id: 'd'.repeat(40), ts: 8, meta: null },
      { id: '--all', ts: 9, meta: {} },
      'junk',
    ]);
    expect(points.map((p) => pointTitle(p, en))).toEqual([
      "Before Pim's turn",
      'Before a restore',
      'After a restore',
      'Restore point',
    ]);
    expect(points[1].of).toBe(ID);
    expect(asPoints({})).toEqual([]);
  });

  it('names a first point and one before a merge, and what a point leaves out', () => {
    const [first, merge] = asPoints([
      { id: ID, ts: 5, meta: { label: 'first', left_out: ['disk.img', 7], nested: ['lib/own'] } },
      { id: 'b'.repeat(40), ts: 6, meta: { label: 'before-merge', task: 3, name: 'Bob-t3-1' } },
    ]);
    expect(pointTitle(first, en)).toBe('First restore point');
    expect(first.leftOut).toEqual(['disk.img', 'lib/own/']);
    expect(pointTitle(merge, en)).toBe('Before merging Bob-t3-1');
    expect(merge.leftOut).toEqual([]);
  });

  it("reads a restore's answer: what was put back, changed since the list, and not kept", () => {
    expect(
      asRestoreDone({
        before: ID,
        files: [['M', 'a.txt']],
        since: [['A', 'd.txt'], ['M', 'c.txt'], 'junk'],
        not_covered: ['lib/own/'],
      }),
    ).toEqual({ files: 1, since: ['d.txt', 'c.txt'], notCovered: ['lib/own/'] });
    // An older desk's answer has neither.
    expect(asRestoreDone({ before: ID, files: [] })).toEqual({ files: 0, since: [], notCovered: [] });
  });

  it("offers the project's folder, then each member with a folder of its own", () => {
    const team = {
      id: 'shop',
      name: 'Shop',
      cwd: '/p',
      agents: [
        { id: 'lead', name: 'Pim' },
        { id: 'same', name: 'Same', cwd: '/p' },
        { id: 'nia', name: 'Nia', cwd: '/w/nia' },
      ],
    };
    expect(pointFolders(team)).toEqual([
      { agent: '', name: '' },
      { agent: 'nia', name: 'Nia' },
    ]);
  });

  it('lists what the restore does to every file, by path', () => {
    const changes = asPointChanges([['M', 'src/app.js'], ['A', 'notes.txt'], ['D', 'README.md'], ['T', 'link'], ['M']]);
    expect(restoreList(changes)).toEqual([
      { path: 'link', effect: 'pointPutsBack' },
      { path: 'notes.txt', effect: 'pointDeletes' },
      { path: 'README.md', effect: 'pointWritesBack' },
      { path: 'src/app.js', effect: 'pointPutsBack' },
    ]);
  });

  it.each([
    [
      'a change in one hunk',
      'diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n',
      { original: 'one\ntwo\nthree', modified: 'one\nTWO\nthree' },
    ],
    [
      'two hunks kept apart, a missing line feed note dropped',
      '@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n-y\n\\ No newline at end of file\n+z\n',
      { original: 'a\n⋯\ny', modified: 'b\n⋯\nz' },
    ],
    ['a new file', '--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 @@\n+x\n+\n', { original: '', modified: 'x\n' }],
    ['a binary file', 'diff --git a/p.png b/p.png\nBinary files a/p.png and b/p.png differ\n', null],
    ['no difference', '', null],
  ])('shows %s as the diff editor sides', (_, patch, sides) => {
    expect(patchSides(patch)).toEqual(sides);
  });

  it.each([
    ['a turn beginning', { team: 'shop', kind: 'status', text: '', data: { running: true } }, true],
    ['a turn ending', { team: 'shop', kind: 'status', text: '', data: { running: false } }, false],
    ['a restore', { team: 'shop', kind: 'info', text: 'x', data: { restore: ID, before: ID, files: 1 } }, true],
    ['another notice', { team: 'shop', kind: 'info', text: 'x', data: null }, false],
    ['another project', { team: 'notes', kind: 'status', text: 'running', data: null }, false],
  ])('reads the list again after %s', (_, record, again) => {
    expect(pointsMoved(record, 'shop')).toBe(again);
  });
});
