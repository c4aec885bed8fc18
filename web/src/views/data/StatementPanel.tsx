// The owner's own statement on a connection: run under a run id of the page's, stoppable by it;
// the rows it gives (marked when cut at the cap), the rows it changed, or a Redis or MongoDB reply.
import { useEffect, useState } from 'react';
import { afterFailedStatement, asStatement, cellText, newRunId, type StatementAnswer } from '../../data';
import { failureText } from '../../offline';
import { format } from '../../texts';
import { useConnCalls, useDataCalls } from '../../hooks/data';
import { Refusal } from '../parts';
import { keepAt, keptAt, useKept } from './bits';
import type { DataProps } from './types';

function counted(one: string, many: string, n: number): string {
  return n === 1 ? one : format(many, { n });
}

// The statement on its way, by panel: the owner may leave the view while it runs, and coming back
// must find its Stop and, once it is over, its answer.
const running = new Map<string, { id: string; done: Promise<void> }>();

export function StatementPanel({ ipc, texts, team, conn }: DataProps) {
  const slot = `${team}/${conn.id}/statement`;
  const [text, setText] = useKept(slot, '');
  const [run, setRun] = useState<string | null>(() => running.get(slot)?.id ?? null);
  const [answer, setAnswer] = useKept<StatementAnswer | null>(`${slot}-answer`, null);
  const [refusal, setRefusal] = useKept(`${slot}-refusal`, '');
  const calls = useConnCalls(ipc, team, conn.id);
  const data = useDataCalls(ipc);

  useEffect(() => {
    const on = running.get(slot);
    setRun(on?.id ?? null);
    if (!on) return;
    let here = true;
    void on.done.then(() => {
      if (!here) return;
      setRun(running.get(slot)?.id ?? null);
      setAnswer(keptAt<StatementAnswer | null>(`${slot}-answer`, null));
      setRefusal(keptAt(`${slot}-refusal`, ''));
    });
    return () => {
      here = false;
    };
  }, [slot, run, setAnswer, setRefusal]);

  const start = () => {
    const id = newRunId();
    setRefusal('');
    const done = calls
      .exec(text, id)
      .then(
        (a) => keepAt(`${slot}-answer`, asStatement(a)),
        (err) => {
          keepAt(`${slot}-answer`, afterFailedStatement(keptAt(`${slot}-answer`, null), err));
          keepAt(`${slot}-refusal`, failureText(err, texts));
        },
      )
      .finally(() => {
        if (running.get(slot)?.id === id) running.delete(slot);
      });
    running.set(slot, { id, done });
    setRun(id);
  };
  // A stop pressed before the desk has taken the statement in finds no run yet: it asks again
  // while the statement is still the one on its way.
  const stop = () => {
    const id = run;
    let tries = 0;
    const ask = () => {
      if (!id || running.get(slot)?.id !== id) return;
      data.stop(id).then(
        (known) => {
          if (!known && ++tries < 50) setTimeout(ask, 200);
        },
        (err) => setRefusal(failureText(err, texts)),
      );
    };
    ask();
  };

  return (
    <div className="data-statement" data-panel="statement">
      <p className="panel-hint">{texts.dataStatementHint}</p>
      <textarea
        className="input data-mono data-statement-text"
        rows={6}
        value={text}
        spellCheck={false}
        onChange={(e) => {
          setText(e.target.value);
        }}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && (e.ctrlKey || e.metaKey) && !run && text.trim()) start();
        }}
        data-field="statement"
      />
      <div className="data-actions">
        {run ? (
          <>
            <span className="status">{texts.dataRunning}</span>
            <button type="button" className="button button-danger" onClick={stop} data-action="db-stop">
              {texts.dataStop}
            </button>
          </>
        ) : (
          <button
            type="button"
            className="button button-primary"
            disabled={!text.trim()}
            onClick={start}
            data-action="db-run"
          >
            {texts.dataRun}
          </button>
        )}
      </div>
      <Refusal text={refusal} />
      {answer && (
        <div className="data-result" data-result="">
          {answer.truncated && (
            <p className="notice notice-warn" data-truncated="">
              {texts.dataTruncated}
            </p>
          )}
          {answer.cut && (
            <p className="notice notice-warn" data-cut="">
              {texts.dataCut}
            </p>
          )}
          {'reply' in answer ? (
            <>
              <h3>{texts.dataReply}</h3>
              <pre className="data-reply data-mono">{JSON.stringify(answer.reply, null, 2)}</pre>
            </>
          ) : answer.columns.length > 0 ? (
            <>
              <p className="panel-hint">{counted(texts.dataRowCount_one, texts.dataRowCount, answer.rows.length)}</p>
              <div className="data-grid-wrap">
                <table className="table data-grid">
                  <thead>
                    <tr>
                      {answer.columns.map((c, i) => (
                        <th key={i}>{c}</th>
                      ))}
                    </tr>
                  </thead>
                  <tbody>
                    {answer.rows.map((row, r) => (
                      <tr key={r}>
                        {answer.columns.map((_, i) => (
                          <td key={i} className={row[i] === null ? 'data-cell data-null' : 'data-cell'}>
                            {cellText(row[i])}
                          </td>
                        ))}
                      </tr>
                    ))}
                  </tbody>
                </table>
              </div>
            </>
          ) : (
            <p className="status">{counted(texts.dataAffected_one, texts.dataAffected, answer.affected ?? 0)}</p>
          )}
        </div>
      )}
    </div>
  );
}
