import { describe, expect, it } from 'vitest';
import {
  announceMenuRun,
  codeFileMenuOf,
  codeMenuOf,
  codeMenuOfPress,
  isNewTaskMenu,
  newTaskOfPress,
  onCloseTab,
  requestCloseTab,
  onCodeToggle,
  onMenuRun,
  pageActionOfMenu,
  pageActionOfPress,
  requestCodeToggle,
} from './pageMenu';

const press = (key: string, code: string, ctrl = true) => ({
  key,
  code,
  ctrlKey: ctrl,
  metaKey: false,
  altKey: false,
  shiftKey: false,
});

describe('page menu ids', () => {
  it.each([
    ['palette', 'palette'],
    ['toggle-side', 'toggle-side'],
    ['toggle-panel', 'toggle-panel'],
    ['help-report', 'help-report'],
    ['go-home', null],
    [7, null],
  ])('%s gives %s', (payload, want) => {
    expect(pageActionOfMenu(payload)).toBe(want);
  });

  it('follows the keys in effect, on any layout', () => {
    const keys = [
      { id: 'palette', keys: 'CmdOrCtrl+K' },
      { id: 'toggle-side', keys: 'CmdOrCtrl+B' },
    ];
    expect(pageActionOfPress(keys, press('k', 'KeyK'))).toBe('palette');
    expect(pageActionOfPress(keys, press('ิ', 'KeyB'))).toBe('toggle-side');
    expect(pageActionOfPress(keys, press('k', 'KeyK', false))).toBeNull();
    expect(pageActionOfPress([{ id: 'go-home', keys: 'CmdOrCtrl+K' }], press('k', 'KeyK'))).toBeNull();
  });

  it('tells the Code view which part to toggle, and listeners of menu runs the id', () => {
    const target = new EventTarget();
    const parts: string[] = [];
    const ids: string[] = [];
    const off = onCodeToggle((p) => parts.push(p), target);
    const offRun = onMenuRun((id) => ids.push(id), target);
    requestCodeToggle('side', target);
    requestCodeToggle('panel', target);
    target.dispatchEvent(new CustomEvent('molvane-code-toggle', { detail: 'other' }));
    announceMenuRun('terminal', target);
    off();
    offRun();
    requestCodeToggle('side', target);
    announceMenuRun('run', target);
    expect(parts).toEqual(['side', 'panel']);
    expect(ids).toEqual(['terminal']);
  });
});

describe("the Code view's menu ids", () => {
  it.each([
    ['terminal', 'terminal'],
    ['source-control', 'source-control'],
    ['quick-open', 'quick-open'],
    ['toggle-panel', null], // the page's own toggle, heard by the view as its event
    ['save', null], // only the view on show saves
    ['go-code', null],
  ])('%s gives %s', (payload, want) => {
    expect(codeMenuOf(payload)).toBe(want);
  });

  it("takes the owner's keys for an entry, not another entry's", () => {
    const shortcuts = [
      { id: 'terminal', keys: 'Ctrl+`' },
      { id: 'palette', keys: 'CmdOrCtrl+K' },
    ];
    expect(codeMenuOfPress(shortcuts, press('`', 'Backquote'))).toBe('terminal');
    expect(codeMenuOfPress(shortcuts, press('k', 'KeyK'))).toBe(null);
  });
});

describe('the file and task entries', () => {
  it.each([
    ['save', 'save'],
    ['close-tab', 'close-tab'],
    ['quick-open', null], // shows the Code view from anywhere instead
    [7, null],
  ])('%s is the file on show entry %s', (payload, want) => {
    expect(codeFileMenuOf(payload)).toBe(want);
  });

  it('opens a new task by the menu id or its keys', () => {
    expect(isNewTaskMenu('new-task')).toBe(true);
    expect(isNewTaskMenu('go-tasks')).toBe(false);
    const shortcuts = [{ id: 'new-task', keys: 'CmdOrCtrl+Shift+N' }];
    expect(newTaskOfPress(shortcuts, { ...press('N', 'KeyN'), shiftKey: true })).toBe(true);
    expect(newTaskOfPress(shortcuts, press('n', 'KeyN'))).toBe(false);
  });

  it('hands Close Tab to the listener until it stops', () => {
    const target = new EventTarget();
    let heard = 0;
    const off = onCloseTab(() => heard++, target);
    requestCloseTab(target);
    off();
    requestCloseTab(target);
    expect(heard).toBe(1);
  });
});
