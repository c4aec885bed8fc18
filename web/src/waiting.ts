// What waits on the owner: tool approvals, question sets, held teammate messages and parked
// provider limits. The back end sends each list whole (get_state and its own event); these readers
// take what the page needs and drop anything malformed.
import type { LogRecord, TurnEnd } from './stream';

export type ProposalKind = 'plan' | 'design';

export interface Approval {
  id: string;
  team: string;
  agent: string;
  tool: string;
  args: unknown;
  clipped: boolean;
  ts: number;
}

export interface QuestionOption {
  label: string;
  description: string;
}

export interface Question {
  question: string;
  header: string;
  options: QuestionOption[];
  multi: boolean;
}

export interface QuestionSet {
  id: string;
  team: string;
  agent: string;
  questions: Question[];
  ts: number;
  // Set when the set puts a plan or screen designs to the owner (the Design view shows it whole).
  proposal?: ProposalKind;
}

export interface Limit {
  provider: string;
  account: string;
  message: string;
  resetsAt: number | null;
  since: number;
  busy: boolean;
  why: string;
}

export interface HeldMessage {
  from: string;
  to: string;
  text: string;
  id: number;
  ts: number;
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const str = (value: unknown): string => (typeof value === 'string' ? value : '');
const num = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function asApprovals(list: unknown): Approval[] {
  if (!Array.isArray(list)) return [];
  const out: Approval[] = [];
  for (const item of list) {
    if (!isObject(item) || typeof item.id !== 'string' || !item.id) continue;
    out.push({
      id: item.id,
      team: str(item.team),
      agent: str(item.agent),
      tool: str(item.tool),
      args: item.args ?? null,
      clipped: item.clipped === true,
      ts: num(item.ts),
    });
  }
  return out.sort((a, b) => a.ts - b.ts);
}

function asQuestion(value: unknown): Question | null {
  if (!isObject(value)) return null;
  const options = Array.isArray(value.options)
    ? value.options
        .filter(isObject)
        .map((o) => ({ label: str(o.label), description: str(o.description) }))
        .filter((o) => o.label)
    : [];
  const question = str(value.question);
  if (!question) return null;
  return { question, header: str(value.header), options, multi: value.multi === true };
}

// The proposal card a question set carries, if any; a design card wins over a plan.
export function proposalKind(set: Record<string, unknown>): ProposalKind | null {
  return isObject(set.design) ? 'design' : isObject(set.plan) ? 'plan' : null;
}

export function asQuestionSets(list: unknown): QuestionSet[] {
  if (!Array.isArray(list)) return [];
  const out: QuestionSet[] = [];
  for (const item of list) {
    if (!isObject(item) || typeof item.id !== 'string' || !item.id || !Array.isArray(item.questions)) continue;
    const questions = item.questions.map(asQuestion).filter((q): q is Question => q !== null);
    if (questions.length === 0) continue;
    const proposal = proposalKind(item);
    out.push({
      id: item.id,
      team: str(item.team),
      agent: str(item.agent),
      questions,
      ts: num(item.ts),
      ...(proposal ? { proposal } : {}),
    });
  }
  return out.sort((a, b) => a.ts - b.ts);
}

// The turn ends that still stand: one parked on a limit stands only while the desk still holds that
// limit (Retry now, a reset or a sign-in clears it), whatever the log said last.
export function standingOutcomes<T extends TurnEnd>(last: Map<string, T>, limits: Limit[]): Map<string, T> {
  const held = (end: TurnEnd) =>
    limits.some(
      (l) =>
        (!end.provider || l.provider === end.provider) && (!end.account || !l.account || l.account === end.account),
    );
  const out = new Map<string, T>();
  for (const [agent, end] of last)
    if ((end.outcome !== 'limit' && end.outcome !== 'signin') || held(end)) out.set(agent, end);
  return out;
}

export function asLimits(list: unknown): Limit[] {
  if (!Array.isArray(list)) return [];
  const out: Limit[] = [];
  for (const item of list) {
    if (!isObject(item) || typeof item.provider !== 'string' || !item.provider) continue;
    out.push({
      provider: item.provider,
      account: str(item.account),
      message: str(item.message),
      resetsAt: typeof item.resets_at === 'number' && Number.isFinite(item.resets_at) ? item.resets_at : null,
      since: num(item.since),
      busy: item.busy === true,
      why: str(item.why),
    });
  }
  return out.sort((a, b) => a.since - b.since);
}

// The messages still held in a project, oldest first, worked out from its log as the back end does:
// a release or a discard settles the oldest held message with the same sender, recipient and text.
export function heldMessages(records: readonly LogRecord[]): HeldMessage[] {
  const held: HeldMessage[] = [];
  const settle = (from: string, to: string, text: string) => {
    const at = held.findIndex((m) => m.from === from && m.to === to && m.text === text);
    if (at >= 0) held.splice(at, 1);
  };
  for (const r of records) {
    const data = r.data ?? {};
    if (r.kind === 'held') {
      held.push({ from: str(data.from), to: str(data.to), text: r.text, id: r.id, ts: r.ts });
    } else if (r.kind === 'msg' && data.released === true) {
      settle(str(data.from), str(data.to), r.text);
    } else if (r.kind === 'info' && data.dropped === true) {
      settle(str(data.from), str(data.to), str(data.held_text));
    }
  }
  return held;
}

// What a pending approval asks for, as the owner needs to read it whole: the command of a shell
// call, the path of a file tool, else the arguments as indented JSON.
export function approvalDetail(approval: Approval): { kind: 'command' | 'path' | 'json'; text: string } {
  const args = isObject(approval.args) ? approval.args : null;
  const command = args ? str(args.command) : '';
  if (command) return { kind: 'command', text: command };
  const path = args ? str(args.file_path) || str(args.path) || str(args.notebook_path) : '';
  if (path) return { kind: 'path', text: path };
  if (approval.args === null || approval.args === undefined) return { kind: 'json', text: '' };
  return { kind: 'json', text: JSON.stringify(approval.args, null, 2) };
}

const SHELL_CHARS = /[<>\n\r&;`|]|\$\(/;
const NEVER_ALWAYS = new Set(['new_project', 'move_project', 'remove_member']);

// The standing rules the owner may grant with "always", narrowest first. A shell call offers its
// program and first word (so "npm test -- --watch" offers "Bash(npm test:*)"); a chained command
// offers no prefix, since such a rule could never cover it. Actions that always ask offer none.
export function alwaysRules(approval: Approval): string[] {
  const args = isObject(approval.args) ? approval.args : {};
  if (approval.tool === 'manage_team') {
    const action = str(args.action);
    return action && !NEVER_ALWAYS.has(action) ? [`manage_team(${action})`] : [];
  }
  if (approval.tool === 'run_preview') {
    const command = str(args.command);
    return command ? [`run_preview(${command})`] : [];
  }
  if (approval.tool === 'Bash') {
    const command = str(args.command).trim();
    if (!command || SHELL_CHARS.test(command)) return [];
    const words = command.split(/\s+/);
    const rules: string[] = [];
    if (words.length >= 2 && !words[1].startsWith('-')) rules.push(`Bash(${words[0]} ${words[1]}:*)`);
    rules.push(`Bash(${words[0]}:*)`);
    return rules;
  }
  return approval.tool ? [approval.tool] : [];
}

// How a limit reads to the owner: a sign-in or billing problem is not a quota that resets by itself.
export type LimitKind = 'signin' | 'billing' | 'busy' | 'quota';

export function limitKind(limit: Limit): LimitKind {
  if (limit.why === 'signin') return 'signin';
  if (limit.why === 'billing') return 'billing';
  return limit.busy ? 'busy' : 'quota';
}

// The command that signs a provider's command-line agent in again, where it has one.
export function signInCommand(provider: string): string {
  switch (provider) {
    case 'claude':
      return 'claude auth login';
    case 'codex':
      return 'codex login';
    case 'opencode':
      return 'opencode auth login';
    default:
      return '';
  }
}

// The answers of a question set in the owner's form: one chosen label (or several, joined) or a
// typed answer per question. Null until every question has a non-empty answer.
export function questionAnswers(set: QuestionSet, picked: string[][], typed: string[]): string[] | null {
  const answers = set.questions.map((q, i) => {
    const own = (typed[i] ?? '').trim();
    if (own) return own;
    const chosen = (picked[i] ?? []).filter((label) => q.options.some((o) => o.label === label));
    return chosen.join(', ');
  });
  return answers.every((a) => a !== '') ? answers : null;
}

// A list event replaces the list it names in the snapshot.
export const WAITING_EVENTS = ['approvals', 'questions', 'limits'] as const;
export type WaitingEvent = (typeof WAITING_EVENTS)[number];

// Who waits for the owner right now, by "project/member": a pending approval or an open question
// set in the desk's live lists. Only those lists count, never the log, so a member reads
// "Waits for you" exactly as long as something of theirs is pending.
export type OwnerWait = 'approval' | 'question';

export function ownerWaits(approvals: unknown, questions: unknown): Map<string, OwnerWait> {
  const out = new Map<string, OwnerWait>();
  for (const a of asApprovals(approvals)) if (a.team && a.agent) out.set(`${a.team}/${a.agent}`, 'approval');
  for (const q of asQuestionSets(questions)) {
    const key = `${q.team}/${q.agent}`;
    if (q.team && q.agent && !out.has(key)) out.set(key, 'question');
  }
  return out;
}

// The ids of everything the desk still holds open for the owner (approvals and question sets).
export function openAskIds(approvals: unknown, questions: unknown): Set<string> {
  return new Set([...asApprovals(approvals).map((a) => a.id), ...asQuestionSets(questions).map((q) => q.id)]);
}
