// The parts picked in Design Mode, each with its picture, where it likely comes from and the
// owner's note, and sending them to a member as a message or as a task.
import { useRef, useState } from 'react';
import { sendNotes, sendTarget, type Notes, type Pick } from '../../designMode';
import type { Ipc } from '../../ipcCore';
import { countText, format, type Texts } from '../../texts';
import type { Team } from '../../types';
import { Refusal, useRefusal } from '../parts';
import { useDesignModeCalls } from '../../hooks/design';

export function PickList({
  ipc,
  texts,
  team,
  project,
  picks,
  notes,
  onNote,
  onUnpick,
  unpickRefusal,
  onSent,
}: {
  ipc: Ipc;
  texts: Texts;
  team: string;
  project: Team;
  picks: Pick[];
  notes: Notes;
  onNote: (id: number, note: string) => void;
  onUnpick: (id: number) => void;
  unpickRefusal: (id: number) => string;
  onSent: () => Promise<void>;
}) {
  const members = project.agents ?? [];
  const [agent, setAgent] = useState('');
  const [task, setTask] = useState(false);
  const [extra, setExtra] = useState('');
  const [done, setDone] = useState('');
  const { run, at, busy } = useRefusal(texts);
  const mode = useDesignModeCalls(ipc, team);
  // The names of members seen, so one removed meanwhile is still named.
  const names = useRef(new Map<string, string>());
  for (const m of members) names.current.set(m.id, m.name || m.id);
  const { to, gone } = sendTarget(
    members.map((m) => m.id),
    agent,
  );

  const send = () =>
    run('send', async () => {
      setDone('');
      const answer = await mode.send({
        agent: to,
        notes: sendNotes(picks, notes),
        task,
        extra,
      });
      setExtra('');
      // The list is read again before the answer shows, so "sent" never stands beside the parts it sent.
      try {
        await onSent();
      } finally {
        setDone(typeof answer === 'string' ? answer : '');
      }
    });

  return (
    <aside className="live-picks" aria-label={texts.livePicks} data-panel="picks">
      <h3 className="proposal-sub">
        {texts.livePicks} ({picks.length})
      </h3>
      {picks.length === 0 && <p className="panel-hint">{texts.livePicksNone}</p>}
      <ol className="live-pick-list">
        {picks.map((p, i) => (
          <li key={p.id} className="live-pick" data-pick={p.id}>
            <div className="live-pick-head">
              <span className="mark-number">{i + 1}</span>
              <code className="live-pick-selector" title={p.selector}>
                {p.selector || p.tag}
              </code>
              <button
                type="button"
                className="button button-small"
                onClick={() => onUnpick(p.id)}
                data-action="unpick"
                aria-label={format(texts.liveUnpickOne, { n: i + 1 })}
              >
                {texts.liveUnpick}
              </button>
            </div>
            {p.crop && (
              <img className="live-pick-crop" src={`data:image/png;base64,${p.crop}`} alt={p.text || p.selector} />
            )}
            {p.text && <p className="row-sub live-pick-text">“{p.text}”</p>}
            {p.sources.length > 0 && (
              <p className="row-sub live-pick-sources">
                {texts.liveLikelyFiles} {p.sources.join(', ')}
              </p>
            )}
            <textarea
              className="input"
              rows={2}
              value={notes[p.id] ?? ''}
              placeholder={texts.liveNotePlaceholder}
              aria-label={format(texts.liveNoteOf, { n: i + 1 })}
              onChange={(e) => onNote(p.id, e.target.value)}
              data-field="pick-note"
            />
            <Refusal text={unpickRefusal(p.id)} />
          </li>
        ))}
      </ol>
      {picks.length > 0 && (
        <form
          className="live-send"
          onSubmit={(e) => {
            e.preventDefault();
            void send();
          }}
        >
          <label>
            <span className="field-label">{texts.liveSendTo}</span>
            <select className="input" value={to} onChange={(e) => setAgent(e.target.value)} data-field="send-to">
              {gone && <option value="" disabled />}
              {members.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.name || m.id}
                </option>
              ))}
            </select>
          </label>
          <span className="acct-switch live-send-as" role="radiogroup" aria-label={texts.liveSendAs}>
            <button
              type="button"
              role="radio"
              aria-checked={!task}
              className={!task ? 'acct-switch-on' : ''}
              onClick={() => setTask(false)}
              data-send-as="message"
            >
              {texts.liveAsMessage}
            </button>
            <button
              type="button"
              role="radio"
              aria-checked={task}
              className={task ? 'acct-switch-on' : ''}
              onClick={() => setTask(true)}
              data-send-as="task"
            >
              {texts.liveAsTask}
            </button>
          </span>
          <textarea
            className="input"
            rows={2}
            value={extra}
            placeholder={texts.liveExtraPlaceholder}
            aria-label={texts.liveExtraPlaceholder}
            onChange={(e) => setExtra(e.target.value)}
            data-field="send-extra"
          />
          <button type="submit" className="button button-primary" disabled={busy || !to} data-action="send-picks">
            {countText(texts, 'liveSend', picks.length)}
          </button>
        </form>
      )}
      <Refusal text={gone ? format(texts.liveMemberGone, { name: names.current.get(gone) ?? gone }) : at('send')} />
      {done && (
        <p className="status" role="status" data-sent>
          {done}
        </p>
      )}
    </aside>
  );
}
