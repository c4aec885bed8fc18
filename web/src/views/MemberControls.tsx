// The chosen member's conversation controls above the composer: fork and go back, and steering a
// running Codex turn. Each shows the desk's answer, or its refusal.
import { useEffect, useState } from 'react';
import { canGoBack, canSteer } from '../controls';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { format, type Texts } from '../texts';
import type { Agent } from '../types';
import './Controls.css';
import { useTeamCalls } from '../hooks/team';

export interface Answer {
  ok: boolean;
  text: string;
}

export function AnswerLine({
  answer,
  texts,
  onDismiss,
}: {
  answer: Answer | null;
  texts: Texts;
  onDismiss: () => void;
}) {
  if (!answer) return null;
  return (
    <p
      className={answer.ok ? 'control-answer' : 'control-answer control-refused'}
      role={answer.ok ? 'status' : 'alert'}
      data-answer={answer.ok ? 'ok' : 'refused'}
    >
      {!answer.ok && <strong>{texts.controlFailed}: </strong>}
      <span className="control-answer-text">{answer.text}</span>
      <button type="button" className="link-button" onClick={onDismiss}>
        {texts.dismiss}
      </button>
    </p>
  );
}

// Runs one desk command and keeps what it said: its own answer text, else `done`.
export function useAnswer(texts: Texts) {
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [busy, setBusy] = useState(false);
  const run = async (call: () => Promise<unknown>, done: (value: unknown) => string): Promise<boolean> => {
    setBusy(true);
    try {
      const value = await call();
      setAnswer({ ok: true, text: done(value) });
      return true;
    } catch (err) {
      setAnswer({ ok: false, text: failureText(err, texts) });
      return false;
    } finally {
      setBusy(false);
    }
  };
  return { answer, setAnswer, busy, run };
}

export function MemberControls({
  team,
  agent,
  running,
  texts,
  invoke,
  onRefresh,
}: {
  team: string;
  agent: Agent | undefined;
  running: boolean;
  texts: Texts;
  invoke: Invoke;
  onRefresh: () => void;
}) {
  const { answer, setAnswer, busy, run } = useAnswer(texts);
  const calls = useTeamCalls(invoke, team);
  const [steer, setSteer] = useState('');
  const id = agent?.id ?? '';
  const name = agent?.name || id;
  useEffect(() => setAnswer(null), [team, id, setAnswer]);
  if (!agent) return null;
  const said = (v: unknown) => (typeof v === 'string' ? v : '');

  const session = (cmd: 'fork_session' | 'back_session') =>
    void run(() => calls.session(cmd, id), said).finally(onRefresh);

  const sendSteer = async () => {
    const text = steer.trim();
    if (!text || busy) return;
    let took = false;
    await run(
      () => calls.steer(id, text),
      (v) => ((took = v === true) ? format(texts.steerDone, { name }) : texts.steerMissed),
    );
    // What the turn did not take stays in the box, to send as a message.
    if (took) setSteer('');
    else setAnswer({ ok: false, text: texts.steerMissed });
  };

  return (
    <div className="member-controls" aria-label={texts.conversation} data-controls={id}>
      <div className="member-controls-row">
        <span className="member-controls-label">{texts.conversation}</span>
        <button
          type="button"
          className="button button-small button-ghost"
          title={texts.forkHint}
          disabled={busy}
          onClick={() => session('fork_session')}
          data-control="fork"
        >
          <span className="fork-icon" aria-hidden="true" />
          {texts.forkSession}
        </button>
        {canGoBack(agent) && (
          <button
            type="button"
            className="button button-small button-ghost"
            title={texts.backHint}
            disabled={busy}
            onClick={() => session('back_session')}
            data-control="back"
          >
            {texts.backSession}
          </button>
        )}
        {canSteer(agent, running) && (
          <form
            className="steer"
            onSubmit={(e) => {
              e.preventDefault();
              void sendSteer();
            }}
          >
            <input
              className="steer-input"
              value={steer}
              placeholder={format(texts.steerPlaceholder, { name })}
              aria-label={format(texts.steerPlaceholder, { name })}
              onChange={(e) => setSteer(e.target.value)}
              data-control="steer-text"
            />
            <button type="submit" className="button button-small" disabled={!steer.trim() || busy} data-control="steer">
              {texts.steer}
            </button>
          </form>
        )}
      </div>
      <AnswerLine answer={answer} texts={texts} onDismiss={() => setAnswer(null)} />
    </div>
  );
}
