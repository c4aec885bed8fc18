// The Data view's Redis keys, MongoDB documents and structure: a page of keys continued by its
// cursor, a key's value as its editor shows it and the writes an edit makes, a document as JSON
// text and back, and the structure's findings by level.

// ---- Redis

export interface RedisKey {
  key: string;
  type: string;
  ttl: number;
}

export interface RedisKeys {
  pattern: string;
  keys: RedisKey[];
  // The cursor that continues the listing; 0 once it has ended.
  cursor: number;
}

export function asRedisKeys(v: unknown): { cursor: number; keys: RedisKey[] } {
  const o = (v ?? {}) as { cursor?: unknown; keys?: unknown };
  const keys: RedisKey[] = [];
  for (const k of Array.isArray(o.keys) ? o.keys : [])
    if (k && typeof k.key === 'string')
      keys.push({ key: k.key, type: String(k.type ?? ''), ttl: typeof k.ttl === 'number' ? k.ttl : -1 });
  return { cursor: typeof o.cursor === 'number' ? o.cursor : 0, keys };
}

// The listing with one more answer: a fresh one from cursor 0, else appended without repeats
// (SCAN may give a key twice).
export function moreKeys(have: RedisKeys | null, pattern: string, from: number, answer: unknown): RedisKeys {
  const next = asRedisKeys(answer);
  const before = from === 0 || !have || have.pattern !== pattern ? [] : have.keys;
  const seen = new Set(before.map((k) => k.key));
  return { pattern, keys: [...before, ...next.keys.filter((k) => !seen.has(k.key))], cursor: next.cursor };
}

export interface RedisValue {
  key: string;
  type: string;
  ttl: number;
  value: unknown;
}

export function asRedisValue(v: unknown): RedisValue {
  const o = (v ?? {}) as Record<string, unknown>;
  return {
    key: String(o.key ?? ''),
    type: String(o.type ?? ''),
    ttl: typeof o.ttl === 'number' ? o.ttl : -1,
    value: o.value ?? null,
  };
}

// A key's value as its editor holds it: a string as text, a hash as its field and value pairs;
// other types are shown, not edited.
export type RedisDraft = { kind: 'string'; text: string } | { kind: 'hash'; pairs: Array<[string, string]> } | null;

function plain(v: unknown): string {
  return typeof v === 'string' ? v : v === null || v === undefined ? '' : JSON.stringify(v);
}

// The most items or fields a key shows (a hash of a million fields would stall the page).
export const REDIS_SHOWN = 500;

// Bytes that are not UTF-8 come as U+FFFD: a value holding one is shown, never written back.
export function redisBinary(v: RedisValue): boolean {
  return JSON.stringify(v.value ?? '').includes('\uFFFD');
}

export function redisDraft(v: RedisValue): RedisDraft {
  if (redisBinary(v)) return null;
  if (v.type === 'string') return { kind: 'string', text: plain(v.value) };
  if (v.type === 'hash' && Array.isArray(v.value))
    return {
      kind: 'hash',
      pairs: v.value
        .slice(0, REDIS_SHOWN)
        .map((p): [string, string] => (Array.isArray(p) ? [plain(p[0]), plain(p[1])] : [plain(p), ''])),
    };
  return null;
}

// How many items or fields the key has in the answer.
export function redisCount(v: RedisValue): number {
  return Array.isArray(v.value) ? v.value.length : v.value === null ? 0 : 1;
}

export interface RedisEdit {
  action: 'set' | 'hset';
  field: string;
  value: string;
}

// The writes that turn `before` into `after`: one set, or one hset per field changed or added.
export function redisEdits(before: RedisDraft, after: RedisDraft): RedisEdit[] {
  if (!after) return [];
  if (after.kind === 'string')
    return before?.kind === 'string' && before.text === after.text
      ? []
      : [{ action: 'set', field: '', value: after.text }];
  const was = new Map(before?.kind === 'hash' ? before.pairs : []);
  return after.pairs
    .filter(([f, v]) => f !== '' && was.get(f) !== v)
    .map(([field, value]) => ({ action: 'hset', field, value }));
}

// The items of a list, set, sorted set or stream, one line each.
export function redisItems(v: RedisValue): string[] {
  if (!Array.isArray(v.value)) return v.value === null ? [] : [plain(v.value)];
  return v.value
    .slice(0, REDIS_SHOWN)
    .map((item) => (Array.isArray(item) && v.type === 'zset' ? `${plain(item[0])}  (${plain(item[1])})` : plain(item)));
}

// ---- MongoDB

export interface MongoPage {
  docs: Record<string, unknown>[];
  total: number;
  skip: number;
}

export function asMongoPage(v: unknown): MongoPage {
  const o = (v ?? {}) as Record<string, unknown>;
  const docs = Array.isArray(o.docs)
    ? o.docs.filter((d): d is Record<string, unknown> => !!d && typeof d === 'object' && !Array.isArray(d))
    : [];
  return {
    docs,
    total: typeof o.total === 'number' ? o.total : docs.length,
    skip: typeof o.skip === 'number' ? o.skip : 0,
  };
}

export function docText(doc: unknown): string {
  return JSON.stringify(doc, null, 2);
}

// One line that tells a document apart in the list.
export function docLine(doc: Record<string, unknown>, max = 120): string {
  const line = JSON.stringify(doc);
  return line.length > max ? `${line.slice(0, max - 1)}…` : line;
}

export type ParsedDoc =
  { doc: Record<string, unknown>; text: string } | { problem: 'badJson' | 'notObject'; detail: string };

// The editor's text as the document to save (sent as compact JSON), or why it cannot be.
export function parseDoc(text: string): ParsedDoc {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch (err) {
    return { problem: 'badJson', detail: err instanceof Error ? err.message : String(err) };
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return { problem: 'notObject', detail: '' };
  return { doc: v as Record<string, unknown>, text: compactJson(text) };
}

// Valid JSON text without the spaces between its tokens. The numbers stay as typed: read as a
// double, 9007199254740993 would go out as 9007199254740992 and reach another document.
function compactJson(text: string): string {
  let out = '';
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      out += c;
      if (c === '\\') out += text[++i] ?? '';
      else if (c === '"') inString = false;
    } else if (c === '"') {
      inString = true;
      out += c;
    } else if (c !== ' ' && c !== '\t' && c !== '\n' && c !== '\r') out += c;
  }
  return out;
}

// The filter as sent: blank is every document; otherwise it must be a JSON object.
export function filterText(text: string): string | null {
  const t = text.trim();
  if (!t) return '{}';
  const p = parseDoc(t);
  return 'doc' in p ? p.text : null;
}

export function hasId(doc: Record<string, unknown>): boolean {
  return '_id' in doc;
}

// Whether the document's _id, as the page holds it, is the one in the database: an integer typed
// beyond a double's exact range is not (a delete by it would reach another document).
export function exactId(doc: Record<string, unknown>): boolean {
  const exact = (v: unknown): boolean =>
    typeof v === 'number'
      ? !Number.isInteger(v) || Number.isSafeInteger(v)
      : v !== null && typeof v === 'object'
        ? Object.values(v).every(exact)
        : true;
  return hasId(doc) && exact(doc._id);
}

// Whether two documents are the same one: equal _id values (a page found again holds new objects).
export function sameDoc(a: Record<string, unknown> | null | undefined, b: Record<string, unknown>): boolean {
  return !!a && hasId(a) && hasId(b) && JSON.stringify(a._id) === JSON.stringify(b._id);
}

// ---- structure

export interface SchemaColumn {
  name: string;
  type: string;
  pk: boolean;
  nullable: boolean;
  default: string | null;
}

export interface SchemaTable {
  name: string;
  kind: string;
  columns: SchemaColumn[];
  relations: Array<{ name: string; columns: string[]; table: string; to: string[] }>;
  indexes: Array<{ name: string; columns: string[]; unique: boolean; primary: boolean }>;
}

export interface SchemaCheck {
  level: string;
  table: string;
  text: string;
}

export interface Schema {
  tables: SchemaTable[];
  checks: SchemaCheck[];
  more: boolean;
}

export function asSchema(v: unknown): Schema {
  const o = (v ?? {}) as Record<string, unknown>;
  return {
    tables: Array.isArray(o.tables) ? (o.tables as SchemaTable[]) : [],
    checks: Array.isArray(o.checks) ? (o.checks as SchemaCheck[]) : [],
    more: o.more === true,
  };
}

// The findings grouped by level, warnings first, each group in the answer's order.
export function checksByLevel(checks: SchemaCheck[]): Array<{ level: string; checks: SchemaCheck[] }> {
  const order = ['warn', 'info'];
  const levels = [...new Set(checks.map((c) => c.level))].sort((a, b) => {
    const ia = order.indexOf(a);
    const ib = order.indexOf(b);
    return (ia < 0 ? order.length : ia) - (ib < 0 ? order.length : ib);
  });
  return levels.map((level) => ({ level, checks: checks.filter((c) => c.level === level) }));
}
