// The Task Board: one column per status; cards move by dragging, open to edit, and the desk's
// refusal of a change is shown on the card or in the form where the owner made it. A task tried
// several ways opens its attempts side by side, where the owner picks one.
import { useEffect, useState, type DragEvent } from 'react';
import {
  attemptLabel,
  byColumn,
  canPick,
  columnOf,
  COLUMNS,
  depChoices,
  draftOf,
  quietWork,
  taskOfDraft,
  toggleDep,
  waitsOn,
  waysStage,
  moveFor,
  type Attempt,
  type Board,
  type Column,
  type Task,
  type TaskDraft,
} from '../board';
import { Check, Dialog, Field } from '../forms/Dialog';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { shortCount } from '../usage';
import { LastKnown } from './OfflineBanner';
import { effortWord } from '../words';
import { PageHead, pickedTeam, ProjectPick, Refusal, useRefusal } from './parts';
import { NoProject } from './NoProject';
import './Pages.css';
import './TaskBoard.css';
import { useBoard } from '../hooks/board';

const COLUMN_TEXT: Record<Column, 'colTodo' | 'colDoing' | 'colReview' | 'colDone' | 'colBlocked'> = {
  todo: 'colTodo',
  doing: 'colDoing',
  review: 'colReview',
  done: 'colDone',
  blocked: 'colBlocked',
};

const ATTEMPT_TEXT: Record<string, 'attemptWorking' | 'attemptFinished' | 'attemptBlocked' | 'attemptFailed'> = {
  working: 'attemptWorking',
  finished: 'attemptFinished',
  blocked: 'attemptBlocked',
  failed: 'attemptFailed',
};

function attemptState(texts: Texts, a: Attempt): string {
  const key = ATTEMPT_TEXT[a.state];
  return key ? texts[key] : a.state;
}

function pickerText(texts: Texts, by: string): string {
  return by === 'you' ? texts.pickerYou : by === 'app' ? texts.pickerApp : texts.pickerBoss;
}

// The several-ways part of a card: its attempts at a glance and the way to the comparison.
function WaysLine({ task, texts, onCompare }: { task: Task; texts: Texts; onCompare: () => void }) {
  const best = task.best;
  if (!best) return null;
  if (best.attempts.length === 0)
    return <span className="task-line task-ways">{format(texts.severalWays, { n: best.candidates })}</span>;
  return (
    <span className="task-ways" data-ways={waysStage(task)}>
      <span className="task-ways-list">
        {best.attempts.map((a) => (
          <span
            key={a.name}
            className="attempt-chip"
            data-state={a.state}
            data-winner={a.name === best.winner || undefined}
          >
            {a.name} · {attemptState(texts, a)}
          </span>
        ))}
      </span>
      <button type="button" className="button button-small" data-action="open-attempts" onClick={onCompare}>
        {texts.compareAttempts}
      </button>
    </span>
  );
}

// The attempts of one task side by side, each with its checks and report, and the owner's pick.
function Attempts({
  task,
  names,
  texts,
  refusal,
  busy,
  onPick,
  onClose,
}: {
  task: Task;
  names: (id: string) => string;
  texts: Texts;
  refusal: string;
  busy: boolean;
  onPick: (name: string) => void;
  onClose: () => void;
}) {
  const best = task.best;
  if (!best) return null;
  const stage = waysStage(task);
  const open = canPick(task);
  return (
    <Dialog
      name="attempts"
      wide
      title={format(texts.attemptsTitle, { code: `T${task.id}` })}
      onClose={onClose}
      foot={
        <>
          <span className="topbar-spacer" />
          <button type="button" className="button" onClick={onClose}>
            {texts.close}
          </button>
        </>
      }
    >
      <p className="attempts-lead">
        <strong>{task.title}</strong>
        {task.assignee ? ` · ${names(task.assignee)}` : ''}
      </p>
      {stage === 'decided' ? (
        <p className="status attempts-status" data-decided>
          {format(texts.pickedBy, { name: best.winner, who: pickerText(texts, best.by), why: best.why })}
        </p>
      ) : (
        <p className="status attempts-status">{stage === 'ready' ? texts.attemptsReady : texts.attemptsStillWorking}</p>
      )}
      <div className="attempts-grid" style={{ gridTemplateColumns: `repeat(${best.attempts.length}, minmax(0, 1fr))` }}>
        {best.attempts.map((a) => (
          <section
            key={a.name}
            className="attempt"
            data-attempt={a.name}
            data-state={a.state}
            data-winner={a.name === best.winner || undefined}
          >
            <header className="attempt-head">
              <span className="attempt-name">{a.name}</span>
              {a.name === best.winner && <span className="attempt-badge">{texts.attemptPicked}</span>}
            </header>
            <span className="attempt-model">{attemptLabel(a) || texts.defaultModel}</span>
            <span className="attempt-state" data-state={a.state}>
              {attemptState(texts, a)}
            </span>
            <dl className="attempt-facts">
              <dt>{texts.checksLabel}</dt>
              <dd data-checks>{a.checks || '-'}</dd>
              <dt>{texts.attemptChanges}</dt>
              <dd>{a.stat || '-'}</dd>
            </dl>
            <div className="attempt-report">
              <span className="attempt-report-head">{texts.attemptReport}</span>
              <p>{a.note || texts.attemptNoReport}</p>
            </div>
            {open && (
              <button
                type="button"
                className="button button-primary attempt-pick"
                data-action="pick-attempt"
                disabled={busy}
                onClick={() => onPick(a.name)}
              >
                {texts.pickAttempt}
              </button>
            )}
          </section>
        ))}
      </div>
      <Refusal text={refusal} />
    </Dialog>
  );
}

function Card({
  task,
  board,
  names,
  texts,
  refusal,
  working,
  onOpen,
  onCompare,
}: {
  task: Task;
  board: Board;
  names: (id: string) => string;
  texts: Texts;
  refusal: string;
  working: boolean;
  onOpen: () => void;
  onCompare: () => void;
}) {
  const waits = waitsOn(board, task);
  const quiet = working ? '' : quietWork(task, names, texts);
  const start = (e: DragEvent) => {
    e.dataTransfer.setData('text/x-molvane-task', String(task.id));
    e.dataTransfer.effectAllowed = 'move';
  };
  return (
    <li className="task-card" draggable onDragStart={start} data-task={task.id} data-working={working || undefined}>
      <button type="button" className="task-open" onClick={onOpen}>
        <span className="task-code">T{task.id}</span>
        <span className="task-title">{task.title}</span>
      </button>
      <span className="task-meta">
        <span className="task-assignee">
          {working && <span className="state-dot state-dot-inline state-running" aria-hidden="true" />}
          {task.assignee ? names(task.assignee) : texts.nobody}
          {working ? ` · ${texts.stateRunning}` : ''}
        </span>
        {task.model && (
          <span className="task-model">
            {task.model}
            {task.effort ? ` · ${effortWord(task.effort, texts)}` : ''}
          </span>
        )}
      </span>
      {quiet && (
        <span className="task-line task-quiet" data-quiet>
          {quiet}
        </span>
      )}
      {waits.length > 0 && (
        <span className="task-waits">{format(texts.waitsOn, { list: waits.map((d) => `T${d}`).join(', ') })}</span>
      )}
      {task.checks && (
        <span className="task-line" data-checks>
          <strong>{texts.checksLabel}</strong> {task.checks}
        </span>
      )}
      {task.proof.length > 0 && (
        <span className="task-line">
          <strong>{texts.proofLabel}</strong> {task.proof.join(', ')}
        </span>
      )}
      {(task.turns > 0 || task.tokens > 0) && (
        <span className="task-usage">
          {format(texts.turnsTokens, { turns: task.turns, tokens: shortCount(task.tokens) })}
        </span>
      )}
      <WaysLine task={task} texts={texts} onCompare={onCompare} />
      {task.note && <span className="task-note">{task.note}</span>}
      <Refusal text={refusal} />
    </li>
  );
}

function TaskForm({
  task,
  board,
  members,
  texts,
  refusal,
  busy,
  onSave,
  onRemove,
  onClose,
}: {
  task: Task | null;
  board: Board;
  members: Array<{ id: string; name: string }>;
  texts: Texts;
  refusal: string;
  busy: boolean;
  onSave: (task: Record<string, unknown>) => void;
  onRemove: () => void;
  onClose: () => void;
}) {
  const [draft, setDraft] = useState<TaskDraft>(() => draftOf(task));
  const [bad, setBad] = useState('');
  const choices = depChoices(board, task?.id ?? null, draft.deps);
  const set = (patch: Partial<TaskDraft>) => setDraft((d) => ({ ...d, ...patch }));
  const submit = () => {
    const out = taskOfDraft(draft, task);
    if (typeof out === 'string') return setBad(format(texts.badDep, { part: out }));
    setBad('');
    onSave(out);
  };
  return (
    <Dialog
      name="task"
      title={task ? `${texts.editTask} T${task.id}` : texts.addTask}
      onClose={onClose}
      foot={
        <>
          {task && (
            <button
              type="button"
              className="button button-danger"
              onClick={onRemove}
              disabled={busy}
              data-action="remove-task"
            >
              {texts.remove}
            </button>
          )}
          <span className="topbar-spacer" />
          <button type="button" className="button" onClick={onClose}>
            {texts.cancel}
          </button>
          <button
            type="button"
            className="button button-primary"
            onClick={submit}
            disabled={busy || !draft.title.trim()}
            data-action="save-task"
          >
            {texts.save}
          </button>
        </>
      }
    >
      <Field label={texts.taskTitle} name="title">
        <input className="input" value={draft.title} onChange={(e) => set({ title: e.target.value })} />
      </Field>
      <Field label={texts.taskDetail} name="detail">
        <textarea className="input" rows={4} value={draft.detail} onChange={(e) => set({ detail: e.target.value })} />
      </Field>
      <div className="task-form-row">
        <Field label={texts.assignee} name="assignee">
          <select className="input" value={draft.assignee} onChange={(e) => set({ assignee: e.target.value })}>
            <option value="">{texts.nobody}</option>
            {members.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </select>
        </Field>
        <Field label={texts.taskStatus} name="status">
          <select className="input" value={draft.status} onChange={(e) => set({ status: e.target.value as Column })}>
            {COLUMNS.map((c) => (
              <option key={c} value={c}>
                {texts[COLUMN_TEXT[c]]}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <Field
        label={texts.dependsOn}
        name="deps"
        error={bad}
        hint={choices.length === 0 ? texts.noOtherTasks : undefined}
      >
        <div className="task-deps" role="group" aria-label={texts.dependsOn}>
          {choices.map((c) => (
            <Check
              key={c.id}
              name={`dep-${c.id}`}
              label={`T${c.id} ${c.gone ? `· ${texts.depGone}` : c.title}`}
              checked={c.on}
              onChange={(on) => set({ deps: toggleDep(draft.deps, c.id, on) })}
            />
          ))}
        </div>
      </Field>
      <div className="task-form-row">
        <Field label={texts.model} name="model" hint={texts.memberDefault}>
          <input className="input" value={draft.model} onChange={(e) => set({ model: e.target.value })} />
        </Field>
        <Field label={texts.taskEffort} name="effort">
          <select className="input" value={draft.effort} onChange={(e) => set({ effort: e.target.value })}>
            {['', 'low', 'medium', 'high', 'max'].map((v) => (
              <option key={v} value={v}>
                {effortWord(v, texts, 'memberDefault')}
              </option>
            ))}
          </select>
        </Field>
      </div>
      <Refusal text={refusal} />
    </Dialog>
  );
}

export function TaskBoard({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  newTask = 0,
  onNewTaskDone,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  newTask?: number; // the menu's New Task, when non-zero: open the new task's form
  onNewTaskDone?: () => void;
}) {
  const team = pickedTeam(state.config, chosen);
  const { value: board, error, lastKnown, calls } = useBoard(ipc, team);
  const [editing, setEditing] = useState<Task | 'new' | null>(null);
  const [comparing, setComparing] = useState<number | null>(null);
  const [over, setOver] = useState<Column | null>(null);
  const [note, setNote] = useState('');
  const act = useRefusal(texts);
  const members = (state.config.teams?.find((t) => t.id === team)?.agents ?? []).map((a) => ({
    id: a.id,
    name: a.name || texts.unnamedMember,
  }));
  const names = (id: string) => members.find((m) => m.id === id)?.name ?? id;
  const { clear } = act;
  useEffect(() => {
    if (!newTask) return;
    clear();
    setEditing('new');
    onNewTaskDone?.();
  }, [newTask, onNewTaskDone, clear]);

  if (!team) return <NoProject texts={texts} />;
  const shown = board ?? { tasks: [] };
  const columns = byColumn(shown);

  const drop = (to: Column) => (e: DragEvent) => {
    e.preventDefault();
    setOver(null);
    const id = Number(e.dataTransfer.getData('text/x-molvane-task'));
    const task = shown.tasks.find((t) => t.id === id);
    const move = task && moveFor(task, to);
    if (task && move) void act.run(`task-${id}`, () => calls.update(id, move));
  };
  const save = async (task: Record<string, unknown>) => {
    const was = editing === 'new' ? null : editing;
    const ok = await act.run('form', () => (was ? calls.update(was.id, task) : calls.add(task)));
    if (ok) setEditing(null);
  };
  const remove = async () => {
    if (!editing || editing === 'new') return;
    const id = editing.id;
    if (await act.run('form', () => calls.remove(id))) setEditing(null);
  };
  const pick = (id: number, attempt: string) => void act.run('attempts', () => calls.pick(id, attempt));
  const compared = comparing === null ? undefined : shown.tasks.find((t) => t.id === comparing);
  const importIssues = () =>
    void act.run('top', async () => {
      setNote('');
      const n = await calls.importIssues();
      setNote(format(texts.imported, { n }));
    });

  return (
    <main className="page task-board" aria-label={texts.goTasks}>
      <PageHead
        title={texts.goTasks}
        actions={[
          { label: texts.importIssues, action: 'import-issues', onClick: importIssues, disabled: act.busy },
          { label: texts.addTask, action: 'add-task', primary: true, onClick: () => (act.clear(), setEditing('new')) },
        ]}
      >
        <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />
        {board && (lastKnown || !state.connected) && <LastKnown at={state.lostAt} lang={state.lang} texts={texts} />}
      </PageHead>
      {note && <p className="status">{note}</p>}
      <Refusal text={act.at('top') || error} />
      {board && board.tasks.length === 0 && <p className="status page-empty">{texts.boardEmpty}</p>}
      {/* Nothing known yet and the desk away: no empty columns that would read as an empty board. */}
      {!board && (lastKnown || !state.connected) ? (
        <p className="status page-status" data-board-away>
          {texts.boardAway}
        </p>
      ) : (
        <div className="board-columns">
          {COLUMNS.map((c) => (
            <section
              key={c}
              className={over === c ? 'board-column board-column-over' : 'board-column'}
              data-column={c}
              onDragOver={(e) => {
                e.preventDefault();
                setOver(c);
              }}
              onDragLeave={() => setOver((o) => (o === c ? null : o))}
              onDrop={drop(c)}
            >
              <h2 className="board-column-head">
                {texts[COLUMN_TEXT[c]]} <span className="board-count">{columns[c].length}</span>
              </h2>
              <ul className="board-cards">
                {columns[c].map((t) => (
                  <Card
                    key={t.id}
                    task={t}
                    board={shown}
                    names={names}
                    texts={texts}
                    refusal={act.at(`task-${t.id}`)}
                    working={
                      !!t.assignee &&
                      columnOf(t) !== 'done' &&
                      !!state.snapshot?.status?.[`${team}/${t.assignee}`]?.running
                    }
                    onOpen={() => {
                      act.clear();
                      setEditing(t);
                    }}
                    onCompare={() => {
                      act.clear();
                      setComparing(t.id);
                    }}
                  />
                ))}
                {columns[c].length === 0 && <li className="board-none">{texts.emptyColumn}</li>}
              </ul>
            </section>
          ))}
        </div>
      )}
      {compared && (
        <Attempts
          task={compared}
          names={names}
          texts={texts}
          refusal={act.at('attempts')}
          busy={act.busy}
          onPick={(name) => pick(compared.id, name)}
          onClose={() => setComparing(null)}
        />
      )}
      {editing && (
        <TaskForm
          key={editing === 'new' ? 'new' : editing.id}
          task={editing === 'new' ? null : editing}
          board={shown}
          members={members}
          texts={texts}
          refusal={act.at('form')}
          busy={act.busy}
          onSave={(t) => void save(t)}
          onRemove={() => void remove()}
          onClose={() => setEditing(null)}
        />
      )}
    </main>
  );
}
