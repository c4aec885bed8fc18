// The Design view: the plan or design proposal waiting on the owner (approve, or ask for changes),
// the proposal documents the desk keeps in the project with their decision, and the change marks
// members listed on the drawn screens. The documents and marks are project files, read with the
// files area's list_dir and read_file, and read again whenever the project's log moves. Design
// Mode, the drawn screens and the whiteboards are tabs of their own, loaded when first opened.
import { lazy, Suspense, useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  CHANGES_FILE,
  DESIGNS_DIR,
  isProposalFile,
  orderDocuments,
  parseChanges,
  pendingProposals,
  PLANS_DIR,
  readDocument,
  type ProposalDoc,
  type ScreenChanges,
} from '../design';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { PageState } from '../store';
import type { Texts } from '../texts';
import type { ProposalKind } from '../waiting';
import { DecisionBadge, DocumentView, ProposalCard, ScreenList } from './design/Proposals';
import { PageHead, pickedTeam, ProjectPick, Refusal } from './parts';
import './Pages.css';
import './Design.css';

// Enough for a long-running project; older documents stay in the folder.
const MAX_DOCUMENTS = 60;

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
