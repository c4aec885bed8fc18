// The notice centre: what the desk's `say` event announces, kept as the text's key and values so it
// is worded in the page's language at each render, and dropped once what it announces is settled:
// an approval or a question answered, an idle team at work again. A new notice shows as a toast for
// a few seconds; what is still open stays behind the centre's count until the owner dismisses it.
import { format, type TextKey, type Texts } from './texts';
import type { MemberStatus } from './types';
import { asApprovals, asQuestionSets } from './waiting';

export interface Notice {
  id: number;
  ts: number;
  title: string;
  body: string;
  key: string; // a key of the page's texts; empty when the desk worded the notice itself
  values: Record<string, string>;
  team: string;
  approval: string;
  question: string;
}

// How long a new notice shows as a toast, and how many toasts show at once.
export const TOAST_MS = 10_000;
export const TOASTS_SHOWN = 2;
// The centre keeps the newest notices only.
export const KEPT = 50;

const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export function readSay(payload: unknown, id: number, now: number): Notice | null {
  if (!payload || typeof payload !== 'object') return null;
  const o = payload as Record<string, unknown>;
  const values: Record<string, string> = {};
  if (o.values && typeof o.values === 'object' && !Array.isArray(o.values))
    for (const [k, v] of Object.entries(o.values as Record<string, unknown>))
      if (typeof v === 'string' || typeof v === 'number') values[k] = String(v);
  const n: Notice = {
    id,
    ts: now,
    title: str(o.title),
    body: str(o.body),
    key: str(o.key),
    values,
    team: str(o.team),
    approval: str(o.approval),
    question: str(o.question),
  };
  return n.title || n.body || n.key ? n : null;
}

interface Live {
  approvals?: unknown;
  questions?: unknown;
  status?: Record<string, MemberStatus>;
}

function teamWorks(team: string, status: Record<string, MemberStatus> | undefined): boolean {
  const prefix = `${team}/`;
  return Object.entries(status ?? {}).some(([k, s]) => k.startsWith(prefix) && (s.running || s.queued > 0));
}

// Whether what `n` announces is still open by the desk's live lists.
export function stillOpen(n: Notice, live: Live | null | undefined): boolean {
  if (!live) return true;
  if (n.approval) return asApprovals(live.approvals).some((a) => a.id === n.approval);
  if (n.question) return asQuestionSets(live.questions).some((q) => q.id === n.question);
  if (n.key === 'sayTeamIdle') return !teamWorks(n.team, live.status);
  return true;
}

const sameNews = (a: Notice, b: Notice) =>
  a.key === b.key &&
  a.team === b.team &&
  a.title === b.title &&
  a.body === b.body &&
  a.approval === b.approval &&
  a.question === b.question;

// A new notice joins the centre; one saying the same again replaces the older.
export function addNotice(list: readonly Notice[], n: Notice): Notice[] {
  return [...list.filter((o) => !sameNews(o, n)), n].slice(-KEPT);
}

// The notices shown as toasts now: the newest few still young enough.
export function toastsNow(list: readonly Notice[], now: number): Notice[] {
  return list.filter((n) => now - n.ts < TOAST_MS).slice(-TOASTS_SHOWN);
}

// When the next shown toast turns into a line of the centre only; null when none shows.
export function nextFold(list: readonly Notice[], now: number): number | null {
  const shown = toastsNow(list, now);
  return shown.length ? Math.min(...shown.map((n) => n.ts + TOAST_MS)) : null;
}

// The notice's words in the page's language: the project's name as it is now, and the text of its
// key (the desk's own words when the page has no such text).
export function noticeWords(
  n: Notice,
  texts: Texts,
  teamName: (id: string) => string,
): { title: string; body: string } {
  const title = (n.team && teamName(n.team).trim()) || n.title;
  const text = n.key && n.key in texts ? texts[n.key as TextKey] : '';
  return { title, body: text ? format(text, n.values) : n.body };
}
