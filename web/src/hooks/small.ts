// The small windows' calls: the language and theme as the main page picks them, the summon feed,
// and what the quick bar and the dot ask of the desk.
import { useEffect, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { isLangCode } from '../languages';
import { createSummonFeed, type SummonState } from '../summon';

// What the small windows read of the configuration.
type LookSettings = { settings?: { lang?: unknown; theme?: unknown } } | null;

// The language to show: the saved choice, else the desk's; '' until known. The theme is put on the
// document as it comes.
export function useChosenLang(ipc: Ipc): string {
  const [lang, setLang] = useState('');
  useEffect(() => {
    let live = true;
    let deskLang = 'en';
    const apply = (config: unknown) => {
      const settings = (config as LookSettings)?.settings;
      document.documentElement.dataset.theme = settings?.theme === 'dark' ? 'dark' : 'light';
      const saved = settings?.lang;
      if (live) setLang(isLangCode(saved) ? saved : deskLang);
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
  return lang;
}

// A fresh feed per mount: a stopped feed drops its late answers, so StrictMode's second mount is clean.
export function useSummon(ipc: Ipc): SummonState | null {
  const [summon, setSummon] = useState<SummonState | null>(null);
  useEffect(() => {
    const feed = createSummonFeed(ipc, setSummon);
    feed.start();
    return () => feed.stop();
  }, [ipc]);
  return summon;
}

export function summonCalls(ipc: Ipc) {
  return {
    hide: () => ipc.invoke('summon_hide'),
    // Opens the main window, at the project when one is named.
    open: (team = '') => ipc.invoke('summon_open', team ? { team } : {}),
    send: (team: string, agent: string, text: string) => ipc.invoke('send_user', { team, agent, text }),
    placed: (at: { x: number; y: number }) => ipc.invoke('dot_placed', at),
  };
}
