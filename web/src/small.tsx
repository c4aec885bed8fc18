// The small windows' page: the quick bar or the status dot, without the main page's store and views.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import type { Ipc } from './ipcCore';
import { isLangCode } from './languages';
import { createSummonFeed, emptySummon, type SummonState } from './summon';
import { showLangOnDocument, shownLang, type Texts } from './texts';
import { useTexts } from './useTexts';
import { Dot } from './views/Dot';
import { Quick } from './views/Quick';
import './small.css';

// The language and the theme, as the main page picks them: the saved choice, else the desk's.
function useLook(ipc: Ipc): Texts {
  const [lang, setLang] = useState('');
  useEffect(() => {
    let live = true;
    let deskLang = 'en';
    const apply = (config: unknown) => {
      const settings = (config as { settings?: { lang?: unknown; theme?: unknown } } | null)?.settings;
      document.documentElement.dataset.theme = settings?.theme === 'dark' ? 'dark' : 'light';
      const chosen = isLangCode(settings?.lang) ? settings.lang : deskLang;
      if (live) setLang(chosen);
    };
    void ipc.invoke('get_state').then(
      (s) => {
        deskLang = s.lang || 'en';
        apply(s.config);
      },
      () => live && setLang('en'),
    );
    const off = ipc.listen('config', apply);
    return () => {
      live = false;
      off();
    };
  }, [ipc]);
  const texts = useTexts(lang || 'en');
  const shown = lang ? shownLang(lang) : '';
  useEffect(() => {
    if (shown) showLangOnDocument(shown);
  }, [shown]);
  return texts;
}

// A fresh feed per mount: a stopped feed drops its late answers, so StrictMode's second mount is clean.
function useSummon(ipc: Ipc): SummonState | null {
  const [summon, setSummon] = useState<SummonState | null>(null);
  useEffect(() => {
    const feed = createSummonFeed(ipc, setSummon);
    feed.start();
    return () => feed.stop();
  }, [ipc]);
  return summon;
}

function SmallPage({ ipc, view }: { ipc: Ipc; view: 'quick' | 'dot' }) {
  const texts = useLook(ipc);
  const summon = useSummon(ipc);
  return view === 'quick' ? (
    <Quick ipc={ipc} texts={texts} summon={summon ?? emptySummon} ready={summon !== null} />
  ) : (
    <Dot ipc={ipc} texts={texts} summon={summon} />
  );
}

export function startSmall(ipc: Ipc, view: 'quick' | 'dot'): void {
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <SmallPage ipc={ipc} view={view} />
    </StrictMode>,
  );
}
