// The member's asks of the owner as the stream shows them.
import { memo } from 'react';
import { askAnswers, askedQuestions, askState, editDiff, type LogRecord } from '../../stream';
import { format } from '../../texts';
import { approvalDetail } from '../../waiting';
import { Clipped, type StreamContext, Time, nameOf } from './StreamParts';
import { Diff } from './ToolCall';

// An approval or a question: what was asked, then what the owner decided (or that it still waits).
export const Ask = memo(function Ask({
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
