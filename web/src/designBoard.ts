// Whiteboards: Excalidraw drawings kept as .excalidraw files in the project's design/ folder, the
// Mermaid diagram files (.mmd) that can become one, and the saving state that keeps a member's edit
// and the owner's from overwriting each other.

export const BOARDS_DIR = 'design';

export const isBoardFile = (name: string) => /\.excalidraw$/i.test(name) && !name.startsWith('.');
export const isDiagramFile = (name: string) => /\.mmd$/i.test(name) && !name.startsWith('.');

export interface BoardScene {
  elements: unknown[];
  appState: Record<string, unknown>;
  files: Record<string, unknown>;
}

// The parts of the view kept in the file; the rest (the pointer, the open menus) is this window's.
const KEPT_STATE = ['viewBackgroundColor', 'gridSize', 'gridStep', 'gridModeEnabled'] as const;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// A whiteboard file as read; null when it is not one (not JSON, or no list of elements). An empty
// file is an empty board.
export function parseBoard(text: string): BoardScene | null {
  if (!text.trim()) return { elements: [], appState: {}, files: {} };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObject(value) || !Array.isArray(value.elements)) return null;
  if (value.type !== undefined && value.type !== 'excalidraw') return null;
  const state = isObject(value.appState) ? value.appState : {};
  const appState: Record<string, unknown> = {};
  for (const k of KEPT_STATE) if (state[k] !== undefined && typeof state[k] === STATE_TYPE[k]) appState[k] = state[k];
  const files: Record<string, unknown> = {};
  for (const [id, file] of Object.entries(isObject(value.files) ? value.files : {}))
    if (isObject(file)) files[id] = file;
  return { elements: value.elements.filter(drawable), appState, files };
}

const STATE_TYPE: Record<(typeof KEPT_STATE)[number], string> = {
  viewBackgroundColor: 'string',
  gridSize: 'number',
  gridStep: 'number',
  gridModeEnabled: 'boolean',
};

// An element the board can draw. One written by hand with a field of the wrong kind (points that
// are no list of pairs, text that is no text) would stop Excalidraw; a field left out it fills in.
const NUMBERS = ['x', 'y', 'width', 'height', 'angle'] as const;
const TEXTS = ['id', 'type', 'text', 'originalText'] as const;
function drawable(e: unknown): e is Record<string, unknown> {
  if (!isObject(e)) return false;
  const finite = (v: unknown) => typeof v === 'number' && Number.isFinite(v);
  if (NUMBERS.some((k) => e[k] !== undefined && !finite(e[k]))) return false;
  if (TEXTS.some((k) => e[k] !== undefined && typeof e[k] !== 'string')) return false;
  if (e.fileId !== undefined && e.fileId !== null && typeof e.fileId !== 'string') return false;
  const points = e.points;
  return (
    points === undefined ||
    (Array.isArray(points) && points.every((p) => Array.isArray(p) && p.length >= 2 && finite(p[0]) && finite(p[1])))
  );
}

// The file's text: Excalidraw's own format, deleted elements left out, and only the pictures that
// a kept element still shows.
export function serialiseBoard(scene: {
  elements: readonly unknown[];
  appState?: Record<string, unknown>;
  files?: Record<string, unknown>;
}): string {
  const elements = scene.elements.filter((e) => isObject(e) && e.isDeleted !== true);
  const shown = new Set(
    elements.map((e) => (e as Record<string, unknown>).fileId).filter((id) => typeof id === 'string'),
  );
  const files: Record<string, unknown> = {};
  for (const [id, file] of Object.entries(scene.files ?? {})) if (shown.has(id)) files[id] = file;
  const appState: Record<string, unknown> = {};
  for (const k of KEPT_STATE) if (scene.appState?.[k] !== undefined) appState[k] = scene.appState[k];
  return `${JSON.stringify({ type: 'excalidraw', version: 2, source: 'molvane', elements, appState, files }, null, 2)}\n`;
}

// The same drawing: the kept elements and their versions (Excalidraw raises an element's version
// at every change), so a view change alone is no edit.
export function sameDrawing(a: readonly unknown[], b: readonly unknown[]): boolean {
  const key = (list: readonly unknown[]) =>
    list
      .filter((e) => isObject(e) && e.isDeleted !== true)
      .map((e) => `${String((e as Record<string, unknown>).id)}@${String((e as Record<string, unknown>).version)}`)
      .join(',');
  return key(a) === key(b);
}

// A new board's file in design/ from the name the owner typed: letters of any script, digits, "-"
// and "_" kept, spaces as "-"; a name already taken gets " 2", " 3"… before the extension.
export function boardPath(typed: string, taken: readonly string[]): string {
  const base =
    typed
      .trim()
      .replace(/\.excalidraw$/i, '')
      .replace(/[^\p{L}\p{M}\p{N}_ -]+/gu, '')
      .trim()
      .replace(/\s+/g, '-') || 'whiteboard';
  return freeName(base, taken);
}

// At most this many characters of the name before its number and extension: a file name has room
// for 255 bytes, and a letter may take four.
const NAME_CHARS = 60;

function freeName(whole: string, taken: readonly string[]): string {
  const base = [...whole].slice(0, NAME_CHARS).join('');
  const names = new Set(taken.map((t) => t.toLowerCase()));
  for (let n = 1; ; n++) {
    const name = n === 1 ? `${base}.excalidraw` : `${base}-${n}.excalidraw`;
    if (!names.has(name.toLowerCase())) return `${BOARDS_DIR}/${name}`;
  }
}

// The board a diagram file becomes: beside it in design/, named after it.
export function diagramBoardPath(diagram: string, taken: readonly string[]): string {
  const name = diagram.slice(diagram.lastIndexOf('/') + 1).replace(/\.mmd$/i, '');
  return freeName(name || 'diagram', taken);
}

// The owner's copy when a member changed the same board: "plan.excalidraw" → "plan-mine.excalidraw".
export function copyPath(path: string, taken: readonly string[]): string {
  const name = path.slice(path.lastIndexOf('/') + 1).replace(/\.excalidraw$/i, '');
  return freeName(`${[...name].slice(0, NAME_CHARS - '-mine'.length).join('')}-mine`, taken);
}

// A font face's sources without those outside `base` (data: sources stay); the list as given when
// none is left, so a face is never without a source.
export function localSources(source: string, base: string): string {
  const parts = source.split(/,\s*(?=url\()/);
  const kept = parts.filter((p) => {
    const url = /^url\(["']?([^"')]+)/.exec(p.trim())?.[1] ?? '';
    return url.startsWith(base) || url.startsWith('data:');
  });
  return kept.length > 0 ? kept.join(', ') : source;
}

// ---- saving -------------------------------------------------------------------------------------

export interface SaveState {
  // The file's modification time as last read or written; 0 for a board not written yet.
  mtime: number;
  dirty: boolean;
  saving: boolean;
  // Someone else wrote the file since it was read: the owner's drawing stays on the board, unsaved.
  conflict: boolean;
  error: string;
}

export type SaveEvent =
  | { kind: 'opened'; mtime: number }
  | { kind: 'edited' }
  | { kind: 'saving' }
  | { kind: 'saved'; mtime: number; edited: boolean }
  | { kind: 'refused'; text: string }
  | { kind: 'held'; state: SaveState };

export const CHANGED_PREFIX = 'CHANGED:';

export function saveStep(state: SaveState, event: SaveEvent): SaveState {
  switch (event.kind) {
    case 'opened':
      return { mtime: event.mtime, dirty: false, saving: false, conflict: false, error: '' };
    case 'edited':
      return { ...state, dirty: true };
    case 'saving':
      return { ...state, saving: true, error: '' };
    case 'saved':
      // An edit made while the write was out still waits to be saved.
      return { mtime: event.mtime, dirty: event.edited, saving: false, conflict: false, error: '' };
    case 'held':
      return { ...event.state, saving: false };
    case 'refused':
      return event.text.startsWith(CHANGED_PREFIX)
        ? { ...state, saving: false, conflict: true, error: '' }
        : { ...state, saving: false, error: event.text };
  }
}

// write_file's arguments for a save: the time last read, so a member's newer write is refused; a
// board that has no file yet is written only while there still is none (0).
export function saveArgs(team: string, path: string, text: string, state: SaveState) {
  return { team, path, content: text, expectedMtime: state.mtime };
}

// Whether the board may save by itself: edited, not already saving, and no conflict for the owner
// to settle first.
export function mayAutosave(state: SaveState): boolean {
  return state.dirty && !state.saving && !state.conflict;
}

// ---- the drawing the owner left unsaved ---------------------------------------------------------

export interface HeldBoard {
  path: string;
  scene: BoardScene;
  state: SaveState;
  // The write made on leaving, while it is out.
  writing: Promise<void> | null;
}

// The board each project left with something unsaved (a failed write, a member's newer save to
// settle): the view coming back shows it again as it was, so leaving the view never drops it.
export class HeldBoards {
  private held = new Map<string, HeldBoard>();

  // Holds what is unsaved (`out`: a save still out when the view went); whether a write should be
  // tried now.
  leave(team: string, path: string, scene: BoardScene, state: SaveState, out: Promise<void> | null = null): boolean {
    if (!state.dirty && !state.conflict) return false;
    this.held.set(team, { path, scene, state: { ...state, saving: false }, writing: state.saving ? out : null });
    return mayAutosave(state);
  }

  writing(team: string, scene: BoardScene, write: Promise<void>): void {
    const h = this.held.get(team);
    if (h && h.scene === scene) h.writing = write;
  }

  // A write of `scene` to `path` ended: saved lets go of that drawing, or, for a later one held,
  // takes the file's new time (the owner's own write is no member's); refused keeps the drawing,
  // as a conflict when a member's save came first.
  settled(team: string, path: string, scene: BoardScene, outcome: { mtime: number } | { text: string }): void {
    const h = this.held.get(team);
    if (!h || h.path !== path) return;
    if ('mtime' in outcome) {
      if (h.scene === scene) this.held.delete(team);
      else h.state = { ...h.state, mtime: outcome.mtime };
    } else if (h.scene === scene)
      this.held.set(team, { ...h, state: saveStep(h.state, { kind: 'refused', text: outcome.text }), writing: null });
  }

  // What the view shows again on opening (after the leaving write, if one is out); gone from here.
  async take(team: string): Promise<HeldBoard | null> {
    const h = this.held.get(team);
    if (h?.writing) await h.writing.catch(() => {});
    const now = this.held.get(team) ?? null;
    this.held.delete(team);
    return now;
  }
}
