// Members' own workspaces as the desk reports them (worktree_status), a member's work as a diff
// against the project's branch (worktree_diff), and what a refused merge names.

export interface MemberSpace {
  agent: string;
  isolated: boolean;
  branch: string;
  hasBranch: boolean;
  path: string;
  ahead: number;
  behind: number;
  uncommitted: number;
  stat: string;
}

export interface SpaceStatus {
  base: string;
  members: MemberSpace[];
}

function isRecord(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const str = (v: unknown) => (typeof v === 'string' ? v : '');

// The answer of worktree_status; a project without a folder answers an empty list.
export function asSpaceStatus(v: unknown): SpaceStatus {
  if (!isRecord(v) || !Array.isArray(v.members)) return { base: '', members: [] };
  const members: MemberSpace[] = [];
  for (const m of v.members) {
    if (!isRecord(m) || typeof m.agent !== 'string') continue;
    members.push({
      agent: m.agent,
      isolated: m.isolated === true,
      branch: str(m.branch),
      hasBranch: m.has_branch === true,
      path: str(m.path),
      ahead: num(m.ahead),
      behind: num(m.behind),
      uncommitted: num(m.uncommitted),
      stat: str(m.stat).trim(),
    });
  }
  return { base: str(v.base), members };
}

// Members worth listing: those with a workspace of their own or a branch holding work.
export function listed(status: SpaceStatus): MemberSpace[] {
  return status.members.filter((m) => m.isolated || m.hasBranch);
}

export type LineKind = 'add' | 'del' | 'hunk' | 'meta' | 'same';

export interface DiffLine {
  kind: LineKind;
  text: string;
}

export interface DiffFile {
  path: string;
  added: number;
  removed: number;
  lines: DiffLine[];
}

// A `git diff` text by file, each line marked for display.
export function parseDiff(text: string): DiffFile[] {
  const files: DiffFile[] = [];
  let file: DiffFile | null = null;
  let inHunk = false;
  for (const line of text.split('\n')) {
    const head = /^diff --git a\/(.*) b\/(.*)$/.exec(line);
    if (head) {
      file = { path: head[2], added: 0, removed: 0, lines: [] };
      files.push(file);
      inHunk = false;
      continue;
    }
    if (!file) continue;
    if (line.startsWith('@@')) {
      inHunk = true;
      file.lines.push({ kind: 'hunk', text: line });
    } else if (!inHunk) {
      const renamed = /^\+\+\+ b\/(.*)$/.exec(line);
      if (renamed) file.path = renamed[1];
      if (!line.startsWith('---') && !line.startsWith('+++') && !line.startsWith('index '))
        file.lines.push({ kind: 'meta', text: line });
    } else if (line.startsWith('+')) {
      file.added++;
      file.lines.push({ kind: 'add', text: line });
    } else if (line.startsWith('-')) {
      file.removed++;
      file.lines.push({ kind: 'del', text: line });
    } else if (line.startsWith('\\')) {
      file.lines.push({ kind: 'meta', text: line });
    } else if (line !== '' || file.lines.length) {
      file.lines.push({ kind: 'same', text: line });
    }
  }
  for (const f of files) while (f.lines.length && f.lines[f.lines.length - 1].text === '') f.lines.pop();
  return files;
}

// The files of the member's diff that a refused merge names: where the owner's branch and the
// member's changed the same lines.
export function conflictFiles(refusal: string, files: DiffFile[]): string[] {
  return files.map((f) => f.path).filter((p) => new RegExp(`(^|[\\s:,(])${escape(p)}([\\s.,)]|$)`).test(refusal));
}

function escape(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The refusal that asks the owner to confirm switching off a workspace (repositories with commits
// on no remote would go to the Trash): the desk's text names confirm, in either language.
export function asksConfirm(refusal: string): boolean {
  return /confirm to switch off|ยืนยันเพื่อปิดต่อ/.test(refusal);
}
