// The Design view's data: the plan or design proposal waiting on the owner (a question set carrying
// a `plan` or `design` card), the proposal documents kept in .molvane/plans and .molvane/designs
// with the decision footer the desk appends, and the change marks of design/screens/changes.json.

// The kind rule lives with the question-set reader the main page loads anyway, so this file stays in
// the Design view's own chunk.
import { proposalKind, type ProposalKind } from './waiting';

export interface ProposalTask {
  title: string;
  detail: string;
  assignee: string;
}

export interface Proposal {
  id: string;
  team: string;
  agent: string;
  ts: number;
  kind: ProposalKind;
  title: string;
  // The plan in Markdown, or the design's note.
  text: string;
  screens: string[];
  tasks: ProposalTask[];
  // The kept document, relative to the project folder; empty when none was written.
  file: string;
  // The answers the desk compares with: the first option approves, the second asks for changes
  // without saying which; any other text is the owner's words about what to change.
  approveLabel: string;
  changeLabel: string;
}

export const PLANS_DIR = '.molvane/plans';
export const DESIGNS_DIR = '.molvane/designs';
export const CHANGES_FILE = 'design/screens/changes.json';

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const str = (value: unknown): string => (typeof value === 'string' ? value : '');

function asTasks(value: unknown): ProposalTask[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter(isObject)
    .map((t) => ({ title: str(t.title).trim(), detail: str(t.detail).trim(), assignee: str(t.assignee).trim() }))
    .filter((t) => t.title);
}

// The proposal a pending question set stands for, or null when it is an ordinary question (or has
// lost the two options it must be answered with).
export function proposalOf(record: unknown): Proposal | null {
  if (!isObject(record) || typeof record.id !== 'string' || !record.id) return null;
  const kind = proposalKind(record);
  if (!kind) return null;
  const card = record[kind] as Record<string, unknown>;
  const question = Array.isArray(record.questions) && isObject(record.questions[0]) ? record.questions[0] : null;
  const options =
    question && Array.isArray(question.options) ? question.options.filter(isObject).map((o) => str(o.label)) : [];
  if (options.length < 2 || !options[0] || !options[1]) return null;
  return {
    id: record.id,
    team: str(record.team),
    agent: str(record.agent),
    ts: typeof record.ts === 'number' && Number.isFinite(record.ts) ? record.ts : 0,
    kind,
    title: str(card.title) || str(question?.question),
    text: kind === 'plan' ? str(card.text) : str(card.note),
    screens: Array.isArray(card.screens)
      ? card.screens.filter((s): s is string => typeof s === 'string' && s.trim() !== '')
      : [],
    tasks: asTasks(card.tasks),
    file: str(card.file),
    approveLabel: options[0],
    changeLabel: options[1],
  };
}

// The open proposals of a project, oldest first, from the snapshot's question list.
export function pendingProposals(questions: unknown, team: string): Proposal[] {
  if (!Array.isArray(questions)) return [];
  return questions
    .map(proposalOf)
    .filter((p): p is Proposal => p !== null && p.team === team)
    .sort((a, b) => a.ts - b.ts);
}

export function approveAnswers(p: Proposal): string[] {
  return [p.approveLabel];
}

// "Ask for changes": the owner's words, or the bare change option when there are none. Null for
// words that are the approve option itself, which the desk would take as an approval.
export function changeAnswers(p: Proposal, words: string): string[] | null {
  const said = words.trim();
  if (said === p.approveLabel) return null;
  return [said || p.changeLabel];
}

export type Decision = 'approved' | 'changes' | 'waiting';

export interface DecisionRead {
  decision: Decision;
  // The footer's line as written ("✅ Approved by the owner on 2026-03-05 14:02"); empty while waiting.
  line: string;
  // The document without its footer.
  body: string;
}

// The decision footer is "\n---\n", the decision and "\n" after the document; the owner's words
// about changes may run over several lines. A "---" inside the plan is a rule, not a footer: only
// one followed by the desk's marks counts.
export function readDecision(text: string): DecisionRead {
  const normal = text.replace(/\r\n/g, '\n');
  for (let at = normal.lastIndexOf('\n---\n'); at >= 0; at = at > 0 ? normal.lastIndexOf('\n---\n', at - 1) : -1) {
    const rest = normal.slice(at + 5).trim();
    const decision: Decision | null = rest.startsWith('✅') ? 'approved' : rest.startsWith('✏') ? 'changes' : null;
    if (decision) return { decision, line: rest, body: normal.slice(0, at).replace(/\s+$/, '') + '\n' };
  }
  return { decision: 'waiting', line: '', body: normal };
}

export interface ProposalDoc {
  kind: ProposalKind;
  // Relative to the project folder: ".molvane/plans/2026-03-05-checkout.md".
  path: string;
  name: string;
  // From the file name, "%Y-%m-%d"; empty when the name does not start with one.
  date: string;
  mtime: number;
  title: string;
  // The "_Proposed by Pim · 2026-03-05_" line without its underscores.
  byline: string;
  screens: string[];
  decision: Decision;
  decisionLine: string;
  body: string;
}

const DATE_PREFIX = /^(\d{4}-\d{2}-\d{2})-/;

export function isProposalFile(name: string): boolean {
  return name.toLowerCase().endsWith('.md') && !name.startsWith('.');
}

// A document as read: its title, byline, screens and decision.
export function readDocument(kind: ProposalKind, name: string, text: string, mtime = 0): ProposalDoc {
  const read = readDecision(text);
  const lines = read.body.split('\n');
  const heading = lines.find((l) => l.startsWith('# '));
  const byline = lines.find((l) => /^_.+_$/.test(l.trim()));
  const screens = lines.map((l) => /^- design\/screens\/(.+)$/.exec(l.trim())?.[1] ?? '').filter(Boolean);
  const folder = kind === 'plan' ? PLANS_DIR : DESIGNS_DIR;
  return {
    kind,
    path: `${folder}/${name}`,
    name,
    date: DATE_PREFIX.exec(name)?.[1] ?? '',
    mtime,
    title: heading ? heading.slice(2).trim() : name.replace(/\.md$/i, ''),
    byline: byline ? byline.trim().slice(1, -1).trim() : '',
    screens: kind === 'design' ? screens : [],
    decision: read.decision,
    decisionLine: read.line,
    body: read.body,
  };
}

// Newest first: by the date in the name, then by when the file last changed, then by name.
export function orderDocuments<T extends Pick<ProposalDoc, 'date' | 'mtime' | 'name'>>(docs: readonly T[]): T[] {
  return [...docs].sort((a, b) => b.date.localeCompare(a.date) || b.mtime - a.mtime || b.name.localeCompare(a.name));
}

export interface ChangeMark {
  title: string;
  before: string;
  now: string;
  part: string;
}

export interface ScreenChanges {
  screen: string;
  against: string;
  by: string;
  at: number;
  items: ChangeMark[];
}

// design/screens/changes.json, read leniently: text that is not a JSON object gives nothing, an
// entry that is not an object is left out, and a mark needs a title or a now to be shown.
export function parseChanges(text: string): ScreenChanges[] {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return [];
  }
  if (!isObject(value)) return [];
  const out: ScreenChanges[] = [];
  for (const [screen, entry] of Object.entries(value)) {
    if (!isObject(entry) || !screen.trim()) continue;
    const items = (Array.isArray(entry.items) ? entry.items : [])
      .filter(isObject)
      .map((m) => ({
        title: str(m.title).trim(),
        before: str(m.before).trim(),
        now: str(m.now).trim(),
        part: str(m.part).trim(),
      }))
      .filter((m) => m.title || m.now);
    out.push({
      screen: screen.trim(),
      against: str(entry.against),
      by: str(entry.by),
      at: typeof entry.at === 'number' && Number.isFinite(entry.at) ? entry.at : 0,
      items,
    });
  }
  return out;
}

// The marks of each named screen, in the order named; a screen without an entry has none.
export function marksFor(
  screens: readonly string[],
  changes: readonly ScreenChanges[],
): Array<{ screen: string; changes: ScreenChanges | null }> {
  return screens.map((screen) => ({ screen, changes: changes.find((c) => c.screen === screen) ?? null }));
}
