import { describe, expect, it } from 'vitest';
import type { Invoke } from '../../commands';
import { editorDisk } from '../../hooks/files';
import {
  checkDisk,
  currentOf,
  draftsOf,
  holdsSecrets,
  EMPTY,
  fileKey,
  isDirty,
  isEditable,
  OpenFiles,
  readDrafts,
  readInto,
  reading,
  reduce,
  restoreDrafts,
  saveFile,
  writeDrafts,
  type Action,
  type EditorState,
} from './editorState';

const K = fileKey('t1', 'src/a.ts');
const text = (content: string, mtime = 100) => ({
  content,
  truncated: false,
  not_utf8: false,
  size: content.length,
  mtime,
});

function run(...actions: Action[]): EditorState {
  return actions.reduce(reduce, EMPTY);
}

// A desk that holds one file: its text and modification time, as write_file and read_file see them.
function fakeDisk(content: string, mtime: number) {
  const disk = { content, mtime, writes: [] as Array<Record<string, unknown>> };
  const invoke = (async (cmd: string, args: Record<string, unknown>) => {
    if (cmd === 'read_file') return text(disk.content, disk.mtime);
    if (cmd === 'file_mtime') return disk.mtime;
    if (cmd === 'write_file') {
      disk.writes.push(args);
      if (args.expectedMtime !== undefined && args.expectedMtime !== disk.mtime)
        throw new Error('CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)');
      disk.content = String(args.content);
      disk.mtime += 10;
      return { path: '/p/src/a.ts', mtime: disk.mtime };
    }
    throw new Error(`unexpected ${cmd}`);
  }) as unknown as Invoke;
  return { disk, invoke: editorDisk(invoke) };
}

async function opened(content: string, mtime: number) {
  const { disk, invoke } = fakeDisk(content, mtime);
  const files = new OpenFiles();
  files.dispatch({ type: 'open', team: 't1', path: 'src/a.ts' });
  await readInto(invoke, files, 't1', 'src/a.ts');
  return { disk, invoke, files };
}

describe('read_file answers', () => {
  it.each([
    ['text', text('hi'), { kind: 'text', disk: 'hi', truncated: false, notUtf8: false }, true],
    ['binary', { path: '/p/x', binary: true, size: 9 }, { kind: 'binary', disk: '' }, false],
    ['huge', { path: '/p/x', truncated: true, size: 3e7, mtime: 5 }, { kind: 'huge', truncated: true }, false],
    ['cut', { ...text('abc'), truncated: true }, { kind: 'text', truncated: true }, false],
    ['not utf-8', { ...text('a\ufffd'), not_utf8: true }, { kind: 'text', notUtf8: true }, false],
  ])('%s', (_name, answer, expected, editable) => {
    expect(reading(answer)).toMatchObject(expected);
    const s = run({ type: 'open', team: 't1', path: 'src/a.ts' }, { type: 'read', key: K, answer });
    expect(isEditable(s.files[0])).toBe(editable);
    // A file the editor may not save takes no typing either.
    expect(isDirty(reduce(s, { type: 'edit', key: K, text: 'typed' }).files[0])).toBe(editable);
  });
});

describe('open files', () => {
  it('keeps unsaved edits while the owner switches files and projects', () => {
    let s = run(
      { type: 'open', team: 't1', path: 'src/a.ts' },
      { type: 'read', key: K, answer: text('one') },
      { type: 'edit', key: K, text: 'one two' },
      { type: 'open', team: 't1', path: 'b.md' },
      { type: 'open', team: 't2', path: 'src/a.ts' },
    );
    expect(currentOf(s, 't1')?.path).toBe('b.md');
    expect(currentOf(s, 't2')?.team).toBe('t2');
    s = reduce(s, { type: 'open', team: 't1', path: 'src/a.ts', line: 7 });
    const a = currentOf(s, 't1')!;
    expect([a.text, a.disk, isDirty(a), a.line, a.reveal]).toEqual(['one two', 'one', true, 7, 1]);
    // Read again (a discard, a focus) under unsaved edits: the edits and their time stay.
    s = reduce(s, { type: 'read', key: K, answer: text('other', 300) });
    expect(currentOf(s, 't1')).toMatchObject({ text: 'one two', disk: 'one', mtime: 100, newerOnDisk: true });
  });

  it('closing shows the neighbour, and a rename carries the file and its edits', () => {
    let s = run(
      { type: 'open', team: 't1', path: 'src/a.ts' },
      { type: 'read', key: K, answer: text('x') },
      { type: 'edit', key: K, text: 'xy' },
      { type: 'open', team: 't1', path: 'src/b.ts' },
      { type: 'open', team: 't1', path: 'c.ts' },
      { type: 'show', team: 't1', key: K },
      { type: 'moved', team: 't1', from: 'src', to: 'lib' },
    );
    expect(s.files.map((f) => f.path)).toEqual(['lib/a.ts', 'lib/b.ts', 'c.ts']);
    expect(currentOf(s, 't1')).toMatchObject({ path: 'lib/a.ts', text: 'xy' });
    s = reduce(s, { type: 'close', key: fileKey('t1', 'lib/a.ts') });
    expect(currentOf(s, 't1')?.path).toBe('lib/b.ts');
  });
});

describe('saving against the time the file was read at', () => {
  it('saves with expectedMtime, and keeps typing done meanwhile unsaved', async () => {
    const { disk, invoke, files } = await opened('one', 100);
    files.dispatch({ type: 'edit', key: K, text: 'one two' });
    expect(await saveFile(invoke, files, K)).toBe('saved');
    expect(disk.writes[0]).toMatchObject({ team: 't1', path: 'src/a.ts', content: 'one two', expectedMtime: 100 });
    expect(files.find(K)).toMatchObject({ disk: 'one two', mtime: 110, conflict: null });
    expect(await saveFile(invoke, files, K)).toBe('unchanged');
  });

  it('a change on disk makes a conflict with both texts; nothing typed is lost', async () => {
    const { disk, invoke, files } = await opened('one', 100);
    files.dispatch({ type: 'edit', key: K, text: 'mine' });
    disk.content = 'theirs';
    disk.mtime = 500;
    expect(await saveFile(invoke, files, K)).toBe('conflict');
    expect(disk.content).toBe('theirs');
    expect(files.find(K)).toMatchObject({ text: 'mine', conflict: { disk: 'theirs', mtime: 500, unreadable: false } });
    // Keeping the owner's text writes it against the time the disk's text was read at.
    expect(await saveFile(invoke, files, K, true)).toBe('saved');
    expect(disk.writes.at(-1)).toMatchObject({ content: 'mine', expectedMtime: 500 });
    expect(files.find(K)).toMatchObject({ disk: 'mine', text: 'mine', conflict: null });
  });

  it('the disk changing again during the conflict makes a new conflict, and reload takes the disk', async () => {
    const { disk, invoke, files } = await opened('one', 100);
    files.dispatch({ type: 'edit', key: K, text: 'mine' });
    disk.mtime = 200;
    await saveFile(invoke, files, K);
    disk.content = 'third';
    disk.mtime = 300;
    expect(await saveFile(invoke, files, K, true)).toBe('conflict');
    expect(files.find(K)?.conflict).toMatchObject({ disk: 'third', mtime: 300 });
    files.dispatch({ type: 'reload', key: K });
    expect(files.find(K)).toMatchObject({ text: 'third', disk: 'third', mtime: 300, conflict: null });
  });

  it('another refusal stays on the file with the text kept', async () => {
    const files = new OpenFiles();
    files.dispatch({ type: 'open', team: 't1', path: 'src/a.ts' });
    files.dispatch({ type: 'read', key: K, answer: text('a') });
    files.dispatch({ type: 'edit', key: K, text: 'ab' });
    const invoke = editorDisk((async () => {
      throw new Error('Outside the project folder');
    }) as unknown as Invoke);
    expect(await saveFile(invoke, files, K)).toBe('refused');
    expect(files.find(K)).toMatchObject({ text: 'ab', error: 'Outside the project folder', conflict: null });
  });
});

describe('file_mtime on focus', () => {
  it.each([
    ['unchanged', false, 100, 'one', false],
    ['changed, nothing unsaved: read again', false, 400, 'disk now', false],
    ['changed under edits: marked, edits kept', true, 400, 'one', true],
  ])('%s', async (_name, edit, mtime, disk, newer) => {
    const opened_ = await opened('one', 100);
    if (edit) opened_.files.dispatch({ type: 'edit', key: K, text: 'typed' });
    opened_.disk.mtime = mtime;
    opened_.disk.content = 'disk now';
    await checkDisk(opened_.invoke, opened_.files, K);
    expect(opened_.files.find(K)).toMatchObject({ disk, text: edit ? 'typed' : disk, newerOnDisk: newer });
  });
});

describe('one save at a time', () => {
  it('a second save while the first is on its way writes nothing', async () => {
    const { disk, invoke, files } = await opened('one', 100);
    files.dispatch({ type: 'edit', key: K, text: 'two' });
    const [a, b] = await Promise.all([saveFile(invoke, files, K), saveFile(invoke, files, K)]);
    expect([a, b]).toEqual(['saved', 'unchanged']);
    expect(disk.writes).toHaveLength(1);
    expect(files.find(K)?.conflict).toBeNull();
  });
});

describe('unsaved edits kept for a later page', () => {
  function memory() {
    const items = new Map<string, string>();
    return {
      items,
      getItem: (k: string) => items.get(k) ?? null,
      setItem: (k: string, v: string) => void items.set(k, v),
      removeItem: (k: string) => void items.delete(k),
    };
  }

  it('keeps the dirty files, drops the saved ones, and leaves those not open alone', () => {
    const s = run(
      { type: 'open', team: 't1', path: 'src/a.ts' },
      { type: 'read', key: K, answer: text('one') },
      { type: 'edit', key: K, text: 'one two' },
      { type: 'open', team: 't1', path: 'clean.ts' },
      { type: 'read', key: fileKey('t1', 'clean.ts'), answer: text('c') },
    );
    const earlier = [
      { team: 't2', path: 'x.ts', text: 'elsewhere', mtime: 5 },
      { team: 't1', path: 'clean.ts', text: 'saved since', mtime: 5 },
    ];
    expect(draftsOf(s, earlier)).toEqual([
      { team: 't2', path: 'x.ts', text: 'elsewhere', mtime: 5 },
      { team: 't1', path: 'src/a.ts', text: 'one two', mtime: 100 },
    ]);
    const storage = memory();
    writeDrafts(storage, draftsOf(s, []));
    expect(readDrafts(storage)).toEqual([{ team: 't1', path: 'src/a.ts', text: 'one two', mtime: 100 }]);
    writeDrafts(storage, []);
    expect(storage.items.size).toBe(0);
    storage.setItem('molvane.unsavedFiles', '{not json');
    expect(readDrafts(storage)).toEqual([]);
  });

  it('never writes the text of a secrets file to the storage', () => {
    const E = fileKey('t1', 'config/.env');
    const s = run(
      { type: 'open', team: 't1', path: 'config/.env' },
      { type: 'read', key: E, answer: text('TOKEN=a') },
      { type: 'edit', key: E, text: 'TOKEN=b' },
    );
    expect(draftsOf(s, [{ team: 't1', path: 'id_rsa', text: 'key', mtime: 1 }])).toEqual([]);
    expect(isDirty(s.files[0])).toBe(true); // still unsaved in the page
    expect(
      ['.env', '.env.local', 'a/.env.example', 'k.PEM', 'id_ed25519.pub', 'credentials.json', 'b.ts'].map(holdsSecrets),
    ).toEqual([true, true, false, true, true, true, false]);
  });

  it('a restored draft sits on the file as read; a disk changed since makes its save a conflict', async () => {
    const { disk, invoke } = fakeDisk('changed meanwhile', 900);
    const storage = memory();
    writeDrafts(storage, [{ team: 't1', path: 'src/a.ts', text: 'typed before the reload', mtime: 100 }]);
    const files = new OpenFiles();
    await restoreDrafts(invoke, files, 't1', storage);
    expect(files.find(K)).toMatchObject({
      text: 'typed before the reload',
      disk: 'changed meanwhile',
      mtime: 100,
      newerOnDisk: true,
    });
    expect(await saveFile(invoke, files, K)).toBe('conflict');
    expect(disk.content).toBe('changed meanwhile');
    expect(files.find(K)?.conflict?.disk).toBe('changed meanwhile');
  });
});
