// The Design view: the plan or design proposal waiting on the owner (approve, or ask for changes),
// the proposal documents the desk keeps in the project with their decision, and the change marks
// members listed on the drawn screens. The documents and marks are project files, read with the
// files area's list_dir and read_file, and read again whenever the project's log moves.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  approveAnswers,
  CHANGES_FILE,
  changeAnswers,
  DESIGNS_DIR,
  isProposalFile,
  marksFor,
  orderDocuments,
  parseChanges,
  pendingProposals,
  PLANS_DIR,
  readDocument,
  type Decision,
  type Proposal,
  type ProposalDoc,
  type ProposalKind,
  type ScreenChanges,
} from '../design';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { PageState } from '../store';
import { format, type Texts } from '../texts';
import { MarkdownText } from './Markdown';
import { PageHead, pickedTeam, ProjectPick, Refusal, useRefusal } from './parts';
import './Pages.css';
import './Design.css';

// Enough for a long-running project; older documents stay in the folder.
const MAX_DOCUMENTS = 60;
const RELOAD_MS = 250;

interface Files {
  docs: ProposalDoc[];
  changes: ScreenChanges[];
}

async function listDocs(
  ipc: Ipc,
  team: string,
  kind: ProposalKind,
): Promise<Array<{ kind: ProposalKind; name: string }>> {
  const folder = kind === 'plan' ? PLANS_DIR : DESIGNS_DIR;
  // A folder that is not there yet holds no documents.
  const listing = await ipc.invoke('list_dir', { team, path: folder }).catch(() => null);
  return (listing?.items ?? [])
    .filter((e) => typeof e.name === 'string' && !e.dir && isProposalFile(e.name))
    .map((e) => ({ kind, name: e.name }));
}

async function readText(ipc: Ipc, team: string, path: string): Promise<{ content: string; mtime: number } | null> {
  const file = await ipc.invoke('read_file', { team, path }).catch(() => null);
  if (!file || typeof file.content !== 'string') return null;
  return { content: file.content, mtime: typeof file.mtime === 'number' ? file.mtime : 0 };
}

async function loadFiles(ipc: Ipc, team: string): Promise<Files> {
  const names = [...(await listDocs(ipc, team, 'plan')), ...(await listDocs(ipc, team, 'design'))];
  // The names start with the date, so the newest are kept when there are too many.
  const newest = orderDocuments(
    names.map((n) => ({ ...n, date: /^\d{4}-\d{2}-\d{2}/.exec(n.name)?.[0] ?? '', mtime: 0 })),
  ).slice(0, MAX_DOCUMENTS);
  const docs = await Promise.all(
    newest.map(async (n) => {
      const file = await readText(ipc, team, `${n.kind === 'plan' ? PLANS_DIR : DESIGNS_DIR}/${n.name}`);
      return file ? readDocument(n.kind, n.name, file.content, file.mtime) : null;
    }),
  );
  const changes = await readText(ipc, team, CHANGES_FILE);
  return {
    docs: orderDocuments(docs.filter((d): d is ProposalDoc => d !== null)),
    changes: changes ? parseChanges(changes.content) : [],
  };
}

// The project's documents and marks, read again (once things settle) after each of its log
// records, a board change and a change in what waits on the owner: a proposal's file is written
// when it is put to the owner, and its footer when the owner has answered.
function useProjectFiles(ipc: Ipc, team: string, hasFolder: boolean, questionsKey: string, texts: Texts) {
  const [files, setFiles] = useState<Files | null>(null);
  const [error, setError] = useState('');
  const asked = useRef(0);
  const reload = useCallback(() => {
    const mine = ++asked.current;
    loadFiles(ipc, team).then(
      (f) => mine === asked.current && (setFiles(f), setError('')),
      (err) => mine === asked.current && setError(failureText(err, texts)),
    );
  }, [ipc, team, texts]);
  useEffect(() => {
    setFiles(null);
    if (!team || !hasFolder) return;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const soon = () => {
      clearTimeout(timer);
      timer = setTimeout(reload, RELOAD_MS);
    };
    const offEvent = ipc.listen('event', (p) => {
      if (p && typeof p === 'object' && (p as { team?: unknown }).team === team) soon();
    });
    const offBoard = ipc.listen('board', soon);
    const offChange = ipc.listen('board_change', soon);
    return () => {
      clearTimeout(timer);
      offEvent();
      offBoard();
      offChange();
      asked.current++;
    };
  }, [ipc, team, hasFolder, reload]);
  // The first read, and again when a proposal arrives or is answered.
  useEffect(() => {
    if (team && hasFolder) reload();
  }, [questionsKey, team, hasFolder, reload]);
  return { files, error };
}

const DECISION_TEXT: Record<Decision, 'decisionApproved' | 'decisionChanges' | 'decisionWaiting'> = {
  approved: 'decisionApproved',
  changes: 'decisionChanges',
  waiting: 'decisionWaiting',
};

function DecisionBadge({ decision, texts }: { decision: Decision; texts: Texts }) {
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

function ScreenList({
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

function ProposalCard({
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

function DocumentView({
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

export function Design({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
}) {
  const team = pickedTeam(state.config, chosen);
  const project = (state.config.teams ?? []).find((t) => t.id === team);
  const hasFolder = !!project?.cwd?.trim();
  const proposals = useMemo(() => pendingProposals(state.snapshot?.questions, team), [state.snapshot?.questions, team]);
  const questionsKey = useMemo(() => proposals.map((p) => p.id).join(',') || 'none', [proposals]);
  const { files, error } = useProjectFiles(ipc, team, hasFolder, questionsKey, texts);
  const [picked, setPicked] = useState('');
  const names = useCallback(
    (id: string) => {
      const agents = project?.agents ?? [];
      return agents.find((a) => a.id === id)?.name || agents.find((a) => a.name === id)?.name || id;
    },
    [project],
  );
  const docs = files?.docs ?? [];
  const changes = files?.changes ?? [];
  const open = docs.find((d) => d.path === picked) ?? docs[0] ?? null;

  if (!project) {
    return (
      <main className="page design" aria-label={texts.goDesign}>
        <PageHead title={texts.goDesign} />
        <p className="status page-empty">{texts.noProjects}</p>
      </main>
    );
  }
  return (
    <main className="page design" aria-label={texts.goDesign}>
      <PageHead title={texts.goDesign}>
        <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />
      </PageHead>
      <section className="design-pending" aria-label={texts.designPending} data-panel="pending">
        <h2 className="design-title">{texts.designPending}</h2>
        {proposals.length === 0 && <p className="panel-hint">{texts.designNonePending}</p>}
        {proposals.map((p) => (
          <ProposalCard key={p.id} proposal={p} changes={changes} texts={texts} names={names} ipc={ipc} />
        ))}
      </section>
      {!hasFolder && <p className="status page-empty">{texts.designNoFolder}</p>}
      <Refusal text={error} />
      {hasFolder && (
        <div className="design-documents">
          <section className="panel document-list" aria-label={texts.proposalDocuments} data-panel="documents">
            <h2>{texts.proposalDocuments}</h2>
            {files && docs.length === 0 && <p className="panel-hint">{texts.proposalDocumentsEmpty}</p>}
            <ul className="rows">
              {docs.map((d) => (
                <li key={d.path} className="row">
                  <button
                    type="button"
                    className={d === open ? 'document-pick document-pick-current' : 'document-pick'}
                    aria-current={d === open ? 'true' : undefined}
                    onClick={() => setPicked(d.path)}
                    data-doc={d.path}
                    data-decision={d.decision}
                  >
                    <span className="row-main">
                      <span className="document-title">{d.title}</span>
                      <span className="row-sub">
                        {d.kind === 'plan' ? texts.proposalPlan : texts.proposalDesign}
                        {d.date && ` · ${d.date}`}
                      </span>
                    </span>
                    <DecisionBadge decision={d.decision} texts={texts} />
                  </button>
                </li>
              ))}
            </ul>
          </section>
          <div className="document-open">
            {open && <DocumentView doc={open} changes={changes} texts={texts} names={names} />}
          </div>
        </div>
      )}
      {hasFolder && (
        <section className="panel" aria-label={texts.changedScreens} data-panel="changes">
          <h2>{texts.changedScreens}</h2>
          {files && changes.length === 0 && <p className="panel-hint">{texts.changedScreensEmpty}</p>}
          <ScreenList screens={changes.map((c) => c.screen)} changes={changes} texts={texts} names={names} />
        </section>
      )}
      <div className="page-grid">
        <section className="panel" data-panel="whiteboards">
          <h2>{texts.whiteboards}</h2>
          <p className="panel-hint">{texts.whiteboardsLater}</p>
        </section>
        <section className="panel" data-panel="design-mode">
          <h2>{texts.designMode}</h2>
          <p className="panel-hint">{texts.designModeLater}</p>
        </section>
      </div>
    </main>
  );
}
