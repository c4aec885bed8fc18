import {
  lazy,
  type ComponentProps,
  type ComponentType,
  Suspense,
  useCallback,
  useEffect,
  useRef,
  useState,
  useSyncExternalStore,
} from 'react';
import { ProjectDialog } from './forms/ProjectDialog';
import { ProjectSettings, type Section } from './forms/ProjectSettings';
import type { Ipc } from './ipcCore';
import { ProgramChecks } from './programs';
import { useNoticeCentre } from './hooks/notices';
import { useProgramTools } from './hooks/programs';
import { pageCalls, useView } from './hooks/page';
import type { ActionId, ViewId } from './nav';
import { openItem, pageCommands, usePageActions, type Reach } from './pageActions';
import { codeFileMenuOf, codeMenuOf, isNewTaskMenu, onMenuRun } from './pageMenu';
import type { PageState, Store } from './store';
import type { Streams } from './stream';
import { format, showLangOnDocument, shownLang, type Texts } from './texts';
import { useTexts } from './useTexts';
import { useOwnerNeeds } from './needs';
import { teamsOf, windowTitle } from './room';
import { usePhone } from './usePhone';
import type { Config } from './types';
import { ActionNote } from './views/ActionNote';
import { AllProjects } from './views/AllProjects';
import { LookCard, useLook } from './views/LookCard';
import { OfflineBanner } from './views/OfflineBanner';
import { NoticeCount, NoticeToasts } from './views/NoticeCentre';
import { UpdateBanner } from './views/UpdateBanner';
import { ViewTabs, type TabsFit } from './views/ViewTabs';
import { onOpenFile, type OpenFileRequest } from './openFile';
import './App.css';

// The room brings the markdown renderer; it loads once the first screen is up, so that opening a
// project does not wait on a fallback (a suspended view shows its content no sooner than 300 ms on).
const loadRoom = () => import('./views/CommandRoom');
const CommandRoom = lazy(() => loadRoom().then((m) => ({ default: m.CommandRoom })));
type Room = ComponentType<ComponentProps<typeof import('./views/CommandRoom').CommandRoom>>;

function useRoomPreload(): Room | null {
  const [room, setRoom] = useState<{ view: Room } | null>(null);
  useEffect(() => {
    let live = true;
    const load = () => void loadRoom().then((m) => live && setRoom({ view: m.CommandRoom }));
    if (typeof window.requestIdleCallback === 'function') {
      const job = window.requestIdleCallback(load, { timeout: 500 });
      return () => ((live = false), window.cancelIdleCallback(job));
    }
    const job = window.setTimeout(load, 50);
    return () => ((live = false), window.clearTimeout(job));
  }, []);
  return room?.view ?? null;
}
const TaskBoard = lazy(() => import('./views/TaskBoard').then((m) => ({ default: m.TaskBoard })));
const Memory = lazy(() => import('./views/Memory').then((m) => ({ default: m.Memory })));
const Dashboard = lazy(() => import('./views/Dashboard').then((m) => ({ default: m.Dashboard })));
const CodeView = lazy(() => import('./views/code/CodeView').then((m) => ({ default: m.CodeView })));
const McpServers = lazy(() => import('./views/McpServers').then((m) => ({ default: m.McpServers })));
const Usage = lazy(() => import('./views/Usage').then((m) => ({ default: m.Usage })));
const Design = lazy(() => import('./views/Design').then((m) => ({ default: m.Design })));
const Accounts = lazy(() => import('./views/Accounts').then((m) => ({ default: m.Accounts })));
const DataView = lazy(() => import('./views/data/DataView').then((m) => ({ default: m.DataView })));
// The settings dialogs and the palette load when first opened.
const AppSettings = lazy(() => import('./forms/AppSettings').then((m) => ({ default: m.AppSettings })));
const ShortcutsDialog = lazy(() => import('./forms/AppSettings').then((m) => ({ default: m.ShortcutsDialog })));
const AccountDialog = lazy(() => import('./forms/AccountDialog').then((m) => ({ default: m.AccountDialog })));
const Palette = lazy(() => import('./forms/Palette').then((m) => ({ default: m.Palette })));
const WhatsNewDialog = lazy(() => import('./forms/HelpDialogs').then((m) => ({ default: m.WhatsNewDialog })));
const SiteDialog = lazy(() => import('./forms/HelpDialogs').then((m) => ({ default: m.SiteDialog })));

// Once the owner has read where the unreadable settings went, the banner stays away for that copy.
const KEPT_SEEN = 'molvane.configKeptSeen';

function KeptConfigBanner({ path, texts }: { path: string | null; texts: Texts }) {
  const [seen, setSeen] = useState(() => {
    try {
      return localStorage.getItem(KEPT_SEEN) ?? '';
    } catch {
      return '';
    }
  });
  if (!path || seen === path) return null;
  const dismiss = () => {
    try {
      localStorage.setItem(KEPT_SEEN, path);
    } catch {
      // Without storage it shows again at the next start, which is harmless.
    }
    setSeen(path);
  };
  return (
    <div className="notice notice-warn notice-prose app-banner" role="alert" data-banner="config-kept">
      <span className="notice-text">{format(texts.configKept, { path })}</span>
      <button type="button" className="button button-small" onClick={dismiss}>
        {texts.dismiss}
      </button>
    </div>
  );
}

// The cloud space refused a copy for want of room: said until the owner has read it.
function SpaceFullBanner({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const [full, setFull] = useState(false);
  useEffect(() => ipc.listen('space_full', () => setFull(true)), [ipc]);
  if (!full) return null;
  return (
    <div className="notice notice-warn notice-prose app-banner" role="alert" data-banner="space-full">
      <span className="notice-text">{texts.spaceFull}</span>
      <button type="button" className="button button-small" onClick={() => setFull(false)}>
        {texts.dismiss}
      </button>
    </div>
  );
}

type Dialog =
  | { kind: 'new' | 'open' }
  | { kind: 'project'; team: string; section: Section }
  | { kind: 'app'; program?: string }
  | { kind: 'shortcuts' }
  | { kind: 'whatsnew' }
  | { kind: 'account'; feature?: boolean }
  | null;

export function App({ store, streams, ipc }: { store: Store; streams: Streams; ipc: Ipc }) {
  const state: PageState = useSyncExternalStore(store.subscribe, store.get);
  const texts = useTexts(state.lang);
  usePhone(ipc, texts, state);
  const [team, setTeam] = useState('');
  const [dialog, setDialog] = useState<Dialog>(null);
  // Each ask from the menu looks for an update again.
  const [updateAsked, setUpdateAsked] = useState(0);
  // One program check per set of paths for every view and dialog.
  const [programs] = useState(() => new ProgramChecks(ipc.invoke));
  const teamRef = useRef(team);
  teamRef.current = team;

  const onAction = useCallback((a: ActionId) => {
    if (a === 'new-project') setDialog({ kind: 'new' });
    else if (a === 'shortcuts') setDialog({ kind: 'shortcuts' });
    else if (a === 'themes') setDialog({ kind: 'app' });
    else if (a === 'account') setDialog({ kind: 'account' });
    else if (a === 'help-request') setDialog({ kind: 'account', feature: true });
    else if (a === 'help-whatsnew') setDialog({ kind: 'whatsnew' });
    else if (a === 'check-update') setUpdateAsked((n) => n + 1);
    else if (a === 'settings')
      setDialog(teamRef.current ? { kind: 'project', team: teamRef.current, section: 'general' } : { kind: 'app' });
  }, []);
  const actions = usePageActions(ipc, state, texts);
  // A member chosen in the palette: the room opens on it.
  const [memberPick, setMemberPick] = useState<{ team: string; member: string; n: number } | null>(null);
  const [view, setView] = useView(ipc, onAction, actions.onPageAction);
  // Chosen while the room is not on show, so the room in view is never swapped (and reset) for another.
  const preloaded = useRoomPreload();
  const room = useRef<Room>(CommandRoom);
  if (view !== 'chat') room.current = preloaded ?? CommandRoom;
  const Room = room.current;

  const shown = shownLang(state.lang);
  useEffect(() => showLangOnDocument(shown), [shown]);

  const theme = typeof state.config.settings?.theme === 'string' ? state.config.settings.theme : '';
  useEffect(() => {
    document.documentElement.dataset.theme = theme === 'dark' ? 'dark' : 'light';
  }, [theme]);

  const open = useCallback(
    (project: string) => {
      setTeam(project);
      setView('chat');
    },
    [setView],
  );

  // A request to open a file (the palette, a search hit) shows the Code view, which opens it.
  const [openRequest, setOpenRequest] = useState<OpenFileRequest | null>(null);
  useEffect(
    () =>
      onOpenFile((request) => {
        setOpenRequest(request);
        setView('code');
      }),
    [setView],
  );
  const requestDone = useCallback(() => setOpenRequest(null), []);
  // The Code view's menu entries (the window's menu, its keys, the palette) show the view, which
  // then does them.
  const [codeMenu, setCodeMenu] = useState<{ id: string; n: number } | null>(null);
  const [newTask, setNewTask] = useState(0);
  // A section of Usage asked for elsewhere (the palette's team doctor).
  const [usageAsk, setUsageAsk] = useState<{ section: 'doctor'; n: number } | null>(null);
  const usageAskDone = useCallback(() => setUsageAsk(null), []);
  const viewRef = useRef(view);
  viewRef.current = view;
  useEffect(() => {
    const show = (payload: unknown) => {
      if (document.querySelector('.dialog-backdrop')) return;
      if (isNewTaskMenu(payload)) {
        setView('tasks');
        setNewTask(Date.now());
        return;
      }
      const id = codeMenuOf(payload) ?? (viewRef.current === 'code' ? codeFileMenuOf(payload) : null);
      if (!id) return;
      setView('code');
      setCodeMenu({ id, n: Date.now() });
    };
    const off = ipc.listen('menu', show);
    const offRun = onMenuRun(show);
    return () => {
      off();
      offRun();
    };
  }, [ipc, setView]);
  const codeMenuDone = useCallback(() => setCodeMenu(null), []);
  const newTaskDone = useCallback(() => setNewTask(0), []);
  // A member's look opens the Design view on its project while the window draws the screen.
  const [look, dismissLook] = useLook(ipc, (project) => {
    setTeam(project);
    setView('design');
  });

  // The quick bar's "open" brings this window forward on a project: its Command Room.
  useEffect(() => {
    return ipc.listen('summon-open', (payload) => {
      if (typeof payload === 'string' && payload) open(payload);
    });
  }, [ipc, open]);

  const reach: Reach = {
    ipc,
    texts,
    team,
    setView,
    setTeam,
    openRoom: (project, member) => {
      if (member) setMemberPick({ team: project, member, n: Date.now() });
      open(project);
    },
    openAppSettings: () => setDialog({ kind: 'app' }),
    openDoctor: () => {
      setUsageAsk({ section: 'doctor', n: Date.now() });
      setView('usage');
    },
    onAction,
    onPageAction: actions.onPageAction,
    tell: actions.tell,
  };

  const save = useCallback((config: Config) => pageCalls(ipc).saveConfig(config), [ipc]);

  const tabs: Array<{ id: ViewId; label: string }> = [
    { id: 'home', label: texts.allProjects },
    { id: 'chat', label: texts.goChat },
    { id: 'orbit', label: texts.goDashboard },
    { id: 'tasks', label: texts.goTasks },
    { id: 'usage', label: texts.goUsage },
    { id: 'code', label: texts.goCode },
    { id: 'data', label: texts.goData },
    { id: 'memory', label: texts.goMemory },
    { id: 'design', label: texts.goDesign },
    { id: 'accounts', label: texts.goAccounts },
    { id: 'mcp', label: texts.goMcp },
  ];
  const [tabsFit, setTabsFit] = useState<TabsFit>('');
  // The window's title names the view (the project in the room) after what needs the owner.
  const needCount = useOwnerNeeds(state.snapshot).count;
  const roomName = view === 'chat' ? (teamsOf(state.config).find((t) => t.id === team)?.name ?? '').trim() : '';
  const titleView = roomName || (tabs.find((t) => t.id === view)?.label ?? texts.appName);
  useEffect(() => {
    document.title = windowTitle(titleView, needCount, texts);
  }, [titleView, needCount, texts]);
  const projectSettings = (id: string, section: Section) => setDialog({ kind: 'project', team: id, section });
  const notices = useNoticeCentre(ipc, state.snapshot);
  const tools = useProgramTools(programs, state.config.settings);
  const programPath = useCallback((program: string) => setDialog({ kind: 'app', program }), []);
  const teamName = (id: string) => teamsOf(state.config).find((t) => t.id === id)?.name ?? '';

  return (
    <div className={view === 'chat' || view === 'tasks' || view === 'code' ? 'app app-room' : 'app'}>
      <header className="topbar">
        <span className="brand">
          <span className="brand-mark" aria-hidden="true" />
          <span className="brand-name">{texts.appName}</span>
        </span>
        <ViewTabs
          tabs={tabs}
          current={view}
          onPick={setView}
          label={texts.views}
          moreLabel={texts.moreViews}
          onFit={setTabsFit}
        />
        <span className="topbar-spacer" />
        {view !== 'home' && (
          <button
            type="button"
            className="button button-small topbar-new"
            onClick={() => setDialog({ kind: 'new' })}
            data-action="new-project"
            aria-label={texts.newProject}
            title={tabsFit === 'narrow' || tabsFit === 'more' ? texts.newProject : undefined}
          >
            <span className="topbar-new-plus" aria-hidden="true">
              +
            </span>
            <span className="topbar-new-label">{texts.newProject}</span>
          </button>
        )}
        <button
          type="button"
          className="button button-small button-ghost"
          onClick={() => setDialog({ kind: 'account' })}
          data-action="account"
        >
          {texts.account}
        </button>
        {/* The count of open notices sits on the corner of Settings: the bar has no width to spare in
            some languages. */}
        <span className="topbar-settings">
          <button
            type="button"
            className="button button-small button-ghost"
            onClick={() => setDialog({ kind: 'app' })}
            data-action="app-settings"
          >
            {texts.appSettings}
          </button>
          <NoticeCount centre={notices} texts={texts} teamName={teamName} onOpen={open} />
        </span>
      </header>
      <OfflineBanner state={state} texts={texts} />
      <KeptConfigBanner path={state.snapshot?.config_kept ?? null} texts={texts} />
      <UpdateBanner ipc={ipc} texts={texts} asked={updateAsked} />
      <SpaceFullBanner ipc={ipc} texts={texts} />
      <NoticeToasts centre={notices} texts={texts} teamName={teamName} onOpen={open} />
      <ActionNote note={actions.note} texts={texts} onDismiss={() => actions.setNote(null)} />
      <LookCard look={look} texts={texts} onDismiss={dismissLook} />
      {view === 'home' ? (
        <AllProjects
          state={state}
          texts={texts}
          streams={streams}
          onRetry={() => void store.start()}
          onOpen={open}
          onNew={() => setDialog({ kind: 'new' })}
          onOpenFolder={() => setDialog({ kind: 'open' })}
          onSettings={(id) => projectSettings(id, 'general')}
          invoke={ipc.invoke}
          onAppSettings={(program) => setDialog({ kind: 'app', program })}
          tools={tools}
        />
      ) : view !== 'chat' ? (
        <Suspense fallback={<p className="status room-status">{texts.loading}</p>}>
          {view === 'tasks' && (
            <TaskBoard
              state={state}
              texts={texts}
              ipc={ipc}
              team={team}
              onTeam={setTeam}
              newTask={newTask}
              onNewTaskDone={newTaskDone}
              onOpenRoom={(project, member) => {
                store.chooseTo(project, member);
                open(project);
              }}
            />
          )}
          {view === 'memory' && (
            <Memory state={state} texts={texts} ipc={ipc} team={team} onTeam={setTeam} save={save} />
          )}
          {view === 'orbit' && (
            <Dashboard state={state} texts={texts} ipc={ipc} streams={streams} onOpenRoom={open} tools={tools} />
          )}
          {view === 'mcp' && <McpServers state={state} texts={texts} ipc={ipc} save={save} />}
          {view === 'usage' && (
            <Usage
              state={state}
              texts={texts}
              ipc={ipc}
              team={team}
              onTeam={setTeam}
              save={save}
              ask={usageAsk}
              onAskDone={usageAskDone}
            />
          )}
          {view === 'design' && <Design state={state} texts={texts} ipc={ipc} team={team} onTeam={setTeam} />}
          {view === 'accounts' && <Accounts state={state} texts={texts} ipc={ipc} />}
          {view === 'data' && (
            <DataView state={state} texts={texts} ipc={ipc} team={team} onTeam={setTeam} save={save} />
          )}
          {view === 'code' && (
            <CodeView
              state={state}
              texts={texts}
              ipc={ipc}
              team={team}
              onTeam={setTeam}
              request={openRequest}
              onRequestDone={requestDone}
              menu={codeMenu}
              onMenuDone={codeMenuDone}
            />
          )}
        </Suspense>
      ) : (
        <Suspense fallback={<p className="status room-status">{texts.loading}</p>}>
          <Room
            state={state}
            texts={texts}
            streams={streams}
            invoke={ipc.invoke}
            onRefresh={store.refresh}
            team={team}
            onTeam={setTeam}
            onTo={store.chooseTo}
            onSettings={projectSettings}
            onOpenDesign={() => setView('design')}
            pick={memberPick}
            tools={tools}
            onProgramPath={programPath}
          />
        </Suspense>
      )}
      {dialog && (dialog.kind === 'new' || dialog.kind === 'open') && (
        <ProjectDialog
          mode={dialog.kind}
          state={state}
          texts={texts}
          invoke={ipc.invoke}
          inWindow={!!window.webkit?.messageHandlers?.molvane}
          save={save}
          onClose={() => setDialog(null)}
          onCreated={(id) => {
            setTeam(id);
            setDialog({ kind: 'project', team: id, section: 'members' });
          }}
        />
      )}
      {dialog?.kind === 'project' && (
        <ProjectSettings
          key={dialog.team}
          state={state}
          teamId={dialog.team}
          initial={dialog.section}
          texts={texts}
          save={save}
          invoke={ipc.invoke}
          programs={programs}
          onClose={() => setDialog(null)}
          onOpenGit={(id) => {
            setDialog(null);
            setTeam(id);
            setView('code');
            setCodeMenu({ id: 'show-git', n: Date.now() });
          }}
          onRemoved={() => {
            setDialog(null);
            setTeam('');
            setView('home');
          }}
        />
      )}
      {dialog?.kind === 'app' && (
        <Suspense fallback={null}>
          <AppSettings
            state={state}
            texts={texts}
            invoke={ipc.invoke}
            save={save}
            onClose={() => setDialog(null)}
            onShortcuts={() => setDialog({ kind: 'shortcuts' })}
            programs={programs}
            program={dialog.program}
          />
        </Suspense>
      )}
      {actions.palette && (
        <Suspense fallback={null}>
          <Palette
            state={state}
            texts={texts}
            invoke={ipc.invoke}
            team={team}
            extra={pageCommands(texts, team)}
            onClose={() => actions.setPalette(false)}
            onPick={(item) => openItem(item, reach)}
          />
        </Suspense>
      )}
      {dialog?.kind === 'account' && (
        <Suspense fallback={null}>
          <AccountDialog
            ipc={ipc}
            texts={texts}
            lang={state.lang}
            view={view}
            config={state.config}
            feature={dialog.feature}
            onClose={() => setDialog(null)}
          />
        </Suspense>
      )}
      {dialog?.kind === 'shortcuts' && (
        <Suspense fallback={null}>
          <ShortcutsDialog texts={texts} invoke={ipc.invoke} onClose={() => setDialog(null)} />
        </Suspense>
      )}
      {dialog?.kind === 'whatsnew' && (
        <Suspense fallback={null}>
          <WhatsNewDialog texts={texts} invoke={ipc.invoke} onClose={() => setDialog(null)} />
        </Suspense>
      )}
      {actions.site !== null && (
        <Suspense fallback={null}>
          <SiteDialog url={actions.site} texts={texts} onClose={() => actions.setSite(null)} />
        </Suspense>
      )}
    </div>
  );
}
