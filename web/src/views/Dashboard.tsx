// The Dashboard: every project's members and what they do now, this computer's load, quota windows,
// budgets and goals.
import { useMemo, useSyncExternalStore } from 'react';
import { budgetsText, isMissingCommand, quotaWindows } from '../dashboard';
import type { Ipc } from '../ipcCore';
import { dateTime, stateText } from '../room';
import type { PageState } from '../store';
import { needsOwner, type Streams } from '../stream';
import { memberMarks, useOwnerNeeds } from '../needs';
import { attentionText } from './attention';
import { format, type Texts } from '../texts';
import { dayOf, shortCount, usageRows } from '../usage';
import { useDoing, useQuota, useStats } from '../hooks/dashboard';
import { DashboardAlerts } from './DashboardAlerts';
import { MeterBar, ProgramMissingBadge } from './parts';
import { programMissing, type Tools } from '../programs';
import './Pages.css';

function Meter({ label, share, text }: { label: string; share: number; text: string }) {
  return (
    <div className="row" style={{ flexDirection: 'column', alignItems: 'stretch', gap: 4 }}>
      <span className="row-sub">
        {label} · {text}
      </span>
      <MeterBar share={share} />
    </div>
  );
}

const gb = (bytes: number) => `${(bytes / 2 ** 30).toFixed(1)} GB`;

// Further accounts are named as the owner named them, not by their id.
function accountNamer(settings: PageState['config']['settings']) {
  const list = Array.isArray(settings?.accounts) ? (settings.accounts as unknown[]) : [];
  return (provider: string, id: string) => {
    for (const a of list) {
      const r = a as Record<string, unknown> | null;
      if (r && r.provider === provider && r.id === id && typeof r.name === 'string') return r.name;
    }
    return '';
  };
}

function QuotaPanel({
  ipc,
  texts,
  lang,
  settings,
}: {
  ipc: Ipc;
  texts: Texts;
  lang: string;
  settings: PageState['config']['settings'];
}) {
  const quota = useQuota(ipc);
  const missing = isMissingCommand(quota.error);
  const error = missing ? '' : quota.error;
  const windows = quotaWindows(quota.value, accountNamer(settings));
  return (
    <section className="panel" data-panel="quota">
      <h2>{texts.quotas}</h2>
      {missing ? (
        <p className="panel-hint" data-missing>
          {texts.notAvailable}
        </p>
      ) : error ? (
        <p className="page-refusal">{error}</p>
      ) : windows.length === 0 ? (
        <p className="panel-hint">{texts.nothingYet}</p>
      ) : (
        windows.map((w) => (
          <Meter
            key={w.name}
            label={w.name}
            share={w.used}
            text={`${Math.round(w.used)}%${w.resets ? ` · ${format(texts.resetsAt, { time: dateTime(w.resets, lang) })}` : ''}`}
          />
        ))
      )}
    </section>
  );
}

export function Dashboard({
  state,
  texts,
  ipc,
  streams,
  onOpenRoom,
  tools = null,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  streams: Streams;
  onOpenRoom: (team: string) => void;
  tools?: Tools | null; // the program check, to mark members whose program is missing
}) {
  const configTeams = state.config.teams;
  const teams = useMemo(() => configTeams ?? [], [configTeams]);
  const stats = useStats(ipc);
  const all = useSyncExternalStore(streams.subscribe, streams.all);
  const doing = useDoing(ipc, streams, teams);
  const used = useMemo(() => {
    const today = dayOf(Date.now());
    const month = today.slice(0, 7);
    const out: Record<string, { day: number; month: number }> = {};
    for (const [team, s] of all)
      for (const r of usageRows(s.records)) {
        const u = (out[team] ??= { day: 0, month: 0 });
        if (r.day === today) u.day += r.input + r.output;
        if (r.day.startsWith(month)) u.month += r.input + r.output;
      }
    return out;
  }, [all]);
  const status = state.snapshot?.status ?? {};
  const snap = state.snapshot;
  const waits = useOwnerNeeds(snap).waits;
  const marks = useMemo(
    () => new Map(teams.map((t) => [t.id, memberMarks(t.id, all.get(t.id)?.records ?? [], snap)])),
    [teams, all, snap],
  );
  const goals = (state.snapshot?.goals ?? {}) as Record<
    string,
    { on?: boolean; state?: string; rounds?: number; max?: number }
  >;

  return (
    <main className="page" aria-label={texts.goDashboard}>
      <header className="page-head">
        <h1>{texts.goDashboard}</h1>
      </header>
      <DashboardAlerts state={state} all={all} texts={texts} invoke={ipc.invoke} onOpenRoom={onOpenRoom} />
      <div className="page-grid">
        {teams.map((t) => {
          const g = goals[t.id];
          const u = used[t.id];
          const budgetDay = typeof t.budget_day === 'number' ? t.budget_day : 0;
          const budgetMonth = typeof t.budget_month === 'number' ? t.budget_month : 0;
          return (
            <section key={t.id} className="panel" data-dash-project={t.id}>
              <h2>{t.name || texts.unnamedProject}</h2>
              <ul className="rows">
                {(t.agents ?? []).map((a) => {
                  const s = status[`${t.id}/${a.id}`];
                  const task = doing[t.id]?.tasks.find((x) => x.assignee === a.id);
                  const waiting = waits.has(`${t.id}/${a.id}`);
                  const outcome = marks.get(t.id)?.get(a.id)?.outcome;
                  const attention = !s?.running && !waiting && needsOwner(outcome);
                  const phase = waiting ? 'waits' : s?.running ? 'running' : (s?.queued ?? 0) > 0 ? 'queued' : 'idle';
                  return (
                    <li
                      key={a.id}
                      className="row"
                      data-member={a.id}
                      data-attention={attention ? outcome : undefined}
                      data-waits={waiting ? 'yes' : undefined}
                      data-missing={programMissing(tools, a.provider || 'claude') ? 'yes' : undefined}
                    >
                      <span className="row-main">
                        <strong>
                          <span
                            className={`state-dot state-dot-inline state-${attention ? 'attention' : phase}`}
                            aria-hidden="true"
                          />
                          {a.name || texts.unnamedMember}
                          {programMissing(tools, a.provider || 'claude') && (
                            <>
                              {' '}
                              <ProgramMissingBadge provider={a.provider || 'claude'} texts={texts} />
                            </>
                          )}
                        </strong>
                        <span className={attention ? 'row-sub row-sub-attention' : 'row-sub'}>
                          {attention
                            ? attentionText(outcome, texts)
                            : stateText({ running: !!s?.running, queued: s?.queued ?? 0, waits: waiting }, texts)}
                          {task ? ` · ${texts.doingNow}: T${task.id} ${task.title}` : ''}
                        </span>
                      </span>
                    </li>
                  );
                })}
              </ul>
              <p className="panel-hint" data-goal={g?.state ?? ''}>
                {texts.goal}:{' '}
                {g?.on
                  ? `${texts.workUntilDone} · ${format(texts.roundsOf, { n: g.rounds ?? 0, max: g.max ?? 0 })}${g.state ? ` · ${g.state}` : ''}`
                  : t.brief
                    ? String(t.brief).slice(0, 80)
                    : texts.noGoal}
              </p>
              <p className="panel-hint">
                {texts.budgets}:{' '}
                {budgetsText(
                  { day: u?.day ?? 0, month: u?.month ?? 0 },
                  { day: budgetDay, month: budgetMonth },
                  texts,
                  shortCount,
                )}
                {state.snapshot?.usage_counting ? ` · ${texts.counting}` : ''}
              </p>
            </section>
          );
        })}
        <section className="panel" data-panel="system">
          <h2>{texts.system}</h2>
          {stats ? (
            <>
              <Meter
                label={texts.cpu}
                share={stats.cpu ?? 0}
                text={`${stats.cpu ?? 0}% · ${format(texts.cores, { n: stats.cores ?? 0 })}`}
              />
              <Meter
                label={texts.memory}
                share={stats.mem_total ? ((stats.mem_used ?? 0) * 100) / stats.mem_total : 0}
                text={`${gb(stats.mem_used ?? 0)} / ${gb(stats.mem_total ?? 0)}`}
              />
              {typeof stats.gpu === 'number' && <Meter label={texts.gpu} share={stats.gpu} text={`${stats.gpu}%`} />}
            </>
          ) : (
            <p className="panel-hint">{texts.loading}</p>
          )}
        </section>
        <QuotaPanel ipc={ipc} texts={texts} lang={state.lang} settings={state.config.settings} />
      </div>
    </main>
  );
}
