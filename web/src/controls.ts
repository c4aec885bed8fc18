// The Command Room's controls of a member and of its team, read from the settings the desk sent:
// what may be done now, and the answers of the desk's commands as the page shows them.
import type { Agent, Team } from './types';

// ---- a member's conversation ----

export function canGoBack(agent: Agent | undefined): boolean {
  return !!agent && Array.isArray(agent.forked) && agent.forked.length > 0;
}

// Only a running Codex turn takes words in the middle of its work.
export function canSteer(agent: Agent | undefined, running: boolean): boolean {
  return running && !!agent && agent.provider === 'codex';
}

// ---- the team's provider ----

export const SWITCH_PROVIDERS = ['claude', 'codex', 'gemini', 'opencode'] as const;

export interface ProviderGroup {
  provider: string;
  names: string[];
}

function providerOf(a: Agent): string {
  return typeof a.provider === 'string' && a.provider ? a.provider : 'claude';
}

function nameOf(a: Agent): string {
  return typeof a.name === 'string' && a.name.trim() ? a.name : a.id;
}

// The providers the team's members are on now, in the order they first appear.
export function providersInUse(team: Team | null | undefined): ProviderGroup[] {
  const out: ProviderGroup[] = [];
  for (const a of team?.agents ?? []) {
    if (typeof a.attempt === 'string' && a.attempt) continue;
    const p = providerOf(a);
    const group = out.find((g) => g.provider === p);
    if (group) group.names.push(nameOf(a));
    else out.push({ provider: p, names: [nameOf(a)] });
  }
  return out;
}

// Where the members of `from` may be moved: every other provider a switch knows.
export function switchTargets(from: string): string[] {
  return SWITCH_PROVIDERS.filter((p) => p !== from);
}

// Members moved off a provider for now (their settings there kept), grouped by the provider they
// came from: each group may go back, or stay where it is for good.
export function movedForNow(team: Team | null | undefined): ProviderGroup[] {
  const out: ProviderGroup[] = [];
  for (const a of team?.agents ?? []) {
    const home = a.home as { provider?: unknown } | null | undefined;
    if (!home || typeof home !== 'object' || typeof home.provider !== 'string') continue;
    if (home.provider === providerOf(a)) continue;
    const group = out.find((g) => g.provider === home.provider);
    if (group) group.names.push(nameOf(a));
    else out.push({ provider: home.provider, names: [nameOf(a)] });
  }
  return out;
}

// ---- the project's access level ----

export type AccessLevel = '' | 'files' | 'work';
export const ACCESS_LEVELS: readonly AccessLevel[] = ['', 'files', 'work'];

export function accessOf(team: Team | null | undefined): AccessLevel {
  const v = team?.access;
  return v === 'files' || v === 'work' ? v : '';
}

// ---- the context economy ----

export interface Economy {
  cap: number;
  gather: number;
  members: { id: string; name: string; provider: string; context: number }[];
}

const whole = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

export function asEconomy(value: unknown): Economy | null {
  if (!value || typeof value !== 'object') return null;
  const o = value as Record<string, unknown>;
  const members = Array.isArray(o.members) ? o.members : [];
  return {
    cap: whole(o.cap),
    gather: whole(o.gather),
    members: members
      .filter((m): m is Record<string, unknown> => !!m && typeof m === 'object' && typeof m.id === 'string')
      .map((m) => ({
        id: m.id as string,
        name: typeof m.name === 'string' ? m.name : (m.id as string),
        provider: typeof m.provider === 'string' ? m.provider : '',
        context: whole(m.context),
      })),
  };
}

export const CAP_MIN = 50000;
export const GATHER_MAX = 120;

// What the owner typed, as economy_set takes it, or which field is wrong. The desk holds the same
// bounds; the page says so before sending rather than storing another number than was typed.
export function economyInput(
  cap: string,
  gather: string,
): { cap: number; gather: number } | { error: 'cap' | 'gather' } {
  const num = (s: string) => (/^\s*\d+\s*$/.test(s) ? Number(s.trim()) : NaN);
  const c = num(cap.replace(/[,_\s]/g, ''));
  const g = num(gather);
  if (!Number.isSafeInteger(c) || (c !== 0 && c < CAP_MIN)) return { error: 'cap' };
  if (!Number.isSafeInteger(g) || g > GATHER_MAX) return { error: 'gather' };
  return { cap: c, gather: g };
}

// ---- routines and deploys ----

export interface RoutineRow {
  id: string;
  text: string;
  member: string;
  when: string; // "08:30", "every 30" or ""
  on: boolean;
}

export function routinesOf(team: Team | null | undefined): RoutineRow[] {
  const list = Array.isArray(team?.routines) ? (team.routines as unknown[]) : [];
  const out: RoutineRow[] = [];
  for (const r of list) {
    if (!r || typeof r !== 'object') continue;
    const o = r as Record<string, unknown>;
    if (typeof o.id !== 'string' || !o.id) continue;
    const every = whole(o.every);
    out.push({
      id: o.id,
      text: typeof o.text === 'string' ? o.text : '',
      member: typeof o.member === 'string' ? o.member : '',
      when: every > 0 ? `every ${every}` : typeof o.at === 'string' ? o.at : '',
      on: o.on === true,
    });
  }
  return out;
}

export interface DeployRow {
  ts: number;
  target: 'live' | 'staging';
  by: string;
  ok: boolean;
  url: string;
  note: string;
  rolledBack: boolean;
}

export function asDeploys(value: unknown): DeployRow[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((r): r is Record<string, unknown> => !!r && typeof r === 'object')
    .map((r) => ({
      ts: whole(r.ts),
      target: r.target === 'live' ? ('live' as const) : ('staging' as const),
      by: typeof r.by === 'string' ? r.by : '',
      ok: r.ok === true,
      url: typeof r.url === 'string' ? r.url : '',
      note: typeof r.note === 'string' ? r.note : '',
      rolledBack: r.rolled_back === true,
    }));
}

// ---- attachments in the composer ----

// The largest file the desk takes as an attachment.
export const ATTACHMENT_MAX = 20 * 1024 * 1024;

interface FileLike {
  name: string;
  type: string;
  size: number;
}

// The pictures among what was pasted or dropped.
export function imagesOf<F extends FileLike>(files: ArrayLike<F> | null | undefined): F[] {
  return Array.from(files ?? []).filter((f) => f.type.startsWith('image/'));
}

// A pasted picture has no name of its own (or the browser's "image.png"): it gets one by its type.
export function attachmentName(file: FileLike, now: number): string {
  const name = file.name.trim();
  if (name && name !== 'image.png') return name;
  const ext = (file.type.split('/')[1] ?? 'png').replace(/[^a-z0-9]/gi, '') || 'png';
  return `pasted-${now}.${ext}`;
}

// The local files a drop from the desktop names (a text/uri-list), as paths.
export function droppedPaths(uriList: string): string[] {
  const out: string[] = [];
  for (const line of uriList.split(/\r?\n/)) {
    const t = line.trim();
    if (!t || t.startsWith('#') || !t.startsWith('file://')) continue;
    try {
      const url = new URL(t);
      if (url.host && url.host !== 'localhost') continue;
      out.push(decodeURIComponent(url.pathname));
    } catch {
      // Not an address: nothing to attach.
    }
  }
  return out;
}

// Standard base64 of bytes, as save_attachment takes them.
export function toBase64(bytes: Uint8Array): string {
  let text = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) text += String.fromCharCode(...bytes.subarray(i, i + step));
  return btoa(text);
}

// A kept attachment's name as the owner reads it: without the folder and the desk's time prefix.
export function attachmentLabel(path: string): string {
  const base = path.split('/').pop() ?? path;
  return path.startsWith('.molvane/attachments/') ? base.replace(/^\d+-/, '') : base;
}
