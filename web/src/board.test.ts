import { describe, expect, it } from 'vitest';
import {
  applyBoardChange,
  asBest,
  asBoard,
  boardOfEvent,
  doingAfter,
  doingChange,
  doingOf,
  attemptLabel,
  byColumn,
  canPick,
  depChoices,
  draftOf,
  moveFor,
  parseDeps,
  quietWork,
  taskOfDraft,
  toggleDep,
  waitsOn,
  waysStage,
} from './board';
import { en, th } from './texts';

const board = asBoard({
  next: 4,
  tasks: [
    { id: 1, title: 'Schema', status: 'done', assignee: 'a', deps: [] },
    {
      id: 2,
      title: 'API',
      status: 'doing',
      assignee: 'b',
      deps: [1],
      model: 'opus',
      effort: 'high',
      tokens: 1200,
      turns: 2,
    },
    { id: 3, title: 'UI', status: 'todo', assignee: '', deps: [1, 2, 9] },
    { id: 4, title: 'Odd', status: 'parked' },
    { title: 'no id' },
  ],
});

describe('board from the desk', () => {
  it('keeps tasks with an id and sorts them into the columns', () => {
    const cols = byColumn(board);
    expect(board.tasks.map((t) => t.id)).toEqual([1, 2, 3, 4]);
    expect(cols.done.map((t) => t.id)).toEqual([1]);
    expect(cols.doing.map((t) => t.id)).toEqual([2]);
    // An unknown status stays on the board, in the first column.
    expect(cols.todo.map((t) => t.id)).toEqual([3, 4]);
    expect(cols.review).toEqual([]);
  });

  it('waits on dependencies that are not done, including ones gone from the board', () => {
    expect(waitsOn(board, board.tasks[1])).toEqual([]);
    expect(waitsOn(board, board.tasks[2])).toEqual([2, 9]);
  });

  it('a drop sends the new status, and nothing onto its own column', () => {
    expect(moveFor(board.tasks[1], 'done')).toEqual({ status: 'done' });
    expect(moveFor(board.tasks[1], 'doing')).toBeNull();
    expect(moveFor(board.tasks[3], 'todo')).toBeNull();
  });
});

describe('task form', () => {
  it.each([
    ['T1, 2 t3', [1, 2, 3]],
    ['  ', []],
    ['T2 T2', [2]],
    ['T1, x', 'x'],
    ['-1', '-1'],
  ])('dependencies %j → %j', (input, want) => expect(parseDeps(input)).toEqual(want));

  it('a new task sends what was filled in', () => {
    const d = { ...draftOf(null), title: ' Write docs ', assignee: 'a', deps: 'T1' };
    expect(taskOfDraft(d, null)).toEqual({ title: 'Write docs', detail: '', assignee: 'a', status: 'todo', deps: [1] });
    expect(taskOfDraft({ ...d, assignee: '', deps: '' }, null)).toEqual({
      title: 'Write docs',
      detail: '',
      status: 'todo',
    });
  });

  it('an edit sends only the changed fields; model and effort go as a pair', () => {
    const t = board.tasks[1];
    expect(taskOfDraft(draftOf(t), t)).toEqual({});
    expect(taskOfDraft({ ...draftOf(t), status: 'review' }, t)).toEqual({ status: 'review' });
    expect(taskOfDraft({ ...draftOf(t), effort: 'low' }, t)).toEqual({ model: 'opus', effort: 'low' });
    expect(taskOfDraft({ ...draftOf(t), deps: '' }, t)).toEqual({ deps: [] });
    expect(taskOfDraft({ ...draftOf(t), deps: 'bad' }, t)).toBe('bad');
  });
});

describe('a task tried several ways', () => {
  const attempt = (name: string, state: string, extra: Record<string, unknown> = {}) => ({
    agent: `id-${name}`,
    name,
    ai: 'Claude',
    model: '',
    effort: '',
    state,
    checks: '',
    fails: 0,
    note: '',
    stat: '',
    ...extra,
  });
  const task = (best: unknown) => asBoard({ tasks: [{ id: 1, title: 'x', status: 'doing', best }] }).tasks[0];

  it('reads the attempts and drops what is no attempt', () => {
    const best = asBest({
      candidates: [{}, {}],
      attempts: [attempt('Bob-t1-1', 'finished', { model: 'opus', effort: 'high', fails: 1 }), { name: '' }, 7],
      ask: true,
      asked: 'yes',
    });
    expect(best?.candidates).toBe(2);
    expect(best?.attempts.map((a) => a.name)).toEqual(['Bob-t1-1']);
    expect(best?.attempts[0].fails).toBe(1);
    expect(best?.ask).toBe(true);
    expect(best?.asked).toBe(false);
    expect(asBest(null)).toBeNull();
    expect(board.tasks[0].best).toBeNull();
  });

  it('labels an attempt by its AI, model and effort', () => {
    expect(
      attemptLabel(
        asBest({ attempts: [attempt('a', 'working', { ai: 'ChatGPT', model: 'gpt-5', effort: 'high' })] })!.attempts[0],
      ),
    ).toBe('ChatGPT · gpt-5 · high');
    expect(attemptLabel(asBest({ attempts: [attempt('a', 'working', { ai: '' })] })!.attempts[0])).toBe('');
  });

  it.each([
    [null, 'none', false],
    [{ candidates: [{}, {}], attempts: [] }, 'planned', false],
    [{ attempts: [attempt('a', 'working'), attempt('b', 'finished')] }, 'working', true],
    [{ attempts: [attempt('a', 'failed'), attempt('b', 'finished')] }, 'ready', true],
    [{ attempts: [attempt('a', 'finished')], winner: 'a' }, 'decided', false],
  ])('%j is %s', (best, stage, pick) => {
    expect(waysStage(task(best))).toBe(stage);
    expect(canPick(task(best))).toBe(pick);
  });
});

describe('a task worked on but not moved', () => {
  const names = (id: string) => ({ korn: 'Korn' })[id] ?? id;
  const task = (extra: Record<string, unknown>) =>
    asBoard({ tasks: [{ id: 4, title: 'x', status: 'doing', assignee: 'korn', ...extra }] }).tasks[0];
  it.each([
    [
      { worked_by: 'korn', worked_at: 2000, quiet_turns: 1, updated: 1500 },
      'worked on by Korn, 1 turn, ended without an update',
    ],
    [
      { worked_by: 'korn', worked_at: 2000, quiet_turns: 3, updated: 1500 },
      'worked on by Korn, 3 turns, ended without an update',
    ],
    // The turn moved it (the desk counted no quiet turn), or the owner changed it after.
    [{ worked_by: 'korn', worked_at: 2000, quiet_turns: 0, updated: 1900 }, ''],
    [{ worked_by: 'korn', worked_at: 2000, quiet_turns: 2, updated: 2500 }, ''],
    [{ turns: 4, updated: 1500 }, ''],
  ])('%j reads %j', (extra, want) => expect(quietWork(task(extra), names, en)).toBe(want));

  it('reads in Thai too', () => {
    const t = task({ worked_by: 'korn', worked_at: 2000, quiet_turns: 2, updated: 10 });
    expect(quietWork(t, names, th)).toBe('Korn ทำงานนี้ 2 รอบ แล้วจบโดยไม่ได้อัปเดตงาน');
  });
});

describe('dependencies picked from the board', () => {
  const b = asBoard({
    tasks: [
      { id: 3, title: 'C' },
      { id: 1, title: 'A' },
      { id: 2, title: 'B' },
    ],
  });
  it('offers the other tasks, ticks the chosen and keeps one no longer on the board', () => {
    expect(depChoices(b, 2, 'T3, T9')).toEqual([
      { id: 1, title: 'A', on: false, gone: false },
      { id: 3, title: 'C', on: true, gone: false },
      { id: 9, title: '', on: true, gone: true },
    ]);
    expect(depChoices(b, null, '')).toHaveLength(3);
  });
  it.each([
    ['', 3, true, 'T3'],
    ['T3', 1, true, 'T1, T3'],
    ['T1, T3', 1, false, 'T3'],
    ['T3', 3, true, 'T3'],
  ])('%j with T%d ticked %s → %j', (deps, id, on, want) => {
    expect(toggleDep(deps, id, on)).toBe(want);
    expect(taskOfDraft({ ...draftOf(null), title: 't', deps: want }, null)).toMatchObject(
      want ? { deps: parseDeps(want) } : {},
    );
  });
});

describe('a board_change applied to the board shown', () => {
  const held = asBoard({
    seq: 4,
    tasks: [
      { id: 1, title: 'A', status: 'todo' },
      { id: 2, title: 'B', status: 'doing' },
      { id: 3, title: 'C', status: 'todo' },
    ],
  });
  const titles = (b: ReturnType<typeof applyBoardChange>) =>
    b && b !== 'reload' ? b.tasks.map((t) => `${t.id}:${t.title}:${t.status}`) : b;
  it.each([
    [
      'a changed task in its place',
      { tasks: [{ id: 2, title: 'B2', status: 'review' }] },
      ['1:A:todo', '2:B2:review', '3:C:todo'],
    ],
    [
      'a new task at the end',
      { tasks: [{ id: 4, title: 'D', status: 'todo' }] },
      ['1:A:todo', '2:B:doing', '3:C:todo', '4:D:todo'],
    ],
    ['a task removed', { tasks: [], removed: [1] }, ['2:B:doing', '3:C:todo']],
  ])('%s', (_, change, want) => {
    const next = applyBoardChange(held, 'p', { team: 'p', seq: 5, ...change });
    expect(titles(next)).toEqual(want);
    expect(next !== 'reload' && next?.seq).toBe(5);
  });
  it('ignores a change of another project and one already held', () => {
    expect(applyBoardChange(held, 'p', { team: 'q', seq: 5, tasks: [{ id: 1, title: 'X' }] })).toBeNull();
    expect(applyBoardChange(held, 'p', { team: 'p', seq: 4, tasks: [{ id: 1, title: 'X' }] })).toBeNull();
  });
  it('asks for the whole board after a missed change or with no count known', () => {
    expect(applyBoardChange(held, 'p', { team: 'p', seq: 6, tasks: [] })).toBe('reload');
    expect(applyBoardChange(asBoard({ tasks: [] }), 'p', { team: 'p', seq: 1, tasks: [] })).toBe('reload');
    expect(applyBoardChange(null, 'p', { team: 'p', seq: 1, tasks: [] })).toBe('reload');
  });
  it('takes the count from the whole board of a board event', () => {
    const b = boardOfEvent('p', { team: 'p', seq: 7, board: { tasks: [{ id: 1, title: 'A' }] } });
    expect(b?.seq).toBe(7);
    expect(boardOfEvent('p', { team: 'q', seq: 7, board: { tasks: [] } })).toBeNull();
  });
  it('keeps the tasks in doing up to date', () => {
    const doing = held.tasks.filter((t) => t.status === 'doing');
    const next = doingAfter(doing, {
      team: 'p',
      seq: 5,
      tasks: [
        { id: 2, title: 'B', status: 'review' },
        { id: 3, title: 'C', status: 'doing' },
      ],
    });
    expect(next.map((t) => t.id)).toEqual([3]);
    expect(doingAfter(next, { team: 'p', seq: 6, tasks: [], removed: [3] })).toEqual([]);
  });
  it('follows the tasks in doing in the count, and reads the board again after a missed change', () => {
    const doing = doingOf(held);
    const ids = (b: ReturnType<typeof doingChange>) => (b && b !== 'reload' ? [b.seq, ...b.tasks.map((t) => t.id)] : b);
    const moved = { tasks: [{ id: 3, title: 'C', status: 'doing' }] };
    expect(ids(doingChange(doing, 'p', { team: 'p', seq: 5, ...moved }))).toEqual([5, 2, 3]);
    // The stream was away while change 5 went by: what is shown can no longer be trusted.
    expect(doingChange(doing, 'p', { team: 'p', seq: 6, ...moved })).toBe('reload');
    expect(doingChange(undefined, 'p', { team: 'p', seq: 1, ...moved })).toBe('reload');
    expect(doingChange(doing, 'p', { team: 'p', seq: 4, ...moved })).toBeNull();
    expect(doingChange(doing, 'p', { team: 'q', seq: 5, ...moved })).toBeNull();
  });
});
