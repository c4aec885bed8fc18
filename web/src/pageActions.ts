// What the palette and the page's own menu ids do: open the palette, toggle the Code view's parts,
// save a problem report, open the product's site, run a command as the menu would, and open what the
// palette found.
import { useCallback, useRef, useState } from 'react';
import type { Ipc } from './ipcCore';
import { actionOfMenu, viewOfMenu, type ActionId, type ViewId } from './nav';
import { failureText } from './offline';
import { requestOpenFile } from './openFile';
import { announceMenuRun, pageActionOfMenu, requestCodeToggle, type PageAction } from './pageMenu';
import type { PaletteCommand, PaletteItem } from './palette';
import type { PageState } from './store';
import { format, type Texts } from './texts';
import type { Note } from './views/ActionNote';

// The palette's state and the note that tells how a command went, with the handler of the page's ids.
export function usePageActions(ipc: Ipc, state: PageState, texts: Texts) {
  const [palette, setPalette] = useState(false);
  const [note, setNote] = useState<Note | null>(null);
  // The site's address, when no browser took it: shown for the owner to copy.
  const [site, setSite] = useState<string | null>(null);
  const stateRef = useRef(state);
  stateRef.current = state;
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const tell = useCallback(
    (job: () => Promise<string>) =>
      job().then(
        (text) => setNote({ text, failed: false }),
        (err) => setNote({ text: failureText(err, textsRef.current), failed: true }),
      ),
    [],
  );
  const onPageAction = useCallback(
    (a: PageAction) => {
      // The palette's own keys close it again.
      if (a === 'palette') setPalette((open) => !open);
      else if (a === 'toggle-side') requestCodeToggle('side');
      else if (a === 'toggle-panel') requestCodeToggle('panel');
      else if (a === 'help-report')
        void tell(async () => {
          const { saveProblemReport } = await import('./hooks/settings');
          return format(textsRef.current.reportOpened, { path: await saveProblemReport(ipc.invoke, stateRef.current) });
        });
      else if (a === 'help-site')
        void ipc.invoke('open_site').then(
          (answer) => {
            if (answer.opened)
              setNote({ text: format(textsRef.current.siteOpened, { url: answer.url }), failed: false });
            else setSite(answer.url);
          },
          (err) => setNote({ text: failureText(err, textsRef.current), failed: true }),
        );
    },
    [ipc, tell],
  );
  return { palette, setPalette, note, setNote, tell, onPageAction, site, setSite };
}

// The page's own commands in the palette, beside the menu's entries.
export function pageCommands(texts: Texts, team: string): PaletteCommand[] {
  return [
    { id: 'page-memory', label: texts.cmdTeamMemory, kind: 'view' },
    { id: 'page-doctor', label: texts.teamDoctor, kind: 'view' },
    { id: 'page-app-settings', label: texts.appSettings, kind: 'settings' },
    { id: 'page-backup', label: texts.backupTitle, kind: 'settings' },
    { id: 'page-notices', label: texts.cmdNotices },
    ...(team ? [{ id: 'page-export-history', label: texts.cmdExportHistory }] : []),
  ];
}

// What the page lets a command or a found item reach.
export interface Reach {
  ipc: Ipc;
  texts: Texts;
  team: string;
  setView: (v: ViewId) => void;
  setTeam: (team: string) => void;
  openRoom: (team: string, member?: string) => void;
  openAppSettings: () => void;
  openDoctor: () => void; // Usage on the team doctor
  onAction: (a: ActionId) => void;
  onPageAction: (a: PageAction) => void;
  tell: (job: () => Promise<string>) => Promise<void>;
}

// A command runs as the menu's item would; the page's listeners of menu ids hear it too.
export function runCommand(id: string, r: Reach): void {
  const next = viewOfMenu(id);
  if (next) r.setView(next);
  const act = actionOfMenu(id);
  if (act) r.onAction(act);
  const page = pageActionOfMenu(id);
  if (page) r.onPageAction(page);
  if (id === 'quit') void r.ipc.invoke('quit_app');
  else if (id === 'page-memory') r.setView('memory');
  else if (id === 'page-app-settings') r.openAppSettings();
  else if (id === 'page-doctor') r.openDoctor();
  // The backup lives with the account.
  else if (id === 'page-backup') r.onAction('account');
  else if (id === 'page-notices')
    void r.tell(async () => format(r.texts.noticesOpened, { path: await r.ipc.invoke('open_notices') }));
  else if (id === 'page-export-history' && r.team) {
    const team = r.team;
    void r.tell(async () => format(r.texts.historyExported, { path: await r.ipc.invoke('export_history', { team }) }));
  }
  announceMenuRun(id);
}

// A project or member opens the Command Room on it, a task the Task Board, a file the Code view.
export function openItem(item: PaletteItem, r: Reach): void {
  if (item.kind === 'command' && item.command) runCommand(item.command, r);
  else if ((item.kind === 'project' || item.kind === 'member') && item.team) r.openRoom(item.team, item.member);
  else if (item.kind === 'task' && item.team) {
    r.setTeam(item.team);
    r.setView('tasks');
  } else if (item.kind === 'file' && item.team && item.path) {
    const code = viewOfMenu('go-code');
    if (code) r.setView(code);
    requestOpenFile({ team: item.team, path: item.path });
  }
}
