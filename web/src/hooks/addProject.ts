// Projects as a whole: adding one from a folder or a clone, and the first run's look at which AI
// programs this computer has and whether they are signed in.
import { useMemo } from 'react';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

export function projectCalls(invoke: Invoke) {
  return {
    // Answers the new project, or what its document asks to be trusted with (then again with `trust`).
    importFolder: (folder: string, trust?: { trust: boolean; hash: string }) =>
      invoke('import_project', { folder, ...(trust ?? {}) }),
    clone: (url: string, parent: string) => invoke('git_clone', { url, parent }),
    programs: () => invoke('auth_status'),
    // Answers what the program said, '' when nothing.
    programAction: async (provider: string, action: string): Promise<string> => {
      const answer = await invoke('auth_action', { provider, action, account: '' });
      return typeof answer === 'string' ? answer.trim() : '';
    },
  };
}

export function useProjectCalls(ipc: Pick<Ipc, 'invoke'>) {
  const { invoke } = ipc;
  return useMemo(() => projectCalls(invoke), [invoke]);
}
