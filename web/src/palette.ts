// The palette's search: what it can open (projects, members, files, tasks, commands) and how a few
// typed letters rank them. Pure, so that the ranking is tested apart from the dialog.

import { viewOfMenu } from './nav';

export type PaletteKind = 'project' | 'member' | 'file' | 'task' | 'command';
// What a command does, as its row is labelled: shows a view, opens settings, or does something.
export type CommandKind = 'view' | 'settings' | 'action';

export interface PaletteItem {
  key: string; // unique in one list
  kind: PaletteKind;
  title: string;
  detail: string; // a second line: the project, the path, the keys
  also: string[]; // other texts that find it (a member's role, a file's full path)
  team?: string;
  member?: string;
  path?: string;
  task?: number;
  command?: string;
  commandKind?: CommandKind;
  keys?: string;
}

export interface Ranked {
  item: PaletteItem;
  score: number;
}

// Equal scores keep this order of kinds, then the order the items came in.
const KIND_ORDER: PaletteKind[] = ['command', 'project', 'member', 'task', 'file'];

function fold(text: string): string {
  return text.normalize('NFC').toLocaleLowerCase();
}

// Where words start in `text`: after a space or a separator, and at a capital after a small letter.
export function wordStarts(text: string): number[] {
  const starts: number[] = [];
  const chars = Array.from(text);
  for (let i = 0; i < chars.length; i++) {
    const c = chars[i];
    if (/[\s/\\\-_.:,()[\]]/.test(c)) continue;
    const before = i === 0 ? '' : chars[i - 1];
    if (i === 0 || /[\s/\\\-_.:,()[\]]/.test(before) || (/\p{Lu}/u.test(c) && /\p{Ll}/u.test(before))) starts.push(i);
  }
  return starts;
}

// How well one typed term matches one text; null when it does not. Higher is better: the whole
// text, its start, a word's start, the first letters of words, anywhere, then letters in order.
export function termScore(term: string, text: string): number | null {
  const q = Array.from(fold(term));
  const chars = Array.from(text);
  const t = Array.from(fold(text));
  if (q.length === 0) return 0;
  if (t.length === 0) return null;
  const qs = q.join('');
  const ts = t.join('');
  // Shorter texts win among equals.
  const shortness = Math.max(0, 50 - t.length) / 100;
  if (ts === qs) return 1000;
  if (ts.startsWith(qs)) return 800 + shortness;
  const starts = wordStarts(chars.join(''));
  for (const [n, s] of starts.entries())
    if (t.slice(s, s + q.length).join('') === qs) return 600 - Math.min(n, 20) + shortness;
  // The first letters of words in order ("cr" for "Command Room").
  if (q.length >= 2 && q.length <= starts.length && initialsMatch(q, t, starts)) return 500 + shortness;
  const at = ts.indexOf(qs);
  if (at >= 0) return 400 - Math.min(at, 50) / 10 + shortness;
  // Each letter in order, the closer together the better.
  let first = -1;
  let last = -1;
  let i = 0;
  for (let j = 0; j < t.length && i < q.length; j++)
    if (t[j] === q[i]) {
      if (first < 0) first = j;
      last = j;
      i++;
    }
  if (i < q.length) return null;
  const gaps = last - first + 1 - q.length;
  return 200 - Math.min(gaps, 100) + shortness;
}

function initialsMatch(q: string[], t: string[], starts: number[]): boolean {
  let w = 0;
  for (const c of q) {
    while (w < starts.length && t[starts[w]] !== c) w++;
    if (w === starts.length) return false;
    w++;
  }
  return true;
}

// A query of several words matches when each word does; its score is their mean.
export function textScore(query: string, text: string): number | null {
  const terms = query.trim().split(/\s+/).filter(Boolean);
  if (terms.length === 0) return 0;
  let sum = 0;
  for (const term of terms) {
    const s = termScore(term, text);
    if (s === null) return null;
    sum += s;
  }
  return sum / terms.length;
}

// The best of the item's texts; a file is found by its name first, then by its whole path.
export function itemScore(query: string, item: PaletteItem): number | null {
  let best: number | null = textScore(query, item.title);
  for (const other of item.also) {
    const s = textScore(query, other);
    if (s !== null && (best === null || s - 50 > best)) best = s - 50;
  }
  return best;
}

// The items that match, best first; with nothing typed, every item but the files in their order.
export function rankItems(items: PaletteItem[], query: string, limit = 50): Ranked[] {
  const empty = query.trim() === '';
  const out: Array<Ranked & { at: number }> = [];
  items.forEach((item, at) => {
    if (empty) {
      if (item.kind !== 'file') out.push({ item, score: 0, at });
      return;
    }
    const score = itemScore(query, item);
    if (score !== null) out.push({ item, score, at });
  });
  out.sort(
    (a, b) => b.score - a.score || KIND_ORDER.indexOf(a.item.kind) - KIND_ORDER.indexOf(b.item.kind) || a.at - b.at,
  );
  return out.slice(0, limit).map(({ item, score }) => ({ item, score }));
}

export interface PaletteTeam {
  id: string;
  name: string;
  agents?: Array<{ id: string; name: string; role?: string }>;
}

export interface PaletteCommand {
  id: string;
  label: string;
  keys?: string;
  group?: string;
  kind?: CommandKind; // when the id does not tell it
}

const SETTINGS_COMMANDS = new Set(['settings', 'themes', 'shortcuts', 'account']);

// A menu entry that shows a view is a view, one that opens a settings dialog a setting, the rest actions.
export function commandKind(c: Pick<PaletteCommand, 'id' | 'kind'>): CommandKind {
  if (c.kind) return c.kind;
  if (viewOfMenu(c.id)) return 'view';
  return SETTINGS_COMMANDS.has(c.id) ? 'settings' : 'action';
}

export interface PaletteTask {
  id: number;
  title: string;
  status: string;
}

// The palette's list: commands, projects, members of every project, the current project's tasks
// and files.
export function paletteItems(input: {
  teams: PaletteTeam[];
  team: string; // the current project, whose files and tasks are listed
  files: string[];
  tasks: PaletteTask[];
  commands: PaletteCommand[];
}): PaletteItem[] {
  const items: PaletteItem[] = [];
  for (const c of input.commands)
    items.push({
      key: `command:${c.id}`,
      kind: 'command',
      title: c.label,
      detail: c.group ?? '',
      also: [c.id],
      command: c.id,
      commandKind: commandKind(c),
      keys: c.keys,
    });
  for (const t of input.teams)
    items.push({ key: `project:${t.id}`, kind: 'project', title: t.name || t.id, detail: '', also: [], team: t.id });
  for (const t of input.teams)
    for (const a of t.agents ?? [])
      items.push({
        key: `member:${t.id}/${a.id}`,
        kind: 'member',
        title: a.name || a.id,
        detail: t.name || t.id,
        also: a.role ? [a.role] : [],
        team: t.id,
        member: a.id,
      });
  const current = input.teams.find((t) => t.id === input.team);
  for (const task of input.tasks)
    items.push({
      key: `task:${input.team}/${task.id}`,
      kind: 'task',
      title: task.title,
      detail: current?.name ?? input.team,
      also: [`#${task.id}`],
      team: input.team,
      task: task.id,
    });
  for (const path of input.files) {
    const slash = path.lastIndexOf('/');
    items.push({
      key: `file:${input.team}/${path}`,
      kind: 'file',
      title: path.slice(slash + 1),
      detail: slash > 0 ? path.slice(0, slash) : '',
      also: [path],
      team: input.team,
      path,
    });
  }
  return items;
}

// The answer of project_files: paths as texts, anything else left out.
export function asFiles(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((p): p is string => typeof p === 'string' && p !== '') : [];
}

// Which row is chosen after an arrow key: it wraps at both ends.
export function moveChoice(current: number, count: number, step: number): number {
  if (count <= 0) return 0;
  return (((current + step) % count) + count) % count;
}
