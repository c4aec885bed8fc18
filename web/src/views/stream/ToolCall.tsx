// A tool call in the stream: its summary, the edit's diff, the todo list it set, what it answered.
import { memo, useState } from 'react';
import { elapsedText } from '../../room';
import { Elapsed } from '../Elapsed';
import { editDiff, type FileDiff, toolInput, toolSummary, type LogRecord } from '../../stream';
import { countText, format } from '../../texts';
import { Clipped, type StreamContext } from './StreamParts';

export function Todo({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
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
export function Diff({ diff, ctx }: { diff: FileDiff; ctx: StreamContext }) {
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

export const Tool = memo(function Tool({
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
  const path = diff?.path && ctx.shownPath ? ctx.shownPath(diff.path, call.agent) : (diff?.path ?? '');
  const summary = toolSummary(call) || path;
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
