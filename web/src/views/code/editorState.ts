// The Code view's open files: what each holds on disk and in the editor, its unsaved edits, and the
// conflict when the disk changed under them. Kept for the page's life, so that the owner switching
// files, projects or views never loses a typed character.
import type { EditorDisk } from '../../hooks/files';
import { errorText } from '../../ipcCore';

export type FileKind = 'loading' | 'text' | 'binary' | 'huge' | 'image' | 'error';

export interface Conflict {
  disk: string; // the disk's text now
  mtime: number | null; // the disk's modification time it was read at
  unreadable: boolean; // the disk now holds what the editor cannot show (binary, too large, gone)
}

export interface OpenFile {
  team: string;
  path: string; // relative to the project's folder
  kind: FileKind;
  disk: string; // the text as last read from or written to the disk
  text: string; // the editor's text
  mtime: number | null; // the disk's modification time `disk` is from
  truncated: boolean;
  notUtf8: boolean;
  size: number;
  image: string; // a data: address
  error: string;
  conflict: Conflict | null;
  newerOnDisk: boolean; // a later write seen while edits were unsaved
  line: number; // the line to show, 1-based; 0 none
  reveal: number; // counts the requests to show `line`
}

export interface EditorState {
  files: OpenFile[];
  current: Record<string, string>; // per project: the key of the file on show
}

export const EMPTY: EditorState = { files: [], current: {} };

export function fileKey(team: string, path: string): string {
  return `${team}\n${path}`;
}

export function keyOf(f: OpenFile): string {
  return fileKey(f.team, f.path);
}

const IMAGE = /\.(png|jpe?g|gif|webp)$/i;

export function isImagePath(path: string): boolean {
  return IMAGE.test(path);
}

// Only the whole text, as it is on disk, may be saved back: a cut or re-encoded text would lose the rest.
export function isEditable(f: OpenFile): boolean {
  return f.kind === 'text' && !f.truncated && !f.notUtf8;
}

export function isDirty(f: OpenFile): boolean {
  return f.kind === 'text' && f.text !== f.disk;
}

export function isChanged(refusal: string): boolean {
  return refusal.startsWith('CHANGED:');
}

type ReadAnswer = {
  content?: string;
  truncated?: boolean;
  binary?: boolean;
  not_utf8?: boolean;
  size?: number;
  mtime?: number;
};

// What read_file's answer makes of a file: its kind and its text.
export function reading(
  answer: ReadAnswer,
): Pick<OpenFile, 'kind' | 'disk' | 'mtime' | 'truncated' | 'notUtf8' | 'size'> {
  const size = typeof answer.size === 'number' ? answer.size : 0;
  const mtime = typeof answer.mtime === 'number' ? answer.mtime : null;
  if (answer.binary) return { kind: 'binary', disk: '', mtime, truncated: false, notUtf8: false, size };
  if (typeof answer.content !== 'string')
    return { kind: 'huge', disk: '', mtime, truncated: true, notUtf8: false, size };
  return {
    kind: 'text',
    disk: answer.content,
    mtime,
    truncated: !!answer.truncated,
    notUtf8: !!answer.not_utf8,
    size,
  };
}

export type Action =
  | { type: 'open'; team: string; path: string; line?: number }
  | { type: 'read'; key: string; answer: ReadAnswer }
  | { type: 'image'; key: string; image: string; size?: number }
  | { type: 'failed'; key: string; error: string }
  | { type: 'edit'; key: string; text: string }
  | { type: 'saved'; key: string; text: string; mtime: number }
  | { type: 'conflict'; key: string; answer: ReadAnswer | null }
  | { type: 'reload'; key: string } // take the disk's text of the conflict
  | { type: 'seen'; key: string; mtime: number } // file_mtime on focus
  | { type: 'show'; team: string; key: string }
  | { type: 'moved'; team: string; from: string; to: string } // a rename in the tree
  | { type: 'draft'; key: string; text: string; mtime: number | null } // kept from an earlier page
  | { type: 'close'; key: string };

function update(state: EditorState, key: string, change: (f: OpenFile) => OpenFile): EditorState {
  let hit = false;
  const files = state.files.map((f) => {
    if (keyOf(f) !== key) return f;
    hit = true;
    return change(f);
  });
  return hit ? { ...state, files } : state;
}

function blank(team: string, path: string, line: number): OpenFile {
  return {
    team,
    path,
    kind: 'loading',
    disk: '',
    text: '',
    mtime: null,
    truncated: false,
    notUtf8: false,
    size: 0,
    image: '',
    error: '',
    conflict: null,
    newerOnDisk: false,
    line,
    reveal: line ? 1 : 0,
  };
}

export function reduce(state: EditorState, action: Action): EditorState {
  switch (action.type) {
    case 'open': {
      const key = fileKey(action.team, action.path);
      const line = action.line && action.line > 0 ? Math.floor(action.line) : 0;
      const current = { ...state.current, [action.team]: key };
      const was = state.files.find((f) => keyOf(f) === key);
      if (!was) return { files: [...state.files, blank(action.team, action.path, line)], current };
      const next = line ? update(state, key, (f) => ({ ...f, line, reveal: f.reveal + 1 })) : state;
      return { ...next, current };
    }
    case 'read':
      return update(state, action.key, (f) => {
        const r = reading(action.answer);
        // A file read again under unsaved edits keeps them, and the time they were made against, so
        // that saving them shows the conflict instead of writing over the newer file.
        if (isDirty(f)) return { ...f, error: '', newerOnDisk: f.newerOnDisk || r.mtime !== f.mtime };
        return { ...f, ...r, text: r.disk, error: '', newerOnDisk: false };
      });
    case 'image':
      return update(state, action.key, (f) => ({
        ...f,
        kind: 'image',
        image: action.image,
        size: action.size ?? f.size,
        error: '',
      }));
    case 'failed':
      return update(state, action.key, (f) =>
        f.kind === 'loading' ? { ...f, kind: 'error', error: action.error } : { ...f, error: action.error },
      );
    case 'edit':
      return update(state, action.key, (f) => (isEditable(f) ? { ...f, text: action.text } : f));
    case 'saved':
      // What was written is the disk's text now; typing during the save stays unsaved.
      return update(state, action.key, (f) => ({
        ...f,
        disk: action.text,
        mtime: action.mtime,
        conflict: null,
        newerOnDisk: false,
        error: '',
      }));
    case 'conflict':
      return update(state, action.key, (f) => {
        const r = action.answer ? reading(action.answer) : null;
        const readable = !!r && r.kind === 'text' && !r.truncated && !r.notUtf8;
        return { ...f, conflict: { disk: readable ? r.disk : '', mtime: r?.mtime ?? null, unreadable: !readable } };
      });
    case 'reload':
      return update(state, action.key, (f) =>
        f.conflict && !f.conflict.unreadable
          ? {
              ...f,
              disk: f.conflict.disk,
              text: f.conflict.disk,
              mtime: f.conflict.mtime,
              conflict: null,
              newerOnDisk: false,
            }
          : f,
      );
    case 'seen':
      return update(state, action.key, (f) =>
        f.kind === 'text' && f.mtime !== null && action.mtime !== f.mtime && isDirty(f)
          ? { ...f, newerOnDisk: true }
          : f,
      );
    case 'moved': {
      const moved = (p: string) =>
        p === action.from ? action.to : p.startsWith(action.from + '/') ? action.to + p.slice(action.from.length) : p;
      const current = { ...state.current };
      const files = state.files.map((f) => {
        if (f.team !== action.team) return f;
        const path = moved(f.path);
        if (path === f.path) return f;
        if (current[f.team] === keyOf(f)) current[f.team] = fileKey(f.team, path);
        return { ...f, path };
      });
      return { files, current };
    }
    case 'draft':
      // The kept edits were made against `mtime`: saving them over a newer file shows the conflict.
      return update(state, action.key, (f) =>
        isEditable(f) && !isDirty(f) && action.text !== f.disk
          ? {
              ...f,
              text: action.text,
              mtime: action.mtime ?? f.mtime,
              newerOnDisk: action.mtime !== null && action.mtime !== f.mtime,
            }
          : f,
      );
    case 'show':
      return { ...state, current: { ...state.current, [action.team]: action.key } };
    case 'close': {
      const at = state.files.findIndex((f) => keyOf(f) === action.key);
      if (at < 0) return state;
      const gone = state.files[at];
      const files = state.files.filter((_, i) => i !== at);
      const current = { ...state.current };
      if (current[gone.team] === action.key) {
        const mine = files.filter((f) => f.team === gone.team);
        const next = mine[Math.min(mine.length - 1, files.slice(0, at).filter((f) => f.team === gone.team).length)];
        if (next) current[gone.team] = keyOf(next);
        else delete current[gone.team];
      }
      return { files, current };
    }
  }
}

// Whether a focus's file_mtime calls for reading the file again: it changed and nothing is unsaved.
export function needsReload(f: OpenFile, mtime: number): boolean {
  return f.kind === 'text' && f.mtime !== null && mtime !== 0 && mtime !== f.mtime && !isDirty(f) && !f.conflict;
}

export function filesOf(state: EditorState, team: string): OpenFile[] {
  return state.files.filter((f) => f.team === team);
}

export function currentOf(state: EditorState, team: string): OpenFile | null {
  const key = state.current[team];
  return state.files.find((f) => keyOf(f) === key) ?? null;
}

// The open files of the page and who shows them.
export class OpenFiles {
  private state: EditorState = EMPTY;
  private listeners = new Set<() => void>();
  readonly saving = new Set<string>();
  get = (): EditorState => this.state;
  subscribe = (fn: () => void): (() => void) => {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  };
  dispatch = (action: Action): void => {
    const next = reduce(this.state, action);
    if (next === this.state) return;
    this.state = next;
    for (const fn of this.listeners) fn();
  };
  find(key: string): OpenFile | null {
    return this.state.files.find((f) => keyOf(f) === key) ?? null;
  }
}

// Reads a file into its slot: images as pictures, everything else through read_file.
export async function readInto(disk: EditorDisk, files: OpenFiles, team: string, path: string): Promise<void> {
  const key = fileKey(team, path);
  try {
    if (isImagePath(path)) {
      const image = await disk.readImage(team, path);
      files.dispatch({ type: 'image', key, image });
    } else {
      files.dispatch({ type: 'read', key, answer: await disk.read(team, path) });
    }
  } catch (err) {
    files.dispatch({ type: 'failed', key, error: errorText(err) });
  }
}

export type SaveOutcome = 'saved' | 'conflict' | 'refused' | 'unchanged';

// Saves the editor's text against the modification time it was read at (for an overwrite, the one
// the conflict's disk text was read at). A "CHANGED" refusal reads the disk's text into the conflict.
export async function saveFile(
  disk: EditorDisk,
  files: OpenFiles,
  key: string,
  overwrite = false,
): Promise<SaveOutcome> {
  const f = files.find(key);
  if (!f || !isEditable(f) || files.saving.has(key)) return 'unchanged';
  if (!overwrite && !isDirty(f) && !f.conflict) return 'unchanged';
  // One save at a time: a second against the same time would be refused as a change of its own.
  files.saving.add(key);
  try {
    return await write(disk, files, key, f, overwrite);
  } finally {
    files.saving.delete(key);
  }
}

async function write(
  disk: EditorDisk,
  files: OpenFiles,
  key: string,
  f: OpenFile,
  overwrite: boolean,
): Promise<SaveOutcome> {
  const text = f.text;
  const expected = overwrite && f.conflict ? f.conflict.mtime : f.mtime;
  try {
    const answer = await disk.write({
      team: f.team,
      path: f.path,
      content: text,
      ...(expected !== null ? { expectedMtime: expected } : {}),
    });
    files.dispatch({ type: 'saved', key, text, mtime: answer.mtime });
    return 'saved';
  } catch (err) {
    const refusal = errorText(err);
    if (!isChanged(refusal)) {
      files.dispatch({ type: 'failed', key, error: refusal });
      return 'refused';
    }
    const now = await disk.read(f.team, f.path).catch(() => null);
    files.dispatch({ type: 'conflict', key, answer: now });
    return 'conflict';
  }
}

// The focus check: a file changed elsewhere is read again when nothing of the owner's is unsaved,
// else marked, so that the save shows the conflict.
export async function checkDisk(disk: EditorDisk, files: OpenFiles, key: string): Promise<void> {
  const f = files.find(key);
  if (!f || f.kind !== 'text') return;
  const mtime = await disk.mtime(f.team, f.path).catch(() => null);
  if (typeof mtime !== 'number') return;
  const now = files.find(key);
  if (!now) return;
  if (needsReload(now, mtime)) await readInto(disk, files, now.team, now.path);
  else files.dispatch({ type: 'seen', key, mtime });
}

// Unsaved edits kept in the page's storage, so that a reload or a restart of the window loses none.
export interface Draft {
  team: string;
  path: string;
  text: string;
  mtime: number | null;
}

export type DraftStorage = Pick<Storage, 'getItem' | 'setItem' | 'removeItem'>;

const DRAFTS = 'molvane.unsavedFiles';

export function readDrafts(storage: DraftStorage | null): Draft[] {
  try {
    const all: unknown = JSON.parse(storage?.getItem(DRAFTS) ?? '[]');
    if (!Array.isArray(all)) return [];
    return all.filter(
      (d): d is Draft =>
        !!d &&
        typeof d.team === 'string' &&
        typeof d.path === 'string' &&
        typeof d.text === 'string' &&
        (d.mtime === null || typeof d.mtime === 'number'),
    );
  } catch {
    return [];
  }
}

// Files whose whole text is a secret (the rule the tool server applies): their unsaved edits stay in
// the page only, never in its storage.
export function holdsSecrets(path: string): boolean {
  const name = path.slice(path.lastIndexOf('/') + 1).toLowerCase();
  if (name === '.env') return true;
  if (name.startsWith('.env.'))
    return !['example', 'sample', 'template', 'dist', 'defaults'].some((e) => name.endsWith(e));
  if (['.pem', '.p12', '.pfx', '.keystore', '.jks'].some((e) => name.endsWith(e))) return true;
  if (['id_rsa', 'id_ed25519', 'id_ecdsa'].some((e) => name.startsWith(e))) return true;
  return name === 'credentials.json' || (name.startsWith('service-account') && name.endsWith('.json'));
}

// The unsaved files of `state`, with the drafts of files not open now kept as they were.
export function draftsOf(state: EditorState, earlier: Draft[]): Draft[] {
  const open = new Set(state.files.map(keyOf));
  const kept = earlier.filter((d) => !open.has(fileKey(d.team, d.path)) && !holdsSecrets(d.path));
  const dirty = state.files
    .filter((f) => isDirty(f) && !holdsSecrets(f.path))
    .map((f) => ({ team: f.team, path: f.path, text: f.text, mtime: f.mtime }));
  return [...kept, ...dirty];
}

export function writeDrafts(storage: DraftStorage | null, drafts: Draft[]): void {
  try {
    if (drafts.length) storage?.setItem(DRAFTS, JSON.stringify(drafts));
    else storage?.removeItem(DRAFTS);
  } catch {
    // Storage full or refused: the edits stay in the page, as before.
  }
}

function pageStorage(): DraftStorage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

// The page's one set of open files, its unsaved edits written to the storage a moment after typing.
export const pageFiles = new OpenFiles();
{
  let timer: ReturnType<typeof setTimeout> | null = null;
  let last = EMPTY;
  pageFiles.subscribe(() => {
    if (timer) return;
    timer = setTimeout(() => {
      timer = null;
      const now = pageFiles.get();
      if (now === last) return;
      last = now;
      const storage = pageStorage();
      writeDrafts(storage, draftsOf(now, readDrafts(storage)));
    }, 400);
  });
}

// Opens the files of `team` with edits kept from an earlier page, each with its edits on top.
export async function restoreDrafts(
  disk: EditorDisk,
  files: OpenFiles,
  team: string,
  storage = pageStorage(),
): Promise<void> {
  for (const d of readDrafts(storage)) {
    const key = fileKey(d.team, d.path);
    if (d.team !== team || files.find(key)) continue;
    files.dispatch({ type: 'open', team, path: d.path });
    await readInto(disk, files, team, d.path);
    files.dispatch({ type: 'draft', key, text: d.text, mtime: d.mtime });
  }
}
