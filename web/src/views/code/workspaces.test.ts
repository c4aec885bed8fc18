import { describe, expect, it } from 'vitest';
import { asksConfirm, asSpaceStatus, conflictFiles, listed, parseDiff } from './workspaces';

const DIFF = [
  'diff --git a/README.md b/README.md',
  'index 1111111..2222222 100644',
  '--- a/README.md',
  '+++ b/README.md',
  '@@ -1 +1 @@',
  '-# Shop',
  '+written by the agent',
  'diff --git a/notes.txt b/notes.txt',
  'new file mode 100644',
  'index 0000000..3333333',
  '--- /dev/null',
  '+++ b/notes.txt',
  '@@ -0,0 +1,2 @@',
  '+one',
  '+two',
  '',
].join('\n');

describe("members' workspaces", () => {
  it('reads worktree_status', () => {
    const status = asSpaceStatus({
      base: 'main',
      members: [
        {
          agent: 'nia',
          isolated: true,
          branch: 'molvane/Nia',
          has_branch: true,
          path: '/d/w/nia',
          ahead: 2,
          behind: 1,
          uncommitted: 0,
          stat: ' 1 file changed\n',
        },
        { agent: 'ola', isolated: false, branch: 'molvane/Ola', has_branch: false, path: '' },
        { nope: 1 },
      ],
    });
    expect(status.base).toBe('main');
    expect(status.members.map((m) => [m.agent, m.isolated, m.hasBranch, m.ahead, m.behind, m.stat])).toEqual([
      ['nia', true, true, 2, 1, '1 file changed'],
      ['ola', false, false, 0, 0, ''],
    ]);
    expect(listed(status).map((m) => m.agent)).toEqual(['nia']);
    expect(asSpaceStatus([])).toEqual({ base: '', members: [] });
  });

  it('splits a diff by file with its lines marked', () => {
    const files = parseDiff(DIFF);
    expect(files.map((f) => [f.path, f.added, f.removed])).toEqual([
      ['README.md', 1, 1],
      ['notes.txt', 2, 0],
    ]);
    expect(files[0].lines.map((l) => l.kind)).toEqual(['hunk', 'del', 'add']);
    expect(files[1].lines.map((l) => l.kind)).toEqual(['meta', 'hunk', 'add', 'add']);
    expect(parseDiff('')).toEqual([]);
  });

  it.each([
    [
      'Could not merge because the same files were changed in different ways (the merge was cancelled and main is unchanged): README.md. Have Ola run `git merge main`',
      ['README.md'],
    ],
    [
      'รวมไม่ได้เพราะไฟล์เดียวกันถูกแก้ต่างกัน (ยกเลิกการรวมแล้ว main ไม่เปลี่ยน): README.md, notes.txt ให้ Ola รัน',
      ['README.md', 'notes.txt'],
    ],
    ['Ola has no new work to merge', []],
    ['Could not merge: fatal: xREADME.mdx', []],
  ])('names the conflicting files of %j', (refusal, files) =>
    expect(conflictFiles(refusal, parseDiff(DIFF))).toEqual(files),
  );

  it.each([
    [
      "Nia's workspace holds a repository with commits that are on no remote: lib. Switching the workspace off moves it to the Trash; push it first, or confirm to switch off anyway.",
      true,
    ],
    ['พื้นที่งานของ Nia มี repository ... push ก่อน หรือยืนยันเพื่อปิดต่อ', true],
    ['Nia is working right now.', false],
  ])('knows when switching off asks for a yes: %j', (text, asks) => expect(asksConfirm(text)).toBe(asks));
});
