// The Code view: the project's files, search, changes, git and the members' workspaces at the
// left; the editor in the middle; terminals and the run panel below, hidden on request.
import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { Ipc } from '../../ipcCore';
import { matchesKeys } from '../../nav';
import type { OpenFileRequest } from '../../openFile';
import { onCodeToggle, requestCloseTab } from '../../pageMenu';
import { keptPanelHeight, PanelSplitter } from './PanelSplitter';
import type { PageState } from '../../store';
import type { Texts, TextKey } from '../../texts';
import { NoProject } from '../NoProject';
import { pickedTeam, ProjectPick } from '../parts';
import { ChangesPanel, DiffPane } from './ChangesPanel';
import type { Change } from './codeLists';
import { codeKeys, discardText } from './codeLists';
import { ConfirmDiscard } from './ConfirmDiscard';
import { EditorArea } from './EditorArea';
import {
  checkDisk,
  currentOf,
  fileKey,
  filesOf,
  isDirty,
  pageFiles,
  readInto,
  restoreDrafts,
  saveFile,
} from './editorState';
import { isUnder } from './fileTree';
import { FilesPanel } from './FilesPanel';
import { GitPanel } from './GitPanel';
import { moveModel, dropModel } from './Monaco';
import type { CodePanelProps } from './panels';
import { PointDiffPane, PointsPanel, type PointDiff } from './PointsPanel';
import { QuickOpen } from './QuickOpen';
import { RunPanel } from './RunPanel';
import { SearchPanel } from './SearchPanel';
import { TerminalPanel } from './TerminalPanel';
import { WorkspacesPanel } from './WorkspacesPanel';
import '../Pages.css';
import './CodeView.css';
import { menuKeys } from '../../hooks/code';
import { useEditorDisk } from '../../hooks/files';

type Side = 'files' | 'search' | 'changes' | 'git' | 'workspaces' | 'points';
const SIDES: Array<[Side, TextKey]> = [
  ['files', 'codeFiles'],
  ['search', 'codeSearch'],
  ['changes', 'codeChanges'],
  ['git', 'codeGit'],
  ['workspaces', 'codeWorkspaces'],
  ['points', 'codePoints'],
];
type Bottom = 'terminal' | 'run';

// What the owner last chose, kept while other views are on show.
const layout = {
  side: 'files' as Side,
  sideShown: true,
  bottom: 'terminal' as Bottom,
  bottomShown: true,
  bottomHeight: keptPanelHeight(), // null: the panel's first height
  diff: null as Change | null,
  pointDiff: null as PointDiff | null,
};

const restored = new Set<string>();

function PanelTabs<T extends string>({
  tabs,
  current,
  data,
  onPick,
}: {
  tabs: Array<[T, string]>;
  current: T;
  data: string;
  onPick: (id: T) => void;
}) {
  return tabs.map(([id, label]) => (
    <button
      key={id}
      type="button"
      role="tab"
      aria-selected={current === id}
      className={current === id ? 'code-side-tab code-side-tab-current' : 'code-side-tab'}
      {...{ [`data-${data}`]: id }}
      onClick={() => onPick(id)}
    >
      {label}
    </button>
  ));
}

export function CodeView({
  state,
  texts,
  ipc,
  team: chosen,
  onTeam,
  request,
  onRequestDone,
  menu,
  onMenuDone,
}: {
  state: PageState;
  texts: Texts;
  ipc: Ipc;
  team: string;
  onTeam: (id: string) => void;
  request: OpenFileRequest | null;
  onRequestDone: () => void;
  menu: { id: string; n: number } | null; // a menu entry of this view chosen elsewhere
  onMenuDone: () => void;
}) {
  const team = pickedTeam(state.config, chosen);
  const [side, setSideState] = useState<Side>(layout.side);
  const [bottom, setBottomState] = useState<Bottom>(layout.bottom);
  const [bottomShown, setBottomShownState] = useState(layout.bottomShown);
  const [bottomHeight, setBottomHeightState] = useState<number | null>(layout.bottomHeight);
  const setBottomHeight = useCallback((h: number | null) => setBottomHeightState((layout.bottomHeight = h)), []);
  const bottomPanel = useRef<HTMLElement>(null);
  const [sideShown, setSideShownState] = useState(layout.sideShown);
  const [diff, setDiffState] = useState<Change | null>(layout.diff);
  const [pointDiff, setPointDiffState] = useState<PointDiff | null>(layout.pointDiff);
  const [quick, setQuick] = useState(false);
  const [discarding, setDiscarding] = useState<Change | null>(null);
  const [version, setVersion] = useState(0);
  const setSide = (s: Side) => setSideState((layout.side = s));
  // Counts the asks for the search box (Ctrl+Shift+F), which then takes the keys.
  const [searchFocus, setSearchFocus] = useState(0);
  const setBottom = (b: Bottom) => setBottomState((layout.bottom = b));
  const setBottomShown = (on: boolean) => setBottomShownState((layout.bottomShown = on));
  const setSideShown = (on: boolean) => setSideShownState((layout.sideShown = on));
  const setPointDiff = (d: PointDiff | null) => setPointDiffState((layout.pointDiff = d));
  // The main area shows one difference at a time: a change's or a restore point's.
  const setDiff = (c: Change | null) => {
    setDiffState((layout.diff = c));
    if (c) setPointDiff(null);
  };
  const showPointDiff = (d: PointDiff | null) => {
    setPointDiff(d);
    if (d) setDiffState((layout.diff = null));
  };
  const changed = useCallback(() => setVersion((v) => v + 1), []);
  const disk = useEditorDisk(ipc);
  // The file on show, for the tree to mark; typing into it does not draw the view again.
  const currentPath = useSyncExternalStore(pageFiles.subscribe, () => currentOf(pageFiles.get(), team)?.path ?? '');

  const open = useCallback(
    (team: string, path: string, line?: number) => {
      const was = pageFiles.find(fileKey(team, path));
      pageFiles.dispatch({ type: 'open', team, path, line });
      setDiffState((layout.diff = null));
      setPointDiffState((layout.pointDiff = null));
      if (!was || was.kind === 'error') void readInto(disk, pageFiles, team, path);
    },
    [disk],
  );
  // Edits left unsaved by an earlier page come back once per project.
  useEffect(() => {
    if (!team || restored.has(team)) return;
    restored.add(team);
    void restoreDrafts(disk, pageFiles, team);
  }, [disk, team]);
  // A file whose change is asked for: the changes list shows it once read, or the file opens when
  // it has no change any more.
  const [wanted, setWanted] = useState('');
  useEffect(() => {
    if (!request) return;
    onTeam(request.team);
    if (request.diff) {
      setSideState((layout.side = 'changes'));
      setSideShownState((layout.sideShown = true));
      setWanted(request.path);
    } else open(request.team, request.path, request.line);
    onRequestDone();
  }, [request, open, onTeam, onRequestDone]);
  const onWanted = useCallback(
    (found: Change | null) => {
      const path = wanted;
      setWanted('');
      if (found) {
        setDiffState((layout.diff = found));
        setPointDiffState((layout.pointDiff = null));
      } else if (path) open(team, path);
    },
    [wanted, open, team],
  );

  // The view's own menu entries: by their keys here, and chosen elsewhere (the menu, the palette) as
  // `menu`, which the page hands over once the view is on show.
  const actRef = useRef<((id: string) => boolean) | null>(null);
  const teamRef = useRef(team);
  teamRef.current = team;
  useEffect(() => {
    let keys = codeKeys(null);
    void menuKeys(ipc).then(
      (v) => (keys = codeKeys(v)),
      () => {},
    );
    const act = (id: string) => {
      if (document.querySelector('.dialog-backdrop')) return false;
      if (id === 'quick-open') setQuick(true);
      else if (id === 'find-in-project') {
        setSide('search');
        setSideShown(true);
        setSearchFocus((n) => n + 1);
      } else if (id === 'source-control') setSide('changes');
      else if (id === 'show-git') {
        setSide('git');
        setSideShown(true);
      } else if (id === 'terminal' || id === 'run') {
        setBottom(id);
        setBottomShown(true);
      } else if (id === 'save') {
        const f = currentOf(pageFiles.get(), teamRef.current);
        if (f) void saveFile(disk, pageFiles, fileKey(f.team, f.path)).then((r) => r === 'saved' && changed());
      } else if (id === 'close-tab') requestCloseTab();
      else return false;
      return true;
    };
    const onKey = (e: KeyboardEvent) => {
      // The editor answers its own keys (its Ctrl+S saves already).
      if (e.defaultPrevented) return;
      const hit = keys.find((k) => matchesKeys(k.keys, e));
      if (hit && act(hit.id)) e.preventDefault();
    };
    window.addEventListener('keydown', onKey);
    actRef.current = act;
    // The side bar and the bottom panel follow the menu's toggles (the page turns them into this).
    const off = onCodeToggle((part) => {
      if (part === 'panel') setBottomShown(!layout.bottomShown);
      else setSideShown(!layout.sideShown);
    });
    // Back to the window: the file on show may have been written meanwhile.
    const onFocus = () => {
      const f = currentOf(pageFiles.get(), teamRef.current);
      if (f) void checkDisk(disk, pageFiles, fileKey(f.team, f.path));
    };
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('focus', onFocus);
      off();
    };
  }, [ipc, disk, changed]);

  useEffect(() => {
    if (!menu) return;
    actRef.current?.(menu.id);
    onMenuDone();
  }, [menu, onMenuDone]);

  if (!team) return <NoProject texts={texts} />;
  const panel: CodePanelProps = { state, texts, ipc, team };

  const renamed = (from: string, to: string) => {
    for (const f of filesOf(pageFiles.get(), team))
      if (isUnder(f.path, from)) moveModel(fileKey(team, f.path), fileKey(team, to + f.path.slice(from.length)));
    pageFiles.dispatch({ type: 'moved', team, from, to });
    changed();
  };
  // Files gone to the Trash close, unless they hold unsaved edits: those stay, to be saved again.
  const trashed = (path: string) => {
    for (const f of filesOf(pageFiles.get(), team))
      if (isUnder(f.path, path) && !isDirty(f)) {
        pageFiles.dispatch({ type: 'close', key: fileKey(team, f.path) });
        dropModel(fileKey(team, f.path));
      }
    changed();
  };
  const discarded = (path: string) => {
    setDiscarding(null);
    setDiff(null);
    const f = pageFiles.find(fileKey(team, path));
    if (f && !isDirty(f)) void readInto(disk, pageFiles, team, path);
    changed();
  };

  return (
    <main className="code-view" aria-label={texts.goCode}>
      <header className="page-head code-head">
        <h1>{texts.goCode}</h1>
        <ProjectPick config={state.config} team={team} onTeam={onTeam} texts={texts} />
        <span className="topbar-spacer" />
        <button type="button" className="button button-small" data-action="quick-open" onClick={() => setQuick(true)}>
          {texts.codeQuickOpen}
        </button>
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="toggle-bottom"
          aria-pressed={bottomShown}
          onClick={() => setBottomShown(!bottomShown)}
        >
          {bottomShown ? texts.codeHidePanel : texts.codeShowPanel}
        </button>
      </header>
      <div className="code-body">
        {sideShown && (
          <aside className="code-side" aria-label={texts.codeSideBar}>
            <nav className="code-side-tabs" role="tablist">
              <PanelTabs
                tabs={SIDES.map(([id, label]) => [id, texts[label]])}
                current={side}
                data="side"
                onPick={setSide}
              />
            </nav>
            <div className="code-side-body">
              {side === 'files' && (
                <FilesPanel
                  {...panel}
                  current={currentPath}
                  onOpen={(p) => open(team, p)}
                  onRenamed={renamed}
                  onTrashed={trashed}
                />
              )}
              {side === 'search' && <SearchPanel {...panel} focus={searchFocus} />}
              {side === 'changes' && (
                <ChangesPanel
                  {...panel}
                  version={version}
                  shown={diff?.path ?? ''}
                  onShow={setDiff}
                  wanted={wanted}
                  onWanted={onWanted}
                />
              )}
              {side === 'git' && <GitPanel {...panel} onTeam={onTeam} onChanged={changed} />}
              {side === 'workspaces' && <WorkspacesPanel {...panel} />}
              {side === 'points' && (
                <PointsPanel {...panel} shown={pointDiff} onShow={showPointDiff} onRestored={changed} />
              )}
            </div>
          </aside>
        )}
        <section className="code-main">
          {pointDiff?.team === team && !diff ? (
            <PointDiffPane texts={texts} ipc={ipc} diff={pointDiff} />
          ) : diff ? (
            <DiffPane
              texts={texts}
              ipc={ipc}
              team={team}
              change={diff}
              version={version}
              onOpen={() => open(team, diff.path)}
              onDiscard={() => setDiscarding(diff)}
            />
          ) : (
            <EditorArea texts={texts} ipc={ipc} team={team} onSaved={changed} />
          )}
          {bottomShown && (
            <PanelSplitter label={texts.codePanelResize} panel={bottomPanel} onHeight={setBottomHeight} />
          )}
          {bottomShown && (
            <section
              className="code-bottom"
              aria-label={texts.codeBottomPanel}
              ref={bottomPanel}
              style={bottomHeight === null ? undefined : { height: bottomHeight }}
            >
              <nav className="code-bottom-tabs" role="tablist">
                <PanelTabs
                  tabs={[
                    ['terminal', texts.codeTerminal],
                    ['run', texts.codeRun],
                  ]}
                  current={bottom}
                  data="bottom"
                  onPick={setBottom}
                />
                <span className="topbar-spacer" />
                <button
                  type="button"
                  className="button button-small button-ghost"
                  aria-label={texts.codeHidePanel}
                  onClick={() => setBottomShown(false)}
                >
                  ×
                </button>
              </nav>
              <div className="code-bottom-body">
                {bottom === 'terminal' ? <TerminalPanel {...panel} /> : <RunPanel {...panel} />}
              </div>
            </section>
          )}
        </section>
      </div>
      {quick && (
        <QuickOpen texts={texts} ipc={ipc} team={team} onOpen={(p) => open(team, p)} onClose={() => setQuick(false)} />
      )}
      {discarding && (
        <ConfirmDiscard
          texts={texts}
          ipc={ipc}
          team={team}
          change={discarding}
          what={discardText(discarding)}
          onDone={discarded}
          onClose={() => setDiscarding(null)}
        />
      )}
    </main>
  );
}
