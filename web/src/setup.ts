// Changes the owner makes to projects, members and settings, as new whole configurations for
// save_config. Every function answers a new object and keeps the keys it does not know as they came.
import type { Agent, Config, Provider, Settings, Team } from './types';

export const PROVIDERS: Provider[] = ['claude', 'codex', 'gemini', 'opencode', 'acp'];
export const EFFORTS = ['', 'low', 'medium', 'high'];
export const ACCESS_LEVELS = ['', 'files', 'work'];
export const THEMES = ['light', 'dark'];
export const COLORS = ['#5b63f0', '#1f9d74', '#e0793a', '#c0467a', '#2f89c9', '#8a5cd6', '#b7791f', '#3e8e5e'];

// Permission words each provider's own program reads ('' is the program's own default).
export const PERMISSIONS: Record<string, string[]> = {
  claude: ['', 'default', 'acceptEdits', 'plan', 'bypassPermissions'],
  codex: ['', 'read-only', 'workspace-write', 'danger-full-access'],
  gemini: ['', 'plan', 'accept-edits'],
  opencode: ['', 'plan', 'accept-edits'],
  acp: ['', 'ask'],
};

function teamsOf(config: Config): Team[] {
  return Array.isArray(config.teams) ? config.teams : [];
}

// An id made from a name: lower-case letters, digits and dashes, unique among `taken`. Ids become
// file names on the desk, so nothing else gets in.
export function makeId(name: string, taken: Iterable<string>, fallback = 'item'): string {
  const base =
    name
      .normalize('NFKD')
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, '-')
      .replace(/^-+|-+$/g, '')
      .slice(0, 32) || fallback;
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) if (!used.has(`${base}-${n}`)) return `${base}-${n}`;
}

export interface ProjectDraft {
  name: string;
  cwd: string;
}

export type DraftError = 'nameMissing' | 'folderMissing' | 'folderNotFull' | 'folderTaken';

// What is wrong with a project draft before it goes to the desk; the desk's own folder rules come after.
// The folder must be full by now: a "~" the page could not expand stays refused.
export function projectProblem(config: Config, draft: ProjectDraft, editing = ''): DraftError | null {
  if (!draft.name.trim()) return 'nameMissing';
  const cwd = draft.cwd.trim();
  if (!cwd) return 'folderMissing';
  if (!cwd.startsWith('/')) return 'folderNotFull';
  const same = (a: string) => a.replace(/\/+$/, '') === cwd.replace(/\/+$/, '');
  if (teamsOf(config).some((t) => t.id !== editing && typeof t.cwd === 'string' && same(t.cwd))) return 'folderTaken';
  return null;
}

// A leading "~" is the home folder, which the desk's data folder path shows (it lives under it).
export function expandHome(path: string, home: string): string {
  const p = path.trim();
  if (!home) return p;
  if (p === '~') return home;
  if (p.startsWith('~/')) return `${home.replace(/\/+$/, '')}/${p.slice(2)}`;
  return p;
}

// The home folder as far as the page can tell: the part of the data folder before "/.local/share/…".
export function homeOf(dataDir: string): string {
  const m = /^(\/home\/[^/]+|\/root)(\/|$)/.exec(dataDir);
  return m ? m[1] : '';
}

// The line under a new project's folder, from check_project_folder's answer: "git" and "folder" are
// there already, "missing" is made on Create, "refused" says why. None for an empty field, or while
// the answer is for another path than the one now typed.
export interface FolderLine {
  state: 'git' | 'folder' | 'missing' | 'refused';
  text: string;
}

export function folderLine(typed: string, checked: { path: string; answer: unknown } | null): FolderLine | null {
  if (!typed.trim() || !checked || checked.path !== typed.trim()) return null;
  const a = checked.answer as { state?: unknown; text?: unknown } | null;
  if (!a || typeof a.text !== 'string' || !a.text) return null;
  const state = a.state;
  if (state !== 'git' && state !== 'folder' && state !== 'missing' && state !== 'refused') return null;
  return { state, text: a.text };
}

export function addProject(config: Config, draft: ProjectDraft): { config: Config; id: string } {
  const teams = teamsOf(config);
  const id = makeId(
    draft.name,
    teams.map((t) => t.id),
    'project',
  );
  const team: Team = { id, name: draft.name.trim(), cwd: draft.cwd.trim(), boss_id: '', agents: [] };
  return { config: { ...config, teams: [...teams, team] }, id };
}

export function updateProject(config: Config, id: string, change: Partial<Team>): Config {
  return { ...config, teams: teamsOf(config).map((t) => (t.id === id ? { ...t, ...change, id: t.id } : t)) };
}

export function removeProject(config: Config, id: string): Config {
  return { ...config, teams: teamsOf(config).filter((t) => t.id !== id) };
}

export interface MemberDraft {
  name: string;
  role: string;
  provider: string;
  model: string;
  effort: string;
  permission: string;
  isolated: boolean;
  boss: boolean;
  acp: string;
}

export function memberDraft(team: Team | undefined, agent?: Agent): MemberDraft {
  return {
    name: agent?.name ?? '',
    role: agent?.role ?? '',
    provider: (agent?.provider as string) || 'claude',
    model: agent?.model ?? '',
    effort: agent?.effort ?? '',
    permission: typeof agent?.permission === 'string' ? agent.permission : '',
    isolated: hasWorkspace(agent),
    boss: !!agent && !!team?.boss_id && team.boss_id === agent.id,
    acp: agent?.acp ?? '',
  };
}

// A member works in a worktree of its own only once the desk has made one and set its folder.
export function hasWorkspace(agent: Agent | undefined): boolean {
  return agent?.isolated === true && !!agent.cwd;
}

// What the dialog asks of `set_isolated` after a save: switch on, off, or nothing.
export function workspaceChange(agent: Agent | undefined, draft: MemberDraft): 'on' | 'off' | null {
  if (draft.isolated === hasWorkspace(agent)) return null;
  return draft.isolated ? 'on' : 'off';
}

// The branch of each member working in a worktree of its own, from `worktree_status`'s answer.
export function workspaceBranches(answer: unknown): Record<string, string> {
  const rows = (answer as { members?: unknown } | null)?.members;
  const out: Record<string, string> = {};
  if (!Array.isArray(rows)) return out;
  for (const r of rows as Array<{ agent?: unknown; branch?: unknown; isolated?: unknown; path?: unknown }>)
    if (r && r.isolated === true && r.path && typeof r.agent === 'string' && typeof r.branch === 'string')
      out[r.agent] = r.branch;
  return out;
}

export function memberProblem(team: Team, draft: MemberDraft, editing = ''): 'nameMissing' | 'nameTaken' | null {
  const name = draft.name.trim();
  if (!name) return 'nameMissing';
  const agents = Array.isArray(team.agents) ? team.agents : [];
  if (agents.some((a) => a.id !== editing && (a.name ?? '').trim().toLowerCase() === name.toLowerCase()))
    return 'nameTaken';
  return null;
}

function fields(draft: MemberDraft): Partial<Agent> {
  return {
    name: draft.name.trim(),
    role: draft.role.trim(),
    provider: draft.provider,
    model: draft.model.trim(),
    effort: draft.effort,
    permission: draft.permission,
    acp: draft.provider === 'acp' ? draft.acp.trim() : '',
  };
}

function withBoss(team: Team, id: string, boss: boolean): Team {
  if (boss) return { ...team, boss_id: id };
  return team.boss_id === id ? { ...team, boss_id: '' } : team;
}

// A new member; the first of a project leads it unless the owner said otherwise.
export function addMember(config: Config, teamId: string, draft: MemberDraft): { config: Config; id: string } {
  let id = '';
  const teams = teamsOf(config).map((t) => {
    if (t.id !== teamId) return t;
    const agents = Array.isArray(t.agents) ? t.agents : [];
    id = makeId(
      draft.name,
      agents.map((a) => a.id),
      'member',
    );
    // The workspace is made afterwards by `set_isolated`, which sets `isolated` once it exists.
    const agent: Agent = {
      id,
      ...fields(draft),
      isolated: false,
      color: COLORS[agents.length % COLORS.length],
    } as Agent;
    const boss = draft.boss || (agents.length === 0 && !t.boss_id);
    return withBoss({ ...t, agents: [...agents, agent] }, id, boss);
  });
  return { config: { ...config, teams }, id };
}

// The desk keeps a member's workspace as it is on a save; `set_isolated` changes it.
export function updateMember(config: Config, teamId: string, id: string, draft: MemberDraft): Config {
  const teams = teamsOf(config).map((t) => {
    if (t.id !== teamId) return t;
    const agents = (Array.isArray(t.agents) ? t.agents : []).map((a) => (a.id === id ? { ...a, ...fields(draft) } : a));
    return withBoss({ ...t, agents }, id, draft.boss);
  });
  return { ...config, teams };
}

export function removeMember(config: Config, teamId: string, id: string): Config {
  const teams = teamsOf(config).map((t) => {
    if (t.id !== teamId) return t;
    const agents = (Array.isArray(t.agents) ? t.agents : []).filter((a) => a.id !== id);
    return withBoss({ ...t, agents }, id, false);
  });
  return { ...config, teams };
}

export function updateSettings(config: Config, change: Partial<Settings>): Config {
  return { ...config, settings: { ...(config.settings ?? {}), ...change } };
}

// A whole number from a form field: blank is 0, anything else must be a whole number ≥ 0.
export function wholeNumber(text: string): number | null {
  const t = text.trim();
  if (t === '') return 0;
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return Number.isSafeInteger(n) ? n : null;
}
