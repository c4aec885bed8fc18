// The proposals of the Design view: the one waiting on the owner with Approve and Ask for changes,
// a kept document with its decision, and the numbered change marks of a design's screens.
import { useState } from 'react';
import {
  approveAnswers,
  changeAnswers,
  marksFor,
  type Decision,
  type Proposal,
  type ProposalDoc,
  type ScreenChanges,
} from '../../design';
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import type { ProposalKind } from '../../waiting';
import { MarkdownText } from '../Markdown';
import { Refusal, useRefusal } from '../parts';

const DECISION_TEXT: Record<Decision, 'decisionApproved' | 'decisionChanges' | 'decisionWaiting'> = {
  approved: 'decisionApproved',
  changes: 'decisionChanges',
  waiting: 'decisionWaiting',
};

export function DecisionBadge({ decision, texts }: { decision: Decision; texts: Texts }) {
  return (
    <span className={`decision decision-${decision}`} data-decision={decision}>
      {texts[DECISION_TEXT[decision]]}
    </span>
  );
}

function KindBadge({ kind, texts }: { kind: ProposalKind; texts: Texts }) {
  return (
    <span className={`proposal-kind proposal-kind-${kind}`}>
      {kind === 'plan' ? texts.proposalPlan : texts.proposalDesign}
    </span>
  );
}

// One screen's numbered marks: what it was, what it is now, and where on the screen.
function ScreenMarks({
  screen,
  changes,
  texts,
  names,
}: {
  screen: string;
  changes: ScreenChanges | null;
  texts: Texts;
  names: (id: string) => string;
}) {
  return (
    <li className="screen" data-screen={screen}>
      <div className="screen-head">
        <code className="screen-name">design/screens/{screen}</code>
        {changes && changes.items.length > 0 && <span className="badge">{changes.items.length}</span>}
      </div>
      {changes && (changes.against || changes.by) && (
        <p className="panel-hint">
          {[
            changes.against && format(texts.marksAgainst, { against: changes.against }),
            changes.by && format(texts.marksBy, { name: names(changes.by) }),
          ]
            .filter(Boolean)
            .join(' · ')}
        </p>
      )}
      {!changes || changes.items.length === 0 ? (
        <p className="panel-hint">{texts.marksNone}</p>
      ) : (
        <ol className="marks">
          {changes.items.map((m, i) => (
            <li key={i} className="mark" data-mark={i + 1}>
              <span className="mark-number" aria-hidden="true">
                {i + 1}
              </span>
              <div className="mark-body">
                <strong className="mark-title">{m.title}</strong>
                <dl className="mark-facts">
                  <dt>{texts.markBefore}</dt>
                  <dd>{m.before || <span className="faint">{texts.markNew}</span>}</dd>
                  <dt>{texts.markNow}</dt>
                  <dd>{m.now}</dd>
                  {m.part && (
                    <>
                      <dt>{texts.markPart}</dt>
                      <dd>
                        <code>{m.part}</code>
                      </dd>
                    </>
                  )}
                </dl>
              </div>
            </li>
          ))}
        </ol>
      )}
    </li>
  );
}

export function ScreenList({
  screens,
  changes,
  texts,
  names,
}: {
  screens: string[];
  changes: ScreenChanges[];
  texts: Texts;
  names: (id: string) => string;
}) {
  return (
    <ul className="screens">
      {marksFor(screens, changes).map(({ screen, changes: c }) => (
        <ScreenMarks key={screen} screen={screen} changes={c} texts={texts} names={names} />
      ))}
    </ul>
  );
}

export function ProposalCard({
  proposal,
  changes,
  texts,
  names,
  ipc,
}: {
  proposal: Proposal;
  changes: ScreenChanges[];
  texts: Texts;
  names: (id: string) => string;
  ipc: Ipc;
}) {
  const [asking, setAsking] = useState(false);
  const [words, setWords] = useState('');
  const { run, at, busy } = useRefusal(texts);
  const send = async (answers: string[] | null) => {
    if (!answers || busy) return;
    await run('answer', () => ipc.invoke('answer_question', { id: proposal.id, answers }));
  };
  const refusal = at('answer');
  const changed = changeAnswers(proposal, words);
  return (
    <article className="panel proposal" data-proposal={proposal.id} data-kind={proposal.kind}>
      <header className="proposal-head">
        <KindBadge kind={proposal.kind} texts={texts} />
        <h2>{proposal.title}</h2>
      </header>
      <p className="panel-hint">
        {format(texts.proposedBy, { name: names(proposal.agent) })}
        {proposal.file && ` · ${format(texts.keptAt, { path: proposal.file })}`}
      </p>
      {proposal.text && (
        <div className="proposal-text">
          <MarkdownText text={proposal.text} />
        </div>
      )}
      {proposal.kind === 'design' && (
        <section aria-label={texts.proposalScreens}>
          <h3 className="proposal-sub">
            {texts.proposalScreens} ({proposal.screens.length})
          </h3>
          <ScreenList screens={proposal.screens} changes={changes} texts={texts} names={names} />
        </section>
      )}
      <section aria-label={texts.proposalTasks}>
        <h3 className="proposal-sub">{texts.proposalTasks}</h3>
        {proposal.tasks.length === 0 ? (
          <p className="panel-hint">{texts.proposalNoTasks}</p>
        ) : (
          <ol className="proposal-tasks">
            {proposal.tasks.map((t, i) => (
              <li key={i} className="proposal-task" data-task-title={t.title}>
                <span className="proposal-task-title">{t.title}</span>
                {t.assignee && <span className="proposal-task-assignee">{names(t.assignee)}</span>}
                {t.detail && <span className="row-sub proposal-task-detail">{t.detail}</span>}
              </li>
            ))}
          </ol>
        )}
      </section>
      {asking ? (
        <form
          className="proposal-changes"
          onSubmit={(e) => {
            e.preventDefault();
            void send(changed);
          }}
        >
          <textarea
            className="input"
            rows={3}
            value={words}
            placeholder={texts.changesPlaceholder}
            aria-label={texts.askChanges}
            autoFocus
            onChange={(e) => setWords(e.target.value)}
          />
          <div className="row-actions">
            <button
              type="submit"
              className="button button-primary"
              disabled={busy || !changed}
              data-action="send-changes"
            >
              {texts.sendChanges}
            </button>
            <button type="button" className="button" onClick={() => setAsking(false)}>
              {texts.cancel}
            </button>
          </div>
        </form>
      ) : (
        <div className="row-actions">
          <button
            type="button"
            className="button button-primary"
            disabled={busy}
            onClick={() => void send(approveAnswers(proposal))}
            data-action="approve"
          >
            {texts.approveProposal}
          </button>
          <button
            type="button"
            className="button"
            disabled={busy}
            onClick={() => setAsking(true)}
            data-action="ask-changes"
          >
            {texts.askChanges}
          </button>
        </div>
      )}
      <Refusal text={refusal && `${texts.questionFailed}: ${refusal}`} />
    </article>
  );
}

export function DocumentView({
  doc,
  changes,
  texts,
  names,
}: {
  doc: ProposalDoc;
  changes: ScreenChanges[];
  texts: Texts;
  names: (id: string) => string;
}) {
  return (
    <article className="panel document" data-document={doc.path} data-decision={doc.decision}>
      <header className="proposal-head">
        <KindBadge kind={doc.kind} texts={texts} />
        <DecisionBadge decision={doc.decision} texts={texts} />
        <code className="document-path">{doc.path}</code>
      </header>
      {doc.decisionLine && <p className={`decision-line decision-line-${doc.decision}`}>{doc.decisionLine}</p>}
      <div className="document-body">
        <MarkdownText text={doc.body} />
      </div>
      {doc.kind === 'design' && doc.screens.length > 0 && (
        <section aria-label={texts.marksByScreen}>
          <h3 className="proposal-sub">{texts.marksByScreen}</h3>
          <ScreenList screens={doc.screens} changes={changes} texts={texts} names={names} />
        </section>
      )}
    </article>
  );
}
