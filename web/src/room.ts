// What the Command Room works out from the configuration and the member status.
import { memberCard, type MemberCard } from './projects';
import { countText, format, type Texts } from './texts';
import type { LogRecord } from './stream';
import type { Config, MemberStatus, Snapshot, Team } from './types';

export interface RoomMember extends MemberCard {
  key: string; // "project/member", the key of the status table
  running: boolean;
  queued: number;
  queuedRecords: number[]; // log ids of the owner's messages still in its queue
  context: number;
  since: number; // when the turn under way began (Unix ms, the desk's), 0 when none
}

export function teamsOf(config: Config): Team[] {
  return Array.isArray(config.teams) ? config.teams.filter((t) => t && typeof t.id === 'string' && t.id !== '') : [];
}

export function roomMembers(team: Team, status: Record<string, MemberStatus>, texts: Texts): RoomMember[] {
  const agents = Array.isArray(team.agents)
    ? team.agents.filter((a) => a && typeof a.id === 'string' && a.id !== '')
    : [];
  const members = agents.map((agent) => {
    const card = memberCard(team, agent, status, texts);
    const key = `${team.id}/${card.id}`;
    const s = status[key];
    // The model the last turn ran with says more than an empty setting.
    const live = typeof s?.model === 'string' && s.model ? s.model : '';
    return {
      ...card,
      model: card.modelIsDefault && live ? live : card.model,
      modelIsDefault: card.modelIsDefault && !live,
      key,
      running: !!s?.running,
      queued: typeof s?.queued === 'number' ? s.queued : 0,
      queuedRecords: Array.isArray(s?.queued_records)
        ? s.queued_records.filter((id): id is number => typeof id === 'number')
        : [],
      context: typeof s?.context === 'number' ? s.context : 0,
      since: s?.running && typeof s.since === 'number' ? s.since : 0,
    };
  });
  members.sort((a, b) => Number(b.boss) - Number(a.boss));
  return members;
}

// The owner's messages that wait in a queue, from the desk's live queues: the log's order can't
// tell them, as a turn may log its start after a later message.
export function waitingRecords(members: Pick<RoomMember, 'queuedRecords'>[]): Set<number> {
  return new Set(members.flatMap((m) => m.queuedRecords));
}

// The member a new message goes to by default: the one chosen before while it still exists, else
// the boss, else the first.
export function defaultTarget(members: RoomMember[], chosen: string): string {
  if (chosen && members.some((m) => m.id === chosen)) return chosen;
  return members.find((m) => m.boss)?.id ?? members[0]?.id ?? '';
}

export function compactNumber(n: number, lang: string): string {
  try {
    return new Intl.NumberFormat(lang || 'en', { notation: 'compact', maximumFractionDigits: 1 }).format(n);
  } catch {
    return String(n);
  }
}

export function plainNumber(n: number, lang: string): string {
  try {
    return new Intl.NumberFormat(lang || 'en').format(n);
  } catch {
    return String(n);
  }
}

export function clockTime(ts: number, lang: string): string {
  if (!ts) return '';
  try {
    return new Date(ts).toLocaleTimeString(lang || 'en', { hour: '2-digit', minute: '2-digit' });
  } catch {
    return '';
  }
}

export function dateTime(ts: number, lang: string): string {
  if (!ts) return '';
  try {
    return new Date(ts).toLocaleString(lang || 'en', { dateStyle: 'medium', timeStyle: 'short' });
  } catch {
    return '';
  }
}

// clockTime and dateTime for one language, its formatters made once: a view that dates many records
// does not build a formatter for each.
export interface TimeTexts {
  clock(ts: number): string;
  dateTime(ts: number): string;
}

export function timeTexts(lang: string): TimeTexts {
  const formatter = (options: Intl.DateTimeFormatOptions) => {
    try {
      const f = new Intl.DateTimeFormat(lang || 'en', options);
      return (ts: number) => (ts ? f.format(new Date(ts)) : '');
    } catch {
      return () => '';
    }
  };
  return {
    clock: formatter({ hour: '2-digit', minute: '2-digit' }),
    dateTime: formatter({ dateStyle: 'medium', timeStyle: 'short' }),
  };
}

// The member's state in a few words: waiting for the owner, working, or idle, and how many
// messages wait. A member held by an approval or a question is still running, but it is the
// owner's move.
export function stateText(member: Pick<RoomMember, 'running' | 'queued'> & { waits?: boolean }, texts: Texts): string {
  const base = member.waits ? texts.stateWaits : member.running ? texts.stateRunning : texts.stateIdle;
  return member.queued > 0 ? `${base} · ${countText(texts, 'queued', member.queued)}` : base;
}

// The window's title: how many members wait for the owner first, so it shows in the task bar.
export function windowTitle(view: string, waiting: number, texts: Texts): string {
  const base = `${view} — ${texts.appName}`;
  return waiting > 0 ? `${texts.stateWaits} (${waiting}) · ${base}` : base;
}

export function contextText(tokens: number, texts: Texts, lang: string): string {
  return tokens > 0 ? format(texts.contextSize, { n: compactNumber(tokens, lang) }) : '';
}

export function durationText(ms: number, lang: string): string {
  // Under a second says nothing worth the space.
  if (!(ms >= 1000)) return '';
  const s = ms / 1000;
  try {
    if (s < 60)
      return new Intl.NumberFormat(lang || 'en', { style: 'unit', unit: 'second', maximumFractionDigits: 1 }).format(s);
    const m = Math.floor(s / 60);
    const rest = Math.round(s - m * 60);
    const fm = new Intl.NumberFormat(lang || 'en', { style: 'unit', unit: 'minute' }).format(m);
    return rest ? `${fm} ${new Intl.NumberFormat(lang || 'en', { style: 'unit', unit: 'second' }).format(rest)}` : fm;
  } catch {
    return `${Math.round(s)} s`;
  }
}

// How long something has gone on, in whole seconds: "45s", "2m 10s", "1h 5m".
export function elapsedText(ms: number, texts: Texts): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  const unit = (key: 'unitHours' | 'unitMinutes' | 'unitSeconds', n: number) => format(texts[key], { n });
  if (h > 0) return m ? `${unit('unitHours', h)} ${unit('unitMinutes', m)}` : unit('unitHours', h);
  if (m > 0) return sec ? `${unit('unitMinutes', m)} ${unit('unitSeconds', sec)}` : unit('unitMinutes', m);
  return unit('unitSeconds', sec);
}

// The member's state line while it works: how long its turn has run, from the desk's start of it.
export function workingText(member: Pick<RoomMember, 'queued' | 'since'>, ms: number, texts: Texts): string {
  const base = member.since > 0 ? format(texts.workingFor, { t: elapsedText(ms, texts) }) : texts.stateRunning;
  return member.queued > 0 ? `${base} · ${countText(texts, 'queued', member.queued)}` : base;
}

// Whether get_state (or the records since) lists the project as paused.
export function isPaused(snapshot: Pick<Snapshot, 'paused'> | null, team: string): boolean {
  return !!team && Array.isArray(snapshot?.paused) && snapshot.paused.includes(team);
}

// How an "info" record reads in the stream: a pause is a warning, a resume a plain note, both
// about the whole project; the rest (a stop, a fresh conversation…) are about their member.
export function infoTone(record: Pick<LogRecord, 'kind' | 'data'>): 'warn' | 'info' {
  return record.kind === 'info' && record.data?.paused === true ? 'warn' : 'info';
}
