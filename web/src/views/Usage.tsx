// Usage and the reports the desk reads from the logs: tokens per project and member by day with the
// budgets and models, the work report of a period, the team doctor, insights and the audit export.
// The chart is plain SVG: nothing to load for a few bars.
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { dollars } from '../accounts';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { plainNumber } from '../room';
import {
  budgetShare,
  doctorRowsOf,
  insightHours,
  insightsOf,
  periodOf,
  reportChart,
  usageAllOf,
  usageReportOf,
  WEEK_FIGURES,
  weekOf,
  workReportOf,
  type DoctorRow,
  type Insights,
  type UsageReport,
  type WorkReport,
} from '../reports';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { shortCount } from '../usage';
import { pickedTeam, ProjectPick } from './parts';
import './Pages.css';

const COLOURS = ['#5b63f0', '#1f9d74', '#d08a1c', '#c2323a', '#8a5cf5', '#2b8ac6', '#b7791f', '#6b7280'];
const PERIODS = [7, 30, 90] as const;
type Section = 'usage' | 'work' | 'doctor' | 'insights' | 'audit';

// One command's answer for the inputs in `deps`; its refusal as the back end words it.
// Read again when the desk is reached after it was not.
function useAnswer<T>(
  ipc: Ipc,
  load: () => Promise<T>,
  deps: unknown[],
  texts: Texts,
): { value: T | null; error: string; reload: () => void } {
  // Each answer is kept with the inputs it was for: one for other inputs (another project, period)
  // is not shown while the new one is on its way.
  const key = JSON.stringify(deps);
  const [got, setGot] = useState<{ key: string; value: T } | null>(null);
  const [error, setError] = useState('');
  const [n, setN] = useState(0);
  useEffect(() => ipc.onConnection?.((up) => up && setN((k) => k + 1)), [ipc]);
  useEffect(() => {
    let live = true;
    setError('');
    load().then(
      (v) => live && setGot({ key, value: v }),
      (err) => live && (setGot(null), setError(failureText(err, texts))),
    );
    return () => {
      live = false;
    };
  }, [...deps, n]); // eslint-disable-line react-hooks/exhaustive-deps
  return { value: got?.key === key ? got.value : null, error, reload: () => setN((k) => k + 1) };
}

function Refusal({ text }: { text: string }) {
  return text ? (
    <p className="page-refusal" role="alert">
      {text}
    </p>
  ) : null;
}

function duration(ms: number, texts: Texts): string {
  const m = Math.round(ms / 60_000);
  if (m < 60) return format(texts.unitMinutes, { n: m });
  return `${format(texts.unitHours, { n: Math.floor(m / 60) })} ${format(texts.unitMinutes, { n: m % 60 })}`;
}

function Chart({ report, label }: { report: UsageReport; label: (id: string) => string }) {
  const { series, bars } = reportChart(report);
  const width = 1180;
  const height = 200;
  const top = Math.max(1, ...bars.map((b) => b.total));
  const step = bars.length ? width / bars.length : width;
  const barWidth = Math.max(2, Math.min(40, step * 0.7));
  return (
    <figure className="usage-chart" style={{ margin: 0 }} data-chart="usage">
      <svg viewBox={`0 0 ${width} ${height + 20}`} width="100%" role="img" aria-label={series.map(label).join(', ')}>
        {bars.map((b, i) => {
          let y = height;
          return (
            <g key={b.day} data-day={b.day} data-total={b.total}>
              <title>{`${b.day}: ${shortCount(b.total)}`}</title>
              {b.parts.map((p, j) => {
                const h = (p / top) * (height - 10);
                y -= h;
                return p > 0 ? (
                  <rect
                    key={j}
                    x={i * step + (step - barWidth) / 2}
                    y={y}
                    width={barWidth}
                    height={h}
                    fill={COLOURS[j % COLOURS.length]}
                  />
                ) : null;
              })}
              {(bars.length <= 14 || i % Math.ceil(bars.length / 14) === 0) && (
                <text x={i * step + step / 2} y={height + 14} fontSize="11" textAnchor="middle" fill="currentColor">
                  {b.day.slice(5)}
                </text>
              )}
            </g>
          );
        })}
      </svg>
      <figcaption className="row-sub" style={{ display: 'flex', gap: 12, flexWrap: 'wrap' }}>
        {series.map((s, j) => (
          <span key={s}>
            <span
              style={{
                display: 'inline-block',
                width: 10,
                height: 10,
                background: COLOURS[j % COLOURS.length],
                marginInlineEnd: 4,
                borderRadius: 2,
              }}
            />
            {label(s)}
          </span>
        ))}
      </figcaption>
    </figure>
  );
}

function Budget({
  label,
  spent,
  budget,
  lang,
  texts,
  name,
}: {
  label: string;
  spent: number;
  budget: number;
  lang: string;
  texts: Texts;
  name: string;
}) {
  const share = budgetShare(spent, budget);
  return (
    <div className="usage-budget" data-budget={name}>
      <span className="field-label">{label}</span>
      <span>
        {share === null
          ? format(texts.budgetNone, { spent: plainNumber(spent, lang) })
          : format(texts.budgetOf, { spent: plainNumber(spent, lang), budget: plainNumber(budget, lang) })}
      </span>
      {share !== null && (
        <span className="usage-meter" aria-hidden="true">
          <span
            className={share >= 1 ? 'usage-meter-fill usage-meter-over' : 'usage-meter-fill'}
            style={{ width: `${Math.min(100, share * 100)}%` }}
          />
        </span>
      )}
    </div>
  );
}

function Table({ name, head, rows }: { name: string; head: Array<[string, boolean?]>; rows: ReactNode[][] }) {
  return (
    <table className="table" data-table={name}>
      <thead>
        <tr>
          {head.map(([h, numeric], i) => (
            <th key={i} className={numeric ? 'num' : undefined}>
              {h}
            </th>
          ))}
        </tr>
      </thead>
      <tbody>
        {rows.map((r, i) => (
          <tr key={i}>
            {r.map((c, j) => (
              <td key={j} className={head[j]?.[1] ? 'num' : undefined}>
                {c}
              </td>
            ))}
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function UsageSection({
  ipc,
  state,
  texts,
  team,
  days,
}: {
  ipc: Ipc;
  state: PageState;
  texts: Texts;
  team: string;
  days: number;
}) {
  const lang = state.lang;
  const all = useAnswer(ipc, async () => usageAllOf(await ipc.invoke('usage_all', { days })), [days], texts);
  const one = useAnswer(
    ipc,
    async () => usageReportOf(await ipc.invoke('usage_report', { team, days })),
    [team, days],
    texts,
  );
  // A member's turn that ends adds its usage: the reports are read again.
  const { reload: reloadOne } = one;
  const { reload: reloadAll } = all;
  useEffect(
    () =>
      ipc.listen('event', (record) => {
        if (record?.kind !== 'usage') return;
        reloadAll();
        if (record.team === team) reloadOne();
      }),
    [ipc, team], // eslint-disable-line react-hooks/exhaustive-deps
  );
  const project = (state.config.teams ?? []).find((t) => t.id === team);
  const memberName = (id: string) => project?.agents?.find((a) => a.id === id)?.name || id;
  const chart = one.value ? reportChart(one.value) : null;
  return (
    <>
      <section className="panel">
        <h2>{texts.allProjects}</h2>
        <Refusal text={all.error} />
        {all.value && all.value.projects.length === 0 && <p className="status page-empty">{texts.noUsage}</p>}
        {all.value && all.value.projects.length > 0 && (
          <Table
            name="all"
            head={[
              [texts.project],
              [texts.tokens, true],
              [texts.cost, true],
              [texts.turns, true],
              [texts.pullRequests, true],
            ]}
            rows={all.value.projects.map((p) => [
              p.name || texts.unnamedProject,
              plainNumber(p.input + p.output, lang),
              dollars(p.cost),
              p.turns,
              p.prs,
            ])}
          />
        )}
      </section>
      <Refusal text={one.error} />
      {one.value && chart && (
        <>
          <section className="panel">
            <h2>{project?.name || texts.unnamedProject}</h2>
            <div className="usage-budgets">
              <Budget
                name="day"
                label={texts.budgetDayLabel}
                spent={one.value.spentToday}
                budget={one.value.budgetDay}
                lang={lang}
                texts={texts}
              />
              <Budget
                name="month"
                label={texts.budgetMonthLabel}
                spent={one.value.spentMonth}
                budget={one.value.budgetMonth}
                lang={lang}
                texts={texts}
              />
            </div>
            {chart.totals.length === 0 ? (
              <p className="status page-empty">{texts.noUsage}</p>
            ) : (
              <Chart report={one.value} label={memberName} />
            )}
          </section>
          {chart.totals.length > 0 && (
            <div className="page-grid">
              <section className="panel">
                <Table
                  name="totals"
                  head={[[texts.member], [texts.tokens, true], [texts.cost, true], [texts.turns, true]]}
                  rows={[
                    ...chart.totals.map((t) => [
                      memberName(t.member),
                      plainNumber(t.input + t.output, lang),
                      dollars(t.cost),
                      t.turns,
                    ]),
                    [
                      <strong key="a">{texts.total}</strong>,
                      <strong key="b" data-sum="tokens">
                        {plainNumber(chart.sum.input + chart.sum.output, lang)}
                      </strong>,
                      <strong key="c">{dollars(chart.sum.cost)}</strong>,
                      <strong key="d">{chart.sum.turns}</strong>,
                    ],
                  ]}
                />
              </section>
              <section className="panel">
                <Table
                  name="models"
                  head={[[texts.model], [texts.tokens, true], [texts.cost, true], [texts.turns, true]]}
                  rows={one.value.byModel.map((m) => [
                    m.model || m.ai || texts.defaultModel,
                    plainNumber(m.input + m.output, lang),
                    dollars(m.cost),
                    m.turns,
                  ])}
                />
              </section>
            </div>
          )}
        </>
      )}
    </>
  );
}

function today(offsetDays = 0): string {
  const d = new Date();
  d.setDate(d.getDate() + offsetDays);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

function WorkSection({ ipc, state, texts, team }: { ipc: Ipc; state: PageState; texts: Texts; team: string }) {
  const lang = state.lang;
  const [from, setFrom] = useState(() => today(-6));
  const [to, setTo] = useState(() => today());
  const [report, setReport] = useState<{ team: string; value: WorkReport } | null>(null);
  const [error, setError] = useState('');
  // Only the newest request's answer shows: an earlier one, of another project or period, may come later.
  const asked = useRef(0);
  const make = () => {
    const p = periodOf(from, to);
    if (!p) return setError(texts.periodBad);
    setError('');
    const n = ++asked.current;
    ipc.invoke('work_report', { team, from: p.from, to: p.to }).then(
      (v) => n === asked.current && setReport({ team, value: workReportOf(v) }),
      (err) => n === asked.current && setError(failureText(err, texts)),
    );
  };
  useEffect(make, [team]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => ipc.onConnection?.((up) => up && make()), [ipc, team, from, to]); // eslint-disable-line react-hooks/exhaustive-deps
  // Another project's report is never shown under this one's name.
  const shown = report?.team === team ? report.value : null;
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

function DoctorSection({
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
  const rows = useAnswer<DoctorRow[]>(
    ipc,
    async () => doctorRowsOf(await ipc.invoke('doctor_scan', { team })),
    [team],
    texts,
  );
  const week = useAnswer(ipc, async () => weekOf(await ipc.invoke('doctor_week', { team })), [team], texts);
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

function InsightsSection({ ipc, texts, team }: { ipc: Ipc; texts: Texts; team: string }) {
  const [hours, setHours] = useState(24);
  const got = useAnswer<Insights>(
    ipc,
    async () => insightsOf(await ipc.invoke('team_insights', { team, hours })),
    [team, hours],
    texts,
  );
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

function AuditSection({ ipc, texts, team }: { ipc: Ipc; texts: Texts; team: string }) {
  // The box keeps what is typed (an emptied box stays empty while the owner types); the export takes
  // it within 1 to 365, or 30 days when it holds no number.
  const [daysText, setDaysText] = useState('30');
  const typed = Math.round(Number(daysText));
  const days = daysText.trim() && Number.isFinite(typed) ? Math.min(365, Math.max(1, typed)) : 30;
  const [saved, setSaved] = useState({ team: '', path: '' });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [copied, setCopied] = useState(false);
  // The file of the project picked: another project's export is not offered under this one.
  const path = saved.team === team ? saved.path : '';
  const run = () => {
    setBusy(true);
    setError('');
    const of = team;
    ipc.invoke('audit_export', { team: of, days }).then(
      (p) => (setSaved({ team: of, path: typeof p === 'string' ? p : '' }), setBusy(false), setCopied(false)),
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
          <button
            type="button"
            className="button button-small button-ghost"
            data-action="copy-path"
            onClick={() =>
              void navigator.clipboard?.writeText(path).then(
                () => setCopied(true),
                () => setCopied(false),
              )
            }
          >
            {copied ? texts.copied : texts.copy}
          </button>{' '}
          <button
            type="button"
            className="button button-small button-ghost"
            data-action="reveal-path"
            onClick={() => {
              setError('');
              ipc.invoke('reveal_report', { path }).catch((err) => setError(failureText(err, texts)));
            }}
          >
            {texts.spacesReveal}
          </button>
        </p>
      )}
    </section>
  );
}

export function Usage({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  save,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  save: (c: PageState['config']) => Promise<void>;
}) {
  const team = pickedTeam(state.config, chosen);
  const [section, setSection] = useState<Section>('usage');
  const [days, setDays] = useState<number>(30);
  const sections: Array<[Section, string]> = [
    ['usage', texts.goUsage],
    ['work', texts.workReport],
    ['doctor', texts.teamDoctor],
    ['insights', texts.insights],
    ['audit', texts.auditTitle],
  ];
  return (
    <main className="page" aria-label={texts.goUsage}>
      <header className="page-head">
        <h1>{texts.goUsage}</h1>
        <div className="tabs">
          {sections.map(([s, label]) => (
            <button
              key={s}
              type="button"
              className={s === section ? 'tab tab-current' : 'tab'}
              onClick={() => setSection(s)}
              data-section={s}
            >
              {label}
            </button>
          ))}
        </div>
        <span className="topbar-spacer" />
        {team && <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />}
        {section === 'usage' && (
          <div className="tabs">
            {PERIODS.map((d) => (
              <button
                key={d}
                type="button"
                className={d === days ? 'tab tab-current' : 'tab'}
                onClick={() => setDays(d)}
                data-days={d}
              >
                {format(texts.lastDays, { n: d })}
              </button>
            ))}
          </div>
        )}
      </header>
      {!team ? (
        <p className="status page-empty">{texts.noUsage}</p>
      ) : (
        <>
          {section === 'usage' && <UsageSection ipc={ipc} state={state} texts={texts} team={team} days={days} />}
          {section === 'work' && <WorkSection ipc={ipc} state={state} texts={texts} team={team} />}
          {section === 'doctor' && <DoctorSection ipc={ipc} state={state} texts={texts} team={team} save={save} />}
          {section === 'insights' && <InsightsSection ipc={ipc} texts={texts} team={team} />}
          {section === 'audit' && <AuditSection ipc={ipc} texts={texts} team={team} />}
        </>
      )}
    </main>
  );
}
