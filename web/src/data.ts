// The Data view's connections and table pages: the project's connection records (kept in its
// `dbs`, saved with the whole configuration), the form that edits one, the found ones added in one
// step, and the state of one table page (paging, sort, filter) with the keys of its rows.
import { isOffline } from './ipcCore';
import type { Config, Team } from './types';

export const DB_KINDS = ['postgres', 'mysql', 'sqlite', 'redis', 'mongodb'] as const;
export type DbKind = (typeof DB_KINDS)[number];

// The members' access to a connection: none, statements that only read, or reads with every change
// sent to the owner.
export const ACCESS = ['off', 'read', 'ask'] as const;
export type Access = (typeof ACCESS)[number];

export const DEFAULT_PORT: Record<string, number> = { postgres: 5432, mysql: 3306, redis: 6379, mongodb: 27017 };

export interface DbConn {
  id: string;
  name: string;
  kind: string;
  path: string;
  host: string;
  port: number;
  user: string;
  database: string;
  tls: boolean;
  ai: string;
  [key: string]: unknown;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function asConn(v: unknown): DbConn | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  if (typeof o.id !== 'string' || !o.id) return null;
  return {
    ...o,
    id: o.id,
    name: text(o.name),
    kind: text(o.kind),
    path: text(o.path),
    host: text(o.host),
    port: typeof o.port === 'number' ? o.port : 0,
    user: text(o.user),
    database: text(o.database),
    tls: o.tls === true,
    ai: text(o.ai),
  };
}

export function connsOf(config: Config, team: string): DbConn[] {
  const t = (config.teams ?? []).find((x) => x.id === team);
  const list = Array.isArray(t?.dbs) ? (t.dbs as unknown[]) : [];
  return list.map(asConn).filter((c): c is DbConn => c !== null);
}

// The configuration with the project's connections replaced; everything else as it came.
export function withConns(config: Config, team: string, conns: DbConn[]): Config {
  return {
    ...config,
    teams: (config.teams ?? []).map((t: Team) => (t.id === team ? { ...t, dbs: conns } : t)),
  };
}

export function isSql(kind: string): boolean {
  return kind === 'postgres' || kind === 'mysql' || kind === 'sqlite';
}

// Where a connection points, as one line.
export function connWhere(c: DbConn): string {
  if (c.kind === 'sqlite') return c.path;
  const port = c.port || DEFAULT_PORT[c.kind] || 0;
  const at = `${c.host || '127.0.0.1'}:${port}`;
  const user = c.user ? `${c.user}@` : '';
  return `${user}${at}${c.database ? `/${c.database}` : ''}`;
}

export function accessOf(c: DbConn): Access {
  return c.ai === 'read' || c.ai === 'ask' ? c.ai : 'off';
}

// A fresh id in the form the password store accepts ([a-z0-9]), not among `taken`.
export function newConnId(taken: string[], random: () => number = Math.random): string {
  for (;;) {
    let id = '';
    for (let i = 0; i < 8; i++) id += Math.floor(random() * 16).toString(16);
    if (!taken.includes(id)) return id;
  }
}

// `name`, or the first of "name 2", "name 3"… that no other connection has.
export function uniqueName(name: string, taken: string[]): string {
  const base = name.trim() || 'db';
  if (!taken.includes(base)) return base;
  for (let n = 2; ; n++) if (!taken.includes(`${base} ${n}`)) return `${base} ${n}`;
}

export interface ConnDraft {
  name: string;
  kind: string;
  path: string;
  host: string;
  port: string;
  user: string;
  database: string;
  tls: boolean;
  ai: Access;
  // Typed only; empty keeps the saved one.
  password: string;
}

export function draftOf(c: DbConn | null): ConnDraft {
  return {
    name: c?.name ?? '',
    kind: c?.kind ?? 'postgres',
    path: c?.path ?? '',
    host: c?.host ?? '',
    port: c && c.port ? String(c.port) : '',
    user: c?.user ?? '',
    database: c?.database ?? '',
    tls: c?.tls ?? false,
    ai: c ? accessOf(c) : 'off',
    password: '',
  };
}

export type DraftProblem = 'needName' | 'nameTaken' | 'needPath' | 'badPort';

// The record a draft makes (the earlier record's other keys kept), or what is wrong with it.
export function connOfDraft(
  d: ConnDraft,
  was: DbConn | null,
  others: DbConn[],
  id: string,
): { conn: DbConn } | { problem: DraftProblem } {
  const name = d.name.trim();
  if (!name) return { problem: 'needName' };
  if (others.some((o) => o.id !== (was?.id ?? id) && o.name === name)) return { problem: 'nameTaken' };
  const sqlite = d.kind === 'sqlite';
  if (sqlite && !d.path.trim()) return { problem: 'needPath' };
  const portText = d.port.trim();
  const port = portText ? Number(portText) : 0;
  if (!sqlite && (!/^\d*$/.test(portText) || port > 65535)) return { problem: 'badPort' };
  const conn: DbConn = {
    ...(was ?? {}),
    id: was?.id ?? id,
    name,
    kind: d.kind,
    path: sqlite ? d.path.trim() : '',
    host: sqlite ? '' : d.host.trim(),
    port: sqlite ? 0 : port,
    user: sqlite ? '' : d.user.trim(),
    database: sqlite ? '' : d.database.trim(),
    tls: sqlite ? false : d.tls,
    ai: d.ai,
  };
  return { conn };
}

// ---- found connections

export interface Found {
  conn: DbConn;
  password: string;
  source: string;
}

export function asFound(answer: unknown): { found: Found[]; remote: number } {
  const a = (answer ?? {}) as { found?: unknown; remote?: unknown };
  const found: Found[] = [];
  for (const f of Array.isArray(a.found) ? a.found : []) {
    const conn = asConn((f as { conn?: unknown })?.conn);
    if (conn) found.push({ conn, password: text(f.password), source: text(f.source) });
  }
  return { found, remote: typeof a.remote === 'number' ? a.remote : 0 };
}

// The found list once one of them is added: its password is in the secret store now, and the page
// keeps no copy.
export function foundAdded(found: Found[], added: Found): Found[] {
  return found.map((f) => (f === added ? { ...f, password: '' } : f));
}

// Whether two records point at the same database.
export function sameTarget(a: DbConn, b: DbConn): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'sqlite') return a.path === b.path;
  const port = (c: DbConn) => c.port || DEFAULT_PORT[c.kind] || 0;
  const host = (c: DbConn) => c.host || '127.0.0.1';
  return host(a) === host(b) && port(a) === port(b) && a.database === b.database && a.user === b.user;
}

// The found record as it joins the list: a name no other connection has, an id no other has.
export function joining(found: Found, conns: DbConn[]): DbConn {
  const ids = conns.map((c) => c.id);
  return {
    ...found.conn,
    id: ids.includes(found.conn.id) ? newConnId(ids) : found.conn.id,
    name: uniqueName(
      found.conn.name,
      conns.map((c) => c.name),
    ),
  };
}

// ---- one table page

export interface Column {
  name: string;
  type: string;
  pk: boolean;
  hidden?: boolean;
}

export interface TablePage {
  columns: Column[];
  rows: unknown[][];
  total: number | null;
  editable: boolean;
  offset: number;
  limit: number;
  // [row, column] of each cell cut short at its size bound: no value to edit from.
  cuts?: [number, number][];
  // Rows were left out past the answer's size bound: the next page starts after those shown.
  cut?: boolean;
}

export interface PageAsk {
  table: string;
  offset: number;
  limit: number;
  order: string;
  desc: boolean;
  filter: string;
}

export const PAGE_ROWS = 50;

export function firstPage(table: string, limit = PAGE_ROWS): PageAsk {
  return { table, offset: 0, limit, order: '', desc: false, filter: '' };
}

// A header clicked: a new column sorts up, the same one then down, then not at all; from the first row.
export function sortedBy(ask: PageAsk, column: string): PageAsk {
  if (ask.order !== column) return { ...ask, order: column, desc: false, offset: 0 };
  if (!ask.desc) return { ...ask, desc: true, offset: 0 };
  return { ...ask, order: '', desc: false, offset: 0 };
}

export function filtered(ask: PageAsk, filter: string): PageAsk {
  return { ...ask, filter: filter.trim(), offset: 0 };
}

// The page `step` pages on (negative: back), held to the rows there are; null when there is none.
export function paged(ask: PageAsk, step: number, total: number | null, shown: number, cut = false): PageAsk | null {
  // A page cut at its size bound showed fewer rows than asked: the next starts after them.
  const offset = ask.offset + (step > 0 && cut ? shown : step * ask.limit);
  if (offset < 0) return ask.offset === 0 ? null : { ...ask, offset: 0 };
  if (step > 0 && (total === null ? shown < ask.limit && !cut : offset >= total)) return null;
  return { ...ask, offset };
}

// "from–to" and the count, 1-based, for what is shown.
export function pageRange(page: TablePage): { from: number; to: number; total: number | null } {
  const n = page.rows.length;
  return { from: n ? page.offset + 1 : 0, to: page.offset + n, total: page.total };
}

// The row's key: its key columns (the hidden row id included) by name, in column order; null when
// the table has none.
export function rowKey(columns: Column[], row: unknown[]): Record<string, unknown> | null {
  const key: Record<string, unknown> = {};
  columns.forEach((c, i) => {
    if (c.pk) key[c.name] = row[i] ?? null;
  });
  return Object.keys(key).length ? key : null;
}

// The key as the owner reads it: "id = 3, lang = th".
export function keyText(key: Record<string, unknown>): string {
  return Object.entries(key)
    .map(([k, v]) => `${k === '__rowid__' ? 'rowid' : k} = ${cellText(v)}`)
    .join(', ');
}

export function cellText(v: unknown): string {
  if (v === null || v === undefined) return 'NULL';
  if (typeof v === 'string') return v;
  return JSON.stringify(v);
}

// What a cell's editor starts with: a NULL cell starts empty.
export function cellDraft(v: unknown): string {
  return v === null || v === undefined ? '' : cellText(v);
}

// What a cell's editor writes, or null when it is left as it opened: a NULL cell opens empty and a
// blob as its size, so a click and Enter must not turn them into '' or that label.
export function cellWrite(was: unknown, text: string | null): { value: string | null } | null {
  if (text === null) return was === null || was === undefined ? null : { value: null };
  return text === cellDraft(was) ? null : { value: text };
}

// A run id for one statement of the page.
export function newRunId(now: number = Date.now(), random: () => number = Math.random): string {
  return `page-${now.toString(36)}-${Math.floor(random() * 1e9).toString(36)}`;
}

export interface StatementAnswer {
  columns: string[];
  rows: unknown[][];
  affected: number | null;
  truncated: boolean;
  // The answer reached its size bound: rows or the end of a cell were left out.
  cut?: boolean;
  // Redis and MongoDB answer their reply instead of rows.
  reply?: unknown;
}

export function asStatement(v: unknown): StatementAnswer {
  const o = (v ?? {}) as Record<string, unknown>;
  return {
    columns: Array.isArray(o.columns) ? o.columns.map(String) : [],
    rows: Array.isArray(o.rows) ? (o.rows as unknown[][]) : [],
    affected: typeof o.affected === 'number' ? o.affected : null,
    truncated: o.truncated === true,
    ...(o.cut === true ? { cut: true } : {}),
    ...('reply' in o ? { reply: o.reply } : {}),
  };
}

// What stays on show when a statement fails: a call that never reached the desk (it went away
// meanwhile) keeps the last good answer; the desk's own refusal clears it.
export function afterFailedStatement(shown: StatementAnswer | null, err: unknown): StatementAnswer | null {
  return isOffline(err) ? shown : null;
}

// ---- cell edits held until the owner applies them

export interface CellEdit {
  table: string;
  key: Record<string, unknown>;
  column: string;
  // The value the page read, and the one that replaces it.
  was: unknown;
  value: string | null;
}

export function editId(e: { table: string; key: Record<string, unknown>; column: string }): string {
  return JSON.stringify([e.table, e.key, e.column]);
}

// A second change of the same cell replaces the first; one back to what was read drops it.
export function withEdit(edits: CellEdit[], edit: CellEdit): CellEdit[] {
  const id = editId(edit);
  const was = edits.find((e) => editId(e) === id);
  const rest = edits.filter((e) => editId(e) !== id);
  const next = was ? { ...edit, was: was.was } : edit;
  return cellWrite(next.was, next.value) ? [...rest, next] : rest;
}

// What the desk runs for an edit, for the owner to read. The desk binds the values as parameters;
// this text only shows them, quoted as literals.
export function editStatement(kind: string, e: CellEdit): string {
  const q = kind === 'mysql' ? '`' : '"';
  const ident = (name: string) => q + name.split(q).join(q + q) + q;
  const table = e.table.split('.').map(ident).join('.');
  const literal = (v: unknown) =>
    v === null || v === undefined
      ? 'NULL'
      : typeof v === 'number' || typeof v === 'boolean'
        ? String(v)
        : `'${cellText(v).split("'").join("''")}'`;
  const where = Object.entries(e.key)
    .map(([k, v]) => {
      const name = k === '__rowid__' ? 'rowid' : ident(k);
      return v === null || v === undefined ? `${name} IS NULL` : `${name} = ${literal(v)}`;
    })
    .join(' AND ');
  return `UPDATE ${table} SET ${ident(e.column)} = ${literal(e.value)} WHERE ${where};`;
}

// The edit that puts an applied one back: the cell gets what was read, found by its key as it is
// now (the edit may have changed a key column) and only while it still holds what was applied, so a
// change made since is not overwritten.
export function reverseEdit(e: CellEdit): CellEdit {
  const key = { ...e.key, [e.column]: e.value };
  return { table: e.table, key, column: e.column, was: e.value, value: e.was === undefined ? null : cellOut(e.was) };
}

// A value read back as the text a cell's editor writes.
function cellOut(v: unknown): string | null {
  return v === null ? null : cellText(v);
}

// The edits left after one is applied: those of the same row follow its key if the edit changed it.
export function afterApplied(rest: CellEdit[], done: CellEdit): CellEdit[] {
  if (!(done.column in done.key)) return rest;
  const was = JSON.stringify(done.key);
  const moved = { ...done.key, [done.column]: done.value };
  return rest.map((e) => (e.table === done.table && JSON.stringify(e.key) === was ? { ...e, key: moved } : e));
}
