import { describe, expect, it } from 'vitest';
import {
  asMongoPage,
  asRedisValue,
  asSchema,
  checksByLevel,
  docLine,
  docText,
  exactId,
  filterText,
  moreKeys,
  parseDoc,
  sameDoc,
  REDIS_SHOWN,
  redisBinary,
  redisCount,
  redisDraft,
  redisEdits,
  redisItems,
} from './dataStores';

describe('Redis keys', () => {
  const page = (keys: string[], cursor: number) => ({
    cursor,
    keys: keys.map((key) => ({ key, type: 'string', ttl: -1 })),
  });

  it('continue by the cursor without repeats; a new pattern or cursor 0 starts again', () => {
    const first = moreKeys(null, 'user:*', 0, page(['user:1', 'user:2'], 17));
    expect(first.cursor).toBe(17);
    const more = moreKeys(first, 'user:*', 17, page(['user:2', 'user:3'], 0));
    expect(more.keys.map((k) => k.key)).toEqual(['user:1', 'user:2', 'user:3']);
    expect(more.cursor).toBe(0);
    expect(moreKeys(more, 'user:*', 0, page(['user:9'], 0)).keys.map((k) => k.key)).toEqual(['user:9']);
    expect(moreKeys(more, 'other', 17, page(['o'], 0)).keys.map((k) => k.key)).toEqual(['o']);
  });

  it('edit a string as text: one set, or nothing when unchanged', () => {
    const before = redisDraft(asRedisValue({ key: 'k', type: 'string', ttl: 30, value: 'old' }));
    expect(before).toEqual({ kind: 'string', text: 'old' });
    expect(redisEdits(before, { kind: 'string', text: 'new' })).toEqual([{ action: 'set', field: '', value: 'new' }]);
    expect(redisEdits(before, before)).toEqual([]);
  });

  it('edit a hash by its pairs: one hset per field changed or added, blank fields left out', () => {
    const before = redisDraft(
      asRedisValue({
        key: 'h',
        type: 'hash',
        value: [
          ['name', 'Ann'],
          ['age', '31'],
        ],
      }),
    );
    expect(before).toEqual({
      kind: 'hash',
      pairs: [
        ['name', 'Ann'],
        ['age', '31'],
      ],
    });
    const after = {
      kind: 'hash' as const,
      pairs: [
        ['name', 'Anna'],
        ['age', '31'],
        ['city', 'Chiang Mai'],
        ['', 'x'],
      ] as Array<[string, string]>,
    };
    expect(redisEdits(before, after)).toEqual([
      { action: 'hset', field: 'name', value: 'Anna' },
      { action: 'hset', field: 'city', value: 'Chiang Mai' },
    ]);
  });

  it.each([
    ['list', ['a', 'b'], ['a', 'b']],
    ['set', ['x'], ['x']],
    ['zset', [['m', '1.5']], ['m  (1.5)']],
    ['stream', [['1-0', ['f', 'v']]], ['["1-0",["f","v"]]']],
  ])('a %s is shown, not edited, one item a line', (type, value, lines) => {
    const v = asRedisValue({ key: 'k', type, value });
    expect(redisDraft(v)).toBeNull();
    expect(redisItems(v)).toEqual(lines);
  });

  it.each([
    ['string', 'PNG\uFFFD\u0001'],
    [
      'hash',
      [
        ['name', 'Anna'],
        ['icon', '\uFFFD\uFFFDx'],
      ],
    ],
    ['hash', [['\uFFFDkey', 'v']]],
  ])('a %s holding bytes that are not text is shown, never written back', (type, value) => {
    const v = asRedisValue({ key: 'k', type, value });
    expect(redisBinary(v)).toBe(true);
    expect(redisDraft(v)).toBeNull();
    expect(redisEdits(redisDraft(v), redisDraft(v))).toEqual([]);
  });

  it('shows a huge hash or set by its first fields only', () => {
    const hash = asRedisValue({
      key: 'h',
      type: 'hash',
      value: Array.from({ length: 100000 }, (_, i) => [`f${i}`, 'v']),
    });
    const draft = redisDraft(hash);
    expect(draft?.kind === 'hash' && draft.pairs.length).toBe(REDIS_SHOWN);
    expect(redisCount(hash)).toBe(100000);
    const set = asRedisValue({ key: 's', type: 'set', value: Array.from({ length: 100000 }, (_, i) => `m${i}`) });
    expect(redisItems(set)).toHaveLength(REDIS_SHOWN);
    expect(redisBinary(asRedisValue({ key: 'k', type: 'string', value: 'ข้อความ ✓' }))).toBe(false);
  });
});

describe('MongoDB documents', () => {
  it('read a page, documents only', () => {
    expect(asMongoPage({ docs: [{ _id: 1 }, 'junk', [1]], total: 9, skip: 5 })).toEqual({
      docs: [{ _id: 1 }],
      total: 9,
      skip: 5,
    });
  });

  it('go to the editor as indented JSON and come back compact, Extended JSON as it stands', () => {
    const doc = { _id: { $oid: '65a1b2c3d4e5f60718293a4b' }, n: 1, when: { $date: '2026-01-01T00:00:00Z' } };
    const text = docText(doc);
    expect(text).toContain('\n  "n": 1');
    expect(parseDoc(text)).toEqual({ doc, text: JSON.stringify(doc) });
  });

  it.each([
    ['{"_id": 9007199254740993, "n": -9223372036854775808}', '{"_id":9007199254740993,"n":-9223372036854775808}'],
    ['{ "a b": "x \\" y\\n", "c": [ 1.50, 2e3 ] }', '{"a b":"x \\" y\\n","c":[1.50,2e3]}'],
    ['{"ทดสอบ": "ค่า  ว่าง"}', '{"ทดสอบ":"ค่า  ว่าง"}'],
  ])('%s is sent with its numbers and strings as typed', (text, sent) => {
    expect(parseDoc(text)).toMatchObject({ text: sent });
    expect(filterText(text)).toBe(sent);
  });

  it.each([
    ['{"a":', 'badJson'],
    ['[1, 2]', 'notObject'],
    ['null', 'notObject'],
    ['"text"', 'notObject'],
  ])('%s cannot be saved: %s', (text, problem) => {
    expect(parseDoc(text)).toMatchObject({ problem });
  });

  it.each([
    ['', '{}'],
    ['  ', '{}'],
    [' {"status": "new"} ', '{"status":"new"}'],
    ['status: new', null],
    ['[1]', null],
  ])('the filter %j is sent as %j', (text, sent) => expect(filterText(text)).toBe(sent));

  it.each([
    ['{"_id": 9007199254740993}', false],
    ['{"_id": {"a": [1, 9007199254740993]}}', false],
    ['{"_id": {"$numberLong": "9007199254740993"}}', true],
    ['{"_id": 9007199254740991, "n": 9007199254740993}', true],
    ['{"_id": 1.5}', true],
    ['{"n": 1}', false],
  ])('the _id of %s is held exactly: %s', (text, exact) => {
    const p = parseDoc(text);
    expect('doc' in p && exactId(p.doc)).toBe(exact);
  });

  it.each([
    [{ _id: { $oid: 'a1' }, n: 1 }, { _id: { $oid: 'a1' }, n: 2 }, true],
    [{ _id: 1 }, { _id: 2 }, false],
    [{ n: 1 }, { n: 1 }, false],
    [null, { _id: 1 }, false],
  ])('%j and %j are the same document: %s', (a, b, same) => expect(sameDoc(a, b)).toBe(same));

  it('shows one line a document, cut when long', () => {
    expect(docLine({ a: 1 })).toBe('{"a":1}');
    const line = docLine({ text: 'x'.repeat(300) }, 40);
    expect(line).toHaveLength(40);
    expect(line.endsWith('…')).toBe(true);
  });
});

describe('the structure', () => {
  it('groups the findings by level, warnings first, each in the answer’s order', () => {
    const schema = asSchema({
      tables: [],
      checks: [
        { level: 'info', table: 'a', text: 'i1' },
        { level: 'warn', table: 'b', text: 'w1' },
        { level: 'other', table: '', text: 'o1' },
        { level: 'warn', table: 'c', text: 'w2' },
      ],
      more: true,
    });
    expect(schema.more).toBe(true);
    expect(checksByLevel(schema.checks).map((g) => [g.level, g.checks.map((c) => c.text)])).toEqual([
      ['warn', ['w1', 'w2']],
      ['info', ['i1']],
      ['other', ['o1']],
    ]);
    expect(asSchema(null)).toEqual({ tables: [], checks: [], more: false });
  });
});
