import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { openItem, pageCommands, runCommand, type Reach } from './pageActions';
import type { PaletteItem } from './palette';
import { en } from './texts';

// The page-wide events go to a stand-in window.
const page = new EventTarget();
beforeAll(() => void ((globalThis as { window?: unknown }).window = page));
afterAll(() => void delete (globalThis as { window?: unknown }).window);

function reach(team = 'shop') {
  const calls: unknown[][] = [];
  const note =
    (name: string) =>
    (...args: unknown[]) =>
      void calls.push([name, ...args]);
  const invoke = vi.fn(async (name: string) => (name === 'export_history' ? '/p/.molvane/history.jsonl' : null));
  const r: Reach = {
    ipc: { invoke, listen: () => () => {} } as unknown as Reach['ipc'],
    texts: en,
    team,
    setView: note('view'),
    setTeam: note('team'),
    openRoom: note('room'),
    openAppSettings: note('app'),
    openDoctor: note('doctor'),
    onAction: note('action'),
    onPageAction: note('page'),
    tell: async (job) => void calls.push(['told', await job()]),
  };
  return { r, calls, invoke };
}

const item = (over: Partial<PaletteItem>): PaletteItem => ({
  key: 'k',
  kind: 'command',
  title: '',
  detail: '',
  also: [],
  ...over,
});

describe('runCommand', () => {
  it.each([
    ['go-tasks', [['view', 'tasks']]],
    ['new-project', [['action', 'new-project']]],
    ['toggle-side', [['page', 'toggle-side']]],
    ['page-memory', [['view', 'memory']]],
    ['page-app-settings', [['app']]],
    ['page-doctor', [['doctor']]],
    ['page-backup', [['action', 'account']]],
    ['help-whatsnew', [['action', 'help-whatsnew']]],
    ['help-site', [['page', 'help-site']]],
  ])('%s does what the menu would', (id, want) => {
    const { r, calls } = reach();
    runCommand(id, r);
    expect(calls).toEqual(want);
  });

  it('tells where the history went, and page listeners hear every id', async () => {
    const { r, calls, invoke } = reach();
    const heard: string[] = [];
    page.addEventListener('molvane-menu', (e) => heard.push((e as CustomEvent<string>).detail));
    runCommand('page-export-history', r);
    runCommand('terminal', r);
    await vi.waitFor(() => expect(calls).toEqual([['told', 'History copied to /p/.molvane/history.jsonl']]));
    expect(invoke).toHaveBeenCalledWith('export_history', { team: 'shop' });
    expect(heard).toEqual(['page-export-history', 'terminal']);
  });

  it('offers the export only with a project chosen', () => {
    expect(pageCommands(en, '').map((c) => c.id)).not.toContain('page-export-history');
    expect(pageCommands(en, 'shop').map((c) => c.id)).toContain('page-export-history');
  });
});

describe('openItem', () => {
  it('opens the room on a project or member and the board on a task', () => {
    const { r, calls } = reach();
    openItem(item({ kind: 'project', team: 'blog' }), r);
    openItem(item({ kind: 'member', team: 'shop', member: 'dev' }), r);
    openItem(item({ kind: 'task', team: 'shop', task: 3 }), r);
    expect(calls).toEqual([
      ['room', 'blog', undefined],
      ['room', 'shop', 'dev'],
      ['team', 'shop'],
      ['view', 'tasks'],
    ]);
  });

  it('asks the Code view for a file', () => {
    const { r } = reach();
    const asked: unknown[] = [];
    page.addEventListener('molvane-open-file', (e) => asked.push((e as CustomEvent).detail));
    openItem(item({ kind: 'file', team: 'shop', path: 'src/a.ts' }), r);
    expect(asked).toEqual([{ team: 'shop', path: 'src/a.ts' }]);
  });
});
