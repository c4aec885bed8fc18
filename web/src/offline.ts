// What the page keeps while the desk cannot be reached: each view's last good answer (marked as
// last known, never replaced by the failure), the owner's unsent drafts, and where a restarted
// desk went.
import { errorText, isOffline } from './ipcCore';

// A loaded value as a view shows it. `lastKnown`: the desk could not be reached since the value
// came, so it is what the desk last said, not what it says now.
export interface Shown<T> {
  value: T | null;
  error: string;
  lastKnown: boolean;
}

export function shownFrom<T>(value: T | null): Shown<T> {
  return { value, error: '', lastKnown: false };
}

// A good answer replaces what was shown.
export function answered<T>(_shown: Shown<T>, value: T): Shown<T> {
  return { value, error: '', lastKnown: false };
}

// A call that never reached the desk keeps the last good answer, marked; the desk's own refusal is
// shown beside whatever was shown before.
export function failed<T>(shown: Shown<T>, err: unknown): Shown<T> {
  if (isOffline(err)) return shown.lastKnown && !shown.error ? shown : { ...shown, error: '', lastKnown: true };
  return { ...shown, error: errorText(err), lastKnown: false };
}

// The connection dropping marks what is shown; it coming back lifts the mark once a fresh answer
// comes (the view asks again), not before.
export function linkChanged<T>(shown: Shown<T>, up: boolean): Shown<T> {
  return up || shown.lastKnown ? shown : { ...shown, lastKnown: true };
}

// The last good answer of each view, by the view's own name for it, so a view opened again shows
// it at once (and keeps showing it when the desk is away). One per page.
export class KeptAnswers {
  private answers = new Map<string, unknown>();
  get(slot: string): unknown {
    return this.answers.get(slot) ?? null;
  }
  set(slot: string, value: unknown): void {
    this.answers.set(slot, value);
  }
}

// What a failed call says to the owner: the desk's own refusal, or, for a call that never reached
// the desk, the text that says so instead of the browser's word for it ("Failed to fetch", "HTTP 401").
export function failureText(err: unknown, texts: { notDoneOffline: string }): string {
  return isOffline(err) ? texts.notDoneOffline : errorText(err);
}

export type DraftStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const DRAFT_PREFIX = 'molvane.draft.';

export function draftKey(team: string, member: string): string {
  return DRAFT_PREFIX + JSON.stringify([team, member]);
}

// An unsent message to a member of a project; kept across view switches and reloads of the page
// until it is sent.
export function readDraft(storage: DraftStorage | undefined, team: string, member: string): string {
  if (!storage || !team || !member) return '';
  try {
    return storage.getItem(draftKey(team, member)) ?? '';
  } catch {
    return '';
  }
}

// An empty draft is no draft: its key goes.
export function writeDraft(storage: DraftStorage | undefined, team: string, member: string, text: string): void {
  if (!storage || !team || !member) return;
  try {
    if (text) storage.setItem(draftKey(team, member), text);
    else storage.removeItem(draftKey(team, member));
  } catch {
    // Full or refused storage: the draft lives as long as the view.
  }
}

// What stays in the box once a send went through: what was typed after the sent text while it was
// on its way, or the whole box when it was changed otherwise meanwhile (never lost unsent).
export function draftAfterSend(now: string, sent: string): string {
  if (now === sent) return '';
  return now.startsWith(sent) ? now.slice(sent.length).replace(/^\s+/, '') : now;
}

// The page's storage of drafts, if the browser gives one.
export function pageDrafts(): DraftStorage | undefined {
  try {
    return typeof window === 'undefined' ? undefined : window.localStorage;
  } catch {
    return undefined;
  }
}

// Where the page of each run of a data folder is served, in a cookie: cookies are shared by every
// port of 127.0.0.1, so a page whose desk ended can see the port of the run that followed (local
// storage is kept per port and cannot). Only the port: the token never leaves its own page.
function runCookieName(dataDir: string): string {
  // FNV-1a: a short name that tells data folders apart.
  let h = 0x811c9dc5;
  for (let i = 0; i < dataDir.length; i++) {
    h ^= dataDir.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `molvane_run_${h.toString(16)}`;
}

export function runCookie(dataDir: string, port: string): string {
  return `${runCookieName(dataDir)}=${port}; path=/; SameSite=Strict`;
}

// The port a later run of the same data folder serves on, as the cookies tell; '' when none.
export function movedTo(cookies: string, dataDir: string, port: string): string {
  if (!dataDir || !port) return '';
  const name = runCookieName(dataDir);
  for (const part of cookies.split(';')) {
    const [key, value = ''] = part.trim().split('=');
    if (key === name && /^\d+$/.test(value) && value !== port) return value;
  }
  return '';
}

// What the page knows of a restart: '' none; 'here' the address answers with another token; else
// the port the next run serves on.
export type Restart = '' | 'here' | `${number}`;

// The address to open again, as far as the page knows it; the token is printed by the desk only.
export function restartAddress(restart: Restart, port: string): string {
  const at = restart === 'here' || restart === '' ? port || '…' : restart;
  return `http://127.0.0.1:${at}/ui/?t=…`;
}
