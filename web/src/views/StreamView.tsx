// The project's stream, newest at the bottom: every logged record by its kind, then what members
// are writing right now.
import { memo, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import {
  clockTime,
  compactNumber,
  dateTime,
  durationText,
  elapsedText,
  infoTone,
  timeTexts,
  type RoomMember,
  type TimeTexts,
} from '../room';
import { Elapsed } from './Elapsed';
import {
  askAnswers,
  askedQuestions,
  askState,
  editDiff,
  turnFiles,
  type FileDiff,
  lineCount,
  newestFrom,
  newestOwnMessage,
  olderFrom,
  shownFrom,
  startsFolded,
  streamItems,
  turnOutcomes,
  type Outcome,
  toolInput,
  toolSummary,
  type LiveText,
  type LogRecord,
  type ProjectStream,
  FIRST_SHOWN,
  MORE_SHOWN,
} from '../stream';
import { countText, format, type Texts } from '../texts';
import { approvalDetail, type OwnerWait } from '../waiting';
import { MarkdownText } from './Markdown';
import { providerName } from '../projects';
import { SentAttachments } from './ComposerAttachments';
import './StreamView.css';

export interface StreamContext {
  texts: Texts;
  lang: string;
  members: Map<string, RoomMember>;
  promptSystem: (id: number) => Promise<string>;
  // A project picture as a data: address, for the pictures a message carries.
  picture?: (path: string) => Promise<string>;
  // The language's formatters, made once by the stream.
  times?: TimeTexts;
}

function initials(name: string): string {
  const letters = [...name.trim()].filter((ch) => /\p{L}|\p{N}/u.test(ch));
  return (letters[0] ?? '?').toUpperCase();
}

export function Avatar({
  member,
  size = 'normal',
}: {
  member?: Pick<RoomMember, 'name' | 'color'>;
  size?: 'normal' | 'small';
}) {
  return (
    <span
      className={size === 'small' ? 'avatar avatar-small' : 'avatar'}
      style={{ backgroundColor: member?.color ?? '#8a91a0' }}
      aria-hidden="true"
    >
      {initials(member?.name ?? '?')}
    </span>
  );
}

function nameOf(ctx: StreamContext, id: string): string {
  if (id === 'you' || id === '') return ctx.texts.you;
  return ctx.members.get(id)?.name ?? id;
}

function Time({ ts, ctx }: { ts: number; ctx: StreamContext }) {
  if (!ts) return null;
  return (
    <time
      className="when"
      dateTime={new Date(ts).toISOString()}
      title={ctx.times ? ctx.times.dateTime(ts) : dateTime(ts, ctx.lang)}
    >
      {ctx.times ? ctx.times.clock(ts) : clockTime(ts, ctx.lang)}
    </time>
  );
}

// Text that may be long: the first lines with a button for the rest.
function Clipped({
  text,
  kind,
  ctx,
  className,
}: {
  text: string;
  kind: string;
  ctx: StreamContext;
  className?: string;
}) {
  const long = startsFolded(kind, text);
  const [open, setOpen] = useState(false);
  return (
    <div className={long && !open ? 'clip clip-closed' : 'clip'}>
      <pre className={className ?? 'mono-block'}>{text}</pre>
      {long && (
        <button type="button" className="link-button clip-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? ctx.texts.showLess : `${ctx.texts.showAll} · ${countText(ctx.texts, 'lines', lineCount(text))}`}
        </button>
      )}
    </div>
  );
}

function MemberHead({ agent, ts, ctx }: { agent: string; ts: number; ctx: StreamContext }) {
  const member = ctx.members.get(agent);
  return (
    <div className="who">
      <Avatar member={member ?? { name: agent, color: '#8a91a0' }} />
      <span className="who-name">{member?.name ?? agent}</span>
      {member && <span className="who-meta">{member.provider}</span>}
      <Time ts={ts} ctx={ctx} />
    </div>
  );
}

function Todo({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
  const items = Array.isArray(record.data?.items) ? (record.data!.items as Array<Record<string, unknown>>) : [];
  return (
    <div className="todo">
      <div className="todo-title">{ctx.texts.todo}</div>
      <ul>
        {items.map((item, i) => {
          const status = typeof item?.status === 'string' ? item.status : 'pending';
          return (
            <li key={i} className={`todo-item todo-${status}`}>
              <span className="todo-mark" aria-hidden="true" />
              <span className="todo-text">{typeof item?.text === 'string' ? item.text : ''}</span>
            </li>
          );
        })}
      </ul>
    </div>
  );
}

// A file edit as the lines it removes and adds.
function Diff({ diff, ctx }: { diff: FileDiff; ctx: StreamContext }) {
  const long = diff.lines.length > 12;
  const [open, setOpen] = useState(false);
  const mark = { ' ': '', '-': ctx.texts.diffRemoved, '+': ctx.texts.diffAdded };
  return (
    <div className={long && !open ? 'clip clip-closed' : 'clip'}>
      <pre className="mono-block tool-diff" data-kind="diff">
        {diff.lines.map((line, i) => (
          <span
            key={i}
            className={
              line.mark === '-' ? 'diff-line diff-del' : line.mark === '+' ? 'diff-line diff-add' : 'diff-line'
            }
            data-mark={line.mark}
          >
            <span className="diff-mark" title={mark[line.mark] || undefined}>
              {line.mark}
            </span>
            {line.text}
            {'\n'}
          </span>
        ))}
      </pre>
      {long && (
        <button type="button" className="link-button clip-toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
          {open ? ctx.texts.showLess : `${ctx.texts.showAll} · ${countText(ctx.texts, 'lines', diff.lines.length)}`}
        </button>
      )}
    </div>
  );
}

const Tool = memo(function Tool({
  call,
  result,
  running,
  approval,
  ctx,
}: {
  call: LogRecord;
  result: LogRecord | null;
  running: boolean;
  approval: boolean;
  ctx: StreamContext;
}) {
  const diff = editDiff(call.text, call.data?.args);
  const input = diff ? '' : toolInput(call);
  const summary = toolSummary(call) || diff?.path || '';
  const failed = result?.data?.error === true;
  const state = result ? (failed ? 'failed' : 'done') : running ? (approval ? 'waiting' : 'running') : 'open';
  const sub = call.data?.sub === true;
  return (
    <div className={`tool tool-${state}${sub ? ' tool-sub' : ''}`} data-kind="tool">
      <div className="tool-head">
        <span className="tool-state" aria-hidden="true" />
        <span className="tool-name">{call.text || 'tool'}</span>
        {summary && <span className="tool-summary">{summary}</span>}
        {state === 'running' && (
          <span className="tool-note" data-running-for={call.ts > 0 ? '' : undefined}>
            {call.ts > 0 ? (
              <Elapsed
                since={call.ts}
                text={(ms) => format(ctx.texts.toolRunningFor, { t: elapsedText(ms, ctx.texts) })}
              />
            ) : (
              ctx.texts.toolRunning
            )}
          </span>
        )}
        {state === 'waiting' && <span className="tool-note tool-note-waiting">{ctx.texts.toolWaiting}</span>}
        {state === 'failed' && <span className="tool-note tool-note-failed">{ctx.texts.toolFailed}</span>}
      </div>
      {diff && <Diff diff={diff} ctx={ctx} />}
      {input && <Clipped text={input} kind="tool" ctx={ctx} className="mono-block tool-input" />}
      {result && (
        <div className="tool-result" data-kind="tool_result">
          {result.text ? (
            <Clipped
              text={result.text}
              kind="tool_result"
              ctx={ctx}
              className={failed ? 'mono-block tool-output tool-output-failed' : 'mono-block tool-output'}
            />
          ) : (
            <span className="faint">{ctx.texts.noOutput}</span>
          )}
        </div>
      )}
    </div>
  );
});

function Prompt({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
  const [system, setSystem] = useState<string | null>(
    typeof record.data?.system === 'string' ? (record.data.system as string) : null,
  );
  const [asked, setAsked] = useState(false);
  const byRef = typeof record.data?.system_at === 'number';
  const show = () => {
    setAsked(true);
    void ctx
      .promptSystem(record.id)
      .then((text) => setSystem(text))
      .catch(() => setSystem(''));
  };
  return (
    <details className="fold fold-prompt" data-kind="prompt">
      <summary>
        <span className="fold-title">{format(ctx.texts.prompt, { name: nameOf(ctx, record.agent) })}</span>
        <Time ts={record.ts} ctx={ctx} />
      </summary>
      <Clipped text={record.text} kind="text" ctx={ctx} className="mono-block prose-block" />
      {system !== null ? (
        <details className="fold fold-inner">
          <summary>{ctx.texts.instructions}</summary>
          {system ? (
            <Clipped text={system} kind="tool_result" ctx={ctx} className="mono-block prose-block" />
          ) : (
            <p className="faint">{ctx.texts.noInstructions}</p>
          )}
        </details>
      ) : (
        byRef &&
        !asked && (
          <button type="button" className="link-button" onClick={show}>
            {ctx.texts.showInstructions}
          </button>
        )
      )}
    </details>
  );
}

function Usage({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
  const turn = (record.data?.turn ?? {}) as Record<string, unknown>;
  const num = (k: string) => (typeof turn[k] === 'number' ? (turn[k] as number) : 0);
  const parts: string[] = [ctx.texts.turnDone];
  if (num('input')) parts.push(format(ctx.texts.tokensIn, { n: compactNumber(num('input'), ctx.lang) }));
  if (num('output')) parts.push(format(ctx.texts.tokensOut, { n: compactNumber(num('output'), ctx.lang) }));
  if (num('context')) parts.push(format(ctx.texts.contextSize, { n: compactNumber(num('context'), ctx.lang) }));
  if (num('cost')) parts.push(`$${num('cost') < 0.01 ? num('cost').toFixed(4) : num('cost').toFixed(2)}`);
  const took = durationText(num('ms'), ctx.lang);
  if (took) parts.push(took);
  if (typeof turn.model === 'string' && turn.model) parts.push(turn.model);
  return (
    <div className="meta-line" data-kind="usage">
      {parts.filter((p) => p.trim() !== '').join(' · ')}
    </div>
  );
}

const noFiles: string[] = [];
// A turn's end names this many of its files; the rest are in its tooltip.
const FILES_SHOWN = 8;

const END_TEXT: Record<Outcome, 'finished' | 'failedTurn' | 'signedOut' | 'parked' | 'stoppedTurn'> = {
  done: 'finished',
  error: 'failedTurn',
  signin: 'signedOut',
  limit: 'parked',
  stopped: 'stoppedTurn',
};

function Status({
  record,
  outcome,
  files,
  ctx,
}: {
  record: LogRecord;
  outcome?: Outcome;
  files: string[];
  ctx: StreamContext;
}) {
  const running = record.data?.running === true || record.text === 'running';
  const name = nameOf(ctx, record.agent);
  const end = outcome ?? 'done';
  const label = end === 'signin' ? `${name} · ${ctx.texts.signedOut}` : format(ctx.texts[END_TEXT[end]], { name });
  return (
    <div
      className={running ? 'divider divider-running' : `divider divider-${end}`}
      data-kind="status"
      data-outcome={running ? undefined : end}
    >
      <span className="divider-text">
        {running ? format(ctx.texts.started, { name }) : label}
        {!running && files.length > 0 && (
          <span className="divider-files" title={files.join('\n')} data-files={files.length}>
            {' · '}
            {countText(ctx.texts, 'files', files.length)}
            {': '}
            {files.slice(0, FILES_SHOWN).map((f, i) => (
              <span key={f}>
                {i > 0 && ', '}
                <code className="divider-file">{f}</code>
              </span>
            ))}
            {files.length > FILES_SHOWN && ', …'}
          </span>
        )}
        <Time ts={record.ts} ctx={ctx} />
      </span>
    </div>
  );
}

function Notice({
  tone,
  title,
  children,
  record,
  ctx,
}: {
  tone: string;
  title?: string;
  children: ReactNode;
  record: LogRecord;
  ctx: StreamContext;
}) {
  return (
    <div className={`note note-${tone}`} data-kind={record.kind} role={tone === 'error' ? 'alert' : undefined}>
      <span className="note-mark" aria-hidden="true" />
      <div className="note-body">
        {title && <div className="note-title">{title}</div>}
        <div className="note-text">{children}</div>
      </div>
      <Time ts={record.ts} ctx={ctx} />
    </div>
  );
}

// An approval or a question: what was asked, then what the owner decided (or that it still waits).
const Ask = memo(function Ask({
  ask,
  settled,
  open,
  ctx,
}: {
  ask: LogRecord;
  settled: LogRecord | null;
  open: boolean;
  ctx: StreamContext;
}) {
  const name = nameOf(ctx, ask.agent);
  const state = askState(settled, open);
  const approval = ask.kind === 'approval';
  const args = ask.data?.args ?? null;
  const diff = approval ? editDiff(ask.text, args) : null;
  const detail =
    approval && !diff
      ? approvalDetail({ id: '', team: ask.team, agent: ask.agent, tool: ask.text, args, clipped: false, ts: 0 })
      : null;
  const note = typeof settled?.data?.note === 'string' ? settled.data.note.trim() : '';
  const decision =
    state === 'waiting'
      ? approval
        ? ctx.texts.toolWaiting
        : ctx.texts.askWaitsAnswer
      : state === 'allowed'
        ? ctx.texts.askAllowed
        : state === 'denied'
          ? note
            ? format(ctx.texts.askDeniedNote, { note })
            : ctx.texts.askDenied
          : state === 'answered'
            ? format(ctx.texts.askAnswered, { answer: askAnswers(settled) })
            : state === 'skipped'
              ? ctx.texts.askSkipped
              : ctx.texts.askCancelled;
  const tone = state === 'waiting' ? 'warn' : state === 'denied' ? 'error' : 'info';
  return (
    <div
      className={`note note-${tone} note-ask`}
      data-kind={ask.kind}
      data-ask={ask.data?.id as string}
      data-state={state}
    >
      <span className="note-mark" aria-hidden="true" />
      <div className="note-body">
        <div className="note-title">
          {approval
            ? format(ctx.texts.approvalAsks, { name, tool: ask.text || 'tool' })
            : format(ctx.texts.questionFrom, { name })}
        </div>
        <div className="note-text">
          {approval ? (
            diff ? (
              <>
                {diff.path && <code className="ask-path">{diff.path}</code>}
                <Diff diff={diff} ctx={ctx} />
              </>
            ) : (
              detail?.text && <Clipped text={detail.text} kind="tool" ctx={ctx} className="mono-block tool-input" />
            )
          ) : (
            askedQuestions(ask).map((q, i) => (
              <p key={i} className="ask-question">
                {q}
              </p>
            ))
          )}
        </div>
        <div className="ask-decision" data-decision={state}>
          {decision}
        </div>
      </div>
      <Time ts={ask.ts} ctx={ctx} />
    </div>
  );
});

const Item = memo(function Item({
  record,
  first,
  ctx,
  outcome,
  files,
  waiting,
}: {
  record: LogRecord;
  first: boolean;
  ctx: StreamContext;
  outcome?: Outcome;
  files?: string[];
  waiting?: boolean;
}) {
  switch (record.kind) {
    case 'user': {
      const to = typeof record.data?.to === 'string' ? (record.data.to as string) : record.agent;
      return (
        <div
          className={waiting ? 'owner owner-waiting' : 'owner'}
          data-kind="user"
          data-waiting={waiting ? 'yes' : undefined}
        >
          <div className="owner-head">
            <span className="who-name">{ctx.texts.you}</span>
            <span className="who-meta">{format(ctx.texts.toName, { name: nameOf(ctx, to) })}</span>
            {waiting && <span className="badge badge-waiting">{ctx.texts.waitingInQueue}</span>}
            <Time ts={record.ts} ctx={ctx} />
          </div>
          <div className="owner-bubble">{record.text}</div>
          <SentAttachments paths={record.data?.attachments} picture={ctx.picture} />
        </div>
      );
    }
    case 'cut':
      return (
        <div className="said said-cut" data-kind="cut">
          {first && <MemberHead agent={record.agent} ts={record.ts} ctx={ctx} />}
          <div className="said-body">
            <div className="cut-note">{format(ctx.texts.stoppedMidReply, { name: nameOf(ctx, record.agent) })}</div>
            <div className="cut-text">
              <MarkdownText text={record.text} />
            </div>
          </div>
        </div>
      );
    case 'text':
      return (
        <div className="said" data-kind="text">
          {first && <MemberHead agent={record.agent} ts={record.ts} ctx={ctx} />}
          <div className="said-body">
            <MarkdownText text={record.text} />
          </div>
        </div>
      );
    case 'thinking':
      return (
        <div className="said" data-kind="thinking">
          {first && <MemberHead agent={record.agent} ts={record.ts} ctx={ctx} />}
          <details className="fold fold-thinking said-body">
            <summary>{ctx.texts.thinking}</summary>
            <div className="thinking-text">{record.text}</div>
          </details>
        </div>
      );
    case 'tool_result':
      // A result whose call is not in view.
      return (
        <div className="said" data-kind="tool_result">
          {first && <MemberHead agent={record.agent} ts={record.ts} ctx={ctx} />}
          <div className="said-body">
            <div className="tool tool-done">
              <div className="tool-head">
                <span className="tool-state" aria-hidden="true" />
                <span className="tool-name">{ctx.texts.toolResult}</span>
              </div>
              <div className="tool-result">
                <Clipped text={record.text} kind="tool_result" ctx={ctx} className="mono-block tool-output" />
              </div>
            </div>
          </div>
        </div>
      );
    case 'todo':
      return (
        <div className="said" data-kind="todo">
          {first && <MemberHead agent={record.agent} ts={record.ts} ctx={ctx} />}
          <div className="said-body">
            <Todo record={record} ctx={ctx} />
          </div>
        </div>
      );
    case 'usage':
      return <Usage record={record} ctx={ctx} />;
    case 'status':
      return <Status record={record} outcome={outcome} files={files ?? noFiles} ctx={ctx} />;
    case 'prompt':
      return <Prompt record={record} ctx={ctx} />;
    case 'error':
      return (
        <Notice tone="error" title={`${ctx.texts.error} · ${nameOf(ctx, record.agent)}`} record={record} ctx={ctx}>
          {record.text}
        </Notice>
      );
    case 'limit': {
      const resets = typeof record.data?.resets_at === 'number' ? (record.data.resets_at as number) : 0;
      const why = record.data?.why;
      const provider = typeof record.data?.provider === 'string' ? providerName(record.data.provider as string) : '';
      // A sign-in failure is fixed by signing in, not by waiting for a reset.
      if (why === 'signin')
        return (
          <Notice
            tone="error"
            title={`${ctx.texts.signedOut} · ${nameOf(ctx, record.agent)}`}
            record={record}
            ctx={ctx}
          >
            {record.text}
            <span className="note-extra">{format(ctx.texts.signedOutHelp, { provider: provider || 'AI' })}</span>
          </Notice>
        );
      return (
        <Notice
          tone="warn"
          title={`${why === 'billing' ? ctx.texts.outOfCredit : ctx.texts.limitReached} · ${nameOf(ctx, record.agent)}`}
          record={record}
          ctx={ctx}
        >
          {record.text}
          {resets > 0 && (
            <span className="note-extra">{format(ctx.texts.resetsAt, { time: dateTime(resets, ctx.lang) })}</span>
          )}
        </Notice>
      );
    }
    case 'msg':
    case 'held': {
      const from = typeof record.data?.from === 'string' ? (record.data.from as string) : record.agent;
      const to = typeof record.data?.to === 'string' ? (record.data.to as string) : '';
      const vars = { from: nameOf(ctx, from), to: nameOf(ctx, to) };
      return (
        <Notice
          tone={record.kind === 'held' ? 'warn' : 'team'}
          title={format(record.kind === 'held' ? ctx.texts.held : ctx.texts.teamMessage, vars)}
          record={record}
          ctx={ctx}
        >
          {record.text}
        </Notice>
      );
    }
    case 'summary':
      return (
        <Notice tone="info" title={`${ctx.texts.summary} · ${nameOf(ctx, record.agent)}`} record={record} ctx={ctx}>
          {record.text}
        </Notice>
      );
    case 'info':
      if (!record.text) return null;
      return (
        <Notice
          tone={infoTone(record)}
          title={record.agent ? nameOf(ctx, record.agent) : undefined}
          record={record}
          ctx={ctx}
        >
          {record.text}
        </Notice>
      );
    default:
      // Any notice kind the page does not know yet.
      if (!record.text) return null;
      return (
        <Notice tone="info" record={record} ctx={ctx}>
          {record.text}
        </Notice>
      );
  }
});

function Live({ agent, live, ctx }: { agent: string; live: LiveText; ctx: StreamContext }) {
  const member = ctx.members.get(agent);
  return (
    <div className="said said-live" data-live={agent}>
      <MemberHead agent={agent} ts={0} ctx={ctx} />
      <div className="said-body">
        {live.thinking && (
          <details className="fold fold-thinking">
            <summary>{ctx.texts.thinkingLive}</summary>
            <div className="thinking-text">{live.thinking}</div>
          </details>
        )}
        {live.text ? (
          <div className="live-text">
            <MarkdownText text={live.text} />
          </div>
        ) : (
          !live.thinking && <span className="faint">{format(ctx.texts.writing, { name: member?.name ?? agent })}</span>
        )}
      </div>
    </div>
  );
}

export function StreamView({
  stream,
  ctx: given,
  runningIds,
  waitingIds: waiting,
  waits,
  openAsks,
}: {
  stream: ProjectStream;
  ctx: StreamContext;
  runningIds: Set<string>;
  waitingIds: Set<number>;
  // From the desk's live lists: who of this project waits for the owner, and the asks still open.
  waits: Map<string, OwnerWait>;
  openAsks: Set<string>;
}) {
  const ctx = useMemo(() => ({ ...given, times: given.times ?? timeTexts(given.lang) }), [given]);
  const items = useMemo(() => streamItems(stream.records), [stream.records]);
  const outcomes = useMemo(() => turnOutcomes(stream.records), [stream.records]);
  const files = useMemo(() => turnFiles(stream.records), [stream.records]);
  const scroller = useRef<HTMLDivElement>(null);
  const atBottom = useRef(true);
  // Where following the newest last put the view: a view above it now was moved by the owner, even
  // before the scroll event that says so has come.
  const followedTo = useRef<number | null>(null);
  const follow = (el: HTMLElement) => {
    el.scrollTop = el.scrollHeight;
    followedTo.current = el.scrollTop;
  };
  const stillFollowing = (el: HTMLElement) => {
    const moved =
      followedTo.current !== null &&
      el.scrollTop < followedTo.current - 1 &&
      el.scrollHeight - el.scrollTop - el.clientHeight >= 48;
    if (moved) {
      atBottom.current = false;
      setAway(true);
    }
    return atBottom.current;
  };
  const [away, setAway] = useState(false);
  const liveEntries = Object.entries(stream.live);

  // The newest screenful first, the older items as the owner scrolls up or the page is idle; per
  // project, since the view stays as the owner moves between projects.
  const team = stream.records[0]?.team ?? '';
  const [view, setWindow] = useState<{ team: string; from: number } | null>(null);
  const from = view !== null && view.team === team ? view.from : null;
  const start = from === null ? Math.max(0, items.length - FIRST_SHOWN) : shownFrom(items, from);
  const shown = start > 0 ? items.slice(start) : items;
  useEffect(() => {
    if (from === null && stream.phase === 'ready' && items.length > 0)
      setWindow({ team, from: newestFrom(items, FIRST_SHOWN) });
  }, [from, stream.phase, items, team]);
  // Where the owner was before older items went in above it: the item then first, and how far down
  // it stood (records arriving below meanwhile must not move the place read).
  const anchor = useRef<{ item: Element; offset: number } | null>(null);
  const older = useRef(() => {});
  const offsetOf = (el: HTMLElement, item: Element) =>
    item.getBoundingClientRect().top - el.getBoundingClientRect().top;
  older.current = () => {
    const el = scroller.current;
    const item = el?.querySelector('.stream-inner')?.firstElementChild;
    if (start === 0 || !el || !item || anchor.current) return;
    anchor.current = { item, offset: offsetOf(el, item) };
    setWindow({ team, from: olderFrom(items, from ?? newestFrom(items, FIRST_SHOWN), MORE_SHOWN) });
  };
  useLayoutEffect(() => {
    const el = scroller.current;
    const was = anchor.current;
    anchor.current = null;
    if (!el || !was) return;
    if (stillFollowing(el)) follow(el);
    else if (was.item.isConnected) el.scrollTop += offsetOf(el, was.item) - was.offset;
  }, [start, from]);
  useEffect(() => {
    if (start === 0 || stream.phase !== 'ready') return;
    if (typeof window.requestIdleCallback === 'function') {
      const job = window.requestIdleCallback(() => older.current(), { timeout: 1000 });
      return () => window.cancelIdleCallback(job);
    }
    const job = window.setTimeout(() => older.current(), 100);
    return () => window.clearTimeout(job);
  }, [start, stream.phase]);

  // Stay at the newest while the owner is there; leave the view alone once they scroll up, unless
  // the newest is a message the owner just sent.
  const ownSeen = useRef<number | null>(null);
  useLayoutEffect(() => {
    const el = scroller.current;
    const own = stream.phase === 'ready' ? newestOwnMessage(stream.records) : null;
    const sent = own !== null && ownSeen.current !== null && own > ownSeen.current;
    if (own !== null) ownSeen.current = own;
    if (sent) {
      atBottom.current = true;
      setAway(false);
    }
    if (el && (sent || stillFollowing(el))) follow(el);
  }, [items, stream.live, stream.phase, stream.records]);

  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const onScroll = () => {
      const near = el.scrollHeight - el.scrollTop - el.clientHeight < 48;
      atBottom.current = near;
      setAway(!near);
      if (el.scrollTop < el.clientHeight) older.current();
    };
    el.addEventListener('scroll', onScroll, { passive: true });
    // The composer growing (a queue, a longer draft) shrinks the stream: keep the newest in view.
    const resized = new ResizeObserver(() => {
      if (stillFollowing(el)) follow(el);
    });
    resized.observe(el);
    return () => {
      el.removeEventListener('scroll', onScroll);
      resized.disconnect();
    };
  }, []);

  const jump = () => {
    const el = scroller.current;
    if (!el) return;
    atBottom.current = true;
    follow(el);
    setAway(false);
  };

  // The last call of a member who is still working is the one running now.
  const openCall = new Map<string, number>();
  for (const item of items) if (item.type === 'tool' && !item.result) openCall.set(item.call.agent, item.call.id);

  return (
    <div className="stream-wrap">
      <div className="stream" ref={scroller} role="log" aria-live="polite" aria-busy={stream.phase === 'loading'}>
        <div className="stream-inner">
          {stream.phase === 'ready' && items.length === 0 && liveEntries.length === 0 && (
            <div className="stream-empty">
              <div className="stream-empty-art" aria-hidden="true" />
              <h2>{ctx.texts.streamEmpty}</h2>
              <p>{ctx.texts.streamEmptyBody}</p>
            </div>
          )}
          {shown.map((item) =>
            item.type === 'tool' ? (
              <div className="said" key={item.call.id}>
                {item.first && <MemberHead agent={item.call.agent} ts={item.call.ts} ctx={ctx} />}
                <div className="said-body">
                  <Tool
                    call={item.call}
                    result={item.result}
                    running={runningIds.has(item.call.agent) && openCall.get(item.call.agent) === item.call.id}
                    approval={waits.get(item.call.agent) === 'approval'}
                    ctx={ctx}
                  />
                </div>
              </div>
            ) : item.type === 'ask' ? (
              <Ask
                key={item.ask.id}
                ask={item.ask}
                settled={item.settled}
                open={openAsks.has(item.ask.data?.id as string)}
                ctx={ctx}
              />
            ) : (
              <Item
                key={item.record.id}
                record={item.record}
                first={item.first}
                ctx={ctx}
                outcome={outcomes.byEnd.get(item.record.id)}
                files={files.get(item.record.id)}
                waiting={waiting.has(item.record.id)}
              />
            ),
          )}
          {liveEntries.map(([agent, live]) => (
            <Live key={`live-${agent}`} agent={agent} live={live} ctx={ctx} />
          ))}
          {[...runningIds]
            .filter((agent) => !(agent in stream.live))
            .map((agent) => (
              <div className="working" key={`working-${agent}`} data-working={agent}>
                <Avatar member={ctx.members.get(agent)} size="small" />
                <span className="working-dots" aria-hidden="true">
                  <span />
                  <span />
                  <span />
                </span>
                <span className="working-text">
                  {format(waits.has(agent) ? ctx.texts.waitsOnOwner : ctx.texts.working, { name: nameOf(ctx, agent) })}
                </span>
              </div>
            ))}
        </div>
      </div>
      {away && (
        <button type="button" className="jump" onClick={jump}>
          {ctx.texts.jumpLatest}
        </button>
      )}
    </div>
  );
}
