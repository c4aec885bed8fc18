import { lazy, Suspense, useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import type { Ipc } from './ipcCore';
import { asShortcuts, viewOfMenu, viewOfPress, type Shortcut, type ViewId } from './nav';
import type { PageState, Store } from './store';
import type { Streams } from './stream';
import { hasTexts, loadTexts, textsFor, type Texts } from './texts';
import { AllProjects } from './views/AllProjects';
import { DotView, QuickView } from './views/Small';
import './App.css';

// The room brings the markdown renderer; it loads when first opened.
const CommandRoom = lazy(() => import('./views/CommandRoom').then((m) => ({ default: m.CommandRoom })));

function useTexts(lang: string): Texts {
  const [, setLoaded] = useState(0);
  useEffect(() => {
    if (hasTexts(lang)) return;
    let live = true;
    void loadTexts(lang).then((ok) => live && ok && setLoaded((n) => n + 1));
    return () => {
      live = false;
    };
  }, [lang]);
  return textsFor(lang);
}

// The view follows the menu event and the keys of the view items in effect.
function useView(ipc: Ipc, enabled: boolean): [ViewId, (v: ViewId) => void] {
  const [view, setView] = useState<ViewId>('home');
  const [shortcuts, setShortcuts] = useState<Shortcut[]>([]);
  useEffect(() => {
    if (!enabled) return;
    const off = ipc.listen('menu', (payload) => {
      const next = viewOfMenu(payload);
      if (next) setView(next);
    });
    void ipc.invoke('shortcuts').then((v) => setShortcuts(asShortcuts(v)), () => setShortcuts([]));
    return off;
  }, [ipc, enabled]);
  useEffect(() => {
    if (!enabled || shortcuts.length === 0) return;
    const onKey = (e: KeyboardEvent) => {
      const next = viewOfPress(shortcuts, e);
      if (!next) return;
      e.preventDefault();
      setView(next);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shortcuts, enabled]);
  return [view, setView];
}

export function App({ store, streams, ipc, view: windowView }: { store: Store; streams: Streams; ipc: Ipc; view: string }) {
  const state: PageState = useSyncExternalStore(store.subscribe, store.get);
  const texts = useTexts(state.lang);
  const main = windowView !== 'quick' && windowView !== 'dot';
  const [view, setView] = useView(ipc, main);
  const [team, setTeam] = useState('');

  useEffect(() => {
    document.documentElement.lang = state.lang;
  }, [state.lang]);

  const open = useCallback(
    (project: string) => {
      setTeam(project);
      setView('chat');
    },
    [setView],
  );

  if (windowView === 'quick') return <QuickView texts={texts} />;
  if (windowView === 'dot') return <DotView texts={texts} />;

  const tabs: Array<{ id: ViewId; label: string }> = [
    { id: 'home', label: texts.allProjects },
    { id: 'chat', label: texts.goChat },
  ];

  return (
    <div className={view === 'chat' ? 'app app-room' : 'app'}>
      <header className="topbar">
        <span className="brand">
          <span className="brand-mark" aria-hidden="true" />
          {texts.appName}
        </span>
        <nav className="tabs" aria-label={texts.views}>
          {tabs.map((t) => (
            <button
              key={t.id}
              type="button"
              className={t.id === view ? 'tab tab-current' : 'tab'}
              aria-current={t.id === view ? 'page' : undefined}
              data-view={t.id}
              onClick={() => setView(t.id)}
            >
              {t.label}
            </button>
          ))}
        </nav>
      </header>
      {view === 'home' ? (
        <AllProjects state={state} texts={texts} onRetry={() => void store.start()} onOpen={open} />
      ) : (
        <Suspense fallback={<p className="status room-status">{texts.loading}</p>}>
          <CommandRoom state={state} texts={texts} streams={streams} invoke={ipc.invoke} onRefresh={store.refresh} team={team} onTeam={setTeam} />
        </Suspense>
      )}
    </div>
  );
}
