// The small windows' page: the quick bar or the status dot, without the main page's store and views.
import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { useChosenLang, useSummon } from './hooks/small';
import type { Ipc } from './ipcCore';
import { emptySummon } from './summon';
import { showLangOnDocument, shownLang, type Texts } from './texts';
import { useTexts } from './useTexts';
import { Dot } from './views/Dot';
import { Quick } from './views/Quick';
import './small.css';

// The language and the theme, as the main page picks them: the saved choice, else the desk's.
function useLook(ipc: Ipc): Texts {
  const lang = useChosenLang(ipc);
  const texts = useTexts(lang || 'en');
  const shown = lang ? shownLang(lang) : '';
  useEffect(() => {
    if (shown) showLangOnDocument(shown);
  }, [shown]);
  return texts;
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
