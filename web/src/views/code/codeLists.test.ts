import { describe, expect, it } from 'vitest';
import { matchesKeys } from '../../nav';
import { asChanges, asGitInfo, askLines, codeKeys, discardText, hitsByFile, rankFiles, shortBytes } from './codeLists';

const FILES = [
  'README.md',
  'src/app/main.cpp',
  'src/app/commands_table.cpp',
  'web/src/App.tsx',
  'web/src/views/code/CodeView.tsx',
  'docs/ARCHITECTURE.md',
];

describe('quick open', () => {
  it.each([
    ['cv', 'web/src/views/code/CodeView.tsx'],
    ['app.tsx', 'web/src/App.tsx'],
    ['main', 'src/app/main.cpp'],
    ['cmdtab', 'src/app/commands_table.cpp'],
    ['arch', 'docs/ARCHITECTURE.md'],
  ])('%j finds %s first', (query, first) => {
    expect(rankFiles(FILES, query)[0]).toBe(first);
  });

  it('leaves out files without every letter, and lists all for no query', () => {
    expect(rankFiles(FILES, 'zzz')).toEqual([]);
    expect(rankFiles(FILES, '', 3)).toEqual(FILES.slice(0, 3));
  });
});

describe('the lists', () => {
  it('groups hits by file in their order', () => {
    const groups = hitsByFile([
      { path: 'a', line: 1, text: 'x' },
      { path: 'b', line: 2, text: 'y' },
      { path: 'a', line: 9, text: 'z' },
    ]);
    expect(groups.map((g) => [g.path, g.hits.map((h) => h.line)])).toEqual([
      ['a', [1, 9]],
      ['b', [2]],
    ]);
  });

  it.each([
    [{ path: 'n.txt', status: 'U', staged: false }, 'discardUntracked'],
    [{ path: 'n.txt', status: 'A', staged: false }, 'discardUntracked'],
    [{ path: 'n.txt', status: 'A', staged: true }, 'discardTracked'],
    [{ path: 'm.txt', status: 'M', staged: false }, 'discardTracked'],
    [{ path: 'd.txt', status: 'D', staged: true }, 'discardTracked'],
  ])('discarding %j says %s', (change, text) => {
    expect(discardText(change)).toBe(text);
  });

  it('reads the desk answers, skipping what is not a row', () => {
    expect(asChanges([{ path: 'a', status: 'M', staged: 1 }, null, { path: 2 }])).toEqual([
      { path: 'a', status: 'M', staged: true },
    ]);
    const g = asGitInfo({
      repo: true,
      folder: true,
      branch: 'main',
      remote: null,
      ahead: 2,
      commits: [{ hash: 'abc', subject: 's' }],
    });
    expect(g).toMatchObject({
      repo: true,
      branch: 'main',
      remote: null,
      ahead: 2,
      behind: 0,
      commits: [{ hash: 'abc', subject: 's', author: '' }],
    });
    expect(asGitInfo(null).repo).toBe(false);
    expect(
      askLines([
        { kind: 'mode', member: 'Ann', value: 'bypass' },
        { kind: 'run', value: 'npm start' },
      ]),
    ).toEqual(['mode · Ann · bypass', 'run · npm start']);
    expect([shortBytes(12), shortBytes(2048), shortBytes(30 * 1024 * 1024)]).toEqual(['12 B', '2.0 KB', '30 MB']);
  });
});

describe("the view's keys", () => {
  const press = (key: string, shiftKey = false) => ({
    key,
    code: `Key${key.toUpperCase()}`,
    ctrlKey: true,
    metaKey: false,
    altKey: false,
    shiftKey,
  });
  const idOf = (answer: unknown, key: string, shift = false) =>
    codeKeys(answer).find((k) => matchesKeys(k.keys, press(key, shift)))?.id;

  it.each([
    [null, 'p', false, 'quick-open'],
    [null, 's', false, 'save'],
    [null, 'f', true, 'find-in-project'],
    [null, 'w', false, 'close-tab'],
    [[{ id: 'quick-open', keys: 'CmdOrCtrl+E' }], 'e', false, 'quick-open'],
    [[{ id: 'quick-open', keys: 'CmdOrCtrl+E' }], 'p', false, undefined],
    [[{ id: 'save', keys: '' }], 's', false, undefined], // the owner took the keys away
  ])('%j: Ctrl+%s (shift %s) is %s', (answer, key, shift, id) => {
    expect(idOf(answer, key, shift)).toBe(id);
  });
});
