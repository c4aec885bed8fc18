// The stream's small pieces: what a record is drawn with (the member's avatar and name, the time,
// a long text clipped with a way to open it all), and the head of a member's run of records.
import { useState } from 'react';
import { clockTime, dateTime, type RoomMember, type TimeTexts } from '../../room';
import { lineCount, startsFolded, type TurnPrompt } from '../../stream';
import { countText, type Texts } from '../../texts';

export interface StreamContext {
  texts: Texts;
  lang: string;
  members: Map<string, RoomMember>;
  promptSystem: (id: number) => Promise<string>;
  // A project picture as a data: address, for the pictures a message carries.
  picture?: (path: string) => Promise<string>;
  // The language's formatters, made once by the stream.
  times?: TimeTexts;
  // A failed turn asked again with the message that started it.
  retry?: (agent: string, prompt: TurnPrompt) => Promise<unknown>;
  // A turn's changed file shown as its change in the Code view, by its path in the project (none:
  // a path outside it); and how a member's path is shown (relative to the project or to the
  // member's own workspace).
  showChange?: (path: string) => void;
  projectPath?: (path: string) => string | null;
  shownPath?: (path: string, agent: string) => string;
  // A missing agent program's two ways out: install it (the desk's words of what it did), or open
  // Settings at its path.
  installProgram?: (program: string) => Promise<string>;
  setProgramPath?: (program: string) => void;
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

export function nameOf(ctx: StreamContext, id: string): string {
  if (id === 'you' || id === '') return ctx.texts.you;
  return ctx.members.get(id)?.name ?? id;
}

export function Time({ ts, ctx }: { ts: number; ctx: StreamContext }) {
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
export function Clipped({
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

export function MemberHead({ agent, ts, ctx }: { agent: string; ts: number; ctx: StreamContext }) {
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
