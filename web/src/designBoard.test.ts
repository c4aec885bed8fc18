import { describe, expect, it } from 'vitest';
import {
  boardPath,
  copyPath,
  diagramBoardPath,
  localSources,
  mayAutosave,
  parseBoard,
  sameDrawing,
  saveArgs,
  saveStep,
  serialiseBoard,
  HeldBoards,
  type BoardScene,
  type SaveEvent,
  type SaveState,
} from './designBoard';

const rect = (id: string, version = 1, extra = {}) => ({ id, type: 'rectangle', version, x: 0, y: 0, ...extra });

describe('the whiteboard file', () => {
  it('writes Excalidraw JSON without deleted elements or unused pictures, and reads it back', () => {
    const text = serialiseBoard({
      elements: [rect('a'), rect('b', 2, { isDeleted: true }), rect('c', 1, { type: 'image', fileId: 'f1' })],
      appState: { viewBackgroundColor: '#fff', selectedElementIds: { a: true }, gridSize: 20 },
      files: { f1: { id: 'f1', dataURL: 'data:image/png;base64,AA' }, f2: { id: 'f2' } },
    });
    const json = JSON.parse(text);
    expect(json.type).toBe('excalidraw');
    expect(json.version).toBe(2);
    expect(json.elements.map((e: { id: string }) => e.id)).toEqual(['a', 'c']);
    expect(Object.keys(json.files)).toEqual(['f1']);
    expect(json.appState).toEqual({ viewBackgroundColor: '#fff', gridSize: 20 });
    expect(text.endsWith('\n')).toBe(true);
    const back = parseBoard(text);
    expect(back?.elements).toHaveLength(2);
    expect(back?.appState).toEqual({ viewBackgroundColor: '#fff', gridSize: 20 });
  });

  it.each([
    ['', { elements: [], appState: {}, files: {} }],
    ['{"elements":[{"id":"a"},3]}', { elements: [{ id: 'a' }], appState: {}, files: {} }],
    ['not json', null],
    ['{"type":"excalidraw/clipboard","elements":[]}', null],
    ['{"type":"excalidraw"}', null],
    [
      JSON.stringify({
        elements: [
          { id: 'a', type: 'freedraw', points: 'nope' },
          { id: 'b', type: 'arrow', points: [[0]] },
          { id: 'c', type: 'text', text: { x: 1 } },
          { id: 'd', type: 'rectangle', x: 'left' },
          { id: 'e', type: 'image', fileId: 'f', x: 1, y: null },
          {
            id: 'g',
            type: 'line',
            points: [
              [0, 0],
              [5, 5],
            ],
          },
          { id: 'h', type: 'image', fileId: 'f' },
        ],
        appState: { gridSize: 'huge', viewBackgroundColor: '#fff' },
        files: { f: null, k: { id: 'k', dataURL: 'data:image/png;base64,' } },
      }),
      {
        elements: [
          {
            id: 'g',
            type: 'line',
            points: [
              [0, 0],
              [5, 5],
            ],
          },
          { id: 'h', type: 'image', fileId: 'f' },
        ],
        appState: { viewBackgroundColor: '#fff' },
        files: { k: { id: 'k', dataURL: 'data:image/png;base64,' } },
      },
    ],
  ])('reads %j as %j', (text, want) => {
    expect(parseBoard(text)).toEqual(want);
  });

  it('tells an edit from a view change', () => {
    expect(sameDrawing([rect('a')], [rect('a', 1, { x: 9 })])).toBe(true);
    expect(sameDrawing([rect('a')], [rect('a', 2)])).toBe(false);
    expect(sameDrawing([rect('a')], [rect('a'), rect('b', 1, { isDeleted: true })])).toBe(true);
  });

  it('names new boards, boards from diagrams and the owner’s copy in design/', () => {
    const taken = ['flow.excalidraw', 'Flow-2.excalidraw', 'plan-mine.excalidraw'];
    expect(boardPath(' Flow ', taken)).toBe('design/Flow-3.excalidraw');
    expect(boardPath('หน้า แรก/../x', [])).toBe('design/หน้า-แรกx.excalidraw');
    expect(boardPath('***', [])).toBe('design/whiteboard.excalidraw');
    expect(diagramBoardPath('design/login.mmd', [])).toBe('design/login.excalidraw');
    expect(copyPath('design/plan.excalidraw', taken)).toBe('design/plan-mine-2.excalidraw');
  });

  it.each([
    ['a name', () => boardPath('ก'.repeat(5000), [])],
    ['a diagram', () => diagramBoardPath(`design/${'😀'.repeat(63)}.mmd`, [])],
    ['a copy', () => copyPath(`design/${'ก'.repeat(80)}.excalidraw`, [`${'ก'.repeat(55)}-mine.excalidraw`])],
  ])('keeps the file name of %s within 255 bytes', (_, made) => {
    const name = made().slice('design/'.length);
    expect(new TextEncoder().encode(name).length).toBeLessThanOrEqual(255);
    expect(name).toMatch(/^[^/]+\.excalidraw$/);
  });

  it('names a long board’s copy as the owner’s', () => {
    expect(copyPath(`design/${'ก'.repeat(80)}.excalidraw`, [])).toBe(`design/${'ก'.repeat(55)}-mine.excalidraw`);
  });
});

describe('font sources', () => {
  const base = 'http://127.0.0.1:5/ui/excalidraw/';
  it.each([
    [
      `url(${base}fonts/A.woff2) format('woff2'), url(https://esm.sh/x/fonts/A.woff2) format('woff2')`,
      `url(${base}fonts/A.woff2) format('woff2')`,
    ],
    ['url(data:font/woff2;base64,AA), url(https://esm.sh/a.woff2)', 'url(data:font/woff2;base64,AA)'],
    ['url(https://esm.sh/a.woff2)', 'url(https://esm.sh/a.woff2)'],
  ])('keeps only the page’s own of %s', (source, want) => {
    expect(localSources(source, base)).toBe(want);
  });
});

describe('saving without overwriting a member', () => {
  const start: SaveState = { mtime: 0, dirty: false, saving: false, conflict: false, error: '' };
  const run = (events: SaveEvent[]) => events.reduce(saveStep, start);

  it('saves with the time last read and takes the new time', () => {
    const s = run([{ kind: 'opened', mtime: 100 }, { kind: 'edited' }]);
    expect(mayAutosave(s)).toBe(true);
    expect(saveArgs('t1', 'design/a.excalidraw', 'x', s)).toEqual({
      team: 't1',
      path: 'design/a.excalidraw',
      content: 'x',
      expectedMtime: 100,
    });
    const saved = saveStep(saveStep(s, { kind: 'saving' }), { kind: 'saved', mtime: 200, edited: false });
    expect(saved).toEqual({ mtime: 200, dirty: false, saving: false, conflict: false, error: '' });
  });

  it('keeps an edit made during the write waiting', () => {
    const s = run([
      { kind: 'opened', mtime: 1 },
      { kind: 'edited' },
      { kind: 'saving' },
      { kind: 'saved', mtime: 2, edited: true },
    ]);
    expect(s.dirty && mayAutosave(s)).toBe(true);
  });

  it('stops on a member’s newer write and keeps the owner’s drawing unsaved', () => {
    const s = run([
      { kind: 'opened', mtime: 1 },
      { kind: 'edited' },
      { kind: 'saving' },
      {
        kind: 'refused',
        text: 'CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)',
      },
    ]);
    expect(s).toMatchObject({ conflict: true, dirty: true, mtime: 1, error: '' });
    expect(mayAutosave(saveStep(s, { kind: 'edited' }))).toBe(false);
    const other = run([{ kind: 'opened', mtime: 1 }, { kind: 'edited' }, { kind: 'refused', text: 'disk full' }]);
    expect(other).toMatchObject({ conflict: false, dirty: true, error: 'disk full' });
  });
});

describe('the drawing held when the view goes', () => {
  const scene = (n: number): BoardScene => ({ elements: [{ id: `e${n}`, version: n }], appState: {}, files: {} });
  const state = (p: Partial<SaveState>): SaveState => ({
    mtime: 5,
    dirty: true,
    saving: false,
    conflict: false,
    error: '',
    ...p,
  });
  const CHANGED = 'CHANGED: the file was changed elsewhere after you opened it (perhaps by a team member)';

  it.each([
    ['saved', { dirty: false }, false, null],
    ['unsaved', {}, true, { dirty: true, conflict: false }],
    ['with a conflict to settle', { conflict: true }, false, { dirty: true, conflict: true }],
    ['while a save is out', { saving: true }, false, { dirty: true, saving: false }],
  ])('a board left %s is held as it was', async (_, p, writes, kept) => {
    const held = new HeldBoards();
    expect(held.leave('t1', 'design/a.excalidraw', scene(1), state(p))).toBe(writes);
    const back = await held.take('t1');
    expect(back && { ...back.state, path: back.path, scene: back.scene }).toEqual(
      kept && { ...state(p), ...kept, path: 'design/a.excalidraw', scene: scene(1) },
    );
    expect(await held.take('t1')).toBeNull();
  });

  it('lets go once saved, keeps a refused one (a member’s save as a conflict)', async () => {
    const held = new HeldBoards();
    const s = scene(1);
    held.leave('t1', 'design/a.excalidraw', s, state({}));
    held.settled('t1', 'design/a.excalidraw', s, { text: 'disk full' });
    expect((await held.take('t1'))?.state).toMatchObject({ dirty: true, conflict: false, error: 'disk full' });

    held.leave('t1', 'design/a.excalidraw', s, state({}));
    held.settled('t1', 'design/a.excalidraw', s, { text: CHANGED });
    expect((await held.take('t1'))?.state).toMatchObject({ dirty: true, conflict: true, mtime: 5 });

    held.leave('t1', 'design/a.excalidraw', s, state({}));
    held.settled('t1', 'design/a.excalidraw', s, { mtime: 9 });
    expect(await held.take('t1')).toBeNull();
  });

  it('waits for the save still out, and a later drawing takes its time instead of letting go', async () => {
    const held = new HeldBoards();
    const older = scene(1);
    const newer = scene(2);
    let done = () => {};
    const out = new Promise<void>((resolve) => (done = resolve));
    held.leave('t1', 'design/a.excalidraw', newer, state({ saving: true }), out);
    const back = held.take('t1');
    held.settled('t1', 'design/a.excalidraw', older, { mtime: 9 });
    done();
    expect(await back).toMatchObject({ scene: newer, state: { mtime: 9, dirty: true, saving: false } });
  });
});
