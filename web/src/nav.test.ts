import { describe, expect, it } from 'vitest';
import { actionOfMenu, asShortcuts, matchesKeys, viewOfMenu, viewOfPress, type KeyPress } from './nav';
import { codeFileMenuOf, codeMenuOf, isNewTaskMenu, pageActionOfMenu } from './pageMenu';

function press(key: string, mods: Partial<KeyPress> = {}, code?: string): KeyPress {
  return { key, code, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods };
}

describe('menu ids', () => {
  it.each([
    ['go-home', 'home'],
    ['go-chat', 'chat'],
    ['go-tasks', 'tasks'],
    ['go-orbit', 'orbit'],
    ['go-design', 'design'],
    ['go-accounts', 'accounts'],
    ['go-code', 'code'],
    ['go-data', 'data'],
    ['go-run', null], // no such menu item
    [7, null],
    [null, null],
  ])('%j → %j', (payload, view) => expect(viewOfMenu(payload)).toBe(view));
});

describe('keys', () => {
  it.each([
    ['CmdOrCtrl+1', press('1', { ctrlKey: true }, 'Digit1'), true],
    ['CmdOrCtrl+1', press('ๅ', { ctrlKey: true }, 'Digit1'), true], // Thai layout, same key
    ['CmdOrCtrl+1', press('1', {}, 'Digit1'), false],
    ['CmdOrCtrl+1', press('1', { ctrlKey: true, shiftKey: true }, 'Digit1'), false],
    ['CmdOrCtrl+1', press('1', { metaKey: true }, 'Digit1'), false],
    ['Ctrl+Shift+N', press('N', { ctrlKey: true, shiftKey: true }, 'KeyN'), true],
    ['Ctrl+`', press('`', { ctrlKey: true }, 'Backquote'), true],
    ['Ctrl+Backquote', press('`', { ctrlKey: true }, 'Backquote'), true],
    ['Alt+F4', press('F4', { altKey: true }), true],
    ['Hyper+1', press('1', { ctrlKey: true }, 'Digit1'), false],
    ['Ctrl+', press('+', { ctrlKey: true }), false],
  ])('%s against %j', (keys, p, expected) => expect(matchesKeys(keys, p)).toBe(expected));

  it('picks the view of the keys in effect, ignoring entries without keys', () => {
    const shortcuts = asShortcuts([
      { id: 'go-home', keys: 'CmdOrCtrl+0' },
      { id: 'go-chat', keys: 'Ctrl+Alt+C' },
      { id: 'palette', keys: 'CmdOrCtrl+K' },
      { id: 'go-tasks', keys: '' },
      { id: 3 },
    ]);
    expect(shortcuts.map((s) => s.id)).toEqual(['go-home', 'go-chat', 'palette']);
    expect(viewOfPress(shortcuts, press('c', { ctrlKey: true, altKey: true }, 'KeyC'))).toBe('chat');
    expect(viewOfPress(shortcuts, press('0', { ctrlKey: true }, 'Digit0'))).toBe('home');
    expect(viewOfPress(shortcuts, press('1', { ctrlKey: true }, 'Digit1'))).toBeNull();
    expect(viewOfPress(shortcuts, press('k', { ctrlKey: true }, 'KeyK'))).toBeNull();
  });
});

describe('the menu catalogue', () => {
  // Every entry of the desk's menu leads somewhere in the page; quit is the desk's own.
  it.each([
    'check-update',
    'settings',
    'account',
    'new-project',
    'new-task',
    'quick-open',
    'save',
    'close-tab',
    'find-in-project',
    'palette',
    'toggle-side',
    'toggle-panel',
    'source-control',
    'themes',
    'go-home',
    'go-chat',
    'go-orbit',
    'go-tasks',
    'go-usage',
    'go-code',
    'go-data',
    'go-design',
    'go-accounts',
    'go-mcp',
    'terminal',
    'run',
    'shortcuts',
    'help-whatsnew',
    'help-report',
    'help-request',
    'help-site',
  ])('%s leads somewhere in the page', (id) => {
    const reached = viewOfMenu(id) ?? actionOfMenu(id) ?? pageActionOfMenu(id) ?? codeMenuOf(id) ?? codeFileMenuOf(id);
    expect(reached !== null || isNewTaskMenu(id)).toBe(true);
  });
});
