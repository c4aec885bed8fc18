// A project's task board as board_get and the `board` event send it, sorted into the columns the
// page shows, and the task object board_add and board_update read.
import { countText, format, type Texts } from './texts';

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
  best: Best | null;
  updated: number; // Unix ms of the task's last change
  // The desk's record of the turns run for the task: who ran the last, when it ended, and how many
  // in a row ended without the task changing.
  workedBy: string;
  workedAt: number;
  quietTurns: number;
}

// One way of a task tried several ways, by its temporary attempt member.
export interface Attempt {
  agent: string;
  name: string;
  ai: string;
  model: string;
  effort: string;
  state: string;
  checks: string;
  fails: number;
  note: string;
  stat: string;
}

export interface Best {
  candidates: number;
  attempts: Attempt[];
  ask: boolean;
  asked: boolean;
  winner: string;
  why: string;
  by: string;
}

export interface Board {
  tasks: Task[];
  // The desk's count of the project's changes sent as board_change that this board holds; none
  // when it did not say.
  seq?: number;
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
    best: asBest(value.best),
    updated: count(value.updated),
    workedBy: text(value.worked_by),
    workedAt: count(value.worked_at),
    quietTurns: count(value.quiet_turns),
  };
}

function asAttempt(value: unknown): Attempt | null {
  if (!isObject(value) || typeof value.name !== 'string' || !value.name) return null;
  return {
    agent: text(value.agent),
    name: value.name,
    ai: text(value.ai),
    model: text(value.model),
    effort: text(value.effort),
    state: text(value.state),
    checks: text(value.checks),
    fails: count(value.fails),
    note: text(value.note),
    stat: text(value.stat),
  };
}

export function asBest(value: unknown): Best | null {
  if (!isObject(value)) return null;
  const attempts = Array.isArray(value.attempts)
    ? value.attempts.map(asAttempt).filter((a): a is Attempt => a !== null)
    : [];
  return {
    candidates: Array.isArray(value.candidates) ? value.candidates.length : 0,
    attempts,
    ask: value.ask === true,
    asked: value.asked === true,
    winner: text(value.winner),
    why: text(value.why),
    by: text(value.by),
  };
}

// "Claude · opus · high", leaving out what is empty.
export function attemptLabel(a: Attempt): string {
  return [a.ai, a.model, a.effort].filter(Boolean).join(' · ');
}

// Where a task tried several ways stands: not tried that way, planned (no attempt started yet),
// attempts still working, every attempt in (ready to pick), or decided.
export type WaysStage = 'none' | 'planned' | 'working' | 'ready' | 'decided';
export function waysStage(task: Task): WaysStage {
  const best = task.best;
  if (!best) return 'none';
  if (best.winner) return 'decided';
  if (best.attempts.length === 0) return 'planned';
  return best.attempts.some((a) => a.state === 'working') ? 'working' : 'ready';
}

// The owner may pick any attempt, in any state, until one has been picked.
export function canPick(task: Task): boolean {
  const stage = waysStage(task);
  return stage === 'working' || stage === 'ready';
}

export function asBoard(value: unknown): Board {
  const tasks = isObject(value) && Array.isArray(value.tasks) ? value.tasks : [];
  const board: Board = { tasks: tasks.map(asTask).filter((t): t is Task => t !== null) };
  if (isObject(value) && typeof value.seq === 'number') board.seq = value.seq;
  return board;
}

// The board a `board` event carries for this project ({team, board, seq}), or null.
export function boardOfEvent(team: string, payload: unknown): Board | null {
  if (!isObject(payload) || payload.team !== team) return null;
  const board = asBoard(payload.board);
  if (typeof payload.seq === 'number') board.seq = payload.seq;
  return board;
}

// The board with a board_change applied: {team, seq, tasks (changed or added), removed (ids)}.
// Null when the change is for another project or already held; 'reload' when one was missed or
// the board's place in the count is not known.
export function applyBoardChange(board: Board | null, team: string, payload: unknown): Board | null | 'reload' {
  if (!isObject(payload) || payload.team !== team || typeof payload.seq !== 'number') return null;
  if (!board || board.seq === undefined) return 'reload';
  if (payload.seq <= board.seq) return null;
  if (payload.seq !== board.seq + 1) return 'reload';
  const changed = (Array.isArray(payload.tasks) ? payload.tasks : []).map(asTask).filter((t): t is Task => t !== null);
  const removed = new Set(Array.isArray(payload.removed) ? payload.removed : []);
  const byId = new Map(changed.map((t) => [t.id, t]));
  const tasks = board.tasks.filter((t) => !removed.has(t.id)).map((t) => byId.get(t.id) ?? t);
  const known = new Set(board.tasks.map((t) => t.id));
  for (const t of changed) if (!known.has(t.id)) tasks.push(t);
  return { tasks, seq: payload.seq };
}

// The tasks in doing after a board_change, in the board's order (by number).
export function doingAfter(doing: Task[], payload: unknown): Task[] {
  const changed = isObject(payload) && Array.isArray(payload.tasks) ? payload.tasks.map(asTask) : [];
  const removed = new Set(isObject(payload) && Array.isArray(payload.removed) ? payload.removed : []);
  const touched = new Set(changed.map((t) => t?.id));
  return doing
    .filter((t) => !touched.has(t.id) && !removed.has(t.id))
    .concat(changed.filter((t): t is Task => t !== null && t.status === 'doing'))
    .sort((a, b) => a.id - b.id);
}

// The board's tasks in doing, with the board's place in the count of changes.
export function doingOf(board: Board): Board {
  return { tasks: board.tasks.filter((t) => t.status === 'doing'), seq: board.seq };
}

// The tasks in doing held for a project ({tasks, seq}, as doingOf gives them) after a board_change:
// null when the change is another project's or already held, 'reload' when one was missed or the
// board was not read yet.
export function doingChange(held: Board | undefined, team: string, payload: unknown): Board | null | 'reload' {
  const next = applyBoardChange(held ?? null, team, payload);
  if (next === null || next === 'reload' || !held) return next;
  return { tasks: doingAfter(held.tasks, payload), seq: next.seq };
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

// "worked on by Korn, 1 turn, ended without an update": the member's turns for the task ended and
// nothing changed it since (an update by anyone, a move, clears it); '' otherwise.
export function quietWork(task: Task, name: (id: string) => string, texts: Texts): string {
  if (task.quietTurns === 0 || !task.workedBy || task.updated > task.workedAt) return '';
  return format(texts.workedQuiet, {
    name: name(task.workedBy),
    turns: countText(texts, 'turnCount', task.quietTurns),
  });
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
  if (
    (!was && (draft.model || draft.effort)) ||
    (was && (draft.model !== before.model || draft.effort !== before.effort))
  ) {
    task.model = draft.model;
    task.effort = draft.effort;
  }
  return task;
}

export interface DepChoice {
  id: number;
  title: string;
  on: boolean;
  gone: boolean; // waited on, but no longer on the board
}

// The tasks a task may wait on: the board's others, in order, and any it waits on that is gone.
export function depChoices(board: Board, self: number | null, deps: string): DepChoice[] {
  const picked = parseDeps(deps);
  const on = new Set(typeof picked === 'string' ? [] : picked);
  const out: DepChoice[] = board.tasks
    .filter((t) => t.id !== self)
    .map((t) => ({ id: t.id, title: t.title, on: on.has(t.id), gone: false }));
  for (const id of on) if (!board.tasks.some((t) => t.id === id)) out.push({ id, title: '', on: true, gone: true });
  return out.sort((a, b) => a.id - b.id);
}

// The draft's dependencies with one task ticked or unticked.
export function toggleDep(deps: string, id: number, on: boolean): string {
  const now = parseDeps(deps);
  const list = (typeof now === 'string' ? [] : now).filter((d) => d !== id);
  if (on) list.push(id);
  return list
    .sort((a, b) => a - b)
    .map((d) => `T${d}`)
    .join(', ');
}
