// Menu ids the page answers beyond choosing a view or opening a settings dialog: the palette, the
// Code view's side bar and bottom panel, the problem report and the product's site. The Code view hears its toggles
// as the page-wide event `molvane-code-toggle` (detail 'side' or 'panel').
import { matchesKeys, type KeyPress, type Shortcut } from './nav';

export type PageAction = 'palette' | 'toggle-side' | 'toggle-panel' | 'help-report' | 'help-site';
const PAGE_ACTIONS = new Set<string>(['palette', 'toggle-side', 'toggle-panel', 'help-report', 'help-site']);

export function pageActionOfMenu(payload: unknown): PageAction | null {
  return typeof payload === 'string' && PAGE_ACTIONS.has(payload) ? (payload as PageAction) : null;
}

export function pageActionOfPress(shortcuts: Shortcut[], press: KeyPress): PageAction | null {
  for (const s of shortcuts) if (PAGE_ACTIONS.has(s.id) && matchesKeys(s.keys, press)) return s.id as PageAction;
  return null;
}

export type CodePart = 'side' | 'panel';
const CODE_TOGGLE = 'molvane-code-toggle';

export function requestCodeToggle(part: CodePart, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<CodePart>(CODE_TOGGLE, { detail: part }));
}

// Calls `handler` for each toggle until the returned function is called.
export function onCodeToggle(handler: (part: CodePart) => void, target: EventTarget = window): () => void {
  const listener = (e: Event) => {
    const part = (e as CustomEvent<unknown>).detail;
    if (part === 'side' || part === 'panel') handler(part);
  };
  target.addEventListener(CODE_TOGGLE, listener);
  return () => target.removeEventListener(CODE_TOGGLE, listener);
}

// A menu id run from inside the page (the palette) rather than from the window's menu: the page's
// own listeners of such ids hear it as `molvane-menu`, detail the id.
const MENU_RUN = 'molvane-menu';

export function announceMenuRun(id: string, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<string>(MENU_RUN, { detail: id }));
}

export function onMenuRun(handler: (id: string) => void, target: EventTarget = window): () => void {
  const listener = (e: Event) => {
    const id = (e as CustomEvent<unknown>).detail;
    if (typeof id === 'string' && id) handler(id);
  };
  target.addEventListener(MENU_RUN, listener);
  return () => target.removeEventListener(MENU_RUN, listener);
}

// Menu ids the Code view answers (a panel to show, quick open, search): chosen from another view,
// they show the Code view first.
const CODE_MENU = new Set<string>(['quick-open', 'find-in-project', 'source-control', 'terminal', 'run']);

export function codeMenuOf(payload: unknown): string | null {
  return typeof payload === 'string' && CODE_MENU.has(payload) ? payload : null;
}

export function codeMenuOfPress(shortcuts: Shortcut[], press: KeyPress): string | null {
  for (const s of shortcuts) if (CODE_MENU.has(s.id) && matchesKeys(s.keys, press)) return s.id;
  return null;
}

// Menu ids for the file on show in the Code view: they do nothing while another view is shown (the
// view answers their keys itself).
const CODE_FILE_MENU = new Set<string>(['save', 'close-tab']);

export function codeFileMenuOf(payload: unknown): string | null {
  return typeof payload === 'string' && CODE_FILE_MENU.has(payload) ? payload : null;
}

// "New Task for a Member…" shows the task board with a new task's form open.
export function isNewTaskMenu(payload: unknown): boolean {
  return payload === 'new-task';
}

export function newTaskOfPress(shortcuts: Shortcut[], press: KeyPress): boolean {
  return shortcuts.some((s) => s.id === 'new-task' && matchesKeys(s.keys, press));
}

// The Code view closes the tab on show when asked; one with unsaved edits asks first.
const CLOSE_TAB = 'molvane-close-tab';

export function requestCloseTab(target: EventTarget = window): void {
  target.dispatchEvent(new Event(CLOSE_TAB));
}

export function onCloseTab(handler: () => void, target: EventTarget = window): () => void {
  target.addEventListener(CLOSE_TAB, handler);
  return () => target.removeEventListener(CLOSE_TAB, handler);
}
