// The Task Board: one column per status; cards move by dragging, open to edit, and the desk's
// refusal of a change is shown on the card or in the form where the owner made it. A task tried
// several ways opens its attempts side by side, where the owner picks one.
import { useEffect, useState, type DragEvent } from 'react';
import { byColumn, columnOf, COLUMNS, quietWork, waitsOn, moveFor, type Board, type Column, type Task } from '../board';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { shortCount } from '../usage';
import { LastKnown } from './OfflineBanner';
import { effortWord } from '../words';
import { PageHead, pickedTeam, ProjectPick, Refusal, useRefusal } from './parts';
import { NoProject } from './NoProject';
import { useBoard } from '../hooks/board';
import { Attempts, WaysLine } from './TaskAttempts';
import { COLUMN_TEXT, TaskForm } from './TaskForm';
import './Pages.css';
import './TaskBoard.css';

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

export function TaskBoard({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  newTask = 0,
  onNewTaskDone,
  onOpenRoom,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  newTask?: number; // the menu's New Task, when non-zero: open the new task's form
  onNewTaskDone?: () => void;
  onOpenRoom?: (team: string, member: string) => void; // the Command Room with that member chosen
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
          lang={state.lang}
          onOpenStream={onOpenRoom ? (member) => onOpenRoom(team, member) : undefined}
        />
      )}
    </main>
  );
}
