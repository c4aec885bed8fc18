// Which view is shown: chosen by the menu ids (the `menu` event, the keys from `shortcuts`) and by
// the page's own tabs.

export type ViewId =
  'home' | 'chat' | 'orbit' | 'tasks' | 'usage' | 'mcp' | 'memory' | 'design' | 'accounts' | 'code' | 'data';

// Menu items that choose a view, and the view each picks.
export const VIEW_MENU: Record<string, ViewId> = {
  'go-home': 'home',
  'go-chat': 'chat',
  'go-orbit': 'orbit',
  'go-tasks': 'tasks',
  'go-usage': 'usage',
  'go-code': 'code',
  'go-data': 'data',
  'go-accounts': 'accounts',
  'go-mcp': 'mcp',
  'go-design': 'design',
};

export function viewOfMenu(payload: unknown): ViewId | null {
  return typeof payload === 'string' && payload in VIEW_MENU ? VIEW_MENU[payload] : null;
}

export interface Shortcut {
  id: string;
  keys: string;
}

export function asShortcuts(value: unknown): Shortcut[] {
  if (!Array.isArray(value)) return [];
  const out: Shortcut[] = [];
  for (const e of value) {
    if (e && typeof e === 'object' && typeof e.id === 'string' && typeof e.keys === 'string' && e.keys.trim())
      out.push({ id: e.id, keys: e.keys });
  }
  return out;
}

export interface KeyPress {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

const KEY_NAMES: Record<string, string> = {
  backquote: '`',
  minus: '-',
  equal: '=',
  plus: '+',
  comma: ',',
  period: '.',
  slash: '/',
  backslash: '\\',
  semicolon: ';',
  quote: "'",
  bracketleft: '[',
  bracketright: ']',
  space: ' ',
  esc: 'escape',
  return: 'enter',
  up: 'arrowup',
  down: 'arrowdown',
  left: 'arrowleft',
  right: 'arrowright',
  del: 'delete',
};

// The key a press stands for, free of the keyboard layout where the physical key says more
// (a Thai layout gives "ๅ" for the key of "1").
function pressedKey(press: KeyPress): string {
  const code = press.code ?? '';
  if (/^Digit\d$/.test(code)) return code.slice(5);
  if (/^Key[A-Z]$/.test(code)) return code.slice(3).toLowerCase();
  if (code === 'Backquote') return '`';
  if (code === 'Comma') return ',';
  if (code === 'Slash') return '/';
  return press.key.toLowerCase();
}

// Whether a press matches menu-accelerator text such as "CmdOrCtrl+Shift+N".
export function matchesKeys(keys: string, press: KeyPress): boolean {
  const parts = keys.split('+').map((p) => p.trim().toLowerCase());
  if (parts.length === 0 || parts.some((p) => p === '')) return false;
  let ctrl = false;
  let meta = false;
  let alt = false;
  let shift = false;
  let cmdOrCtrl = false;
  for (const mod of parts.slice(0, -1)) {
    if (mod === 'cmdorctrl' || mod === 'commandorcontrol') cmdOrCtrl = true;
    else if (mod === 'ctrl' || mod === 'control') ctrl = true;
    else if (mod === 'cmd' || mod === 'command' || mod === 'super' || mod === 'meta') meta = true;
    else if (mod === 'alt' || mod === 'option') alt = true;
    else if (mod === 'shift') shift = true;
    else return false;
  }
  // On Linux CmdOrCtrl is Control.
  if (cmdOrCtrl) ctrl = true;
  if (press.ctrlKey !== ctrl || press.metaKey !== meta || press.altKey !== alt || press.shiftKey !== shift)
    return false;
  const want = parts[parts.length - 1];
  return (KEY_NAMES[want] ?? want) === pressedKey(press);
}

// Menu items that open a dialog.
export type ActionId =
  'new-project' | 'settings' | 'shortcuts' | 'themes' | 'account' | 'check-update' | 'help-request' | 'help-whatsnew';
const ACTIONS = new Set<string>([
  'new-project',
  'settings',
  'shortcuts',
  'themes',
  'account',
  'check-update',
  'help-request',
  'help-whatsnew',
]);

export function actionOfMenu(payload: unknown): ActionId | null {
  return typeof payload === 'string' && ACTIONS.has(payload) ? (payload as ActionId) : null;
}

export function actionOfPress(shortcuts: Shortcut[], press: KeyPress): ActionId | null {
  for (const s of shortcuts) if (ACTIONS.has(s.id) && matchesKeys(s.keys, press)) return s.id as ActionId;
  return null;
}

// The view a press picks among the shortcuts in effect, if any.
export function viewOfPress(shortcuts: Shortcut[], press: KeyPress): ViewId | null {
  for (const s of shortcuts) if (s.id in VIEW_MENU && matchesKeys(s.keys, press)) return VIEW_MENU[s.id];
  return null;
}
