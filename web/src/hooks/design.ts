// The Design view's data: the proposal documents and change marks read from the project's files,
// Design Mode's page and picks, and the drawn screens' change links.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { ArgsOf, Invoke } from '../commands';
import {
  CHANGES_FILE,
  DESIGNS_DIR,
  isProposalFile,
  orderDocuments,
  parseChanges,
  PLANS_DIR,
  readDocument,
  type ProposalDoc,
  type ScreenChanges,
} from '../design';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { Texts } from '../texts';
import type { ProposalKind } from '../waiting';
import { fileCalls, type FileCalls } from './files';
import { pointCalls } from './git';

// Enough for a long-running project; older documents stay in the folder.
const MAX_DOCUMENTS = 60;
const RELOAD_MS = 250;

interface Files {
  docs: ProposalDoc[];
  changes: ScreenChanges[];
}

async function listDocs(files: FileCalls, kind: ProposalKind): Promise<Array<{ kind: ProposalKind; name: string }>> {
  const folder = kind === 'plan' ? PLANS_DIR : DESIGNS_DIR;
  // A folder that is not there yet holds no documents.
  const listing = await files.list(folder).catch(() => null);
  return (listing?.items ?? [])
    .filter((e) => typeof e.name === 'string' && !e.dir && isProposalFile(e.name))
    .map((e) => ({ kind, name: e.name }));
}

async function readText(files: FileCalls, path: string): Promise<{ content: string; mtime: number } | null> {
  const file = await files.read(path).catch(() => null);
  if (!file || typeof file.content !== 'string') return null;
  return { content: file.content, mtime: typeof file.mtime === 'number' ? file.mtime : 0 };
}

async function loadFiles(files: FileCalls): Promise<Files> {
  const names = [...(await listDocs(files, 'plan')), ...(await listDocs(files, 'design'))];
  // The names start with the date, so the newest are kept when there are too many.
  const newest = orderDocuments(
    names.map((n) => ({ ...n, date: /^\d{4}-\d{2}-\d{2}/.exec(n.name)?.[0] ?? '', mtime: 0 })),
  ).slice(0, MAX_DOCUMENTS);
  const docs = await Promise.all(
    newest.map(async (n) => {
      const file = await readText(files, `${n.kind === 'plan' ? PLANS_DIR : DESIGNS_DIR}/${n.name}`);
      return file ? readDocument(n.kind, n.name, file.content, file.mtime) : null;
    }),
  );
  const changes = await readText(files, CHANGES_FILE);
  return {
    docs: orderDocuments(docs.filter((d): d is ProposalDoc => d !== null)),
    changes: changes ? parseChanges(changes.content) : [],
  };
}

// The project's documents and marks, read again (once things settle) after each of its log
// records, a board change and a change in what waits on the owner: a proposal's file is written
// when it is put to the owner, and its footer when the owner has answered.
export function useProposalFiles(ipc: Ipc, team: string, hasFolder: boolean, questionsKey: string, texts: Texts) {
  const [files, setFiles] = useState<Files | null>(null);
  const [error, setError] = useState('');
  const asked = useRef(0);
  const reload = useCallback(() => {
    const mine = ++asked.current;
    loadFiles(fileCalls(ipc.invoke, team)).then(
      (f) => mine === asked.current && (setFiles(f), setError('')),
      (err) => mine === asked.current && setError(failureText(err, texts)),
    );
  }, [ipc, team, texts]);
  useEffect(() => {
    setFiles(null);
    if (!team || !hasFolder) return;
    // The counter itself: leaving the project retires the reads still on their way.
    const reads = asked;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const soon = () => {
      clearTimeout(timer);
      timer = setTimeout(reload, RELOAD_MS);
    };
    const offEvent = ipc.listen('event', (p) => {
      if (p && typeof p === 'object' && (p as { team?: unknown }).team === team) soon();
    });
    const offBoard = ipc.listen('board', soon);
    const offChange = ipc.listen('board_change', soon);
    return () => {
      clearTimeout(timer);
      offEvent();
      offBoard();
      offChange();
      reads.current++;
    };
  }, [ipc, team, hasFolder, reload]);
  // The first read, and again when a proposal arrives or is answered.
  useEffect(() => {
    if (team && hasFolder) reload();
  }, [questionsKey, team, hasFolder, reload]);
  return { files, error };
}

// The drawn screens' files and the restore points that hold their earlier versions.
export function screenCalls(invoke: Invoke, team: string) {
  return { files: fileCalls(invoke, team), points: pointCalls(invoke, team) };
}

export type ScreenCalls = ReturnType<typeof screenCalls>;

export function useScreenCalls(ipc: Ipc, team: string): ScreenCalls {
  return useMemo(() => screenCalls(ipc.invoke, team), [ipc, team]);
}

// Design Mode on one project: the page open in the desk's browser, the acts on it, and the
// elements picked on it for a member.
export function designModeCalls(invoke: Invoke, team: string) {
  return {
    open: (url: string, size: string) => invoke('design_mode_open', { team, url, size }),
    act: (a: Omit<ArgsOf<'design_mode_act'>, 'team'>) => invoke('design_mode_act', { team, ...a }),
    peek: (p: { x: number; y: number }) => invoke('design_mode_peek', { team, ...p }),
    pick: (p: { x: number; y: number }) => invoke('design_mode_pick', { team, ...p }),
    picks: () => invoke('design_mode_picks', { team }),
    unpick: (id: number) => invoke('design_mode_unpick', { team, id }),
    close: () => invoke('design_mode_close', { team }),
    send: (s: Omit<ArgsOf<'design_mode_send'>, 'team'>) => invoke('design_mode_send', { team, ...s }),
  };
}

export function useDesignModeCalls(ipc: Ipc, team: string) {
  return useMemo(() => designModeCalls(ipc.invoke, team), [ipc, team]);
}

// A project's change links: pages outside the program that show a screen with its changes.
export function changeLinkCalls(invoke: Invoke, team: string) {
  return {
    list: () => invoke('change_links', { team }),
    make: (screen: string, data: unknown) => invoke('change_link_make', { team, screen, data }),
    stop: (id: string) => invoke('change_link_stop', { id }),
  };
}

export function useChangeLinkCalls(ipc: Ipc, team: string) {
  return useMemo(() => changeLinkCalls(ipc.invoke, team), [ipc, team]);
}
