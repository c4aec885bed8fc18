// Two-way chat through the outside channel: finding the owner's chat, the switch, and LINE's own
// set-up. A find that names someone is shown, and the owner is asked before that person may
// command the team.
import { useState } from 'react';
import { noticeCalls } from '../hooks/settings';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { findCall, readFound, readLineBot, type ChannelDraft, type Found, type OutState } from '../notices';
import { format, type Texts } from '../texts';
import { Check, Field } from './Dialog';

// A command's outcome shown beside the control that asked for it.
export type Outcome = { ok: boolean; text: string } | null;

export function OutcomeLine({ outcome, name }: { outcome: Outcome; name: string }) {
  if (!outcome) return null;
  return (
    <span
      className={outcome.ok ? 'field-hint notice-outcome' : 'field-error notice-outcome'}
      role={outcome.ok ? 'status' : 'alert'}
      data-outcome={name}
      data-ok={outcome.ok ? 'yes' : 'no'}
    >
      {outcome.text}
    </span>
  );
}

// Runs `job` and gives its outcome: `done` (or what it makes of the answer) when it succeeds, the
// desk's refusal when not.
export function useOutcome(texts: Texts) {
  const [outcome, setOutcome] = useState<Outcome>(null);
  const run = async (job: () => Promise<unknown>, done: string | ((answer: unknown) => string)) => {
    try {
      const answer = await job();
      const text = typeof done === 'function' ? done(answer) : done;
      setOutcome(text ? { ok: true, text } : null);
      return true;
    } catch (err) {
      setOutcome({ ok: false, text: failureText(err, texts) });
      return false;
    }
  };
  return [outcome, run, setOutcome] as const;
}

export function TwoWayChat({
  texts,
  invoke,
  out,
  draft,
  onFound,
}: {
  texts: Texts;
  invoke: Invoke;
  out: OutState | null;
  draft: ChannelDraft;
  onFound: (chat: string) => void;
}) {
  const [found, setFound] = useState<Found | null>(null);
  const [asking, setAsking] = useState(false);
  const [seen, setSeen] = useState('');
  const [finding, runFind] = useOutcome(texts);
  const [switching, runSwitch] = useOutcome(texts);
  const calls = noticeCalls(invoke);
  const call = findCall(draft);
  const ready = out !== null && out.saved && out.kind === draft.kind;

  const find = () =>
    call &&
    runFind(async () => {
      setFound(null);
      setAsking(false);
      const got = readFound(draft.kind, await calls.findChat(draft));
      if (got) {
        setFound(got);
        onFound(got.chat);
      }
    }, '');

  const turn = (on: boolean) => runSwitch(() => calls.setTwoWay(on), '');
  const toggle = (on: boolean) => {
    if (on && found && seen !== found.who) setAsking(true);
    else void turn(on);
  };

  return (
    <div className="notices-chat" data-part="two-way">
      <h4>{texts.noticesTwoWay}</h4>
      {call && (
        <div className="summon-row">
          <button type="button" className="button button-small" data-action="find-chat" onClick={() => void find()}>
            {draft.kind === 'telegram' ? texts.noticesFindChat : texts.noticesFindChannel}
          </button>
          {found && (
            <span className="field-hint" data-found-who="">
              {format(texts.noticesFound, { who: found.who })}
            </span>
          )}
          <OutcomeLine outcome={finding} name="find" />
        </div>
      )}
      {draft.kind === 'line' && <LineSetUp texts={texts} invoke={invoke} draft={draft} />}
      <Check
        name="notify-in"
        label={texts.noticesTwoWay}
        hint={texts.noticesTwoWayHint}
        checked={out?.twoWay === true}
        disabled={!ready}
        onChange={toggle}
      />
      {asking && found && (
        <div className="notice dialog-notice notices-confirm" role="alertdialog" data-confirm="two-way">
          <span className="notice-text">{format(texts.noticesConfirm, { who: found.who })}</span>
          <button
            type="button"
            className="button button-small button-primary"
            data-action="confirm-two-way"
            onClick={() => {
              setAsking(false);
              setSeen(found.who);
              void turn(true);
            }}
          >
            {texts.noticesConfirmYes}
          </button>
          <button type="button" className="button button-small" onClick={() => setAsking(false)}>
            {texts.noticesConfirmNo}
          </button>
        </div>
      )}
      <OutcomeLine outcome={switching} name="two-way" />
    </div>
  );
}

function LineSetUp({ texts, invoke, draft }: { texts: Texts; invoke: Invoke; draft: ChannelDraft }) {
  const [bot, setBot] = useState<{ name: string; add: string } | null>(null);
  const [secret, setSecret] = useState('');
  const [checking, runCheck] = useOutcome(texts);
  const [hooking, runHook] = useOutcome(texts);
  return (
    <>
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="line-check"
          onClick={() =>
            void runCheck(async () => setBot(readLineBot(await noticeCalls(invoke).lineCheck(draft.secret.trim()))), '')
          }
        >
          {texts.noticesLineCheck}
        </button>
        {bot?.name && <span className="field-hint">{format(texts.noticesLineBot, { name: bot.name })}</span>}
        {bot?.add && (
          <a className="link-button" href={bot.add} target="_blank" rel="noreferrer noopener">
            {texts.noticesLineAdd}
          </a>
        )}
        <OutcomeLine outcome={checking} name="line-check" />
      </div>
      <div className="form form-grid">
        <Field label={texts.noticesLineSecret} name="line-secret">
          <input
            className="input mono"
            type="password"
            autoComplete="off"
            spellCheck={false}
            value={secret}
            onChange={(e) => setSecret(e.target.value)}
          />
        </Field>
      </div>
      <div className="summon-row">
        <button
          type="button"
          className="button button-small"
          data-action="line-hook"
          onClick={() =>
            void runHook(async () => {
              await noticeCalls(invoke).lineHook(secret.trim());
              setSecret('');
            }, texts.noticesLineHooked)
          }
        >
          {texts.noticesLineHook}
        </button>
        <OutcomeLine outcome={hooking} name="line-hook" />
      </div>
    </>
  );
}
