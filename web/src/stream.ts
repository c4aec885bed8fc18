// A project's stream: the tail of its log (get_events), then every new record of the "event"
// stream, merged by id; live "delta" text is kept apart and dropped once the real record lands.
import { isOffline, type Ipc } from './ipcCore';

export const TAIL = 1500;
// Records kept per project while the room stays open; the oldest go first.
export const KEEP = 3000;

export interface LogRecord {
  id: number;
  ts: number;
  team: string;
  agent: string;
  kind: string;
  text: string;
  data: Record<string, unknown> | null;
}

// What a member is writing right now, as the last delta said.
export interface LiveText {
  text: string;
  thinking: string;
}

export type StreamPhase = 'loading' | 'ready' | 'failed';

export interface ProjectStream {
  phase: StreamPhase;
  error: string;
  records: LogRecord[]; // oldest first, unique ids
  live: Record<string, LiveText>; // by member id
}

export const emptyStream: ProjectStream = { phase: 'loading', error: '', records: [], live: {} };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A log record as the back end sends it, or null for anything else.
export function asRecord(value: unknown): LogRecord | null {
  if (!isObject(value)) return null;
  const { id, ts, team, agent, kind, text, data } = value;
  if (typeof id !== 'number' || !Number.isFinite(id) || typeof team !== 'string' || typeof kind !== 'string')
    return null;
  return {
    id,
    ts: typeof ts === 'number' ? ts : 0,
    team,
    agent: typeof agent === 'string' ? agent : '',
    kind,
    text: typeof text === 'string' ? text : '',
    data: isObject(data) ? data : null,
  };
}

// The records of both lists, each id once (a later copy wins), ordered by id, at most `keep`.
export function mergeRecords(have: LogRecord[], incoming: LogRecord[], keep = KEEP): LogRecord[] {
  if (incoming.length === 0) return have;
  const last = have.length ? have[have.length - 1].id : -Infinity;
  // The common case: one new record after everything known.
  if (incoming.length === 1 && incoming[0].id > last) {
    const out = [...have, incoming[0]];
    return out.length > keep ? out.slice(out.length - keep) : out;
  }
  const byId = new Map<number, LogRecord>();
  for (const r of have) byId.set(r.id, r);
  for (const r of incoming) byId.set(r.id, r);
  const out = [...byId.values()].sort((a, b) => a.id - b.id);
  return out.length > keep ? out.slice(out.length - keep) : out;
}

export interface Delta {
  team: string;
  agent: string;
  kind: string; // "text", "thinking" or "end"
  text: string;
}

export function asDelta(value: unknown): Delta | null {
  if (!isObject(value)) return null;
  const { team, agent, kind, text } = value;
  if (typeof team !== 'string' || typeof agent !== 'string' || typeof kind !== 'string') return null;
  return { team, agent, kind, text: typeof text === 'string' ? text : '' };
}

function withoutMember(live: Record<string, LiveText>, agent: string): Record<string, LiveText> {
  if (!(agent in live)) return live;
  const next = { ...live };
  delete next[agent];
  return next;
}

function setPart(
  live: Record<string, LiveText>,
  agent: string,
  part: keyof LiveText,
  text: string,
): Record<string, LiveText> {
  const now = live[agent] ?? { text: '', thinking: '' };
  if (now[part] === text) return live;
  const changed = { ...now, [part]: text };
  if (!changed.text && !changed.thinking) return withoutMember(live, agent);
  return { ...live, [agent]: changed };
}

// A delta carries the whole text of the block so far, so the newest simply replaces the last.
export function applyDelta(live: Record<string, LiveText>, delta: Delta): Record<string, LiveText> {
  if (delta.kind === 'end') return withoutMember(live, delta.agent);
  if (delta.kind === 'text' || delta.kind === 'thinking') return setPart(live, delta.agent, delta.kind, delta.text);
  return live;
}

// A logged record makes the live text it stands for redundant.
export function settleLive(live: Record<string, LiveText>, record: LogRecord): Record<string, LiveText> {
  if (record.kind === 'text') return setPart(live, record.agent, 'text', '');
  if (record.kind === 'thinking') return setPart(live, record.agent, 'thinking', '');
  if (record.kind === 'status' || record.kind === 'usage' || record.kind === 'error')
    return withoutMember(live, record.agent);
  return live;
}

// The text a member was still writing when its turn ended: no record will ever hold it (a stop
// ends the agent mid-reply), so the page keeps it as a record of its own, just after the last one.
export function cutRecord(stream: ProjectStream, team: string, agent: string, now: number): LogRecord | null {
  const text = stream.live[agent]?.text ?? '';
  if (!text.trim()) return null;
  const last = stream.records.length ? stream.records[stream.records.length - 1].id : 0;
  return { id: last + 0.5, ts: now, team, agent, kind: 'cut', text, data: null };
}

// How a member's turn ended, as its records tell.
export type Outcome = 'done' | 'error' | 'signin' | 'limit' | 'stopped';

// The runner's notice of a stop at the owner's request, in the languages it speaks.
const STOP_NOTICES = new Set(['หยุดตามคำสั่งเจ้าของ', "Stopped at the owner's request"]);

function isRunning(r: LogRecord): boolean {
  return r.data?.running === true || (r.data?.running === undefined && r.text === 'running');
}

export interface Outcomes {
  // By the id of each record that ends a turn (a "status" record that is not running).
  byEnd: Map<number, Outcome>;
  // Each member's last ended turn, unless it has started another since, with the text to show.
  last: Map<string, TurnEnd>;
}

// A turn's end; one parked on a limit names the provider and account the limit is on.
export interface TurnEnd {
  outcome: Outcome;
  text: string;
  provider?: string;
  account?: string;
}

// Reads every turn's end: an error, a parked limit (a sign-in failure apart), a stop, or done.
export function turnOutcomes(records: LogRecord[]): Outcomes {
  const byEnd = new Map<number, Outcome>();
  const last = new Map<string, TurnEnd>();
  const pending = new Map<string, TurnEnd>();
  for (const r of records) {
    if (!r.agent) continue;
    if (r.kind === 'status') {
      if (isRunning(r)) {
        pending.delete(r.agent);
        last.delete(r.agent);
      } else {
        const end = pending.get(r.agent) ?? { outcome: 'done' as Outcome, text: '' };
        byEnd.set(r.id, end.outcome);
        last.set(r.agent, end);
        pending.delete(r.agent);
      }
    } else if (r.kind === 'error') {
      pending.set(r.agent, { outcome: 'error', text: r.text });
    } else if (r.kind === 'limit') {
      const on = {
        provider: typeof r.data?.provider === 'string' ? r.data.provider : '',
        account: typeof r.data?.account === 'string' ? r.data.account : '',
      };
      pending.set(r.agent, { outcome: r.data?.why === 'signin' ? 'signin' : 'limit', text: r.text, ...on });
    } else if ((r.kind === 'info' && STOP_NOTICES.has(r.text)) || r.kind === 'cut') {
      if (!pending.has(r.agent)) pending.set(r.agent, { outcome: 'stopped', text: '' });
    }
  }
  return { byEnd, last };
}

export function needsOwner(outcome: Outcome | undefined): boolean {
  return outcome === 'error' || outcome === 'signin' || outcome === 'limit';
}

// The id of the owner's newest message (a "user" record), 0 when none: a newer one is the owner's
// own, and the stream follows it even when scrolled up.
export function newestOwnMessage(records: LogRecord[]): number {
  for (let i = records.length - 1; i >= 0; i--) if (records[i].kind === 'user') return records[i].id;
  return 0;
}

// ---- what the stream shows ------------------------------------------------------------------------

const LONG_LINES = 12;
const LONG_CHARS = 800;

export function lineCount(text: string): number {
  if (!text) return 0;
  let n = 1;
  for (let i = 0; i < text.length; i++) if (text.charCodeAt(i) === 10) n++;
  return n;
}

export function isLong(text: string): boolean {
  return text.length > LONG_CHARS || lineCount(text) > LONG_LINES;
}

// Whether a record's body starts folded: thinking and prompts always, tool output and inputs when long.
export function startsFolded(kind: string, body: string): boolean {
  if (kind === 'thinking' || kind === 'prompt') return true;
  if (kind === 'tool_result' || kind === 'tool') return isLong(body);
  return false;
}

// The full input of a tool call: a shell command as it is, anything else as indented JSON.
export function toolInput(record: LogRecord): string {
  const data = record.data ?? {};
  const args = data.args;
  if (isObject(args)) {
    const keys = Object.keys(args);
    if (
      typeof args.command === 'string' &&
      keys.every((k) => k === 'command' || k === 'description' || k === 'timeout')
    )
      return args.command;
    return JSON.stringify(args, null, 2);
  }
  if (args !== undefined && args !== null) return typeof args === 'string' ? args : JSON.stringify(args, null, 2);
  return typeof data.input === 'string' ? data.input : '';
}

export function toolSummary(record: LogRecord): string {
  const data = record.data ?? {};
  const args = data.args;
  if (isObject(args) && typeof args.description === 'string' && args.description.trim()) return args.description.trim();
  return '';
}

// How an ask stands: settled by the owner (or the desk), still open in the desk's live lists, or
// gone without a decision (the turn was stopped, the desk restarted).
export type AskState = 'waiting' | 'allowed' | 'denied' | 'answered' | 'skipped' | 'cancelled';

export function askState(settled: LogRecord | null, open: boolean): AskState {
  const word = settled?.data?.state;
  if (word === 'allowed' || word === 'denied' || word === 'answered' || word === 'skipped') return word;
  return open ? 'waiting' : 'cancelled';
}

// The owner's answers of a settled question, joined as the member reads them.
export function askAnswers(settled: LogRecord | null): string {
  const answers = settled?.data?.answers;
  return Array.isArray(answers) ? answers.filter((a) => typeof a === 'string' && a !== '').join(' · ') : '';
}

// What a question record asked: every question of its set, else the text it was logged with.
export function askedQuestions(record: LogRecord): string[] {
  const list = record.data?.questions;
  const texts = Array.isArray(list)
    ? list.map((q) => (isObject(q) && typeof q.question === 'string' ? q.question : '')).filter(Boolean)
    : [];
  return texts.length > 0 ? texts : record.text ? [record.text] : [];
}

// ---- file edits as diffs ----

export interface DiffLine {
  mark: ' ' | '-' | '+';
  text: string;
}

export interface FileDiff {
  path: string;
  lines: DiffLine[];
}

const EDIT_TOOLS = new Set(['Edit', 'MultiEdit', 'Write']);

const splitLines = (text: string): string[] =>
  text === '' ? [] : text.replace(/\r\n/g, '\n').replace(/\n$/, '').split('\n');

// One replacement as lines: the lines both sides share at the start and the end are context, the
// rest of the old text is removed and the rest of the new text added.
export function replacementLines(before: string, after: string): DiffLine[] {
  const a = splitLines(before);
  const b = splitLines(after);
  let head = 0;
  while (head < a.length && head < b.length && a[head] === b[head]) head++;
  let tail = 0;
  while (tail < a.length - head && tail < b.length - head && a[a.length - 1 - tail] === b[b.length - 1 - tail]) tail++;
  return [
    ...a.slice(0, head).map((text) => ({ mark: ' ' as const, text })),
    ...a.slice(head, a.length - tail).map((text) => ({ mark: '-' as const, text })),
    ...b.slice(head, b.length - tail).map((text) => ({ mark: '+' as const, text })),
    ...a.slice(a.length - tail).map((text) => ({ mark: ' ' as const, text })),
  ];
}

// An Edit, MultiEdit or Write call's input as a diff of its file; null for any other call or an
// input that does not have the shape of one.
export function editDiff(tool: string, args: unknown): FileDiff | null {
  if (!EDIT_TOOLS.has(tool) || !isObject(args)) return null;
  const path = typeof args.file_path === 'string' ? args.file_path : '';
  if (tool === 'Write') {
    if (typeof args.content !== 'string') return null;
    return { path, lines: splitLines(args.content).map((text) => ({ mark: '+', text })) };
  }
  const edits = tool === 'MultiEdit' ? args.edits : [args];
  if (!Array.isArray(edits) || edits.length === 0) return null;
  const lines: DiffLine[] = [];
  for (const edit of edits) {
    if (!isObject(edit) || typeof edit.old_string !== 'string' || typeof edit.new_string !== 'string') return null;
    lines.push(...replacementLines(edit.old_string, edit.new_string));
  }
  return { path, lines };
}

// The files each turn changed, by the id of the record that ends it: what the desk counted (the
// "files" of the end record) with the files the turn's Edit, MultiEdit and Write calls named.
export function turnFiles(records: LogRecord[]): Map<number, string[]> {
  const out = new Map<number, string[]>();
  const edited = new Map<string, string[]>();
  for (const r of records) {
    if (!r.agent) continue;
    if (r.kind === 'tool' && EDIT_TOOLS.has(r.text)) {
      const args = r.data?.args;
      const path = isObject(args) && typeof args.file_path === 'string' ? args.file_path : '';
      const paths = edited.get(r.agent);
      if (!path) continue;
      if (paths) paths.push(path);
      else edited.set(r.agent, [path]);
    } else if (r.kind === 'status') {
      if (isRunning(r)) {
        edited.delete(r.agent);
        continue;
      }
      const counted = Array.isArray(r.data?.files)
        ? (r.data.files as unknown[]).filter((f): f is string => typeof f === 'string' && f !== '')
        : [];
      const named = edited.get(r.agent) ?? [];
      // A path the desk counted relative to the folder and a call named in full are one file.
      const extra = named.filter((p) => !counted.some((c) => p === c || p.endsWith(`/${c}`)));
      const files = [...new Set([...counted, ...extra])];
      if (files.length > 0) out.set(r.id, files);
      edited.delete(r.agent);
    }
  }
  return out;
}

export type StreamItem =
  | { type: 'record'; record: LogRecord; first: boolean }
  | { type: 'tool'; call: LogRecord; result: LogRecord | null; first: boolean }
  // An approval or a question: the record that asked, with the one that settled it (if any).
  | { type: 'ask'; ask: LogRecord; settled: LogRecord | null; first: boolean };

const ASK_KINDS = new Set(['approval', 'question']);

function askId(r: LogRecord): string {
  return ASK_KINDS.has(r.kind) && typeof r.data?.id === 'string' ? r.data.id : '';
}

// Calls whose effect the stream shows by itself (the "todo" record), so the call and its
// acknowledgement are left out.
const SHOWN_ELSEWHERE = new Set(['TodoWrite']);

// Kinds a member's block (avatar and name) continues through.
const MEMBER_KINDS = new Set(['text', 'thinking', 'tool', 'tool_result', 'todo', 'cut']);

// Display items: a tool call carries its result; a member's name heads each run of its own records.
export function streamItems(records: LogRecord[]): StreamItem[] {
  const results = new Map<string, LogRecord>();
  const calls = new Set<string>();
  const hidden = new Set<string>();
  for (const r of records) {
    const id = typeof r.data?.id === 'string' ? r.data.id : '';
    if (!id) continue;
    if (r.kind === 'tool') {
      calls.add(id);
      if (SHOWN_ELSEWHERE.has(r.text)) hidden.add(id);
    } else if (r.kind === 'tool_result' && !results.has(id)) results.set(id, r);
  }
  // An ask is logged when asked and again when settled: one row shows both, where it was asked.
  const asked = new Map<string, LogRecord>();
  const settled = new Map<string, LogRecord>();
  for (const r of records) {
    const id = askId(r);
    if (!id) continue;
    if (r.data?.state === 'pending') {
      if (!asked.has(id)) asked.set(id, r);
    } else if (!settled.has(id)) settled.set(id, r);
  }
  const items: StreamItem[] = [];
  let owner = '';
  for (const r of records) {
    const ask = askId(r);
    if (ask) {
      const first = asked.get(ask) ?? settled.get(ask);
      owner = '';
      if (first === r) items.push({ type: 'ask', ask: r, settled: settled.get(ask) ?? null, first: false });
      continue;
    }
    const id = typeof r.data?.id === 'string' ? r.data.id : '';
    if ((r.kind === 'tool' || r.kind === 'tool_result') && id && hidden.has(id)) continue;
    if (r.kind === 'tool_result' && id && calls.has(id) && results.get(id) === r) continue;
    const member = MEMBER_KINDS.has(r.kind);
    const first = member && owner !== r.agent;
    owner = member ? r.agent : '';
    if (r.kind === 'tool') items.push({ type: 'tool', call: r, result: (id && results.get(id)) || null, first });
    else items.push({ type: 'record', record: r, first });
  }
  return items;
}

// ---- what of the stream is in the page ----
// A long stream shows its newest items at once and the older ones as the owner scrolls up (or the
// page has nothing else to do), so a project opens as fast as a short one.

export const FIRST_SHOWN = 30;
export const MORE_SHOWN = 100;

// Items keep their records' order, so an item's id (its first record's) rises through the list.
export function itemId(item: StreamItem): number {
  return item.type === 'tool' ? item.call.id : item.type === 'ask' ? item.ask.id : item.record.id;
}

// The index of the oldest item shown when the oldest to show has id `from` (-Infinity: all).
export function shownFrom(items: StreamItem[], from: number): number {
  let lo = 0;
  let hi = items.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (itemId(items[mid]) < from) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// Where the page starts: the newest `count` items.
export function newestFrom(items: StreamItem[], count = FIRST_SHOWN): number {
  return items.length > count ? itemId(items[items.length - count]) : -Infinity;
}

// Where the page starts once `count` more of the older items are in.
export function olderFrom(items: StreamItem[], from: number, count = MORE_SHOWN): number {
  const start = shownFrom(items, from) - count;
  return start > 0 ? itemId(items[start]) : -Infinity;
}

// ---- the store of streams ---------------------------------------------------------------------------

export interface Streams {
  get(team: string): ProjectStream;
  // Every loaded stream; a new map after each change.
  all(): ReadonlyMap<string, ProjectStream>;
  subscribe(listener: () => void): () => void;
  // Loads the project's tail once (again after a failure); live records are followed from start().
  open(team: string): Promise<void>;
  // Forgets what the project's stream shows and reads its log again (after the log was cleared).
  reload(team: string): Promise<void>;
  // Listeners of every new record (the room refreshes its queue and member state from them).
  onRecord(listener: (record: LogRecord) => void): () => void;
  start(): void;
  stop(): void;
}

export function createStreams(ipc: Ipc): Streams {
  const streams = new Map<string, ProjectStream>();
  const subscribers = new Set<() => void>();
  const recordListeners = new Set<(record: LogRecord) => void>();
  const unlisteners: Array<() => void> = [];
  const loading = new Map<string, Promise<void>>();

  let everything: ReadonlyMap<string, ProjectStream> = new Map();
  function put(team: string, next: ProjectStream): void {
    streams.set(team, next);
    everything = new Map(streams);
    for (const fn of [...subscribers]) fn();
  }

  function onEvent(payload: unknown): void {
    const record = asRecord(payload);
    if (!record) return;
    const have = streams.get(record.team);
    // A project not opened yet reads this record from its log when it opens.
    if (have)
      put(record.team, { ...have, records: mergeRecords(have.records, [record]), live: settleLive(have.live, record) });
    for (const fn of [...recordListeners]) {
      try {
        fn(record);
      } catch (err) {
        console.error('record listener failed:', err);
      }
    }
  }

  function onDelta(payload: unknown): void {
    const delta = asDelta(payload);
    if (!delta) return;
    const have = streams.get(delta.team);
    if (!have) return;
    const live = applyDelta(have.live, delta);
    if (live === have.live) return;
    const cut = delta.kind === 'end' ? cutRecord(have, delta.team, delta.agent, Date.now()) : null;
    put(delta.team, { ...have, live, records: cut ? mergeRecords(have.records, [cut]) : have.records });
  }

  async function load(team: string): Promise<void> {
    const have = streams.get(team) ?? emptyStream;
    if (have.phase !== 'loading') put(team, { ...have, phase: 'loading', error: '' });
    else if (!streams.has(team)) put(team, have);
    try {
      const answer = await ipc.invoke('get_events', { team, limit: TAIL });
      const tail = (Array.isArray(answer) ? answer : []).map(asRecord).filter((r): r is LogRecord => r !== null);
      const now = streams.get(team) ?? emptyStream;
      // Records logged while the stream was away end the live text they stand for, as they would
      // have had they come live (a turn that ended meanwhile leaves no writing member behind).
      const last = now.records.length ? now.records[now.records.length - 1].id : Infinity;
      const live = tail.reduce((l, r) => (r.id > last ? settleLive(l, r) : l), now.live);
      // Records that came live while the tail was on its way are kept; the tail's copies merge in.
      put(team, { ...now, phase: 'ready', error: '', records: mergeRecords(tail, now.records), live });
    } catch (err) {
      const now = streams.get(team) ?? emptyStream;
      // With the desk away what the stream last showed stays on show; it catches up once back.
      if (isOffline(err) && now.records.length > 0) return put(team, { ...now, phase: 'ready', error: '' });
      put(team, {
        ...now,
        phase: 'failed',
        error: typeof err === 'string' ? err : String((err as Error)?.message ?? err),
      });
    }
  }

  return {
    get: (team) => streams.get(team) ?? emptyStream,
    all: () => everything,
    subscribe(listener) {
      subscribers.add(listener);
      return () => void subscribers.delete(listener);
    },
    onRecord(listener) {
      recordListeners.add(listener);
      return () => void recordListeners.delete(listener);
    },
    open(team) {
      const have = streams.get(team);
      if (have && have.phase !== 'failed') return loading.get(team) ?? Promise.resolve();
      const job = load(team).finally(() => loading.delete(team));
      loading.set(team, job);
      return job;
    },
    reload(team) {
      put(team, { ...emptyStream, phase: 'loading' });
      const job = load(team).finally(() => loading.delete(team));
      loading.set(team, job);
      return job;
    },
    start() {
      if (unlisteners.length) return;
      unlisteners.push(ipc.listen('event', onEvent), ipc.listen('delta', onDelta));
      // Records logged while the desk could not be reached come back with the tail.
      if (ipc.onConnection)
        unlisteners.push(
          ipc.onConnection((up) => {
            if (!up) return;
            for (const team of [...streams.keys()])
              if (!loading.has(team)) {
                const job = load(team).finally(() => loading.delete(team));
                loading.set(team, job);
              }
          }),
        );
    },
    stop() {
      for (const un of unlisteners.splice(0)) un();
    },
  };
}

// What the owner sent that started each ended turn (its last message to the member before the turn
// began), by the turn's end: a failed turn can be asked again with it.
export interface TurnPrompt {
  text: string;
  attachments: string[];
}
export function turnPrompts(records: LogRecord[]): Map<number, TurnPrompt> {
  const out = new Map<number, TurnPrompt>();
  const sent = new Map<string, TurnPrompt>();
  const started = new Map<string, TurnPrompt>();
  for (const r of records) {
    if (r.kind === 'user') {
      const to = typeof r.data?.to === 'string' && r.data.to ? r.data.to : r.agent;
      if (!to) continue;
      const files = Array.isArray(r.data?.attachments) ? r.data.attachments : [];
      sent.set(to, { text: r.text, attachments: files.filter((f): f is string => typeof f === 'string' && f !== '') });
    } else if (r.kind === 'status' && r.agent) {
      if (isRunning(r)) {
        const prompt = sent.get(r.agent);
        if (prompt) started.set(r.agent, prompt);
        else started.delete(r.agent);
        sent.delete(r.agent);
      } else {
        const prompt = started.get(r.agent);
        if (prompt) out.set(r.id, prompt);
        started.delete(r.agent);
      }
    }
  }
  return out;
}
