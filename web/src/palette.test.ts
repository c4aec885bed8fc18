import { describe, expect, it } from 'vitest';
import { asFiles, commandKind, moveChoice, paletteItems, rankItems, termScore, textScore, wordStarts } from './palette';

describe('termScore', () => {
  it.each([
    // query, text, better than, text
    ['login', 'login', 'login.ts'],
    ['log', 'login.ts', 'src/the-login.ts'],
    ['form', 'LoginForm.tsx', 'platform.ts'],
    ['cr', 'Command Room', 'Cursor'],
    ['room', 'Command Room', 'bathroom'],
    ['lgn', 'login.ts', 'lagoon.ts'],
    ['นา', 'นาย', 'ชนาน'],
  ])('"%s" ranks "%s" above "%s"', (query, better, worse) => {
    const a = termScore(query, better);
    const b = termScore(query, worse);
    expect(a).not.toBeNull();
    expect(b === null || a! > b).toBe(true);
  });

  it.each([
    ['xyz', 'login.ts'],
    ['gol', 'login'],
    ['abc', ''],
  ])('"%s" does not find "%s"', (query, text) => {
    expect(termScore(query, text)).toBeNull();
  });

  it('ignores case and finds Thai as typed', () => {
    expect(termScore('ALICE', 'alice')).toBe(1000);
    expect(termScore('หัว', 'หัวหน้า')).toBeGreaterThan(700);
  });

  it('splits words at separators and at capitals', () => {
    expect(wordStarts('src/LoginForm.tsx')).toEqual([0, 4, 9, 14]);
    expect(wordStarts('Command Room')).toEqual([0, 8]);
  });

  it('needs every word of a query of several', () => {
    expect(textScore('src form', 'src/LoginForm.tsx')).not.toBeNull();
    expect(textScore('src zebra', 'src/LoginForm.tsx')).toBeNull();
    expect(textScore('  ', 'anything')).toBe(0);
  });
});

const teams = [
  {
    id: 'shop',
    name: 'Shop',
    agents: [
      { id: 'lead', name: 'Alice', role: 'boss' },
      { id: 'dev', name: 'Bob', role: 'frontend' },
    ],
  },
  { id: 'blog', name: 'Blog', agents: [{ id: 'w', name: 'Wendy' }] },
];
const items = paletteItems({
  teams,
  team: 'shop',
  files: ['src/app.ts', 'src/checkout/Basket.tsx', 'README.md'],
  tasks: [{ id: 7, title: 'Fix the basket total', status: 'todo' }],
  commands: [
    { id: 'go-tasks', label: 'Task Board', keys: 'CmdOrCtrl+3' },
    { id: 'go-data', label: 'Data' },
  ],
});

describe('paletteItems and rankItems', () => {
  it('lists every kind, the files and tasks of the current project', () => {
    const kinds = items.map((i) => i.kind);
    expect(kinds.filter((k) => k === 'member')).toHaveLength(3);
    expect(items.find((i) => i.key === 'member:blog/w')?.detail).toBe('Blog');
    expect(items.find((i) => i.kind === 'file' && i.path === 'src/checkout/Basket.tsx')).toMatchObject({
      title: 'Basket.tsx',
      detail: 'src/checkout',
      team: 'shop',
    });
    expect(items.find((i) => i.kind === 'task')).toMatchObject({ task: 7, team: 'shop' });
  });

  it('finds a member and a file by a few letters', () => {
    expect(rankItems(items, 'ali')[0].item.key).toBe('member:shop/lead');
    expect(rankItems(items, 'bask')[0].item.path).toBe('src/checkout/Basket.tsx');
    // The file's name beats the task that also says "basket" further in.
    const basket = rankItems(items, 'basket').map((r) => r.item.kind);
    expect(basket.slice(0, 2)).toEqual(['file', 'task']);
  });

  it('finds by the other texts: a role, a full path, a command id', () => {
    expect(rankItems(items, 'frontend')[0].item.member).toBe('dev');
    expect(rankItems(items, 'checkout/b')[0].item.path).toBe('src/checkout/Basket.tsx');
    expect(rankItems(items, 'go-tasks')[0].item.command).toBe('go-tasks');
  });

  it('with nothing typed shows all but the files, commands first', () => {
    const shown = rankItems(items, '');
    expect(shown.some((r) => r.item.kind === 'file')).toBe(false);
    expect(shown[0].item.kind).toBe('command');
    expect(shown).toHaveLength(items.length - 3);
  });

  it('keeps to the limit and drops what does not match', () => {
    expect(rankItems(items, 's', 2)).toHaveLength(2);
    expect(rankItems(items, 'qqq')).toEqual([]);
  });
});

describe('asFiles and moveChoice', () => {
  it('keeps only paths', () => {
    expect(asFiles(['a.ts', 3, '', null, 'b/c.md'])).toEqual(['a.ts', 'b/c.md']);
    expect(asFiles({ files: [] })).toEqual([]);
  });

  it.each([
    [0, 3, 1, 1],
    [2, 3, 1, 0],
    [0, 3, -1, 2],
    [0, 0, 1, 0],
  ])('from %i of %i by %i gives %i', (current, count, step, want) => {
    expect(moveChoice(current, count, step)).toBe(want);
  });
});

describe('commandKind', () => {
  it.each([
    ['go-code', undefined, 'view'],
    ['settings', undefined, 'settings'],
    ['themes', undefined, 'settings'],
    ['new-project', undefined, 'action'],
    ['page-doctor', 'view', 'view'],
  ] as const)('%s is a %s', (id, kind, want) => {
    expect(commandKind({ id, kind })).toBe(want);
  });

  it('labels each command row', () => {
    const items = paletteItems({
      teams: [],
      team: '',
      files: [],
      tasks: [],
      commands: [{ id: 'go-tasks', label: 'Task Board' }],
    });
    expect(items[0].commandKind).toBe('view');
  });
});
