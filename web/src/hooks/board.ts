// A project's task board: the board as the board events keep it, and its changes (add, update,
// remove, the issues brought in, the attempt picked of a task tried several ways).
import { useMemo } from 'react';
import { applyBoardChange, asBoard, boardOfEvent } from '../board';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';
import { useLive } from './live';

export function boardCalls(invoke: Invoke, team: string) {
  return {
    get: async () => asBoard(await invoke('board_get', { team })),
    add: (task: Record<string, unknown>) => invoke('board_add', { team, task }),
    update: (id: number, task: Record<string, unknown>) => invoke('board_update', { team, id, task }),
    remove: (id: number) => invoke('board_remove', { team, id }),
    importIssues: () => invoke('board_import_issues', { team }),
    pick: (task: number, attempt: string) => invoke('best_pick', { team, task, attempt }),
  };
}

export function useBoardCalls(ipc: Ipc, team: string) {
  return useMemo(() => boardCalls(ipc.invoke, team), [ipc, team]);
}

// The board of `team`, replaced by each whole board the desk sends and patched by its changes.
export function useBoard(ipc: Ipc, team: string) {
  const calls = useBoardCalls(ipc, team);
  const live = useLive(ipc, team, calls.get, 'board', (p) => boardOfEvent(team, p), {
    event: 'board_change',
    apply: (p, current) => applyBoardChange(current, team, p),
  });
  return { ...live, calls };
}
