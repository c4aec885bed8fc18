// The page's own menu ids (the palette, the Code view's toggles, the problem report) from the
// window's menu and from their keys in effect.
import { useEffect, useRef, useState } from 'react';
import type { Ipc } from './ipcCore';
import { asShortcuts, type Shortcut } from './nav';
import { pageActionOfMenu, pageActionOfPress, type PageAction } from './pageMenu';

export function usePageMenu(ipc: Ipc, onAction: (a: PageAction) => void): void {
  const [shortcuts, setShortcuts] = useState<Shortcut[]>([]);
  const action = useRef(onAction);
  action.current = onAction;
  useEffect(() => {
    const off = ipc.listen('menu', (payload) => {
      // An open dialog keeps the keys, as for the views.
      const act = pageActionOfMenu(payload);
      if (act && !document.querySelector('.dialog-backdrop')) action.current(act);
    });
    const load = () =>
      void ipc.invoke('shortcuts').then(
        (v) => setShortcuts(asShortcuts(v)),
        () => setShortcuts([]),
      );
    load();
    const offConfig = ipc.listen('config', load);
    return () => {
      off();
      offConfig();
    };
  }, [ipc]);
  useEffect(() => {
    if (shortcuts.length === 0) return;
    const onKey = (e: KeyboardEvent) => {
      if (document.querySelector('.dialog-backdrop')) return;
      const act = pageActionOfPress(shortcuts, e);
      if (!act) return;
      e.preventDefault();
      action.current(act);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shortcuts]);
}
