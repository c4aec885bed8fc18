// What the Help entries of the page compose: a problem report the owner can send along (the desk
// saves and opens it), and reading a text aloud when the desk has no voice of its own.
import type { PageState } from './store';
import type { Team } from './types';

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]!);
}

const count = (v: unknown): number => (Array.isArray(v) ? v.length : 0);

// The desk's state in a page of its own: languages, projects, members and what waits. Never a
// token, a key, a folder or a message: only names, providers, models and counts.
export function problemReport(state: PageState, at: Date, agent: string): string {
  const teams: Team[] = Array.isArray(state.config.teams) ? state.config.teams : [];
  const snap = state.snapshot;
  const status = snap?.status ?? {};
  const rows: string[] = [];
  for (const t of teams)
    for (const a of t.agents ?? []) {
      const s = status[`${t.id}/${a.id}`];
      rows.push(
        `<tr><td>${escapeHtml(t.name || t.id)}</td><td>${escapeHtml(a.name || a.id)}</td><td>${escapeHtml(
          String(a.provider ?? ''),
        )}</td><td>${escapeHtml(String(a.model ?? s?.model ?? ''))}</td><td>${
          s?.running ? 'running' : 'idle'
        }</td><td>${s?.queued ?? 0}</td></tr>`,
      );
    }
  const facts: Array<[string, string]> = [
    ['Written', at.toISOString()],
    ['Browser', agent],
    ['Language', state.lang],
    ['Theme', String(state.config.settings?.theme ?? '')],
    ['Desk reached', state.connected ? 'yes' : 'no'],
    ['Projects', String(teams.length)],
    ['Projects whose folder is missing', String(count(snap?.missing_folders))],
    ['Paused projects', String(count(snap?.paused))],
    ['Waiting approvals', String(count(snap?.approvals))],
    ['Waiting questions', String(count(snap?.questions))],
    ['Parked limits', String(count(snap?.limits))],
  ];
  return [
    '<!doctype html>',
    '<html><head><meta charset="utf-8"><title>Molvane problem report</title>',
    '<style>body{font:14px system-ui,sans-serif;margin:2em}td,th{border:1px solid #ccc;padding:4px 8px;text-align:left}table{border-collapse:collapse;margin:1em 0}</style>',
    '</head><body><h1>Molvane problem report</h1>',
    '<p>Describe what you did and what happened above this line before you send it.</p>',
    '<table>',
    ...facts.map(([k, v]) => `<tr><th>${escapeHtml(k)}</th><td>${escapeHtml(v)}</td></tr>`),
    '</table>',
    '<table><tr><th>Project</th><th>Member</th><th>Provider</th><th>Model</th><th>Now</th><th>Queued</th></tr>',
    ...rows,
    '</table></body></html>',
  ].join('\n');
}

// The report's file name: one per minute, so a second report a moment later replaces the first.
export function reportName(at: Date): string {
  return `problem-report ${at.toISOString().slice(0, 16).replace('T', ' ').replace(':', '-')}`;
}

export type Voice = 'desk' | 'page' | 'none';

// Asks the desk first; without its voice the page reads the text itself where it can.
export async function readAloud(
  speak: (text: string, lang: string) => Promise<boolean>,
  text: string,
  lang: string,
  synth: { speak(u: SpeechSynthesisUtterance): void } | undefined = typeof window !== 'undefined'
    ? window.speechSynthesis
    : undefined,
): Promise<Voice> {
  if (await speak(text, lang)) return 'desk';
  if (!synth || typeof SpeechSynthesisUtterance === 'undefined') return 'none';
  const u = new SpeechSynthesisUtterance(text);
  u.lang = lang;
  synth.speak(u);
  return 'page';
}
