// A task's form, new or changed: its title, details, status, assignee, model, effort and what it depends on.
import { useState } from 'react';
import {
  COLUMNS,
  depChoices,
  draftOf,
  taskOfDraft,
  toggleDep,
  type Board,
  type Column,
  type Task,
  type TaskDraft,
} from '../board';
import { Check, Dialog, Field } from '../forms/Dialog';
import { dateTime } from '../room';
import { format, type Texts } from '../texts';
import { EFFORTS } from '../setup';
import { effortWord } from '../words';
import { Refusal } from './parts';

export const COLUMN_TEXT: Record<Column, 'colTodo' | 'colDoing' | 'colReview' | 'colDone' | 'colBlocked'> = {
  todo: 'colTodo',
  doing: 'colDoing',
  review: 'colReview',
  done: 'colDone',
  blocked: 'colBlocked',
};

export function TaskForm({
  task,
  board,
  members,
  texts,
  refusal,
  busy,
  onSave,
  onRemove,
  onClose,
  lang = 'en',
  onOpenStream,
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
  lang?: string;
  onOpenStream?: (member: string) => void;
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
      <div className="form">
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
              {[...EFFORTS, ...(EFFORTS.includes(draft.effort) ? [] : [draft.effort])].map((v) => (
                <option key={v} value={v}>
                  {effortWord(v, texts, 'memberDefault')}
                </option>
              ))}
            </select>
          </Field>
        </div>
        {task && <TaskHistory task={task} members={members} texts={texts} lang={lang} onOpenStream={onOpenStream} />}
        <Refusal text={refusal} />
      </div>
    </Dialog>
  );
}

// What the board knows of a task's way so far: who added it, who worked on it last (with a way to
// their stream), its note, proof and checks, and what its turns took.
function TaskHistory({
  task,
  members,
  texts,
  lang,
  onOpenStream,
}: {
  task: Task;
  members: Array<{ id: string; name: string }>;
  texts: Texts;
  lang: string;
  onOpenStream?: (member: string) => void;
}) {
  const nameOf = (id: string) => members.find((m) => m.id === id)?.name || id;
  const worker = task.workedBy || task.assignee;
  const link = (p: string) => /^https?:\/\//i.test(p);
  return (
    <section className="task-history" data-task-history="">
      <h3 className="field-label">{texts.taskHistory}</h3>
      <ul className="task-history-list">
        {task.by && <li>{format(texts.taskAddedBy, { who: nameOf(task.by) })}</li>}
        {task.workedBy && task.workedAt > 0 && (
          <li data-history="worked">
            {format(texts.taskWorked, { name: nameOf(task.workedBy), when: dateTime(task.workedAt, lang) })}
          </li>
        )}
        {task.updated > 0 && <li>{format(texts.taskChanged, { when: dateTime(task.updated, lang) })}</li>}
        {(task.turns > 0 || task.tokens > 0) && (
          <li>{format(texts.turnsTokens, { turns: task.turns, tokens: task.tokens })}</li>
        )}
        {task.fails > 0 && <li>{format(texts.taskFails, { n: task.fails })}</li>}
        {task.note && <li className="task-note">{task.note}</li>}
        {task.checks && (
          <li>
            <strong>{texts.checksLabel}</strong> {task.checks}
          </li>
        )}
        {task.proof.length > 0 && (
          <li data-history="proof">
            <strong>{texts.proofLabel}</strong>{' '}
            {task.proof.map((p, i) => (
              <span key={`${i}-${p}`}>
                {i > 0 && ', '}
                {link(p) ? (
                  <a href={p} target="_blank" rel="noreferrer noopener">
                    {p}
                  </a>
                ) : (
                  <code>{p}</code>
                )}
              </span>
            ))}
          </li>
        )}
      </ul>
      {worker && onOpenStream && (
        <button
          type="button"
          className="button button-small"
          data-action="task-open-stream"
          onClick={() => onOpenStream(worker)}
        >
          {format(texts.taskOpenStream, { name: nameOf(worker) })}
        </button>
      )}
    </section>
  );
}
