// The message box's calls: a member's waiting messages, sending with attachments, changing the
// queue, a fresh or reset session, and the files attached on the way.
import { useMemo } from 'react';
import type { ArgsOf, Invoke } from '../commands';

export type QueueChange = Omit<ArgsOf<'queue_change'>, 'team' | 'agent'>;

export function composerCalls(invoke: Invoke, team: string) {
  return {
    queue: (agent: string) => invoke('queue_list', { team, agent }),
    send: (agent: string, text: string, attachments: string[]) =>
      invoke('send_user', { team, agent, text, ...(attachments.length ? { attachments } : {}) }),
    change: (agent: string, args: QueueChange) => invoke('queue_change', { team, agent, ...args }),
    session: (cmd: 'fresh_session' | 'reset_session', agent: string) => invoke(cmd, { team, agent }),
    // Both answer the path the desk kept the file at, relative to the project's folder.
    saveAttachment: (name: string, data: string) => invoke('save_attachment', { team, name, data }),
    importAttachment: (path: string) => invoke('import_attachment', { team, path }),
  };
}

export function useComposerCalls(invoke: Invoke, team: string) {
  return useMemo(() => composerCalls(invoke, team), [invoke, team]);
}
