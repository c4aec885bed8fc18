// The Design view: the plan or design proposal waiting on the owner (approve, or ask for changes),
// the proposal documents the desk keeps in the project with their decision, and the change marks
// members listed on the drawn screens. The documents and marks are project files, read with the
// files area's list_dir and read_file, and read again whenever the project's log moves. Design
// Mode, the drawn screens and the whiteboards are tabs of their own, loaded when first opened.
import { lazy, Suspense, useCallback, useMemo, useState } from 'react';
import { pendingProposals } from '../design';
import { useProposalFiles } from '../hooks/design';
import type { Ipc } from '../ipcCore';
import type { PageState } from '../store';
import type { Texts } from '../texts';
import { DecisionBadge, DocumentView, ProposalCard, ScreenList } from './design/Proposals';
import { PageHead, pickedTeam, ProjectPick, Refusal } from './parts';
import './Pages.css';
import './Design.css';

const DesignMode = lazy(() => import('./design/DesignMode').then((m) => ({ default: m.DesignMode })));
const Screens = lazy(() => import('./design/Screens').then((m) => ({ default: m.Screens })));
const Whiteboards = lazy(() => import('./design/Whiteboards').then((m) => ({ default: m.Whiteboards })));

type Tab = 'proposals' | 'live' | 'screens' | 'boards';
const TABS: Array<[Tab, 'designProposals' | 'designMode' | 'designScreens' | 'whiteboards']> = [
  ['proposals', 'designProposals'],
  ['live', 'designMode'],
  ['screens', 'designScreens'],
  ['boards', 'whiteboards'],
];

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
  const { files, error } = useProposalFiles(ipc, team, hasFolder, questionsKey, texts);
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
  const [tab, setTab] = useState<Tab>('proposals');
  // A tab once opened stays mounted while hidden, so a note or a drawing is not lost by looking away.
  const [seen, setSeen] = useState<ReadonlySet<Tab>>(() => new Set<Tab>(['proposals']));
  const show = (t: Tab) => {
    setTab(t);
    setSeen((s) => (s.has(t) ? s : new Set([...s, t])));
  };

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
      <nav className="design-tabs" role="tablist" aria-label={texts.goDesign}>
        {TABS.map(([id, label]) => (
          <button
            key={id}
            type="button"
            role="tab"
            aria-selected={tab === id}
            className={tab === id ? 'design-tab design-tab-on' : 'design-tab'}
            onClick={() => show(id)}
            data-tab={id}
          >
            {texts[label]}
          </button>
        ))}
      </nav>
      {!hasFolder && tab !== 'proposals' && <p className="status page-empty">{texts.designNoFolder}</p>}
      <Suspense fallback={<p className="panel-hint">{texts.loadingList}</p>}>
        {hasFolder && seen.has('live') && (
          <div hidden={tab !== 'live'}>
            <DesignMode key={team} ipc={ipc} texts={texts} team={team} project={project} />
          </div>
        )}
        {hasFolder && seen.has('screens') && (
          <div hidden={tab !== 'screens'}>
            <Screens
              key={team}
              ipc={ipc}
              texts={texts}
              team={team}
              base={state.snapshot?.fs_bases?.[team] ?? ''}
              changes={changes}
              lang={state.lang}
            />
          </div>
        )}
        {hasFolder && seen.has('boards') && (
          <div hidden={tab !== 'boards'}>
            <Whiteboards key={team} ipc={ipc} texts={texts} team={team} />
          </div>
        )}
      </Suspense>
      <div className="design-proposals" hidden={tab !== 'proposals'}>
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
      </div>
    </main>
  );
}
