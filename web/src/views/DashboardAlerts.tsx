// The Dashboard's alerts: what waits on the owner in every project, with what to do about it.
import { useMemo } from 'react';
import { dashboardAlerts, type Alert } from '../alerts';
import type { Invoke } from '../ipcCore';
import { providerName } from '../projects';
import { dateTime } from '../room';
import type { PageState } from '../store';
import type { ProjectStream } from '../stream';
import { format, type Texts } from '../texts';
import { heldMessages } from '../waiting';
import { HeldActions } from './WaitingPanel';
import { attentionText } from './attention';
import { useOwnerNeeds } from '../needs';
import './Controls.css';

function AlertRow({
  alert,
  texts,
  lang,
  invoke,
  onOpenRoom,
}: {
  alert: Alert;
  texts: Texts;
  lang: string;
  invoke: Invoke;
  onOpenRoom: (team: string) => void;
}) {
  const title =
    alert.kind === 'held'
      ? `${texts.alertHeld}: ${alert.who}`
      : alert.kind === 'approval'
        ? `${alert.who}: ${format(texts.alertApproval, { tool: alert.text })}`
        : alert.kind === 'question'
          ? `${alert.who}: ${texts.alertQuestion}`
          : alert.kind === 'error'
            ? `${alert.who}: ${attentionText('error', texts)}`
            : format(texts.limitQuota, { provider: providerName(alert.provider ?? '') });
  const what =
    alert.kind === 'held'
      ? texts.alertHeldDo
      : alert.kind === 'approval'
        ? texts.alertApprovalDo
        : alert.kind === 'question'
          ? texts.alertQuestionDo
          : alert.kind === 'error'
            ? texts.alertErrorDo
            : texts.alertLimitDo;
  const body = alert.kind === 'approval' ? alert.detail : alert.text;
  return (
    <li className="alert-row" data-alert={alert.kind} data-alert-team={alert.team}>
      <span className="alert-main">
        <strong className="alert-title">{title}</strong>
        <span className="field-hint">{[alert.teamName, dateTime(alert.ts, lang)].filter(Boolean).join(' · ')}</span>
        {body && <span className="alert-body">{body}</span>}
        <span className="alert-what">{what}</span>
      </span>
      <span className="alert-actions">
        {alert.kind === 'held' && alert.held ? (
          <HeldActions team={alert.team} message={alert.held} texts={texts} invoke={invoke} />
        ) : (
          <button
            type="button"
            className="button button-small"
            onClick={() => onOpenRoom(alert.team)}
            data-open-room=""
          >
            {alert.kind === 'limit' || alert.kind === 'error' ? texts.openTheRoom : texts.answer}
          </button>
        )}
      </span>
    </li>
  );
}

export function DashboardAlerts({
  state,
  all,
  texts,
  invoke,
  onOpenRoom,
}: {
  state: PageState;
  all: ReadonlyMap<string, ProjectStream>;
  texts: Texts;
  invoke: Invoke;
  onOpenRoom: (team: string) => void;
}) {
  const configTeams = state.config.teams;
  const teams = useMemo(() => configTeams ?? [], [configTeams]);
  const snap = state.snapshot;
  const held = useMemo(() => {
    const out = new Map<string, ReturnType<typeof heldMessages>>();
    for (const [team, s] of all) out.set(team, heldMessages(s.records));
    return out;
  }, [all]);
  const alerts = useMemo(
    () =>
      dashboardAlerts(
        teams,
        { approvals: snap?.approvals, questions: snap?.questions, limits: snap?.limits, status: snap?.status },
        held,
      ),
    [teams, snap?.approvals, snap?.questions, snap?.limits, snap?.status, held],
  );
  // The count is what needs the owner, the same the title and the dot show; a held message or an
  // overloaded provider is listed without counting.
  const need = useOwnerNeeds(snap).count;
  return (
    <section className="panel panel-alerts" data-panel="alerts" aria-label={texts.alerts}>
      <h2>
        {texts.alerts}
        {need > 0 && (
          <span className="alerts-count" data-need={need}>
            {need}
          </span>
        )}
      </h2>
      {alerts.length === 0 ? (
        <p className="panel-hint">{texts.noAlerts}</p>
      ) : (
        <ul className="alert-list">
          {alerts.map((a) => (
            <AlertRow key={a.key} alert={a} texts={texts} lang={state.lang} invoke={invoke} onOpenRoom={onOpenRoom} />
          ))}
        </ul>
      )}
    </section>
  );
}
