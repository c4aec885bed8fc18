// The quick bar: pick a project and a member (the boss by default, or "@name" in the text), write one
// line and send it, or bring the main window forward on that project. Escape puts the bar away.
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { summonCalls } from '../hooks/small';
import { errorText, isOffline, type Ipc } from '../ipcCore';
import { failureText } from '../offline';
import { addressed, defaultAgent, membersOf, pickTarget, type SummonState, type Target } from '../summon';
import { format, type Texts } from '../texts';
import './Quick.css';

const LAST = 'molvane.quickTarget';

function readLast(): Partial<Target> | null {
  try {
    const raw = localStorage.getItem(LAST);
    return raw ? (JSON.parse(raw) as Partial<Target>) : null;
  } catch {
    return null;
  }
}

function keepLast(target: Target): void {
  try {
    localStorage.setItem(LAST, JSON.stringify(target));
  } catch {
    // Without storage the bar opens on the first project next time.
  }
}

type Note = { kind: 'sent' | 'error'; text: string } | null;

export function Quick({ ipc, texts, summon, ready }: { ipc: Ipc; texts: Texts; summon: SummonState; ready: boolean }) {
  const { teams } = summon;
  const [chosen, setChosen] = useState<Target | null>(null);
  // Only this bar writes the last target, and once it has, `chosen` holds it.
  const [last] = useState(readLast);
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [note, setNote] = useState<Note>(null);
  const box = useRef<HTMLInputElement>(null);

  // The choice follows the projects as they change; a removed project or member falls back.
  const target = pickTarget(teams, chosen ?? last);
  const team = teams.find((t) => t.id === target.team);
  const members = membersOf(team);
  const aimed = addressed(draft, teams, target);
  const aimedTeam = teams.find((t) => t.id === aimed.target.team);
  const aimedName = aimedTeam?.agents.find((a) => a.id === aimed.target.agent)?.name ?? '';
  const redirected = aimed.target.team !== target.team || aimed.target.agent !== target.agent;

  useEffect(() => {
    const focus = () => {
      box.current?.focus();
      box.current?.select();
    };
    focus();
    return ipc.listen('summon-shown', focus);
  }, [ipc]);

  const choose = (next: Target) => {
    setChosen(next);
    keepLast(next);
  };

  const calls = summonCalls(ipc);
  const hide = () => void calls.hide().catch(() => {});

  const send = async () => {
    const { target: to, text } = aimed;
    if (!text || !to.agent || sending) return;
    setSending(true);
    try {
      await calls.send(to.team, to.agent, text);
      setDraft('');
      setNote({ kind: 'sent', text: format(texts.quickSent, { name: aimedName, project: aimedTeam?.name ?? '' }) });
      choose(to);
      hide();
    } catch (err) {
      // The line stays in the box to send again.
      setNote({ kind: 'error', text: isOffline(err) ? texts.notSentOffline : errorText(err) });
    } finally {
      setSending(false);
    }
  };

  const open = () => {
    void calls.open(aimed.target.team).catch((err) => setNote({ kind: 'error', text: failureText(err, texts) }));
  };

  const onKey = (e: KeyboardEvent<HTMLElement>) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      hide();
    } else if (e.key === 'Enter' && !e.nativeEvent.isComposing && e.target === box.current) {
      e.preventDefault();
      if (e.ctrlKey || e.metaKey) open();
      else void send();
    }
  };

  const hint =
    redirected && aimedName
      ? format(texts.quickTo, { name: aimedName, project: aimedTeam?.name ?? '' })
      : texts.quickHint;

  return (
    <main className="quick-bar small-quick" aria-label={texts.quickTitle} onKeyDown={onKey}>
      <div className="quick-row quick-pick">
        <span className="brand-mark quick-mark" aria-hidden="true" />
        {teams.length > 0 ? (
          <>
            <select
              className="quick-select"
              aria-label={texts.projects}
              data-pick="team"
              value={target.team}
              onChange={(e) =>
                choose({ team: e.target.value, agent: defaultAgent(teams.find((t) => t.id === e.target.value)) })
              }
            >
              {teams.map((t) => (
                <option key={t.id} value={t.id}>
                  {t.name}
                </option>
              ))}
            </select>
            <span className="quick-arrow" aria-hidden="true">
              →
            </span>
            <select
              className="quick-select"
              aria-label={texts.member}
              data-pick="agent"
              value={target.agent}
              onChange={(e) => choose({ team: target.team, agent: e.target.value })}
              disabled={members.length === 0}
            >
              {members.map((m) => (
                <option key={m.id} value={m.id}>
                  {m.id === team?.boss ? `${m.name} · ${texts.boss}` : m.name}
                </option>
              ))}
            </select>
          </>
        ) : (
          <span className="quick-empty">{ready ? texts.emptyTitle : texts.loading}</span>
        )}
        <span className="quick-spacer" />
        <kbd className="quick-key">Esc</kbd>
      </div>
      <div className="quick-row quick-write">
        <input
          ref={box}
          className="quick-input"
          type="text"
          value={draft}
          placeholder={
            members.length
              ? format(texts.quickPlaceholder, { name: members.find((m) => m.id === target.agent)?.name ?? '' })
              : ''
          }
          aria-label={texts.quickTitle}
          onChange={(e) => {
            setDraft(e.target.value);
            if (note) setNote(null);
          }}
          spellCheck={false}
          autoComplete="off"
        />
        <button
          type="button"
          className="button button-primary quick-send"
          disabled={!aimed.text || !aimed.target.agent || sending}
          onClick={() => void send()}
          data-action="quick-send"
        >
          {texts.send}
        </button>
        <button type="button" className="button quick-open" onClick={open} title="Ctrl+Enter" data-action="quick-open">
          {texts.quickOpen}
        </button>
      </div>
      <p
        className={note?.kind === 'error' ? 'quick-note quick-note-error' : 'quick-note'}
        role={note?.kind === 'error' ? 'alert' : 'status'}
        data-note={note?.kind ?? (redirected ? 'to' : 'hint')}
      >
        {note ? note.text : hint}
      </p>
    </main>
  );
}
