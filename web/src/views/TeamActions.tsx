// The team's one-off actions: hand over and pause, routines run now, the deploy history and clearing
// the log (after a confirmation naming the project).
import { useEffect, useState } from 'react';
import { asDeploys, routinesOf, type DeployRow } from '../controls';
import { dateTime } from '../room';
import { format } from '../texts';
import { AnswerLine, useAnswer } from './MemberControls';
import type { ControlProps } from './controlTypes';

function Handover({ team, texts, invoke, onRefresh }: ControlProps) {
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  return (
    <section className="control-section" data-section="handover">
      <h3>{texts.handover}</h3>
      <p className="field-hint">{texts.handoverHint}</p>
      <div className="control-row">
        <button
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() =>
            void run(
              () => invoke('pause_handover', { team: team.id }),
              (v) => (typeof v === 'string' ? v : ''),
            ).finally(onRefresh)
          }
          data-control="handover"
        >
          {texts.handover}
        </button>
      </div>
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

function Routines({ team, texts, invoke }: ControlProps) {
  const routines = routinesOf(team);
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  const member = (id: string) => team.agents?.find((a) => a.id === id)?.name || id;
  return (
    <section className="control-section" data-section="routines">
      <h3>{texts.routines}</h3>
      {routines.length === 0 ? (
        <p className="field-hint">{texts.noRoutines}</p>
      ) : (
        <ul className="control-list">
          {routines.map((r) => (
            <li key={r.id} className="control-item" data-routine={r.id}>
              <span className="control-text">
                <strong>{r.text || r.id}</strong>
                <span className="field-hint">{[member(r.member), r.when].filter(Boolean).join(' · ')}</span>
              </span>
              <button
                type="button"
                className="button button-small"
                disabled={busy}
                onClick={() =>
                  void run(
                    () => invoke('routine_run', { team: team.id, id: r.id }),
                    () => format(texts.routineRan, { text: r.text }),
                  )
                }
                data-control="routine-run"
              >
                {texts.routineRunNow}
              </button>
            </li>
          ))}
        </ul>
      )}
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

function Deploys({ team, texts, lang, invoke }: ControlProps) {
  const [rows, setRows] = useState<DeployRow[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    void invoke('deploy_history', { team: team.id }).then(
      (v) => live && setRows(asDeploys(v)),
      (err) => live && setError(String(err instanceof Error ? err.message : err)),
    );
    return () => {
      live = false;
    };
  }, [invoke, team.id]);
  const member = (id: string) => team.agents?.find((a) => a.id === id)?.name || id;
  return (
    <section className="control-section" data-section="deploys">
      <h3>{texts.deploys}</h3>
      {error ? (
        <p className="page-refusal">{error}</p>
      ) : rows === null ? (
        <p className="field-hint">{texts.loading}</p>
      ) : rows.length === 0 ? (
        <p className="field-hint">{texts.noDeploys}</p>
      ) : (
        <ul className="control-list">
          {rows.slice(0, 10).map((r, i) => (
            <li key={`${r.ts}-${i}`} className="control-item" data-deploy={r.target}>
              <span className="control-text">
                <strong>
                  {r.target === 'live' ? texts.deployRowLive : texts.deployRowStaging} ·{' '}
                  {r.ok ? texts.deployOk : texts.deployFailed}
                  {r.rolledBack ? ` · ${texts.deployRolledBack}` : ''}
                </strong>
                <span className="field-hint">
                  {[dateTime(r.ts, lang), member(r.by), r.url, r.note].filter(Boolean).join(' · ')}
                </span>
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ClearLog({ team, texts, invoke, onRefresh, onCleared }: ControlProps) {
  const [asking, setAsking] = useState(false);
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  const name = team.name?.trim() || texts.unnamedProject;
  return (
    <section className="control-section" data-section="clear-log">
      <h3>{texts.clearLog}</h3>
      <p className="field-hint">{texts.clearLogHint}</p>
      {asking ? (
        <div className="confirm control-row">
          <span className="confirm-text">{format(texts.clearLogConfirm, { name })}</span>
          <button
            type="button"
            className="button button-small button-danger"
            disabled={busy}
            onClick={() => {
              setAsking(false);
              void run(
                () => invoke('clear_log', { team: team.id }),
                () => format(texts.clearLogDone, { name }),
              ).then((cleared) => {
                if (cleared) onCleared();
                onRefresh();
              });
            }}
            data-control="clear-log-confirm"
          >
            {texts.confirm}
          </button>
          <button type="button" className="button button-small" onClick={() => setAsking(false)}>
            {texts.cancel}
          </button>
        </div>
      ) : (
        <div className="control-row">
          <button
            type="button"
            className="button button-small button-quiet-danger"
            onClick={() => setAsking(true)}
            data-control="clear-log"
          >
            {texts.clearLog}
          </button>
        </div>
      )}
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </section>
  );
}

export function TeamActions(props: ControlProps) {
  return (
    <>
      <Routines {...props} />
      <Handover {...props} />
      <Deploys {...props} />
      <ClearLog {...props} />
    </>
  );
}
