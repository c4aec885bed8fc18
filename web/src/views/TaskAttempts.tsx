// A task tried several ways: its attempts side by side, each with its state, for the owner to pick one.
import { attemptLabel, canPick, waysStage, type Attempt, type Task } from '../board';
import { Dialog } from '../forms/Dialog';
import { format, type Texts } from '../texts';
import { Refusal } from './parts';

export const ATTEMPT_TEXT: Record<string, 'attemptWorking' | 'attemptFinished' | 'attemptBlocked' | 'attemptFailed'> = {
  working: 'attemptWorking',
  finished: 'attemptFinished',
  blocked: 'attemptBlocked',
  failed: 'attemptFailed',
};

export function attemptState(texts: Texts, a: Attempt): string {
  const key = ATTEMPT_TEXT[a.state];
  return key ? texts[key] : a.state;
}

export function pickerText(texts: Texts, by: string): string {
  return by === 'you' ? texts.pickerYou : by === 'app' ? texts.pickerApp : texts.pickerBoss;
}

// The several-ways part of a card: its attempts at a glance and the way to the comparison.
export function WaysLine({ task, texts, onCompare }: { task: Task; texts: Texts; onCompare: () => void }) {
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
export function Attempts({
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
