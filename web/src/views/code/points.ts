// Restore points as the Code view reads them: the folders that have points (the project's and each
// member's own), the points of one (checkpoint_list), the files that differ since one
// (checkpoint_changes), what a restore does to each, and one file's patch as the diff editor's sides.
import type { TextKey, Texts } from '../../texts';
import { format } from '../../texts';
import type { LogRecord } from '../../stream';
import type { Team } from '../../types';

export interface PointFolder {
  agent: string; // '' for the project's own folder
  name: string;
}

// The project's folder, then every member working in a folder of its own.
export function pointFolders(team: Team | undefined): PointFolder[] {
  const own = (team?.cwd ?? '').trim();
  const out: PointFolder[] = [{ agent: '', name: '' }];
  for (const a of team?.agents ?? []) {
    const cwd = (a.cwd ?? '').trim();
    if (cwd && cwd !== own) out.push({ agent: a.id, name: a.name });
  }
  return out;
}

export interface Point {
  id: string;
  ts: number;
  label: string;
  name: string; // the member whose turn it came before
  of: string; // the point a restore went back to
  leftOut: string[]; // what the point does not hold: files too big, folders with a repository ("name/")
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const texts_of = (v: unknown): string[] =>
  Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];

export function asPoints(value: unknown): Point[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((p) => !!p && typeof p.id === 'string' && /^[0-9a-f]{40}$/i.test(p.id))
    .map((p) => {
      const meta = p.meta && typeof p.meta === 'object' ? p.meta : {};
      return {
        id: p.id,
        ts: typeof p.ts === 'number' ? p.ts : 0,
        label: text(meta.label),
        name: text(meta.name) || text(meta.agent),
        of: text(meta.of),
        leftOut: [...texts_of(meta.left_out), ...texts_of(meta.nested).map((n) => `${n}/`)],
      };
    });
}

export function pointTitle(p: Point, texts: Texts): string {
  if (p.label === 'turn') return format(texts.pointTurn, { name: p.name || '?' });
  if (p.label === 'before-restore') return texts.pointBeforeRestore;
  if (p.label === 'restore') return texts.pointRestore;
  if (p.label === 'first') return texts.pointFirst;
  if (p.label === 'before-merge') return format(texts.pointBeforeMerge, { name: p.name || '?' });
  return p.label || texts.pointOther;
}

// What a restore answered: the files put back, what changed after the confirmation listed the
// changes (left as it is), and what points do not hold (left as it is).
export interface RestoreDone {
  files: number;
  since: string[];
  notCovered: string[];
}

export function asRestoreDone(answer: unknown): RestoreDone {
  const a = answer && typeof answer === 'object' ? (answer as Record<string, unknown>) : {};
  return {
    files: Array.isArray(a.files) ? a.files.length : 0,
    since: asPointChanges(a.since).map((c) => c.path),
    notCovered: texts_of(a.not_covered),
  };
}

export interface PointChange {
  status: string; // from the point towards the folder now: A new since, D gone since, M changed
  path: string;
}

export function asPointChanges(value: unknown): PointChange[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((c) => Array.isArray(c) && typeof c[0] === 'string' && typeof c[1] === 'string')
    .map((c) => ({ status: c[0], path: c[1] }));
}

// What taking the folder back to the point does to a file that differs from it now.
export function restoreEffect(status: string): TextKey {
  if (status === 'A') return 'pointDeletes';
  if (status === 'D') return 'pointWritesBack';
  return 'pointPutsBack';
}

// The confirmation's list: every file the restore touches with what becomes of it, by path.
export function restoreList(changes: PointChange[]): Array<{ path: string; effect: TextKey }> {
  return [...changes]
    .sort((a, b) => a.path.localeCompare(b.path))
    .map((c) => ({ path: c.path, effect: restoreEffect(c.status) }));
}

// A unified patch of one file as two texts for the diff editor: each hunk's lines as the point had
// them and as they are now, hunks apart by a marked line. null when it holds no hunk (binary).
export function patchSides(patch: string): { original: string; modified: string } | null {
  const left: string[] = [];
  const right: string[] = [];
  let hunks = 0;
  for (const line of patch.split('\n')) {
    if (line.startsWith('@@')) {
      if (hunks++) {
        left.push('⋯');
        right.push('⋯');
      }
      continue;
    }
    if (!hunks || line.startsWith('\\')) continue;
    const rest = line.slice(1);
    if (line.startsWith('-')) left.push(rest);
    else if (line.startsWith('+')) right.push(rest);
    else if (line.startsWith(' ') || line === '') {
      left.push(rest);
      right.push(rest);
    }
  }
  if (!hunks) return null;
  // The patch's closing line feed is no line of the file.
  if (left.at(-1) === '' && right.at(-1) === '') {
    left.pop();
    right.pop();
  }
  return { original: left.join('\n'), modified: right.join('\n') };
}

// A logged record after which the list may hold more: a turn began (its point was taken just
// before) or a folder was taken back.
export function pointsMoved(record: Pick<LogRecord, 'team' | 'kind' | 'text' | 'data'>, team: string): boolean {
  if (record.team !== team) return false;
  if (record.kind === 'status') return record.data?.running === true || record.text === 'running';
  return record.kind === 'info' && typeof record.data?.restore === 'string';
}
