// A project's pull requests: their state, and opening, fixing and merging one by its member.
import { useMemo } from 'react';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

export function prCalls(invoke: Invoke, team: string) {
  return {
    state: () => invoke('pr_state', { team }),
    open: (agent: string) => invoke('pr_open', { team, agent }),
    fix: (agent: string) => invoke('pr_fix', { team, agent }),
    merge: (agent: string, whenReady: boolean) => invoke('pr_merge', { team, agent, whenReady }),
  };
}

export function usePrCalls(ipc: Ipc, team: string) {
  return useMemo(() => prCalls(ipc.invoke, team), [ipc, team]);
}
