// The Code view's file tree: the folders listed so far (list_dir), which of them are open, the rows
// they make, and the names the owner gives to new and renamed entries.
import type { TextKey } from '../../texts';

export interface TreeItem {
  name: string;
  dir: boolean;
  size: number;
}

export interface TreeRow {
  path: string;
  name: string;
  dir: boolean;
  depth: number;
  open: boolean;
}

export function joinPath(dir: string, name: string): string {
  return dir ? `${dir}/${name}` : name;
}

export function parentOf(path: string): string {
  const at = path.lastIndexOf('/');
  return at < 0 ? '' : path.slice(0, at);
}

export function nameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

// Whether `path` is `base` or lies under it.
export function isUnder(path: string, base: string): boolean {
  return path === base || path.startsWith(base + '/');
}

// A name for a new or renamed entry: one part, nothing that climbs out of its folder. A new entry
// may name folders on its way ("src/new.ts"), each part checked.
export function nameProblem(name: string, nested: boolean): TextKey | null {
  const trimmed = name.trim();
  if (!trimmed) return 'codeNameEmpty';
  const parts = trimmed.split('/');
  if (!nested && parts.length > 1) return 'codeNameSlash';
  if (parts.some((p) => p === '' || p === '.' || p === '..' || p.includes('\\'))) return 'codeNameBad';
  return null;
}

// The rows on show: each open folder's listing under it, folders first as list_dir gives them.
export function treeRows(
  listings: Record<string, TreeItem[]>,
  open: ReadonlySet<string>,
  dir = '',
  depth = 0,
): TreeRow[] {
  const rows: TreeRow[] = [];
  for (const item of listings[dir] ?? []) {
    const path = joinPath(dir, item.name);
    const isOpen = item.dir && open.has(path);
    rows.push({ path, name: item.name, dir: item.dir, depth, open: isOpen });
    if (isOpen) rows.push(...treeRows(listings, open, path, depth + 1));
  }
  return rows;
}

// The folders whose listings a change touches: where the entry was and where it is now.
export function touchedFolders(...paths: string[]): string[] {
  return [...new Set(paths.map(parentOf))];
}

// The open folders after `from` became `to` (renamed) or went (to the Trash: `to` null).
export function openAfter(open: ReadonlySet<string>, from: string, to: string | null): Set<string> {
  const next = new Set<string>();
  for (const p of open) {
    if (!isUnder(p, from)) next.add(p);
    else if (to !== null) next.add(to + p.slice(from.length));
  }
  return next;
}

// The listings after the same change: those under the old name are dropped (read again when opened).
export function listingsAfter(listings: Record<string, TreeItem[]>, from: string): Record<string, TreeItem[]> {
  const next: Record<string, TreeItem[]> = {};
  for (const [dir, items] of Object.entries(listings)) if (!dir || !isUnder(dir, from)) next[dir] = items;
  return next;
}
