// The project's history as the code view reads and moves it: git (status, changes, the last
// commit's text, actions, GitHub) and the members' restore points.
import { useMemo } from 'react';
import type { ArgsOf, Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

// How git_action's commit begins its refusal when git has no name and e-mail to commit with.
export const NO_IDENTITY = 'NO_IDENTITY: ';

export function gitCalls(invoke: Invoke, team: string) {
  return {
    info: () => invoke('git_info', { team }),
    changes: () => invoke('git_changes', { team }),
    projectChanges: () => invoke('project_changes', { team }),
    // The last commit's text of a file.
    headFile: (path: string) => invoke('git_head_file', { team, path }),
    fileDiff: (path: string) => invoke('file_diff', { team, path }),
    discard: (path: string) => invoke('git_discard', { team, path }),
    action: (action: string, a?: string, b?: string) =>
      invoke('git_action', { team, action, ...(a !== undefined ? { a } : {}), ...(b !== undefined ? { b } : {}) }),
    commitMessage: () => invoke('ai_commit_message', { team }),
    ghStatus: () => invoke('gh_status'),
    ghCreate: (name: string, isPrivate: boolean) => invoke('gh_create', { team, name, private: isPrivate }),
  };
}

export function useGitCalls(ipc: Ipc, team: string) {
  return useMemo(() => gitCalls(ipc.invoke, team), [ipc, team]);
}

// A member's restore points, and the points a file's own changes made.
export function pointCalls(invoke: Invoke, team: string) {
  return {
    list: (agent: string) => invoke('checkpoint_list', { team, agent }),
    changes: (agent: string, id: string) => invoke('checkpoint_changes', { team, agent, id }),
    diff: (agent: string, id: string, path: string) => invoke('checkpoint_diff', { team, agent, id, path }),
    // `listed`: the changes the confirmation showed; only those are put back.
    restore: (agent: string, id: string, listed: string[][]) =>
      invoke('checkpoint_restore', { team, agent, id, listed }),
    before: (path: string) => invoke('checkpoint_before', { team, path }),
    file: (id: string, path: string) => invoke('checkpoint_file', { team, id, path }),
    takeBack: (args: Omit<ArgsOf<'checkpoint_take_back'>, 'team'>) => invoke('checkpoint_take_back', { team, ...args }),
    replace: (args: Omit<ArgsOf<'checkpoint_replace'>, 'team'>) => invoke('checkpoint_replace', { team, ...args }),
  };
}

export function usePointCalls(ipc: Ipc, team: string) {
  return useMemo(() => pointCalls(ipc.invoke, team), [ipc, team]);
}
