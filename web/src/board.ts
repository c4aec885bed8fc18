// A project's task board as board_get and the `board` event send it, sorted into the columns the
// page shows, and the task object board_add and board_update read.

export const COLUMNS = ['todo', 'doing', 'review', 'done', 'blocked'] as const;
export type Column = (typeof COLUMNS)[number];

export interface Task {
  id: number;
  title: string;
  detail: string;
  status: string;
  assignee: string;
  deps: number[];
  note: string;
  by: string;
  checks: string;
  model: string;
  effort: string;
  turns: number;
  tokens: number;
  fails: number;
  proof: string[];
}

export interface Board {
  tasks: Task[];
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

export function asTask(value: unknown): Task | null {
  if (!isObject(value) || typeof value.id !== 'number') return null;
  return {
    id: value.id,
    title: text(value.title),
    detail: text(value.detail),
    status: text(value.status),
    assignee: text(value.assignee),
    deps: Array.isArray(value.deps) ? value.deps.filter((d): d is number => typeof d === 'number') : [],
    note: text(value.note),
    by: text(value.by),
    checks: text(value.checks),
    model: text(value.model),
    effort: text(value.effort),
    turns: count(value.turns),
    tokens: count(value.tokens),
    fails: count(value.fails),
    proof: Array.isArray(value.proof) ? value.proof.filter((p): p is string => typeof p === 'string') : [],
  };
}

export function asBoard(value: unknown): Board {
  const tasks = isObject(value) && Array.isArray(value.tasks) ? value.tasks : [];
  return { tasks: tasks.map(asTask).filter((t): t is Task => t !== null) };
}

// The column a task stands in; a status the page does not know goes to todo rather than vanish.
export function columnOf(task: Task): Column {
  return (COLUMNS as readonly string[]).includes(task.status) ? (task.status as Column) : 'todo';
}

export function byColumn(board: Board): Record<Column, Task[]> {
  const out = Object.fromEntries(COLUMNS.map((c) => [c, [] as Task[]])) as Record<Column, Task[]>;
  for (const t of board.tasks) out[columnOf(t)].push(t);
  return out;
}

// The dependencies a task still waits on: those not done, and those that are no longer on the board.
export function waitsOn(board: Board, task: Task): number[] {
  const done = new Set(board.tasks.filter((t) => t.status === 'done').map((t) => t.id));
  return task.deps.filter((d) => !done.has(d));
}

// What a drop sends with board_update, or null when the task already stands there.
export function moveFor(task: Task, to: Column): { status: Column } | null {
  return columnOf(task) === to ? null : { status: to };
}

export interface TaskDraft {
  title: string;
  detail: string;
  assignee: string;
  status: Column;
  deps: string;
  model: string;
  effort: string;
}

export function draftOf(task: Task | null): TaskDraft {
  if (!task) return { title: '', detail: '', assignee: '', status: 'todo', deps: '', model: '', effort: '' };
  return {
    title: task.title,
    detail: task.detail,
    assignee: task.assignee,
    status: columnOf(task),
    deps: task.deps.map((d) => `T${d}`).join(', '),
    model: task.model,
    effort: task.effort,
  };
}

// "T3, 5 t7" → [3, 5, 7]; anything that is not a task number is answered as an error.
export function parseDeps(input: string): number[] | string {
  const out: number[] = [];
  for (const part of input.split(/[\s,]+/).filter(Boolean)) {
    const m = /^[Tt]?(\d+)$/.exec(part);
    if (!m) return part;
    const n = Number(m[1]);
    if (!out.includes(n)) out.push(n);
  }
  return out;
}

// The task object of a draft: a new task sends what was filled in; an edit sends only what changed,
// so a field the owner left alone keeps what members wrote there meanwhile. Model and effort go
// together because the desk checks them as a pair.
export function taskOfDraft(draft: TaskDraft, was: Task | null): Record<string, unknown> | string {
  const deps = parseDeps(draft.deps);
  if (typeof deps === 'string') return deps;
  const before = draftOf(was);
  const task: Record<string, unknown> = {};
  const title = draft.title.trim();
  if (!was || title !== before.title) task.title = title;
  if (!was || draft.detail !== before.detail) task.detail = draft.detail;
  // A new task for nobody leaves the assignee out: the desk knows no member named "".
  if (was ? draft.assignee !== before.assignee : draft.assignee) task.assignee = draft.assignee;
  if (!was || draft.status !== before.status) task.status = draft.status;
  if ((!was && deps.length) || (was && deps.join() !== was.deps.join())) task.deps = deps;
  if ((!was && (draft.model || draft.effort)) || (was && (draft.model !== before.model || draft.effort !== before.effort))) {
    task.model = draft.model;
    task.effort = draft.effort;
  }
  return task;
}
