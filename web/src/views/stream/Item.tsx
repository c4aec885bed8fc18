// One record of the stream by its kind, and what a member is writing right now.
import { memo } from 'react';
import { dateTime, infoTone } from '../../room';
import { type Outcome, type LiveText, type LogRecord, type TurnPrompt } from '../../stream';
import { format } from '../../texts';
import { MarkdownText } from '../Markdown';
import { providerName } from '../../projects';
import { SentAttachments } from '../ComposerAttachments';
import { MissingProgram, Notice, Prompt, Status, Usage, noFiles } from './Notices';
import { Clipped, MemberHead, type StreamContext, Time, nameOf } from './StreamParts';
import { Todo } from './ToolCall';

export const Item = memo(function Item({
  record,
  first,
  ctx,
  outcome,
  files,
  waiting,
  again,
}: {
  record: LogRecord;
  first: boolean;
  ctx: StreamContext;
  outcome?: Outcome;
  files?: string[];
  waiting?: boolean;
  again?: TurnPrompt;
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
      return <Status record={record} outcome={outcome} files={files ?? noFiles} ctx={ctx} again={again} />;
    case 'prompt':
      return <Prompt record={record} ctx={ctx} />;
    case 'error': {
      const missing = typeof record.data?.missing_program === 'string' ? (record.data.missing_program as string) : '';
      return (
        <Notice tone="error" title={`${ctx.texts.error} · ${nameOf(ctx, record.agent)}`} record={record} ctx={ctx}>
          {record.text}
          {missing && <MissingProgram program={missing} ctx={ctx} />}
        </Notice>
      );
    }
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

export function Live({ agent, live, ctx }: { agent: string; live: LiveText; ctx: StreamContext }) {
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
