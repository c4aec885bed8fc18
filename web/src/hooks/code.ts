// The code view's own calls beyond files and history: its menu keys, the project's run and
// preview, its terminals and the members' own folders (worktrees) with their merges.
import { useMemo } from 'react';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

// The owner's keys for the menu's entries.
export const menuKeys = (ipc: Pick<Ipc, 'invoke'>) => ipc.invoke('shortcuts');

export function codeCalls(invoke: Invoke, team: string) {
  return {
    context: () => invoke('project_context', { team }),
    runLog: () => invoke('run_log', { team }),
    runStart: () => invoke('run_start', { team }),
    runStop: () => invoke('run_stop', { team }),
    previewUp: (url: string) => invoke('preview_up', { url }),
    spaces: () => invoke('worktree_status', { team }),
    // `confirm` says the owner agreed to what the desk asked about (work left in the folder).
    setIsolated: (agent: string, on: boolean, confirm = false) =>
      invoke('set_isolated', { team, agent, on, ...(confirm ? { confirm: true } : {}) }),
    spaceDiff: (agent: string) => invoke('worktree_diff', { team, agent }),
    merge: (agent: string) => invoke('merge_member', { team, agent }),
  };
}

export function useCodeCalls(ipc: Ipc, team: string) {
  return useMemo(() => codeCalls(ipc.invoke, team), [ipc, team]);
}

// A project's terminals: opened by project, then known by their own id.
export function terminalCalls(invoke: Invoke) {
  return {
    list: (team: string) => invoke('term_list', { team }),
    open: (team: string, cols: number, rows: number) => invoke('term_open', { team, cols, rows }),
    write: (id: string, data: string) => invoke('term_write', { id, data }),
    resize: (id: string, cols: number, rows: number) => invoke('term_resize', { id, cols, rows }),
    buffer: (id: string) => invoke('term_buffer', { id }),
    close: (id: string) => invoke('term_close', { id }),
  };
}

export function useTerminalCalls(ipc: Ipc) {
  return useMemo(() => terminalCalls(ipc.invoke), [ipc]);
}
