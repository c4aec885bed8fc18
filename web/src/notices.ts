// The notices' settings: what the desk says of the outside channel, the form the owner edits, and
// what each set-up command is asked and answers.
import type { Settings } from './types';

export const CHANNEL_KINDS = ['telegram', 'slack', 'discord', 'line'] as const;
export type ChannelKind = (typeof CHANNEL_KINDS)[number];

// notify_out_state: the secret itself never comes back, only whether one is saved.
export interface OutState {
  kind: ChannelKind | '';
  chat: string;
  away: boolean;
  saved: boolean;
  twoWay: boolean;
}

export interface ChannelDraft {
  kind: ChannelKind | '';
  secret: string;
  chat: string;
  away: boolean;
}

function isKind(v: unknown): v is ChannelKind {
  return typeof v === 'string' && (CHANNEL_KINDS as readonly string[]).includes(v);
}

export function readOutState(v: unknown): OutState | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  return {
    kind: isKind(o.kind) ? o.kind : '',
    chat: typeof o.chat === 'string' ? o.chat : '',
    away: o.away === true,
    saved: o.saved === true,
    twoWay: o.two_way === true,
  };
}

// The desk's defaults for both are on.
export function soundAndDesktop(settings: Settings | undefined): { notify: boolean; chime: boolean } {
  return { notify: settings?.notify !== false, chime: settings?.chime !== false };
}

export function draftFrom(out: OutState | null): ChannelDraft {
  return { kind: out?.kind ?? '', secret: '', chat: out?.chat ?? '', away: out?.away ?? true };
}

// A blank secret is left out, so the desk keeps the saved one.
export function saveArgs(d: ChannelDraft): { kind: string; chat: string; away: boolean; secret?: string } {
  const secret = d.secret.trim();
  return { kind: d.kind, chat: d.chat.trim(), away: d.away, ...(secret ? { secret } : {}) };
}

// Whether the form differs from what the desk holds (a typed secret always does).
export function draftChanged(d: ChannelDraft, out: OutState | null): boolean {
  const base = draftFrom(out);
  return d.secret.trim() !== '' || d.kind !== base.kind || d.chat.trim() !== base.chat || d.away !== base.away;
}

// The label of the chat field and its finder's button: Telegram has a chat, the others a channel or user.
export function chatRole(kind: ChannelKind | ''): 'chat' | 'channel' | 'user' | null {
  if (kind === 'telegram') return 'chat';
  if (kind === 'slack' || kind === 'discord') return 'channel';
  if (kind === 'line') return 'user';
  return null;
}

export type FindCommand = 'telegram_find_chat' | 'slack_find_chat' | 'discord_find_chat';

export function findCall(d: ChannelDraft): { cmd: FindCommand; token: string; channel: string } | null {
  const token = d.secret.trim();
  const channel = d.chat.trim();
  if (d.kind === 'telegram') return { cmd: 'telegram_find_chat', token, channel: '' };
  if (d.kind === 'slack') return { cmd: 'slack_find_chat', token, channel };
  if (d.kind === 'discord') return { cmd: 'discord_find_chat', token, channel };
  return null;
}

// A find's answer: the chat to save and who is on the other side.
export interface Found {
  chat: string;
  who: string;
}

export function readFound(kind: ChannelKind | '', v: unknown): Found | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const text = (x: unknown) => (typeof x === 'string' ? x.trim() : '');
  if (kind === 'telegram') {
    const chat = text(o.id);
    return chat && chat !== 'null' ? { chat, who: text(o.name) || chat } : null;
  }
  const user = text(o.user);
  if (!user) return null;
  const name = text(o.name);
  return { chat: text(o.channel), who: name ? `${name} (${user})` : user };
}

// line_check: the bot's name and the link that adds it as a friend.
export function readLineBot(v: unknown): { name: string; add: string } | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const add = typeof o.add === 'string' && o.add.startsWith('https://line.me/') ? o.add : '';
  return { name: typeof o.name === 'string' ? o.name : '', add };
}

// notify_state: whether the system holds notices back; null when it does not say.
export function systemOff(v: unknown): boolean | null {
  const off = v && typeof v === 'object' ? (v as Record<string, unknown>).off : null;
  return typeof off === 'boolean' ? off : null;
}

// notify_test: the desk's words for where the test notice went.
export function wentTo(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
