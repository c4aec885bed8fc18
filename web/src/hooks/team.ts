// A project's team as the Command Room and its controls move it: members stopped, steered and
// their sessions forked or taken back; the project paused, its providers moved and returned, its
// access and economy set, its handover, routines, deploys and log; and the member's look answered.
import { useEffect, useMemo, useState } from 'react';
import type { ArgsOf, Invoke } from '../commands';
import { asDeploys, type DeployRow } from '../controls';
import type { Ipc } from '../ipcCore';

export function teamCalls(invoke: Invoke, team: string) {
  return {
    stop: (agent: string) => invoke('stop_agent', { team, agent }),
    setPaused: (paused: boolean) => invoke('set_paused', { team, paused }),
    // The system prompt a turn was given, '' when the desk has none.
    promptSystem: async (id: number) => {
      const v = await invoke('prompt_system', { team, id });
      return typeof v === 'string' ? v : '';
    },
    picture: (path: string) => invoke('read_image', { team, path }),
    session: (cmd: 'fork_session' | 'back_session', agent: string) => invoke(cmd, { team, agent }),
    steer: (agent: string, text: string) => invoke('steer', { team, agent, text }),
    switchProvider: (from: string, to: string) => invoke('switch_team_provider', { team, from, to }),
    returnProvider: (provider: string) => invoke('return_team_provider', { team, provider }),
    keepProvider: (provider: string) => invoke('keep_team_provider', { team, provider }),
    setAccess: (level: string) => invoke('access_set', { team, level }),
    economy: () => invoke('economy_get', { team }),
    setEconomy: (input: ArgsOf<'economy_set'>) => invoke('economy_set', input),
    pauseHandover: () => invoke('pause_handover', { team }),
    runRoutine: (id: string) => invoke('routine_run', { team, id }),
    deploys: () => invoke('deploy_history', { team }),
    clearLog: () => invoke('clear_log', { team }),
  };
}

export type TeamCalls = ReturnType<typeof teamCalls>;

export function useTeamCalls(invoke: Invoke, team: string): TeamCalls {
  return useMemo(() => teamCalls(invoke, team), [invoke, team]);
}

// The project's deploys, newest first as the desk keeps them; a refusal shows as the desk worded it.
export function useDeploys(calls: TeamCalls) {
  const [rows, setRows] = useState<DeployRow[] | null>(null);
  const [error, setError] = useState('');
  useEffect(() => {
    let live = true;
    void calls.deploys().then(
      (v) => live && setRows(asDeploys(v)),
      (err) => live && setError(String(err instanceof Error ? err.message : err)),
    );
    return () => {
      live = false;
    };
  }, [calls]);
  return { rows, error };
}

// The page's answer to a member's look: the picture drawn, or why it was not.
export const lookDone = (ipc: Pick<Ipc, 'invoke'>, answer: ArgsOf<'look_done'>) => ipc.invoke('look_done', answer);
