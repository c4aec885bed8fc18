// Usage: tokens per project and member by day, with the budgets and models. The chart is plain SVG:
// nothing to load for a few bars.
import { dollars } from '../../accounts';
import { useUsage } from '../../hooks/reports';
import type { Ipc } from '../../ipcCore';
import { plainNumber } from '../../room';
import { budgetShare, reportChart, type UsageReport } from '../../reports';
import type { PageState } from '../../store';
import { format, type Texts } from '../../texts';
import { shortCount } from '../../usage';
import { Refusal, Table } from './bits';

const COLOURS = ['#5b63f0', '#1f9d74', '#d08a1c', '#c2323a', '#8a5cf5', '#2b8ac6', '#b7791f', '#6b7280'];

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

export function UsageSection({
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
  const { all, one } = useUsage(ipc, team, days, texts);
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
