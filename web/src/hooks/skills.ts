// Skills: those found on this computer for a project, bringing them in, exporting the team's, and
// one from a link after a look at what it holds.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';

export interface Skill {
  path: string;
  name: string;
  description: string;
  source: string;
  imported: boolean;
}

export function skillCalls(invoke: Invoke, team: string) {
  return {
    found: async () => {
      const v = await invoke('skills_found', { team });
      return (Array.isArray(v) ? v : []) as Skill[];
    },
    bring: (paths: string[]) => invoke('skills_import', { team, paths }),
    exportAll: async () => (await invoke('skills_export', { team })).written,
    peekUrl: (url: string) => invoke('skills_peek_url', { url }),
    bringUrl: (url: string) => invoke('skills_import_url', { team, url }),
  };
}

// The skills found for `team`, read again by `reload`; a failed read goes to `onFailed`.
export function useFoundSkills(ipc: Ipc, team: string, onFailed: (err: unknown) => void) {
  const calls = useMemo(() => skillCalls(ipc.invoke, team), [ipc, team]);
  const [skills, setSkills] = useState<Skill[] | null>(null);
  const failed = useRef(onFailed);
  failed.current = onFailed;
  const reload = useCallback(() => void calls.found().then(setSkills, (e) => failed.current(e)), [calls]);
  useEffect(reload, [reload]);
  return { skills, reload, calls };
}
