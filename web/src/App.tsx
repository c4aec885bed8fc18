import { useEffect, useState, useSyncExternalStore } from 'react';
import type { PageState, Store } from './store';
import { hasTexts, loadTexts, textsFor, type Texts } from './texts';
import { AllProjects } from './views/AllProjects';
import { DotView, QuickView } from './views/Small';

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

export function App({ store, view }: { store: Store; view: string }) {
  const state: PageState = useSyncExternalStore(store.subscribe, store.get);
  const texts = useTexts(state.lang);

  useEffect(() => {
    document.documentElement.lang = state.lang;
  }, [state.lang]);

  if (view === 'quick') return <QuickView texts={texts} />;
  if (view === 'dot') return <DotView texts={texts} />;
  return <AllProjects state={state} texts={texts} onRetry={() => void store.start()} />;
}
