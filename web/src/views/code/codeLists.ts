// The lists of the Code view that are not the tree: quick open's ranking over the project's files,
// search hits by file, the changed files with their state, and the git panel's reading of git_info.
import type { TextKey } from '../../texts';

// A file's score for what the owner typed: every letter in order, better when they meet the name
// (not only the folders), start it, or run together. null: not every letter is there.
export function fileScore(path: string, query: string): number | null {
  const q = query.trim().toLowerCase().replace(/\s+/g, '');
  if (!q) return 0;
  const p = path.toLowerCase();
  const nameAt = p.lastIndexOf('/') + 1;
  let score = 0;
  let at = -1;
  let run = 0;
  for (const ch of q) {
    const found = p.indexOf(ch, at + 1);
    if (found < 0) return null;
    run = found === at + 1 ? run + 1 : 0;
    score += 1 + run * 2 + (found >= nameAt ? 3 : 0) + (found === nameAt || p[found - 1] === '/' ? 4 : 0);
    at = found;
  }
  const name = p.slice(nameAt);
  if (name === q) score += 50;
  else if (name.startsWith(q)) score += 20;
  else if (name.includes(q)) score += 10;
  return score - p.length / 100;
}

export function rankFiles(files: string[], query: string, limit = 50): string[] {
  if (!query.trim()) return files.slice(0, limit);
  const scored: Array<[string, number]> = [];
  for (const f of files) {
    const s = fileScore(f, query);
    if (s !== null) scored.push([f, s]);
  }
  scored.sort((a, b) => b[1] - a[1] || a[0].localeCompare(b[0]));
  return scored.slice(0, limit).map(([f]) => f);
}

export interface SearchHit {
  path: string;
  line: number;
  text: string;
}

export function asHits(value: unknown): SearchHit[] {
  if (!Array.isArray(value)) return [];
  return value.filter(
    (h): h is SearchHit =>
      !!h && typeof h.path === 'string' && typeof h.line === 'number' && typeof h.text === 'string',
  );
}

// Hits by file, in the order they came.
export function hitsByFile(hits: SearchHit[]): Array<{ path: string; hits: SearchHit[] }> {
  const groups = new Map<string, SearchHit[]>();
  for (const h of hits) {
    const list = groups.get(h.path);
    if (list) list.push(h);
    else groups.set(h.path, [h]);
  }
  return [...groups].map(([path, list]) => ({ path, hits: list }));
}

export interface Change {
  path: string;
  status: string; // M, A, D, R, U (untracked), C (conflicted)
  staged: boolean;
}

export const CHANGE_TEXT: Record<string, TextKey> = {
  M: 'changeModified',
  A: 'changeAdded',
  D: 'changeDeleted',
  R: 'changeRenamed',
  U: 'changeUntracked',
  C: 'changeConflicted',
};

export function asChanges(value: unknown): Change[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((c) => !!c && typeof c.path === 'string' && typeof c.status === 'string')
    .map((c) => ({ path: c.path, status: c.status, staged: !!c.staged }));
}

// What discarding a change does to the file, for the confirmation: an untracked file goes to the
// Trash, a tracked one is put back as the last commit has it.
export function discardText(change: Change): TextKey {
  return change.status === 'U' || (change.status === 'A' && !change.staged) ? 'discardUntracked' : 'discardTracked';
}

export interface Commit {
  hash: string;
  subject: string;
  author: string;
  when: string;
}

export interface GitInfo {
  repo: boolean;
  folder: boolean;
  inside: string | null; // the repository the folder lies in, when it is not its own
  branch: string;
  remote: string | null;
  upstream: boolean;
  ahead: number;
  behind: number;
  dirty: number;
  commits: Commit[];
  name: string;
  email: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function asGitInfo(value: unknown): GitInfo {
  const v = (value && typeof value === 'object' ? value : {}) as Record<string, unknown>;
  const commits = Array.isArray(v.commits)
    ? v.commits.map((c) => ({
        hash: text(c?.hash),
        subject: text(c?.subject),
        author: text(c?.author),
        when: text(c?.when),
      }))
    : [];
  return {
    repo: v.repo === true,
    folder: v.folder === true,
    inside: typeof v.inside === 'string' ? v.inside : null,
    branch: text(v.branch),
    remote: typeof v.remote === 'string' ? v.remote : null,
    upstream: v.upstream === true,
    ahead: count(v.ahead),
    behind: count(v.behind),
    dirty: count(v.dirty),
    commits,
    name: text(v.name),
    email: text(v.email),
  };
}

// The import's questions as lines: what the project's document asks to be trusted with.
export function askLines(asks: Array<Record<string, string>>): string[] {
  return asks.map((a) => [a.kind, a.member ?? a.name, a.value].filter((s) => typeof s === 'string' && s).join(' · '));
}

// A size as the owner reads it.
export function shortBytes(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(n < 10 * 1024 ? 1 : 0)} KB`;
  return `${(n / (1024 * 1024)).toFixed(n < 10 * 1024 * 1024 ? 1 : 0)} MB`;
}

// The keys of the menu entries the Code view answers: the owner's from the shortcuts answer, the
// menu's own for an entry it does not offer yet (the window's menu takes no keys for those).
const CODE_KEYS: Record<string, string> = {
  'quick-open': 'CmdOrCtrl+P',
  save: 'CmdOrCtrl+S',
  'close-tab': 'CmdOrCtrl+W',
  'find-in-project': 'CmdOrCtrl+Shift+F',
  'source-control': 'CmdOrCtrl+Shift+G',
};

export function codeKeys(answer: unknown): Array<{ id: string; keys: string }> {
  const given = new Map<string, string>();
  if (Array.isArray(answer))
    for (const e of answer) if (e && typeof e.id === 'string' && typeof e.keys === 'string') given.set(e.id, e.keys);
  return Object.entries(CODE_KEYS)
    .map(([id, keys]) => ({ id, keys: given.get(id) ?? keys }))
    .filter((k) => k.keys.trim() !== '');
}
