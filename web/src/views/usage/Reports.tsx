// The reports the desk reads from the logs: the work report of a period, the team doctor, insights
// and the audit export.
import { useState } from 'react';
import { dollars } from '../../accounts';
import { auditCalls, useDoctor, useInsights, useWorkReport } from '../../hooks/reports';
import type { Ipc } from '../../ipcCore';
import { failureText } from '../../offline';
import { plainNumber } from '../../room';
import { insightHours, WEEK_FIGURES } from '../../reports';
import type { PageState } from '../../store';
import { format, type Texts } from '../../texts';
import { CopyButton } from '../parts';
import { duration, Refusal, Table } from './bits';

function today(offsetDays = 0): string {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function WorkSection({ ipc, state, texts, team }: { ipc: Ipc; state: PageState; texts: Texts; team: string }) {
  const lang = state.lang;
  const [from, setFrom] = useState(() => today(-6));
  const [to, setTo] = useState(() => today());
  const { shown, error, make } = useWorkReport(ipc, team, from, to, texts);
  return (
    <>
      <section className="panel">
        <form className="page-pick" onSubmit={(e) => (e.preventDefault(), make())} data-form="work">
          <span className="field-label">{texts.periodFrom}</span>
          <input className="input" type="date" name="from" value={from} onChange={(e) => setFrom(e.target.value)} />
          <span className="field-label">{texts.periodTo}</span>
          <input className="input" type="date" name="to" value={to} onChange={(e) => setTo(e.target.value)} />
          <button type="submit" className="button button-small">
            {texts.makeReport}
          </button>
        </form>
        <Refusal text={error} />
        {shown && (
          <p className="row-sub" data-work-totals="">
            {format(texts.workTotals, {
              turns: shown.totals.turns,
              time: duration(shown.totals.ms, texts),
              tokens: plainNumber(shown.totals.input + shown.totals.output, lang),
              cost: dollars(shown.totals.cost),
            })}
          </p>
        )}
      </section>
      {shown && (
        <div className="page-grid">
          <section className="panel">
            <h2>{texts.members}</h2>
            <Table
              name="work-members"
              head={[
                [texts.member],
                [texts.turns, true],
                [texts.workTime, true],
                [texts.tokens, true],
                [texts.cost, true],
              ]}
              rows={shown.members.map((m) => [
                m.name || m.id,
                m.turns,
                duration(m.ms, texts),
                plainNumber(m.tokens, lang),
                dollars(m.cost),
              ])}
            />
          </section>
          <section className="panel">
            <h2>{texts.day}</h2>
            <Table
              name="work-days"
              head={[[texts.day], [texts.turns, true], [texts.tokens, true], [texts.cost, true]]}
              rows={shown.days.map((d) => [d.day, d.turns, plainNumber(d.tokens, lang), dollars(d.cost)])}
            />
          </section>
          <section className="panel">
            <h2>{texts.doneTasks}</h2>
            {shown.tasks.length === 0 ? (
              <p className="status page-empty">{texts.nothingYet}</p>
            ) : (
              <Table
                name="work-tasks"
                head={[['#'], [texts.taskTitle], [texts.member]]}
                rows={shown.tasks.map((t) => [t.id, t.title, t.assignee])}
              />
            )}
          </section>
          <section className="panel">
            <h2>{texts.changedFiles}</h2>
            {shown.files.length === 0 ? (
              <p className="status page-empty">{texts.nothingYet}</p>
            ) : (
              <Table
                name="work-files"
                head={[[texts.file], [texts.edits, true]]}
                rows={shown.files.map((f) => [<code key="p">{f.path}</code>, f.edits])}
              />
            )}
          </section>
          <section className="panel">
            <h2>{texts.commits}</h2>
            {shown.commits.length === 0 ? (
              <p className="status page-empty">{texts.nothingYet}</p>
            ) : (
              <Table
                name="work-commits"
                head={[[texts.commit], [texts.when], [texts.subject]]}
                rows={shown.commits.map((c) => [
                  <code key="h">{c.hash.slice(0, 8)}</code>,
                  c.at.slice(0, 16).replace('T', ' '),
                  c.subject,
                ])}
              />
            )}
          </section>
        </div>
      )}
    </>
  );
}

export function DoctorSection({
  ipc,
  state,
  texts,
  team,
  save,
}: {
  ipc: Ipc;
  state: PageState;
  texts: Texts;
  team: string;
  save: (c: PageState['config']) => Promise<void>;
}) {
  const lang = state.lang;
  const { rows, week } = useDoctor(ipc, team, texts);
  const auto = state.config.settings?.doctor_auto !== false;
  const [saveError, setSaveError] = useState('');
  const setAuto = (on: boolean) =>
    save({ ...state.config, settings: { ...state.config.settings, doctor_auto: on } }).then(
      () => setSaveError(''),
      (err) => setSaveError(failureText(err, texts)),
    );
  const shownValue = (kind: string, v: number) =>
    kind === 'ms' ? duration(v, texts) : kind === 'money' ? dollars(v) : plainNumber(v, lang);
  const weekLabel: Record<string, string> = {
    turns: texts.turns,
    input: texts.inputTokens,
    output: texts.outputTokens,
    cost: texts.cost,
    work_ms: texts.workTime,
    tasks_done: texts.doneTasks,
    tasks_open: texts.openTasks,
    approvals: texts.approvalsAsked,
    denied: texts.approvalsDenied,
    questions: texts.questionsAsked,
    waited_ms: texts.waitedForYou,
    problems: texts.problemsFound,
  };
  return (
    <>
      <section className="panel">
        <label className="check" data-field="doctor-auto">
          <input type="checkbox" checked={auto} onChange={(e) => void setAuto(e.target.checked)} />
          <span className="check-text">
            <span>{texts.doctorAuto}</span>
            <span className="field-hint">{texts.doctorAutoHint}</span>
          </span>
        </label>
        <Refusal text={saveError} />
      </section>
      <section className="panel">
        <div className="page-head">
          <h2>{texts.doctorRows}</h2>
          <span className="topbar-spacer" />
          <button
            type="button"
            className="button button-small button-ghost"
            onClick={rows.reload}
            data-action="doctor-scan"
          >
            {texts.scanAgain}
          </button>
        </div>
        <Refusal text={rows.error} />
        {rows.value && rows.value.length === 0 && <p className="status page-empty">{texts.doctorClean}</p>}
        {rows.value && rows.value.length > 0 && (
          <ul className="doctor-rows" data-doctor-rows="">
            {rows.value.map((r) => (
              <li key={r.key} className="doctor-row" data-kind={r.kind}>
                <div className="doctor-row-head">
                  <strong>{r.title}</strong>
                  <span className="row-sub">
                    {[
                      r.memberName,
                      format(texts.timesCount, { n: r.count }),
                      r.lastAt ? new Date(r.lastAt).toLocaleString(lang === 'th' ? 'th-TH' : 'en-GB') : '',
                    ]
                      .filter(Boolean)
                      .join(' · ')}
                  </span>
                </div>
                {r.examples.length > 0 && (
                  <details>
                    <summary>{format(texts.examplesCount, { n: r.examples.length })}</summary>
                    {r.examples.map((e, i) => (
                      <pre key={i} className="doctor-example">
                        {e}
                      </pre>
                    ))}
                  </details>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section className="panel">
        <h2>{texts.doctorWeek}</h2>
        <Refusal text={week.error} />
        {week.value && (
          <dl className="doctor-week" data-doctor-week="">
            {WEEK_FIGURES.map(([k, kind]) => (
              <div key={k}>
                <dt>{weekLabel[k]}</dt>
                <dd data-figure={k}>{shownValue(kind, week.value![k])}</dd>
              </div>
            ))}
          </dl>
        )}
      </section>
    </>
  );
}

export function InsightsSection({ ipc, texts, team }: { ipc: Ipc; texts: Texts; team: string }) {
  const [hours, setHours] = useState(24);
  const got = useInsights(ipc, team, hours, texts);
  const v = got.value;
  return (
    <section className="panel">
      <label className="page-pick">
        <span className="field-label">{texts.insightHours}</span>
        <input
          className="input"
          type="number"
          min={1}
          max={168}
          name="hours"
          value={hours}
          onChange={(e) => setHours(insightHours(Number(e.target.value)))}
        />
      </label>
      <Refusal text={got.error} />
      {v && (
        <>
          <p className="row-sub" data-insights="">
            {format(texts.insightsLine, {
              busy: duration(v.anyMs, texts),
              avg: v.avgAtWork.toFixed(1),
              wait: duration(v.ownerWaitMs, texts),
              open: v.ownerOpen,
            })}
          </p>
          <Table
            name="insights"
            head={[[texts.member], [texts.busyTime, true], [texts.turns, true], [texts.idleTurns, true]]}
            rows={v.members.map((m) => [m.name, duration(m.busyMs, texts), m.turns, m.idleTurns])}
          />
        </>
      )}
    </section>
  );
}

export function AuditSection({ ipc, texts, team }: { ipc: Ipc; texts: Texts; team: string }) {
  // The box keeps what is typed (an emptied box stays empty while the owner types); the export takes
  // it within 1 to 365, or 30 days when it holds no number.
  const [daysText, setDaysText] = useState('30');
  const typed = Math.round(Number(daysText));
  const days = daysText.trim() && Number.isFinite(typed) ? Math.min(365, Math.max(1, typed)) : 30;
  const [saved, setSaved] = useState({ team: '', path: '' });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  // The file of the project picked: another project's export is not offered under this one.
  const path = saved.team === team ? saved.path : '';
  const run = () => {
    setBusy(true);
    setError('');
    const of = team;
    auditCalls(ipc)
      .exportTo(of, days)
      .then(
        (p) => (setSaved({ team: of, path: p }), setBusy(false)),
        (err) => (setError(failureText(err, texts)), setBusy(false)),
      );
  };
  return (
    <section className="panel">
      <h2>{texts.auditTitle}</h2>
      <p className="panel-hint">{texts.auditBody}</p>
      <form className="page-pick" onSubmit={(e) => (e.preventDefault(), run())} data-form="audit">
        <span className="field-label">{texts.auditDays}</span>
        <input
          className="input"
          type="number"
          min={1}
          max={365}
          name="days"
          value={daysText}
          onChange={(e) => setDaysText(e.target.value)}
          onBlur={() => setDaysText(String(days))}
        />
        <button type="submit" className="button button-small" disabled={busy}>
          {texts.auditExport}
        </button>
      </form>
      <Refusal text={error} />
      {path && (
        <p className="row-sub" data-audit-path="">
          {format(texts.auditSaved, { path })}{' '}
          <CopyButton text={path} texts={texts} name="copy-path" className="button button-small button-ghost" />{' '}
          <button
            type="button"
            className="button button-small button-ghost"
            data-action="reveal-path"
            onClick={() => {
              setError('');
              auditCalls(ipc)
                .reveal(path)
                .catch((err) => setError(failureText(err, texts)));
            }}
          >
            {texts.spacesReveal}
          </button>
        </p>
      )}
    </section>
  );
}
