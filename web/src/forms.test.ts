import { describe, expect, it } from 'vitest';
import { pressText } from './forms/AppSettings';
import { applyDraft } from './forms/projectDraft';
import { actionOfMenu, actionOfPress } from './nav';
import type { Config } from './types';

const config: Config = {
  settings: { context_cap: 200000, gather_secs: 5, theme: 'dark' },
  teams: [
    {
      id: 'p',
      name: 'P',
      cwd: '/srv/p',
      deploy: { staging_url: 'https://s.example' },
      dbs: [{ id: 'db' }],
      agents: [],
    },
  ],
};

const draft = {
  name: ' P2 ',
  cwd: '/srv/p2',
  brief: 'A shop',
  rules: 'tests first',
  run_cmd: ' npm run dev ',
  check_cmd: 'npm test',
  staging_cmd: 'make staging',
  live_cmd: '',
  rollback_cmd: '',
  access: 'files',
  budget_day: '1000',
  budget_month: '',
  autopilot: true,
  autopilot_max: '5',
  context_cap: '120000',
  gather_secs: '3',
};

describe('the project settings form', () => {
  it('writes its fields into the project and the two settings, keeping the rest', () => {
    const out = applyDraft(config, 'p', draft);
    if (!('config' in out)) throw new Error('refused');
    const team = out.config.teams![0];
    expect(team).toMatchObject({
      name: 'P2',
      cwd: '/srv/p2',
      brief: 'A shop',
      run_cmd: 'npm run dev',
      access: 'files',
      budget_day: 1000,
      budget_month: 0,
      autopilot: true,
      autopilot_max: 5,
      deploy: { staging_url: 'https://s.example', staging_cmd: 'make staging', live_cmd: '', rollback_cmd: '' },
      dbs: [{ id: 'db' }],
    });
    expect(out.config.settings).toEqual({ context_cap: 120000, gather_secs: 3, theme: 'dark' });
  });

  it.each([
    ['budget_day', '-5'],
    ['context_cap', '12.5'],
    ['gather_secs', 'soon'],
  ])('refuses %s = %j', (key, value) => {
    expect(applyDraft(config, 'p', { ...draft, [key]: value })).toEqual({ bad: key });
  });
});

describe('shortcut keys', () => {
  const press = (
    key: string,
    code: string,
    mods: Partial<{ ctrlKey: boolean; shiftKey: boolean; altKey: boolean; metaKey: boolean }> = {},
  ) => ({
    key,
    code,
    ctrlKey: false,
    shiftKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });

  it.each([
    [press('n', 'KeyN', { ctrlKey: true }), 'CmdOrCtrl+N'],
    [press('ท', 'KeyK', { ctrlKey: true, shiftKey: true }), 'CmdOrCtrl+Shift+K'],
    [press('ๅ', 'Digit1', { altKey: true }), 'Alt+1'],
    [press('F5', 'F5'), 'F5'],
    [press('Control', 'ControlLeft', { ctrlKey: true }), ''],
  ])('a press is written as %j', (p, text) => {
    expect(pressText(p)).toBe(text);
  });

  it('the menu items and keys of the dialogs pick them', () => {
    expect(actionOfMenu('new-project')).toBe('new-project');
    expect(actionOfMenu('go-home')).toBeNull();
    expect(actionOfMenu('help-request')).toBe('help-request');
    const shortcuts = [
      { id: 'new-project', keys: 'CmdOrCtrl+N' },
      { id: 'settings', keys: 'CmdOrCtrl+,' },
    ];
    expect(actionOfPress(shortcuts, press('n', 'KeyN', { ctrlKey: true }))).toBe('new-project');
    expect(actionOfPress(shortcuts, press(',', 'Comma', { ctrlKey: true }))).toBe('settings');
    expect(actionOfPress(shortcuts, press('n', 'KeyN'))).toBeNull();
  });
});
