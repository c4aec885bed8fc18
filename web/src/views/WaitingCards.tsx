// The cards of what waits on the owner: an approval, a set of questions, a held message and a parked
// account, each answering through its command with its refusal under it.
import { useState } from 'react';
import type { Invoke } from '../ipcCore';
import { format, type Texts } from '../texts';
import {
  alwaysRules,
  approvalDetail,
  limitKind,
  questionAnswers,
  signInCommand,
  type Approval,
  type HeldMessage,
  type Limit,
  type QuestionSet,
} from '../waiting';
import { useWaitingAction } from '../hooks/waiting';

export type Names = (id: string) => string;

function ErrorLine({ text }: { text: string }) {
  return text ? (
    <p className="waiting-error" role="alert">
      {text}
    </p>
  ) : null;
}

export function ApprovalCard({
  approval,
  texts,
  names,
  invoke,
}: {
  approval: Approval;
  texts: Texts;
  names: Names;
  invoke: Invoke;
}) {
  const { busy, error, run } = useWaitingAction(invoke, texts.approvalFailed, texts);
  const [noting, setNoting] = useState(false);
  const [note, setNote] = useState('');
  const detail = approvalDetail(approval);
  const rules = approval.clipped ? [] : alwaysRules(approval);
  const decide = (decision: string, withNote = '') => run((w) => w.decide(approval.id, decision, withNote));
  return (
    <li className="waiting-card" data-approval={approval.id}>
      <div className="waiting-card-head">
        {format(texts.approvalAsks, { name: names(approval.agent), tool: approval.tool })}
      </div>
      {detail.text && <pre className={`waiting-detail waiting-detail-${detail.kind}`}>{detail.text}</pre>}
      {approval.clipped && <p className="waiting-note">{texts.approvalClipped}</p>}
      {noting ? (
        <form
          className="waiting-deny"
          onSubmit={(e) => {
            e.preventDefault();
            void decide('deny', note.trim());
          }}
        >
          <textarea
            value={note}
            rows={2}
            placeholder={texts.denyNotePlaceholder}
            onChange={(e) => setNote(e.target.value)}
            autoFocus
            aria-label={texts.denyWithNote}
          />
          <div className="waiting-actions">
            <button type="submit" className="button button-small button-danger" disabled={busy}>
              {texts.sendDeny}
            </button>
            <button type="button" className="button button-small" onClick={() => setNoting(false)}>
              {texts.cancel}
            </button>
          </div>
        </form>
      ) : (
        <div className="waiting-actions">
          <button
            type="button"
            className="button button-small button-primary"
            disabled={busy}
            onClick={() => void decide('allow')}
            data-decide="allow"
          >
            {texts.allow}
          </button>
          <button
            type="button"
            className="button button-small"
            disabled={busy}
            onClick={() => void decide('deny')}
            data-decide="deny"
          >
            {texts.deny}
          </button>
          <button
            type="button"
            className="link-button"
            disabled={busy}
            onClick={() => setNoting(true)}
            data-decide="note"
          >
            {texts.denyWithNote}
          </button>
        </div>
      )}
      {rules.length > 0 && !noting && (
        <div className="waiting-always">
          {rules.map((rule) => (
            <button
              key={rule}
              type="button"
              className="chip"
              disabled={busy}
              onClick={() => void decide(`always:${rule}`)}
              data-always={rule}
              title={texts.alwaysAllow}
            >
              {format(texts.alwaysRule, { rule })}
            </button>
          ))}
        </div>
      )}
      <ErrorLine text={error} />
    </li>
  );
}

export function QuestionCard({
  set,
  texts,
  names,
  invoke,
  onOpenDesign,
}: {
  set: QuestionSet;
  texts: Texts;
  names: Names;
  invoke: Invoke;
  onOpenDesign?: () => void;
}) {
  const { busy, error, run } = useWaitingAction(invoke, texts.questionFailed, texts);
  const [picked, setPicked] = useState<string[][]>(() => set.questions.map(() => []));
  const [typed, setTyped] = useState<string[]>(() => set.questions.map(() => ''));
  const answers = questionAnswers(set, picked, typed);
  const toggle = (i: number, label: string, multi: boolean) =>
    setPicked((all) =>
      all.map((list, k) =>
        k !== i ? list : multi ? (list.includes(label) ? list.filter((l) => l !== label) : [...list, label]) : [label],
      ),
    );
  return (
    <li className="waiting-card" data-question={set.id} data-proposal={set.proposal}>
      <div className="waiting-card-head">{format(texts.questionFrom, { name: names(set.agent) })}</div>
      {set.proposal && (
        <div className="waiting-proposal">
          <span className="badge">{set.proposal === 'plan' ? texts.proposalPlan : texts.proposalDesign}</span>
          {onOpenDesign && (
            <button type="button" className="link-button" onClick={onOpenDesign} data-action="open-design">
              {texts.openInDesign}
            </button>
          )}
        </div>
      )}
      {set.questions.map((q, i) => (
        <fieldset key={i} className="waiting-question">
          <legend>
            {q.header && <span className="waiting-question-header">{q.header}</span>}
            {q.question}
          </legend>
          {q.options.map((o) => (
            <label key={o.label} className="waiting-option">
              <input
                type={q.multi ? 'checkbox' : 'radio'}
                name={`${set.id}-${i}`}
                checked={picked[i]?.includes(o.label) ?? false}
                onChange={() => toggle(i, o.label, q.multi)}
              />
              <span>
                <span className="waiting-option-label">{o.label}</span>
                {o.description && <span className="waiting-option-description">{o.description}</span>}
              </span>
            </label>
          ))}
          <input
            type="text"
            className="waiting-own"
            value={typed[i] ?? ''}
            placeholder={q.options.length ? texts.questionOwn : ''}
            aria-label={q.options.length ? texts.questionOwn : q.question}
            onChange={(e) => setTyped((all) => all.map((t, k) => (k === i ? e.target.value : t)))}
          />
        </fieldset>
      ))}
      <div className="waiting-actions">
        <button
          type="button"
          className="button button-small button-primary"
          disabled={busy || !answers}
          title={answers ? undefined : texts.answerEvery}
          onClick={() => answers && void run((w) => w.answer(set.id, answers))}
          data-answer=""
        >
          {texts.answer}
        </button>
        <button
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() => void run((w) => w.skip(set.id))}
          data-skip=""
        >
          {texts.skip}
        </button>
      </div>
      <ErrorLine text={error} />
    </li>
  );
}

// Sending a held message on or dropping it: the owner's two answers, wherever it is listed.
export function HeldActions({
  team,
  message,
  texts,
  invoke,
}: {
  team: string;
  message: HeldMessage;
  texts: Texts;
  invoke: Invoke;
}) {
  const { busy, error, run } = useWaitingAction(invoke, texts.heldFailed, texts);
  const args = { team, from: message.from, to: message.to, text: message.text };
  return (
    <>
      <div className="waiting-actions">
        <button
          type="button"
          className="button button-small button-primary"
          disabled={busy}
          onClick={() => void run((w) => w.release(args))}
          data-release=""
        >
          {texts.release}
        </button>
        <button
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() => void run((w) => w.drop(args))}
          data-drop=""
        >
          {texts.drop}
        </button>
      </div>
      <ErrorLine text={error} />
    </>
  );
}

export function HeldCard({
  team,
  message,
  texts,
  names,
  invoke,
}: {
  team: string;
  message: HeldMessage;
  texts: Texts;
  names: Names;
  invoke: Invoke;
}) {
  return (
    <li className="waiting-card" data-held={message.id}>
      <div className="waiting-card-head">
        {format(texts.heldFromTo, { from: names(message.from), to: names(message.to) })}
      </div>
      <p className="waiting-text">{message.text}</p>
      <HeldActions team={team} message={message} texts={texts} invoke={invoke} />
    </li>
  );
}

export function LimitCard({
  limit,
  texts,
  lang,
  providerName,
  invoke,
}: {
  limit: Limit;
  texts: Texts;
  lang: string;
  providerName: string;
  invoke: Invoke;
}) {
  const { busy, error, run } = useWaitingAction(invoke, texts.retryFailed, texts);
  const kind = limitKind(limit);
  const provider = providerName;
  const title = {
    signin: texts.limitSignin,
    billing: texts.limitBilling,
    busy: texts.limitBusy,
    quota: texts.limitQuota,
  }[kind];
  const command = signInCommand(limit.provider);
  const reset =
    limit.resetsAt !== null
      ? format(texts.limitResets, {
          time: new Date(limit.resetsAt).toLocaleString(lang, { dateStyle: 'medium', timeStyle: 'short' }),
        })
      : texts.limitNoReset;
  return (
    <li
      className={`waiting-card waiting-limit waiting-limit-${kind}`}
      data-limit={`${limit.provider}:${limit.account}`}
      data-kind={kind}
    >
      <div className="waiting-card-head">
        {format(title, { provider })}
        {limit.account && <span className="waiting-account">{limit.account}</span>}
      </div>
      {limit.message && <p className="waiting-text">{limit.message}</p>}
      {kind === 'signin' && (
        <p className="waiting-note">
          {command ? format(texts.limitSigninFix, { command }) : format(texts.limitSigninFixPlain, { provider })}
        </p>
      )}
      {kind === 'billing' && <p className="waiting-note">{format(texts.limitBillingFix, { provider })}</p>}
      {(kind === 'quota' || kind === 'busy') && <p className="waiting-note">{reset}</p>}
      <div className="waiting-actions">
        <button
          type="button"
          className="button button-small"
          disabled={busy}
          onClick={() => void run((w) => w.retryLimit(limit.provider))}
          data-retry=""
        >
          {texts.retryNow}
        </button>
      </div>
      <ErrorLine text={error} />
    </li>
  );
}
