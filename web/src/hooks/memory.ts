// Team memory's calls: the project's knowledge and the owner's facts (kept current by their
// events) with their decisions and edits, history search and export, and the goal's switch.
import { useMemo } from 'react';
import type { Invoke } from '../commands';
import type { Ipc } from '../ipcCore';
import { useLive } from './live';

export interface Entry {
  id: number;
  text: string;
  why: string;
  by: string;
  state: string;
  kind: string;
  title: string;
  replaces: number;
}

export function asEntries(doc: unknown): Entry[] {
  const items =
    doc && typeof doc === 'object' && Array.isArray((doc as { items?: unknown }).items)
      ? (doc as { items: unknown[] }).items
      : [];
  const out: Entry[] = [];
  for (const it of items) {
    if (!it || typeof it !== 'object') continue;
    const o = it as Record<string, unknown>;
    if (typeof o.id !== 'number') continue;
    const s = (k: string) => (typeof o[k] === 'string' ? (o[k] as string) : '');
    out.push({
      id: o.id,
      text: s('text'),
      why: s('why'),
      by: s('by'),
      state: s('state'),
      kind: s('kind'),
      title: s('title'),
      replaces: typeof o.replaces === 'number' ? o.replaces : 0,
    });
  }
  return out;
}

export function memoryCalls(invoke: Invoke) {
  return {
    decideKnowledge: (team: string, id: number, action: string) => invoke('knowledge_decide', { team, id, action }),
    updateKnowledge: (team: string, id: number, text: string, title: string) =>
      invoke('knowledge_update', { team, id, text, title }),
    addKnowledge: (team: string, entry: { text: string; kind: string; title: string }) =>
      invoke('knowledge_add', { team, ...entry }),
    decideOwner: (id: number, action: string) => invoke('owner_decide', { id, action }),
    addOwner: (text: string) => invoke('owner_add', { text }),
    setAutopilot: (team: string, on: boolean, max: number) => invoke('set_autopilot', { team, on, max }),
    searchHistory: (query: string, limit: number) => invoke('search_history', { query, limit }),
    exportHistory: (team: string) => invoke('export_history', { team }),
  };
}

export function useMemoryCalls(ipc: Pick<Ipc, 'invoke'>) {
  const { invoke } = ipc;
  return useMemo(() => memoryCalls(invoke), [invoke]);
}

// The project's knowledge, as the knowledge event sends it for this project.
export function useKnowledge(ipc: Ipc, team: string) {
  return useLive(
    ipc,
    team,
    async () => asEntries(await ipc.invoke('knowledge_get', { team })),
    'knowledge',
    (p) =>
      p && typeof p === 'object' && (p as { team?: unknown }).team === team
        ? asEntries((p as { knowledge?: unknown }).knowledge)
        : null,
  );
}

// The owner's facts, shared by every project.
export const useOwnerFacts = (ipc: Ipc) =>
  useLive(ipc, 'owner', async () => asEntries(await ipc.invoke('owner_get')), 'owner', asEntries);
