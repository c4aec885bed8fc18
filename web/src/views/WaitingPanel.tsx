// The Command Room's right panel: what waits on the owner in the open project (approvals,
// questions, held messages) and every parked account. Each card answers through its command and
// then disappears when the back end's list no longer holds it.
import type { Invoke } from '../ipcCore';
import { type Texts } from '../texts';
import type { Approval, HeldMessage, Limit, QuestionSet } from '../waiting';
import { ApprovalCard, HeldCard, LimitCard, QuestionCard, type Names } from './WaitingCards';
import './WaitingPanel.css';

export { HeldActions } from './WaitingCards';

export interface WaitingLists {
  approvals: Approval[];
  questions: QuestionSet[];
  held: HeldMessage[];
  limits: Limit[];
}

export function waitingCount(lists: WaitingLists): number {
  return lists.approvals.length + lists.questions.length + lists.held.length + lists.limits.length;
}

export function WaitingPanel({
  team,
  lists,
  texts,
  lang,
  names,
  providerName,
  invoke,
  onOpenDesign,
}: {
  team: string;
  lists: WaitingLists;
  texts: Texts;
  lang: string;
  names: Names;
  providerName: (provider: string) => string;
  invoke: Invoke;
  onOpenDesign?: () => void;
}) {
  return (
    <aside className="waiting" aria-label={texts.waitingTitle}>
      <div className="side-head">{texts.waitingTitle}</div>
      {lists.approvals.length > 0 && (
        <section aria-label={texts.approvalsTitle}>
          <h2 className="waiting-title">{texts.approvalsTitle}</h2>
          <ul className="waiting-list">
            {lists.approvals.map((a) => (
              <ApprovalCard key={a.id} approval={a} texts={texts} names={names} invoke={invoke} />
            ))}
          </ul>
        </section>
      )}
      {lists.questions.length > 0 && (
        <section aria-label={texts.questionsTitle}>
          <h2 className="waiting-title">{texts.questionsTitle}</h2>
          <ul className="waiting-list">
            {lists.questions.map((q) => (
              <QuestionCard
                key={q.id}
                set={q}
                texts={texts}
                names={names}
                invoke={invoke}
                onOpenDesign={onOpenDesign}
              />
            ))}
          </ul>
        </section>
      )}
      {lists.held.length > 0 && (
        <section aria-label={texts.heldTitle}>
          <h2 className="waiting-title">{texts.heldTitle}</h2>
          <p className="waiting-hint">{texts.heldHint}</p>
          <ul className="waiting-list">
            {lists.held.map((m) => (
              <HeldCard key={m.id} team={team} message={m} texts={texts} names={names} invoke={invoke} />
            ))}
          </ul>
        </section>
      )}
      {lists.limits.length > 0 && (
        <section aria-label={texts.limitsTitle}>
          <h2 className="waiting-title">{texts.limitsTitle}</h2>
          <ul className="waiting-list">
            {lists.limits.map((l) => (
              <LimitCard
                key={`${l.provider}:${l.account}`}
                limit={l}
                texts={texts}
                lang={lang}
                providerName={providerName(l.provider)}
                invoke={invoke}
              />
            ))}
          </ul>
        </section>
      )}
    </aside>
  );
}
