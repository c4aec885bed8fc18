// Design Mode's data: the live page's picture as the desk answers it, mapping the owner's pointer
// from the shown picture to the page, the queue of acts sent one at a time, and the picks with the
// owner's notes.

export interface PageView {
  png: string;
  url: string;
  title: string;
  size: string;
  w: number;
  h: number;
  console: string[];
}

export const PAGE_SIZES = ['desktop', 'tablet', 'phone'] as const;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

export function asPageView(value: unknown): PageView | null {
  if (!isObject(value) || typeof value.png !== 'string' || num(value.w) <= 0 || num(value.h) <= 0) return null;
  return {
    png: value.png,
    url: str(value.url),
    title: str(value.title),
    size: str(value.size),
    w: num(value.w),
    h: num(value.h),
    console: Array.isArray(value.console) ? value.console.filter((l): l is string => typeof l === 'string') : [],
  };
}

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

// A point on the shown picture (client pixels) in the page's CSS pixels; null outside the picture.
export function toPage(
  point: { x: number; y: number },
  shown: Rect,
  page: { w: number; h: number },
): { x: number; y: number } | null {
  if (shown.width <= 0 || shown.height <= 0) return null;
  const fx = (point.x - shown.left) / shown.width;
  const fy = (point.y - shown.top) / shown.height;
  if (fx < 0 || fy < 0 || fx > 1 || fy > 1) return null;
  return { x: Math.round(fx * page.w), y: Math.round(fy * page.h) };
}

// A box of the page (CSS pixels) as percentages of the shown picture, cut to the picture.
export function boxOnShown(
  box: { x: number; y: number; w: number; h: number },
  page: { w: number; h: number },
): { left: number; top: number; width: number; height: number } | null {
  if (page.w <= 0 || page.h <= 0) return null;
  const x0 = Math.max(0, box.x);
  const y0 = Math.max(0, box.y);
  const x1 = Math.min(page.w, box.x + box.w);
  const y1 = Math.min(page.h, box.y + box.h);
  if (x1 <= x0 || y1 <= y0) return null;
  const pct = (v: number, of: number) => (v / of) * 100;
  return { left: pct(x0, page.w), top: pct(y0, page.h), width: pct(x1 - x0, page.w), height: pct(y1 - y0, page.h) };
}

export interface Peek {
  label: string;
  x: number;
  y: number;
  w: number;
  h: number;
}

export function asPeek(value: unknown): Peek | null {
  if (!isObject(value) || typeof value.label !== 'string') return null;
  return { label: value.label, x: num(value.x), y: num(value.y), w: num(value.w), h: num(value.h) };
}

// ---- acts -------------------------------------------------------------------------------------

export type Act =
  | { act: 'click'; x: number; y: number }
  | { act: 'scroll'; x: number; y: number; dy: number }
  | { act: 'type'; text: string }
  | { act: 'key'; text: string }
  | { act: 'back' | 'reload' | 'view' }
  | { act: 'go' | 'size'; text: string };

// The keys the desk presses by name; any other single character is typed.
const NAMED_KEYS = new Set([
  'Enter',
  'Tab',
  'Escape',
  'Backspace',
  'Delete',
  'ArrowUp',
  'ArrowDown',
  'ArrowLeft',
  'ArrowRight',
  'Home',
  'End',
  'PageUp',
  'PageDown',
]);

// The act a key pressed on the picture stands for; null for keys left to the page around it
// (shortcuts with Ctrl, Alt or Meta, lone modifiers, and Shift+Tab, which leaves the picture).
export function actOfKey(e: {
  key: string;
  ctrlKey?: boolean;
  altKey?: boolean;
  metaKey?: boolean;
  shiftKey?: boolean;
}): Act | null {
  if (e.ctrlKey || e.altKey || e.metaKey || (e.shiftKey && e.key === 'Tab')) return null;
  if (NAMED_KEYS.has(e.key)) return { act: 'key', text: e.key };
  if ([...e.key].length === 1) return { act: 'type', text: e.key };
  return null;
}

// Acts wait their turn, one at the desk at a time; typing that waits is joined into one act, and
// scrolls at the same point add up, so a fast typist or wheel never builds a long line.
export function queueAct(queue: readonly Act[], next: Act): Act[] {
  const last = queue[queue.length - 1];
  if (last && last.act === 'type' && next.act === 'type')
    return [...queue.slice(0, -1), { act: 'type', text: last.text + next.text }];
  if (last && last.act === 'scroll' && next.act === 'scroll' && last.x === next.x && last.y === next.y)
    return [...queue.slice(0, -1), { ...last, dy: last.dy + next.dy }];
  return [...queue, next];
}

// Hover asks: at most one at the desk; while it is out only the newest point waits.
export interface PeekGate {
  busy: boolean;
  waiting: { x: number; y: number } | null;
}

export function offerPeek(
  gate: PeekGate,
  point: { x: number; y: number },
): { gate: PeekGate; send: { x: number; y: number } | null } {
  if (gate.busy) return { gate: { busy: true, waiting: point }, send: null };
  return { gate: { busy: true, waiting: null }, send: point };
}

export function peekAnswered(gate: PeekGate): { gate: PeekGate; send: { x: number; y: number } | null } {
  if (gate.waiting) return { gate: { busy: true, waiting: null }, send: gate.waiting };
  return { gate: { busy: false, waiting: null }, send: null };
}

// ---- picks ------------------------------------------------------------------------------------

export interface Pick {
  id: number;
  url: string;
  size: string;
  selector: string;
  tag: string;
  text: string;
  styles: Array<[string, string]>;
  sources: string[];
  crop: string;
}

export function asPick(value: unknown): Pick | null {
  if (!isObject(value) || typeof value.id !== 'number' || !Number.isInteger(value.id)) return null;
  const styles = Array.isArray(value.styles)
    ? value.styles
        .filter((s): s is [string, string] => Array.isArray(s) && typeof s[0] === 'string' && typeof s[1] === 'string')
        .map((s): [string, string] => [s[0], s[1]])
    : [];
  return {
    id: value.id,
    url: str(value.url),
    size: str(value.size),
    selector: str(value.selector),
    tag: str(value.tag),
    text: str(value.text),
    styles,
    sources: Array.isArray(value.sources) ? value.sources.filter((s): s is string => typeof s === 'string') : [],
    crop: str(value.crop),
  };
}

export function asPicks(value: unknown): Pick[] {
  return Array.isArray(value) ? value.map(asPick).filter((p): p is Pick => p !== null) : [];
}

export type Notes = Readonly<Record<number, string>>;

// A new pick joins the list once (an answer may arrive after the list was read again).
export function addPick(picks: readonly Pick[], pick: Pick): Pick[] {
  return picks.some((p) => p.id === pick.id) ? [...picks] : [...picks, pick];
}

// The notes of the picks still listed; a note of a pick that is gone goes with it.
export function keepNotes(notes: Notes, picks: readonly Pick[]): Record<number, string> {
  const out: Record<number, string> = {};
  for (const p of picks) if (notes[p.id] !== undefined) out[p.id] = notes[p.id];
  return out;
}

// Who the picks go to: the member the owner chose, else the first; a chosen member no longer in the
// project is never swapped for another (`gone`: the owner chooses again).
export function sendTarget(members: readonly string[], chosen: string): { to: string; gone: string } {
  if (!chosen) return { to: members[0] ?? '', gone: '' };
  return members.includes(chosen) ? { to: chosen, gone: '' } : { to: '', gone: chosen };
}

// design_mode_send's notes: each listed pick in order, with its note as typed.
export function sendNotes(picks: readonly Pick[], notes: Notes): Array<[number, string]> {
  return picks.map((p) => [p.id, notes[p.id] ?? '']);
}

// The address as the owner typed it, with http:// added to a bare host and port.
export function pageAddress(typed: string): string {
  const t = typed.trim();
  if (!t) return '';
  if (/^(https?|file):\/\//i.test(t) || t.startsWith('/') || /\.html?$/i.test(t)) return t;
  if (/^(localhost|127\.0\.0\.1|\[::1\])(:\d+)?(\/|$)/i.test(t)) return `http://${t}`;
  return t;
}
