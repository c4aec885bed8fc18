// The page's own calls: the menu's shortcut keys (with the view and dialogs that follow the menu and
// those keys) and saving the configuration.
import { useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import {
  actionOfMenu,
  actionOfPress,
  asShortcuts,
  viewOfMenu,
  viewOfPress,
  type ActionId,
  type Shortcut,
  type ViewId,
} from '../nav';
import {
  announceMenuRun,
  codeMenuOfPress,
  newTaskOfPress,
  pageActionOfMenu,
  pageActionOfPress,
  type PageAction,
} from '../pageMenu';
import type { Config } from '../types';

export function pageCalls(ipc: Ipc) {
  return {
    shortcuts: () => ipc.invoke('shortcuts'),
    saveConfig: async (config: Config) => {
      await ipc.invoke('save_config', { config });
    },
  };
}

// The view and the dialogs follow the menu event and the keys of the menu items in effect.
export function useView(
  ipc: Ipc,
  onAction: (a: ActionId) => void,
  onPageAction: (a: PageAction) => void,
): [ViewId, (v: ViewId) => void] {
  const [view, setView] = useState<ViewId>('home');
  const [shortcuts, setShortcuts] = useState<Shortcut[]>([]);
  const action = useRef(onAction);
  action.current = onAction;
  const pageAction = useRef(onPageAction);
  pageAction.current = onPageAction;
  useEffect(() => {
    const off = ipc.listen('menu', (payload) => {
      // As with the keys below: the window's menu keys come as menu events, and an open dialog
      // (recording a shortcut, say) keeps them.
      if (document.querySelector('.dialog-backdrop')) return;
      const next = viewOfMenu(payload);
      if (next) setView(next);
      const act = actionOfMenu(payload);
      if (act) action.current(act);
      const page = pageActionOfMenu(payload);
      if (page) pageAction.current(page);
    });
    const load = () =>
      void pageCalls(ipc)
        .shortcuts()
        .then(
          (v) => setShortcuts(asShortcuts(v)),
          () => setShortcuts([]),
        );
    load();
    // A changed shortcut is saved in the settings, which come back as the config event.
    const offConfig = ipc.listen('config', load);
    return () => {
      off();
      offConfig();
    };
  }, [ipc]);
  useEffect(() => {
    if (shortcuts.length === 0) return;
    const onKey = (e: KeyboardEvent) => {
      // A dialog takes the keys while it is open; the palette's own keys close it again.
      if (document.querySelector('.dialog-backdrop')) {
        if (document.querySelector('.palette-backdrop') && pageActionOfPress(shortcuts, e) === 'palette') {
          e.preventDefault();
          pageAction.current('palette');
        }
        return;
      }
      const next = viewOfPress(shortcuts, e);
      const act = next ? null : actionOfPress(shortcuts, e);
      const page = next || act ? null : pageActionOfPress(shortcuts, e);
      const code =
        next || act || page
          ? null
          : (codeMenuOfPress(shortcuts, e) ?? (newTaskOfPress(shortcuts, e) ? 'new-task' : null));
      if (!next && !act && !page && !code) return;
      e.preventDefault();
      if (code) announceMenuRun(code);
      if (next) setView(next);
      if (act) action.current(act);
      if (page) pageAction.current(page);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [shortcuts]);
  return [view, setView];
}
