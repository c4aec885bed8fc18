import { describe, expect, it } from 'vitest';
import {
  addMember,
  addProject,
  expandHome,
  folderLine,
  homeOf,
  makeId,
  memberDraft,
  memberProblem,
  projectProblem,
  removeMember,
  removeProject,
  updateMember,
  updateSettings,
  wholeNumber,
  workspaceBranches,
  workspaceChange,
} from './setup';
import type { Agent, Config } from './types';

const base: Config = {
  settings: { lang: 'th', keys: { 'go-home': 'Ctrl+H' } },
  teams: [
    {
      id: 'shop',
      name: 'Shop',
      cwd: '/home/owner/shop',
      boss_id: 'lead',
      rules: 'be kind',
      agents: [
        { id: 'lead', name: 'Pim', provider: 'claude', session_id: 's-1', allowed_tools: ['Bash'] },
        { id: 'api', name: 'Korn', provider: 'codex', isolated: true, cwd: '/home/owner/shop-api' },
      ],
    },
  ],
  mcp_servers: [{ id: 'm' }],
};

describe('ids', () => {
  it.each([
    ['Lotus Web Shop', [], 'lotus-web-shop'],
    ['Lotus Web Shop', ['lotus-web-shop'], 'lotus-web-shop-2'],
    ['ร้านค้า', [], 'project'],
    ['../../etc', [], 'etc'],
    ['  ', ['project'], 'project-2'],
  ])('makeId(%j, %j) is %j', (name, taken, id) => {
    expect(makeId(name, taken as string[], 'project')).toBe(id);
  });
});

describe('projects', () => {
  it.each([
    [{ name: '', cwd: '/home/x/a' }, 'nameMissing'],
    [{ name: 'A', cwd: ' ' }, 'folderMissing'],
    [{ name: 'A', cwd: 'projects/a' }, 'folderNotFull'],
    [{ name: 'A', cwd: '/home/owner/shop/' }, 'folderTaken'],
    [{ name: 'A', cwd: '~/a' }, 'folderNotFull'],
    [{ name: 'A', cwd: '/home/owner/new' }, null],
  ])('the draft %j is refused as %j', (draft, problem) => {
    expect(projectProblem(base, draft)).toBe(problem);
  });

  it('a project keeps its own folder when edited', () => {
    expect(projectProblem(base, { name: 'Shop', cwd: '/home/owner/shop' }, 'shop')).toBeNull();
  });

  it('adds a project with a new id and keeps everything else', () => {
    const { config, id } = addProject(base, { name: ' Shop ', cwd: '/home/owner/shop2' });
    expect(id).toBe('shop-2');
    expect(config.teams?.[1]).toEqual({
      id: 'shop-2',
      name: 'Shop',
      cwd: '/home/owner/shop2',
      boss_id: '',
      agents: [],
    });
    expect(config.teams?.[0]).toBe(base.teams?.[0]);
    expect(config.settings).toBe(base.settings);
    expect(config.mcp_servers).toBe(base.mcp_servers);
  });

  it('removes only the named project', () => {
    expect(removeProject(base, 'shop').teams).toEqual([]);
    expect(removeProject(base, 'nope').teams).toEqual(base.teams);
  });

  it.each([
    ['~/Projects/a', '/home/owner/Projects/a'],
    ['~', '/home/owner'],
    ['/srv/a', '/srv/a'],
  ])('expandHome(%j) is %j', (path, full) => {
    expect(expandHome(path, homeOf('/home/owner/.local/share/molvane'))).toBe(full);
  });

  it('without a known home a "~" path goes to the desk as typed', () => {
    expect(expandHome('~/a', homeOf('/tmp/molvane-e2e-1'))).toBe('~/a');
  });
});

describe('members', () => {
  const team = () => base.teams![0];

  it('the first member of a project leads it', () => {
    const { config } = addProject(base, { name: 'New', cwd: '/home/owner/new' });
    const { config: next, id } = addMember(config, 'new', { ...memberDraft(undefined), name: 'Ned', boss: false });
    const added = next.teams!.find((t) => t.id === 'new')!;
    expect(id).toBe('ned');
    expect(added.boss_id).toBe('ned');
    expect(added.agents?.[0]).toMatchObject({ id: 'ned', name: 'Ned', provider: 'claude', isolated: false });
  });

  it('a later member becomes boss only when asked', () => {
    const { config, id } = addMember(base, 'shop', {
      ...memberDraft(team()),
      name: 'Mali',
      provider: 'gemini',
      boss: false,
    });
    expect(config.teams![0].boss_id).toBe('lead');
    const { config: bossed } = addMember(base, 'shop', { ...memberDraft(team()), name: 'Mali', boss: true });
    expect(bossed.teams![0].boss_id).toBe(id);
  });

  it('an edit changes the form fields and keeps what the desk owns', () => {
    const lead = team().agents![0];
    const draft = { ...memberDraft(team(), lead), model: ' claude-opus-4 ', effort: 'high' };
    expect(draft.boss).toBe(true);
    const edited = updateMember(base, 'shop', 'lead', { ...draft, boss: false }).teams![0];
    expect(edited.agents![0]).toEqual({
      ...lead,
      name: 'Pim',
      role: '',
      provider: 'claude',
      model: 'claude-opus-4',
      effort: 'high',
      permission: '',
      acp: '',
    });
    expect(edited.boss_id).toBe('');
    expect(edited.rules).toBe('be kind');
  });

  it('the workspace is asked of the desk only when the box differs from what the member has', () => {
    const draft = memberDraft(undefined);
    const ticked = { ...draft, name: 'Nia', isolated: true };
    expect(addMember(base, 'shop', ticked).config.teams![0].agents!.at(-1)!.isolated).toBe(false);
    const inTree = { id: 'api', name: 'Korn', isolated: true, cwd: '/wt/korn' } as Agent;
    const noTree = { id: 'api', name: 'Korn', isolated: true, cwd: '' } as Agent;
    const shared = { id: 'api', name: 'Korn', isolated: false } as Agent;
    expect(memberDraft(team(), noTree).isolated).toBe(false);
    const cases: [Agent | undefined, boolean, 'on' | 'off' | null][] = [
      [undefined, true, 'on'],
      [undefined, false, null],
      [shared, true, 'on'],
      [shared, false, null],
      [inTree, true, null],
      [inTree, false, 'off'],
      [noTree, true, 'on'],
      [noTree, false, null],
    ];
    for (const [agent, isolated, change] of cases) expect(workspaceChange(agent, { ...draft, isolated })).toBe(change);
  });

  it("a member's row names its branch only when its worktree exists", () => {
    const answer = {
      base: 'main',
      members: [
        { agent: 'nia', isolated: true, branch: 'molvane/Nia', path: '/wt/t1/Nia' },
        { agent: 'korn', isolated: true, branch: 'molvane/Korn', path: '' },
        { agent: 'pim', isolated: false, branch: 'molvane/Pim', path: '' },
      ],
    };
    expect(workspaceBranches(answer)).toEqual({ nia: 'molvane/Nia' });
    expect(workspaceBranches('Project not found')).toEqual({});
    expect(workspaceBranches(null)).toEqual({});
  });

  it('removing the boss leaves the project without one', () => {
    const t = removeMember(base, 'shop', 'lead').teams![0];
    expect(t.agents!.map((a) => a.id)).toEqual(['api']);
    expect(t.boss_id).toBe('');
    expect(removeMember(base, 'shop', 'api').teams![0].boss_id).toBe('lead');
  });

  it.each([
    ['', 'nameMissing'],
    ['pim', 'nameTaken'],
    ['Mali', null],
  ])('the member name %j is refused as %j', (name, problem) => {
    expect(memberProblem(team(), { ...memberDraft(team()), name })).toBe(problem);
  });

  it('a member keeps its own name when edited', () => {
    expect(memberProblem(team(), { ...memberDraft(team()), name: 'Pim' }, 'lead')).toBeNull();
  });
});

describe('settings and numbers', () => {
  it('a settings change keeps the other settings', () => {
    expect(updateSettings(base, { theme: 'dark' }).settings).toEqual({
      lang: 'th',
      keys: { 'go-home': 'Ctrl+H' },
      theme: 'dark',
    });
  });

  it.each([
    ['', 0],
    [' 42 ', 42],
    ['-1', null],
    ['1.5', null],
    ['1e3', null],
    ['99999999999999999999', null],
  ])('wholeNumber(%j) is %j', (text, n) => {
    expect(wholeNumber(text)).toBe(n);
  });
});

describe('folderLine', () => {
  const answer = (state: string, text: string) => ({ state, text });
  it("shows the desk's word only for the path now typed", () => {
    const cases: Array<[string, { path: string; answer: unknown } | null, ReturnType<typeof folderLine>]> = [
      [
        '/p/shop',
        { path: '/p/shop', answer: answer('git', 'exists, a git repository') },
        { state: 'git', text: 'exists, a git repository' },
      ],
      [
        ' /p/shop ',
        { path: '/p/shop', answer: answer('missing', 'will be created') },
        { state: 'missing', text: 'will be created' },
      ],
      [
        '/etc/x',
        { path: '/etc/x', answer: answer('refused', 'not allowed: a system folder') },
        { state: 'refused', text: 'not allowed: a system folder' },
      ],
      // Typing went on: the answer is for the path before.
      ['/p/shop2', { path: '/p/shop', answer: answer('folder', 'exists, empty') }, null],
      ['', { path: '', answer: answer('refused', 'x') }, null],
      ['/p', null, null],
      ['/p', { path: '/p', answer: answer('odd', 'x') }, null],
      ['/p', { path: '/p', answer: null }, null],
      ['/p', { path: '/p', answer: answer('folder', '') }, null],
    ];
    for (const [typed, checked, want] of cases) expect(folderLine(typed, checked), typed).toEqual(want);
  });
});
