// Usage: tokens per project and member by day, from the usage records of each project's stream,
// as a stacked bar chart and tables. The chart is plain SVG: nothing to load for a few bars.
import { useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { dollars } from '../accounts';
import { plainNumber } from '../room';
import type { PageState } from '../store';
import type { Streams } from '../stream';
import type { Texts } from '../texts';
import { dayBars, shortCount, totals, usageRows, type UsageRow } from '../usage';
import './Pages.css';

const COLOURS = ['#5b63f0', '#1f9d74', '#d08a1c', '#c2323a', '#8a5cf5', '#2b8ac6', '#b7791f', '#6b7280'];

function Chart({ rows, by, label }: { rows: UsageRow[]; by: (r: UsageRow) => string; label: (key: string) => string }) {
  const { series, bars } = dayBars(rows, by);
  const width = 1180;
  const height = 200;
  const top = Math.max(1, ...bars.map((b) => b.total));
  const step = bars.length ? width / bars.length : width;
  const barWidth = Math.max(2, Math.min(40, step * 0.7));
  return (
    <figure className="usage-chart" style={{ margin: 0 }}>
      <svg viewBox={`0 0 ${width} ${height + 20}`} width="100%" role="img" aria-label={series.map(label).join(', ')}>
        {bars.map((b, i) => {
          let y = height;
          return (
            <g key={b.day}>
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
                marginRight: 4,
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

export function Usage({ state, texts, streams }: { state: PageState; texts: Texts; streams: Streams }) {
  const teams = state.config.teams ?? [];
  const all = useSyncExternalStore(streams.subscribe, streams.all);
  const [by, setBy] = useState<'project' | 'member'>('project');
  useEffect(() => {
    for (const t of teams) void streams.open(t.id);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [streams, teams.map((t) => t.id).join()]);
  const rows = useMemo(
    () => [...all.values()].flatMap((s) => usageRows(s.records)).sort((a, b) => a.day.localeCompare(b.day)),
    [all],
  );
  const projectName = (id: string) => teams.find((t) => t.id === id)?.name || id;
  const memberName = (key: string) => {
    const [team, agent] = key.split('/');
    const name = teams.find((t) => t.id === team)?.agents?.find((a) => a.id === agent)?.name || agent;
    return `${name} (${projectName(team)})`;
  };
  const key = by === 'project' ? (r: UsageRow) => r.team : (r: UsageRow) => `${r.team}/${r.agent}`;
  const label = by === 'project' ? projectName : memberName;
  const sums = totals(rows, key);
  const days = [...new Set(rows.map((r) => r.day))].reverse().slice(0, 14);
  const perDay = new Map(totals(rows, (r) => r.day).map((t) => [t.key, t]));

  return (
    <main className="page" aria-label={texts.goUsage}>
      <header className="page-head">
        <h1>{texts.goUsage}</h1>
        <span className="topbar-spacer" />
        <div className="tabs">
          {(['project', 'member'] as const).map((b) => (
            <button
              key={b}
              type="button"
              className={b === by ? 'tab tab-current' : 'tab'}
              onClick={() => setBy(b)}
              data-by={b}
            >
              {b === 'project' ? texts.byProject : texts.byMember}
            </button>
          ))}
        </div>
      </header>
      <p className="panel-hint">{texts.usageBody}</p>
      {state.snapshot?.usage_counting && (
        <p className="status" data-usage-counting="">
          {texts.counting}
        </p>
      )}
      {rows.length === 0 ? (
        <p className="status page-empty">{texts.noUsage}</p>
      ) : (
        <>
          <section className="panel">
            <Chart rows={rows} by={key} label={label} />
          </section>
          <div className="page-grid">
            <section className="panel">
              <table className="table" data-table="totals">
                <thead>
                  <tr>
                    <th>{by === 'project' ? texts.project : texts.member}</th>
                    <th className="num">{texts.tokens}</th>
                    <th className="num">{texts.cost}</th>
                    <th className="num">{texts.turns}</th>
                  </tr>
                </thead>
                <tbody>
                  {sums.map((t) => (
                    <tr key={t.key}>
                      <td>{label(t.key)}</td>
                      <td className="num">{plainNumber(t.tokens, state.lang)}</td>
                      <td className="num">{dollars(t.cost)}</td>
                      <td className="num">{t.turns}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
            <section className="panel">
              <table className="table" data-table="days">
                <thead>
                  <tr>
                    <th>{texts.day}</th>
                    <th className="num">{texts.tokens}</th>
                    <th className="num">{texts.cost}</th>
                  </tr>
                </thead>
                <tbody>
                  {days.map((d) => (
                    <tr key={d}>
                      <td>{d}</td>
                      <td className="num">{plainNumber(perDay.get(d)?.tokens ?? 0, state.lang)}</td>
                      <td className="num">{dollars(perDay.get(d)?.cost ?? 0)}</td>
                    </tr>
                  ))}
                </tbody>
              </table>
            </section>
          </div>
        </>
      )}
    </main>
  );
}
