import { describe, expect, it } from 'vitest';
import {
  afterApplied,
  afterFailedStatement,
  asConn,
  asFound,
  foundAdded,
  asStatement,
  cellDraft,
  cellText,
  cellWrite,
  connOfDraft,
  connsOf,
  connWhere,
  draftOf,
  editStatement,
  filtered,
  firstPage,
  joining,
  keyText,
  newConnId,
  paged,
  pageRange,
  reverseEdit,
  rowKey,
  sameTarget,
  sortedBy,
  withConns,
  withEdit,
  type CellEdit,
  type Column,
  type DbConn,
} from './data';
import { Offline } from './ipcCore';
import type { Config } from './types';

function conn(over: Partial<DbConn> = {}): DbConn {
  return asConn({ id: 'a1', name: 'main', kind: 'postgres', ...over })!;
}

describe('the project connections', () => {
  const config: Config = {
    settings: { lang: 'en' },
    teams: [
      {
        id: 't1',
        name: 'Shop',
        dbs: [{ id: 'a1', name: 'main', kind: 'sqlite', path: 'app.db', extra: 7 }, { name: 'no id' }],
      },
      { id: 't2', name: 'Other', dbs: [] },
    ],
    other: { kept: true },
  };

  it('reads the records with an id, filling what is missing and keeping unknown keys', () => {
    const list = connsOf(config, 't1');
    expect(list).toHaveLength(1);
    expect(list[0]).toMatchObject({
      id: 'a1',
      kind: 'sqlite',
      path: 'app.db',
      host: '',
      port: 0,
      tls: false,
      ai: '',
      extra: 7,
    });
    expect(connsOf(config, 'nope')).toEqual([]);
  });

  it('replaces one project’s list and leaves everything else as it came', () => {
    const next = withConns(config, 't2', [conn()]);
    expect(next.teams?.[1].dbs).toEqual([conn()]);
    expect(next.teams?.[0]).toBe(config.teams?.[0]);
    expect(next.other).toBe(config.other);
    expect(config.teams?.[1].dbs).toEqual([]);
  });

  it.each([
    [{ kind: 'sqlite', path: 'data/app.db' }, 'data/app.db'],
    [{ kind: 'postgres' }, '127.0.0.1:5432'],
    [{ kind: 'postgres', host: 'db', port: 6543, user: 'me', database: 'shop' }, 'me@db:6543/shop'],
    [{ kind: 'redis', database: '2' }, '127.0.0.1:6379/2'],
  ])('%j is shown as %s', (over, shown) => expect(connWhere(conn(over))).toBe(shown));

  it('makes ids the password store accepts, never one taken', () => {
    const seq = [0, 0, 0, 0, 0, 0, 0, 0, 0.99, 0.5, 0, 0, 0, 0, 0, 0];
    let i = 0;
    const id = newConnId(['00000000'], () => seq[i++ % seq.length]);
    expect(id).toMatch(/^[0-9a-f]{8}$/);
    expect(id).not.toBe('00000000');
  });
});

describe('the connection form', () => {
  const others = [conn({ id: 'x', name: 'taken' })];

  it('turns a draft into a record, keeping the earlier record’s other keys and its id', () => {
    const was = conn({ id: 'a1', extra: 'kept' });
    const d = {
      ...draftOf(was),
      name: ' main db ',
      host: ' db.local ',
      port: '6543',
      ai: 'ask' as const,
      password: 'pw',
    };
    const made = connOfDraft(d, was, others, 'new1');
    expect(made).toEqual({
      conn: { ...was, name: 'main db', host: 'db.local', port: 6543, ai: 'ask' },
    });
    // The password never joins the record.
    expect(JSON.stringify(made)).not.toContain('pw');
  });

  it('drops what a SQLite file does not use', () => {
    const d = { ...draftOf(null), name: 'local', kind: 'sqlite', path: ' app.db ', host: 'h', port: '1', tls: true };
    expect(connOfDraft(d, null, [], 'n1')).toEqual({
      conn: {
        id: 'n1',
        name: 'local',
        kind: 'sqlite',
        path: 'app.db',
        host: '',
        port: 0,
        user: '',
        database: '',
        tls: false,
        ai: 'off',
      },
    });
  });

  it.each([
    [{ name: '  ' }, 'needName'],
    [{ name: 'taken' }, 'nameTaken'],
    [{ name: 'n', kind: 'sqlite', path: ' ' }, 'needPath'],
    [{ name: 'n', port: '70000' }, 'badPort'],
    [{ name: 'n', port: '54x' }, 'badPort'],
  ])('%j is refused: %s', (over, problem) => {
    expect(connOfDraft({ ...draftOf(null), ...over }, null, others, 'n1')).toEqual({ problem });
  });

  it('lets a record keep its own name', () => {
    expect('conn' in connOfDraft(draftOf(others[0]), others[0], others, 'n1')).toBe(true);
  });

  it('starts a record’s draft from it, the password empty and the access one of three', () => {
    expect(draftOf(conn({ port: 5433, ai: 'weird' }))).toMatchObject({ port: '5433', ai: 'off', password: '' });
    expect(draftOf(conn({ ai: 'read' })).ai).toBe('read');
  });
});

describe('found connections', () => {
  const answer = {
    found: [
      { conn: { id: 'f1', name: 'main', kind: 'sqlite', path: 'app.db', ai: 'read' }, password: '', source: '.env' },
      { conn: { id: 'f2', name: 'cache', kind: 'redis', port: 6379 }, password: 's3', source: 'docker-compose.yml' },
      { conn: {}, password: 'x', source: 'bad' },
    ],
    remote: 2,
  };

  it('reads the answer, its source and password beside each record', () => {
    const { found, remote } = asFound(answer);
    expect(remote).toBe(2);
    expect(found.map((f) => [f.conn.id, f.source, f.password])).toEqual([
      ['f1', '.env', ''],
      ['f2', 'docker-compose.yml', 's3'],
    ]);
  });

  it('keeps no password of one once added', () => {
    const found = asFound(answer).found;
    const after = foundAdded(found, found[1]);
    expect(after.map((f) => f.password)).toEqual(['', '']);
    expect(after[1].conn).toBe(found[1].conn);
    expect(JSON.stringify(after)).not.toContain('s3');
  });

  it('join the list under a name and an id no other connection has', () => {
    const [f] = asFound(answer).found;
    const have = [conn({ id: 'f1', name: 'main' }), conn({ id: 'z', name: 'main 2' })];
    const joined = joining(f, have);
    expect(joined.name).toBe('main 3');
    expect(joined.id).not.toBe('f1');
    expect(joined).toMatchObject({ kind: 'sqlite', path: 'app.db', ai: 'read' });
    expect(joining(f, [])).toMatchObject({ id: 'f1', name: 'main' });
  });

  it.each([
    [{ kind: 'sqlite', path: 'a.db' }, { kind: 'sqlite', path: 'a.db', name: 'other' }, true],
    [{ kind: 'sqlite', path: 'a.db' }, { kind: 'sqlite', path: 'b.db' }, false],
    [{ kind: 'redis', port: 0 }, { kind: 'redis', port: 6379, host: '127.0.0.1' }, true],
    [{ kind: 'postgres', database: 'a' }, { kind: 'postgres', database: 'b' }, false],
    [{ kind: 'postgres' }, { kind: 'mysql' }, false],
  ])('%j and %j point at the same database: %s', (a, b, same) => {
    expect(sameTarget(conn(a), conn(b))).toBe(same);
  });
});

describe('a table page', () => {
  it('sorts by a header: up, then down, then not at all, each from the first row', () => {
    const start = { ...firstPage('items'), offset: 100 };
    const up = sortedBy(start, 'price');
    expect(up).toMatchObject({ order: 'price', desc: false, offset: 0 });
    const down = sortedBy({ ...up, offset: 50 }, 'price');
    expect(down).toMatchObject({ order: 'price', desc: true, offset: 0 });
    expect(sortedBy(down, 'price')).toMatchObject({ order: '', desc: false });
    expect(sortedBy(down, 'name')).toMatchObject({ order: 'name', desc: false });
  });

  it('filters from the first row with the condition trimmed, the sort kept', () => {
    const ask = { ...sortedBy(firstPage('items'), 'name'), offset: 150 };
    expect(filtered(ask, '  price > 3 ')).toMatchObject({ filter: 'price > 3', offset: 0, order: 'name' });
  });

  it.each([
    // offset, step, total, rows shown → the next offset (null: no such page)
    [0, 1, 120, 50, 50],
    [100, 1, 120, 20, null],
    [50, -1, 120, 50, 0],
    [0, -1, 120, 50, null],
    [20, -1, 120, 50, 0],
    [0, 1, null, 50, 50],
    [50, 1, null, 12, null],
  ])('from %i a step of %i with %j rows in all (%i shown) goes to %j', (offset, step, total, shown, want) => {
    const next = paged({ ...firstPage('t'), offset }, step, total, shown);
    expect(next?.offset ?? null).toBe(want);
  });

  it.each([
    // offset, total, rows shown of a page cut at its size bound → the next offset
    [0, 120, 7, 7],
    [100, 120, 7, 107],
    [0, null, 7, 7],
    [115, 120, 5, null],
  ])(
    'after a cut page from %i of %j rows (%i shown) goes on from the first not shown',
    (offset, total, shown, want) => {
      const next = paged({ ...firstPage('t'), offset }, 1, total, shown, true);
      expect(next?.offset ?? null).toBe(want);
    },
  );

  it('counts what is shown from 1', () => {
    const page = { columns: [], rows: [[1], [2]], total: 52, editable: true, offset: 50, limit: 50 };
    expect(pageRange(page)).toEqual({ from: 51, to: 52, total: 52 });
    expect(pageRange({ ...page, rows: [] })).toMatchObject({ from: 0, to: 50 });
  });

  const columns: Column[] = [
    { name: '__rowid__', type: 'rowid', pk: true, hidden: true },
    { name: 'id', type: 'int', pk: true },
    { name: 'lang', type: 'text', pk: true },
    { name: 'title', type: 'text', pk: false },
  ];

  it('keys a row by its key columns in column order, the hidden row id included', () => {
    const key = rowKey(columns, [7, 3, null, 'x']);
    expect(key).toEqual({ __rowid__: 7, id: 3, lang: null });
    expect(Object.keys(key!)).toEqual(['__rowid__', 'id', 'lang']);
    expect(keyText(key!)).toBe('rowid = 7, id = 3, lang = NULL');
    expect(rowKey([columns[3]], ['x'])).toBeNull();
  });

  it.each([
    [null, 'NULL', ''],
    ['text', 'text', 'text'],
    [42, '42', '42'],
    [true, 'true', 'true'],
    [{ a: 1 }, '{"a":1}', '{"a":1}'],
  ])('a cell of %j reads %s and starts its editor with %s', (v, shown, draft) => {
    expect(cellText(v)).toBe(shown);
    expect(cellDraft(v)).toBe(draft);
  });

  it.each([
    [null, '', null],
    [null, null, null],
    [null, 'x', { value: 'x' }],
    ['<blob 12 bytes>', '<blob 12 bytes>', null],
    ['a', 'a', null],
    ['a', '', { value: '' }],
    ['a', null, { value: null }],
    [42, '42', null],
    [42, '43', { value: '43' }],
  ])('a cell of %j left with %j writes %j', (was, text, write) => {
    expect(cellWrite(was, text)).toEqual(write);
  });
});

describe('a statement’s answer', () => {
  it('reads rows, the changed count and the truncation, or a reply', () => {
    expect(asStatement({ columns: ['n'], rows: [[1]], affected: null, truncated: true })).toEqual({
      columns: ['n'],
      rows: [[1]],
      affected: null,
      truncated: true,
    });
    expect(asStatement({ reply: 'PONG' })).toMatchObject({ reply: 'PONG', truncated: false, columns: [] });
    expect(asStatement({ columns: ['n'], rows: [[1]], affected: null, truncated: false, cut: true }).cut).toBe(true);
    expect('cut' in asStatement({ columns: [], rows: [], affected: 3 })).toBe(false);
    expect('reply' in asStatement({ columns: [], rows: [], affected: 3 })).toBe(false);
  });
});

describe('a statement that fails', () => {
  const last = asStatement({ columns: ['n'], rows: [[1]] });
  it.each([
    ['the desk went away meanwhile', new Offline('Failed to fetch'), last],
    ['the desk refused it', 'Stopped, as you asked', null],
  ])('when %s', (_, err, shown) => {
    expect(afterFailedStatement(last, err)).toBe(shown);
  });
});

describe('cell edits held until applied', () => {
  const edit = (value: string | null, was: unknown = 'Apple', column = 'name'): CellEdit => ({
    table: 'items',
    key: { id: 1 },
    column,
    was,
    value,
  });
  it('keeps one edit a cell, with the value first read, and drops one back to it', () => {
    const one = withEdit([], edit('Mango'));
    const two = withEdit(one, edit('Kiwi', 'Mango'));
    expect(two).toEqual([edit('Kiwi')]);
    expect(withEdit(two, edit('Apple', 'Kiwi'))).toEqual([]);
    expect(withEdit([], edit(null, null))).toEqual([]);
  });
  it.each([
    ['sqlite', edit("O'Neil"), `UPDATE "items" SET "name" = 'O''Neil' WHERE "id" = 1;`],
    ['postgres', edit(null), `UPDATE "items" SET "name" = NULL WHERE "id" = 1;`],
    ['mysql', { ...edit('x'), column: 'a`b' }, "UPDATE `items` SET `a``b` = 'x' WHERE `id` = 1;"],
    [
      'sqlite',
      { ...edit('y'), table: 'notes', key: { __rowid__: 4, k: null } },
      `UPDATE "notes" SET "name" = 'y' WHERE rowid = 4 AND "k" IS NULL;`,
    ],
    ['postgres', { ...edit('1'), table: 'shop.items' }, `UPDATE "shop"."items" SET "name" = '1' WHERE "id" = 1;`],
  ] as const)('shows the %s statement of an edit', (kind, e, text) => {
    expect(editStatement(kind, e)).toBe(text);
  });
  it('reverses an edit by the key as it is after it', () => {
    expect(reverseEdit(edit('Mango'))).toEqual({ ...edit('Apple'), key: { id: 1, name: 'Mango' }, was: 'Mango' });
    expect(reverseEdit(edit('7', 1, 'id'))).toEqual({
      table: 'items',
      key: { id: '7' },
      column: 'id',
      was: '7',
      value: '1',
    });
    expect(reverseEdit(edit('x', null)).value).toBe(null);
  });
  it('moves the later edits of a row whose key an edit changed', () => {
    const later = [edit('Mango'), { ...edit('Kiwi'), key: { id: 2 } }];
    expect(afterApplied(later, edit('7', 1, 'id')).map((e) => e.key)).toEqual([{ id: '7' }, { id: 2 }]);
    expect(afterApplied(later, edit('Pear'))).toBe(later);
  });
});
