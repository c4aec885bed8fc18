// The stream's lines that are not a member speaking: the prompt a turn was given, a turn's usage
// and its end, and notices (errors, sign-ins, limits, summaries, the rest).
import { useState, type ReactNode } from 'react';
import { errorText } from '../../ipcCore';
import { compactNumber, durationText } from '../../room';
import { type Outcome, type LogRecord, type TurnPrompt } from '../../stream';
import { countText, format } from '../../texts';
import { Clipped, type StreamContext, Time, nameOf } from './StreamParts';

export function Prompt({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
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

export function Usage({ record, ctx }: { record: LogRecord; ctx: StreamContext }) {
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

export const noFiles: string[] = [];
// A turn's end names this many of its files; the rest are in its tooltip.
const FILES_SHOWN = 8;

const END_TEXT: Record<Outcome, 'finished' | 'failedTurn' | 'signedOut' | 'parked' | 'stoppedTurn'> = {
  done: 'finished',
  error: 'failedTurn',
  signin: 'signedOut',
  limit: 'parked',
  stopped: 'stoppedTurn',
};

export function Status({
  record,
  outcome,
  files,
  ctx,
  again,
}: {
  record: LogRecord;
  outcome?: Outcome;
  files: string[];
  ctx: StreamContext;
  again?: TurnPrompt;
}) {
  const [asked, setAsked] = useState(false);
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
            {files.slice(0, FILES_SHOWN).map((f, i) => {
              const inProject = ctx.showChange && ctx.projectPath ? ctx.projectPath(f) : null;
              return (
                <span key={f}>
                  {i > 0 && ', '}
                  {inProject !== null ? (
                    <button
                      type="button"
                      className="link-button divider-file"
                      title={ctx.texts.turnFileDiff}
                      data-change-link={inProject}
                      onClick={() => ctx.showChange?.(inProject)}
                    >
                      {inProject}
                    </button>
                  ) : (
                    <code className="divider-file" title={f}>
                      {ctx.shownPath ? ctx.shownPath(f, record.agent) : f}
                    </code>
                  )}
                </span>
              );
            })}
            {files.length > FILES_SHOWN && ', …'}
          </span>
        )}
        {!running && again && ctx.retry && !asked && (
          <button
            type="button"
            className="button button-small divider-again"
            data-action="turn-again"
            onClick={() => {
              setAsked(true);
              void ctx.retry?.(record.agent, again).catch(() => setAsked(false));
            }}
          >
            {ctx.texts.retry}
          </button>
        )}
        <Time ts={record.ts} ctx={ctx} />
      </span>
    </div>
  );
}

export function Notice({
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

// A turn that ended for want of its program: install it, or set where it is.
export function MissingProgram({ program, ctx }: { program: string; ctx: StreamContext }) {
  const [busy, setBusy] = useState(false);
  const [said, setSaid] = useState('');
  const install = ctx.installProgram;
  return (
    <span className="note-actions" data-missing-program={program}>
      {install && (
        <button
          type="button"
          className="button button-small button-primary"
          disabled={busy}
          data-action="program-install"
          onClick={() => {
            setBusy(true);
            void install(program)
              .then(setSaid, (err: unknown) => setSaid(errorText(err)))
              .finally(() => setBusy(false));
          }}
        >
          {ctx.texts.actInstall}
        </button>
      )}
      {ctx.setProgramPath && (
        <button
          type="button"
          className="button button-small"
          data-action="program-path"
          onClick={() => ctx.setProgramPath?.(program)}
        >
          {ctx.texts.setPath}
        </button>
      )}
      {said && (
        <span className="note-extra" role="status">
          {said}
        </span>
      )}
    </span>
  );
}
