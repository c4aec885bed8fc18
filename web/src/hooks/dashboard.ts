// The Dashboard's data: this computer's load, the quota windows, and what each project's members
// are doing now as their boards say.
import { useEffect, useMemo, useRef, useState } from 'react';
import { boardOfEvent, doingChange, doingOf, type Board } from '../board';
import type { Ipc } from '../ipcCore';
import type { Streams } from '../stream';
import { boardCalls } from './board';
import { useLive } from './live';

export type Stats = { cpu?: number | null; mem_used?: number; mem_total?: number; gpu?: number | null; cores?: number };

// The load as first asked, then as the sysstats event sends it.
export function useStats(ipc: Ipc): Stats | null {
  const [stats, setStats] = useState<Stats | null>(null);
  useEffect(() => {
    void ipc.invoke('sys_stats').then(
      (s) => setStats(s as Stats),
      () => {},
    );
    return ipc.listen('sysstats', (s) => s && typeof s === 'object' && setStats(s as Stats));
  }, [ipc]);
  return stats;
}

// The quota windows, kept current by the quota event.
export const useQuota = (ipc: Ipc) =>
  useLive(
    ipc,
    'quota',
    () => ipc.invoke('quota_get'),
    'quota',
    (p) => p,
  );

// Each project's tasks under way, by project; the projects' streams are opened on the way.
export function useDoing(ipc: Ipc, streams: Streams, teams: Array<{ id: string }>): Record<string, Board> {
  // The projects by their ids, so a new configuration with the same projects asks nothing again.
  const key = teams.map((t) => t.id).join('\n');
  const ids = useMemo(() => (key ? key.split('\n') : []), [key]);
  const [doing, setDoing] = useState<Record<string, Board>>({});
  // The same, as the events left it ahead of the render that shows it.
  const held = useRef<Record<string, Board>>({});
  useEffect(() => {
    for (const id of ids) void streams.open(id);
    const put = (team: string, board: Board) => {
      held.current = { ...held.current, [team]: board };
      setDoing(held.current);
    };
    const load = (team: string) =>
      void boardCalls(ipc.invoke, team)
        .get()
        .then(
          (b) => put(team, doingOf(b)),
          () => {},
        );
    for (const id of ids) load(id);
    const offBoard = ipc.listen('board', (p) => {
      const team = (p as { team?: unknown } | null)?.team;
      const board = typeof team === 'string' ? boardOfEvent(team, p) : null;
      if (typeof team === 'string' && board) put(team, doingOf(board));
    });
    // A missed change (the stream was away) reads the project's board again.
    const offChange = ipc.listen('board_change', (p) => {
      if (!p || typeof p.team !== 'string') return;
      const next = doingChange(held.current[p.team], p.team, p);
      if (next === 'reload') load(p.team);
      else if (next) put(p.team, next);
    });
    const offLink = ipc.onConnection?.((up) => {
      if (up) for (const id of ids) load(id);
    });
    return () => {
      offBoard();
      offChange();
      offLink?.();
    };
  }, [ipc, streams, ids]);
  return doing;
}
