// The calls of the project and member dialogs: the folders a new project may use and the desk's word
// on one, making it (with a template's files), the members' worktree branches, the model lists and
// a member's own workspace.
import { useEffect, useState } from 'react';
import { asCatalogue, type ModelCatalogue } from '../accounts';
import type { Invoke } from '../ipcCore';
import { workspaceBranches } from '../setup';
import { TEMPLATES, type TemplateKey } from '../templates';

// Folders the desk may offer; none is fine.
export function useOfferedFolders(invoke: Invoke): string[] {
  const [offered, setOffered] = useState<string[]>([]);
  useEffect(() => {
    let live = true;
    invoke('perm_folders').then(
      (list) => live && setOffered((Array.isArray(list) ? list : []).filter((f): f is string => typeof f === 'string')),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [invoke]);
  return offered;
}

// The desk's word on the folder as typed, asked once typing rests; an answer for an older path is
// not shown; a change of `lang` asks again, as the desk words it. Nothing is made here.
export function useFolderCheck(invoke: Invoke, asked: string, lang: string) {
  const [checked, setChecked] = useState<{ path: string; answer: unknown } | null>(null);
  useEffect(() => {
    if (!asked) return;
    let live = true;
    const timer = setTimeout(() => {
      invoke('check_project_folder', { path: asked }).then(
        (answer) => live && setChecked({ path: asked, answer }),
        () => live && setChecked(null),
      );
    }, 250);
    return () => {
      live = false;
      clearTimeout(timer);
    };
  }, [invoke, asked, lang]);
  return checked;
}

export function folderCalls(invoke: Invoke) {
  return {
    // Only the window has a folder chooser.
    choose: async (title: string, start: string) => (await invoke('choose_folder', { title, start })).path,
    sample: () => invoke('sample_folder'),
    // The folder is made on the rules the desk keeps for project folders, a template's files put in.
    make: async (path: string, template: '' | TemplateKey) => {
      await invoke('make_project_folder', { path });
      if (template) await invoke('template_place', { dir: path, key: template, files: TEMPLATES[template] });
    },
  };
}

// The branch of each member with a worktree, asked while `ask` holds and again whenever
// `workspaces` (what names the members' workspaces) changes.
export function useWorktreeBranches(invoke: Invoke, team: string, ask: boolean, workspaces: string) {
  const [branches, setBranches] = useState<Record<string, string>>({});
  useEffect(() => {
    if (!ask) {
      setBranches({});
      return;
    }
    let live = true;
    invoke('worktree_status', { team }).then(
      (v) => live && setBranches(workspaceBranches(v)),
      () => live && setBranches({}),
    );
    return () => {
      live = false;
    };
  }, [invoke, team, ask, workspaces]);
  return branches;
}

// The model lists, as suggestions only: without them the model is typed as before.
export function useModelCatalogue(invoke: Invoke): ModelCatalogue | null {
  const [catalogue, setCatalogue] = useState<ModelCatalogue | null>(null);
  useEffect(() => {
    let live = true;
    invoke('list_models').then(
      (v) => live && setCatalogue(asCatalogue(v)),
      () => {},
    );
    return () => {
      live = false;
    };
  }, [invoke]);
  return catalogue;
}

// A member's own workspace made (or closed) and its folder set; answers what the desk said to show,
// '' when nothing. `confirm` switches off over the desk's first refusal.
export async function setIsolated(invoke: Invoke, team: string, agent: string, on: boolean, confirm: boolean) {
  const answer = await invoke('set_isolated', confirm ? { team, agent, on, confirm: true } : { team, agent, on });
  return typeof answer === 'string' ? answer : '';
}

// Whether the project's folder has no git repository of its own yet (git_info says so); false when
// that cannot be read, so nothing is offered on a guess.
export async function lacksRepository(invoke: Invoke, team: string): Promise<boolean> {
  try {
    const info = (await invoke('git_info', { team })) as { repo?: unknown; folder?: unknown; inside?: unknown } | null;
    return !!info && info.repo !== true && info.folder === true && !info.inside;
  } catch {
    return false;
  }
}
