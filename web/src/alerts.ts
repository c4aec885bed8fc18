// The Dashboard's alerts: everything across the projects that waits on the owner, each with what to
// do about it. Approvals, questions and limits come from the desk's live lists; held messages from
// each project's log as the stream follows it.
import { isFailed } from './needs';
import type { MemberStatus, Team } from './types';
import { approvalDetail, asApprovals, asLimits, asQuestionSets, type HeldMessage } from './waiting';

export type AlertKind = 'held' | 'approval' | 'question' | 'error' | 'limit';

export interface Alert {
  key: string;
  kind: AlertKind;
  team: string; // the project to open; for a limit the first project with a member on that provider
  teamName: string;
  who: string; // the member's name (for a held message: sender → recipient)
  text: string;
  detail: string; // what an approval asks to run or touch
  ts: number;
  held?: HeldMessage;
  provider?: string;
}

// Held messages first (only the owner can settle them), then what members wait on, then limits.
const ORDER: Record<AlertKind, number> = { held: 0, approval: 1, question: 2, error: 3, limit: 4 };

export function dashboardAlerts(
  teams: readonly Team[],
  live: { approvals?: unknown; questions?: unknown; limits?: unknown; status?: Record<string, MemberStatus> },
  held: ReadonlyMap<string, readonly HeldMessage[]>,
): Alert[] {
  const byId = new Map(teams.map((t) => [t.id, t]));
  const teamName = (id: string) => byId.get(id)?.name?.trim() || id;
  const member = (team: string, id: string) => {
    const a = byId.get(team)?.agents?.find((m) => m.id === id);
    return (a?.name ?? '').trim() || id;
  };
  const out: Alert[] = [];
  for (const t of teams)
    for (const h of held.get(t.id) ?? [])
      out.push({
        key: `held/${t.id}/${h.id}`,
        kind: 'held',
        team: t.id,
        teamName: teamName(t.id),
        who: `${member(t.id, h.from)} → ${member(t.id, h.to)}`,
        text: h.text,
        detail: '',
        ts: h.ts,
        held: h,
      });
  for (const a of asApprovals(live.approvals)) {
    if (!byId.has(a.team)) continue;
    out.push({
      key: `approval/${a.id}`,
      kind: 'approval',
      team: a.team,
      teamName: teamName(a.team),
      who: member(a.team, a.agent),
      text: a.tool,
      detail: approvalDetail(a).text,
      ts: a.ts,
    });
  }
  for (const q of asQuestionSets(live.questions)) {
    if (!byId.has(q.team)) continue;
    out.push({
      key: `question/${q.id}`,
      kind: 'question',
      team: q.team,
      teamName: teamName(q.team),
      who: member(q.team, q.agent),
      text: q.questions[0]?.question ?? '',
      detail: '',
      ts: q.ts,
    });
  }
  // A member stopped on an error, as long as the desk holds it so (its next turn ends it).
  for (const t of teams)
    for (const a of t.agents ?? []) {
      if (!a?.id || !isFailed(live.status?.[`${t.id}/${a.id}`])) continue;
      out.push({
        key: `error/${t.id}/${a.id}`,
        kind: 'error',
        team: t.id,
        teamName: teamName(t.id),
        who: member(t.id, a.id),
        text: '',
        detail: '',
        ts: 0,
      });
    }
  for (const l of asLimits(live.limits)) {
    const t = teams.find((x) => (x.agents ?? []).some((a) => (a.provider || 'claude') === l.provider));
    if (!t) continue;
    out.push({
      key: `limit/${l.provider}/${l.account}`,
      kind: 'limit',
      team: t.id,
      teamName: teamName(t.id),
      who: '',
      text: l.message,
      detail: '',
      ts: l.since,
      provider: l.provider,
    });
  }
  return out.sort((a, b) => ORDER[a.kind] - ORDER[b.kind] || a.ts - b.ts);
}
