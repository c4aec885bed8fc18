// The project's whiteboards: the .excalidraw files of design/, drawn on Excalidraw and saved back
// with the time they were read, so a member's newer write is never overwritten (the owner's drawing
// stays on the board until the owner says where it goes); and a Mermaid file (.mmd) made into one.
import { lazy, Suspense, useCallback, useEffect, useReducer, useRef, useState } from 'react';
import {
  BOARDS_DIR,
  boardPath,
  copyPath,
  diagramBoardPath,
  isBoardFile,
  isDiagramFile,
  localSources,
  mayAutosave,
  parseBoard,
  sameDrawing,
  saveArgs,
  saveStep,
  serialiseBoard,
  HeldBoards,
  type BoardScene,
  type SaveState,
} from '../../designBoard';
import type { Ipc } from '../../ipcCore';
import { failureText } from '../../offline';
import { format, type Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import './Whiteboards.css';
import { useFileCalls } from '../../hooks/files';

declare global {
  interface Window {
    EXCALIDRAW_ASSET_PATH?: string | string[];
  }
}

// Excalidraw's drawing fonts come with the page, never from the network: its font faces name a
// download address after ours, which the page's policy refuses (and reports) even when unused.
let fontsKept = false;
function loadBoard() {
  const base = new URL('excalidraw/', document.baseURI).href;
  window.EXCALIDRAW_ASSET_PATH = base;
  if (!fontsKept) {
    fontsKept = true;
    const Native = window.FontFace;
    window.FontFace = class extends Native {
      constructor(family: string, source: string | BufferSource, descriptors?: FontFaceDescriptors) {
        super(family, typeof source === 'string' ? localSources(source, base) : source, descriptors);
      }
    };
  }
  return import('./Board');
}
const Board = lazy(() => loadBoard().then((m) => ({ default: m.Board })));

const SAVE_MS = 1200;
const FOLLOW_MS = 400;
const kept = (scene: BoardScene) =>
  scene.elements.filter((e) => (e as { isDeleted?: boolean }).isDeleted !== true).length;
const held = new HeldBoards();
const CLOSED: SaveState = { mtime: 0, dirty: false, saving: false, conflict: false, error: '' };

interface Open {
  path: string;
  scene: BoardScene;
  // Bumped to draw a scene read anew.
  round: number;
}

export function Whiteboards({ ipc, texts, team }: { ipc: Ipc; texts: Texts; team: string }) {
  const [files, setFiles] = useState<{ boards: string[]; diagrams: string[] } | null>(null);
  const [open, setOpen] = useState<Open | null>(null);
  const [save, step] = useReducer(saveStep, CLOSED);
  const [name, setName] = useState('');
  const [count, setCount] = useState(0);
  const { run, at, busy } = useRefusal(texts);
  const disk = useFileCalls(ipc, team);
  const latest = useRef<BoardScene | null>(null);
  const saveRef = useRef(save);
  saveRef.current = save;
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const out = useRef<Promise<void> | null>(null);

  const list = useCallback(async () => {
    const listing = await disk.list(BOARDS_DIR).catch(() => null);
    const items = (listing?.items ?? []).filter((e) => !e.dir).map((e) => e.name);
    const found = {
      boards: items.filter(isBoardFile).sort((a, b) => a.localeCompare(b)),
      diagrams: items.filter(isDiagramFile).sort((a, b) => a.localeCompare(b)),
    };
    setFiles(found);
    return found;
  }, [disk]);
  const show = useCallback((path: string, scene: BoardScene, mtime: number) => {
    latest.current = scene;
    setCount(kept(scene));
    setOpen((o) => ({ path, scene, round: (o?.round ?? 0) + 1 }));
    step({ kind: 'opened', mtime });
  }, []);

  // The list, and the open board while the owner has nothing unsaved on it, follow the project:
  // a member's save shows as it is.
  const openRef = useRef(open);
  openRef.current = open;
  const follow = useCallback(async () => {
    await list();
    const o = openRef.current;
    const s = saveRef.current;
    if (!o || s.dirty || s.saving || s.conflict) return;
    const mtime = await disk.mtime(o.path).catch(() => s.mtime);
    if (mtime === s.mtime || mtime === 0) return;
    const read = await disk.read(o.path).catch(() => null);
    const scene = read ? parseBoard(read.content ?? '') : null;
    const now = saveRef.current;
    if (scene && openRef.current?.path === o.path && !now.dirty && !now.saving)
      show(o.path, scene, read?.mtime ?? mtime);
  }, [disk, list, show]);
  useEffect(() => {
    void list();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const off = ipc.listen('event', (p) => {
      if (p && typeof p === 'object' && (p as { team?: unknown }).team === team) {
        clearTimeout(timer);
        timer = setTimeout(() => void follow(), FOLLOW_MS);
      }
    });
    return () => {
      clearTimeout(timer);
      off();
    };
  }, [ipc, team, list, follow]);

  // The board on show is saved before another opens; one with a conflict is settled first.
  const leave = async () => {
    if (!open || !saveRef.current.dirty || !latest.current) return;
    if (saveRef.current.conflict || !(await write(open.path, latest.current, saveRef.current)))
      throw new Error(texts.boardSettleFirst);
  };

  const openBoard = (file: string) =>
    run('open', async () => {
      await leave();
      const path = `${BOARDS_DIR}/${file}`;
      const read = await disk.read(path);
      const scene = parseBoard(read.content ?? '');
      if (!scene) throw new Error(format(texts.boardUnreadable, { path }));
      show(path, scene, read.mtime ?? 0);
    });

  const write = useCallback(
    async (path: string, scene: BoardScene, state: SaveState) => {
      step({ kind: 'saving' });
      const writing = disk.save(saveArgs(team, path, serialiseBoard(scene), state)).then(
        (answer) => {
          held.settled(team, path, scene, { mtime: answer.mtime });
          step({ kind: 'saved', mtime: answer.mtime, edited: latest.current !== scene });
          return true;
        },
        (err) => {
          const text = failureText(err, texts);
          held.settled(team, path, scene, { text });
          step({ kind: 'refused', text });
          return false;
        },
      );
      out.current = writing.then(() => {});
      return writing;
    },
    [disk, team, texts],
  );

  const nameField = useRef<HTMLInputElement | null>(null);
  const create = () =>
    run('create', async () => {
      const taken = (await list()).boards;
      // Without a name the owner is asked: a free one is offered, selected, to keep or type over.
      if (!name.trim()) {
        const offered = boardPath('', taken)
          .slice(BOARDS_DIR.length + 1)
          .replace(/\.excalidraw$/i, '');
        setName(offered);
        requestAnimationFrame(() => {
          nameField.current?.focus();
          nameField.current?.select();
        });
        return;
      }
      await leave();
      const path = boardPath(name, taken);
      const scene: BoardScene = { elements: [], appState: {}, files: {} };
      const answer = await disk.write(path, serialiseBoard(scene), 0);
      setName('');
      show(path, scene, answer.mtime);
      await list();
    });

  const fromDiagram = (file: string) =>
    run(`diagram-${file}`, async () => {
      await leave();
      const read = await disk.read(`${BOARDS_DIR}/${file}`);
      const { diagramScene } = await loadBoard();
      const scene = await diagramScene(read.content ?? '');
      const path = diagramBoardPath(file, (await list()).boards);
      const answer = await disk.write(path, serialiseBoard(scene), 0);
      show(path, scene, answer.mtime);
      await list();
    });

  // Saves by itself a moment after the last edit.
  useEffect(() => {
    if (!open || !mayAutosave(save)) return;
    const timer = setTimeout(() => {
      if (latest.current) void write(open.path, latest.current, saveRef.current);
    }, SAVE_MS);
    return () => clearTimeout(timer);
  }, [open, save, write]);

  // Leaving the view saves what waits, unless the owner has a conflict to settle; either way the
  // drawing is held until it is saved, and shows again when the view comes back.
  useEffect(() => {
    void held.take(team).then((h) => {
      if (!h || saveRef.current.dirty) return;
      show(h.path, h.scene, h.state.mtime);
      step({ kind: 'held', state: h.state });
    });
    return () => {
      const o = openRef.current;
      const scene = latest.current;
      const state = saveRef.current;
      if (!o || !scene || !held.leave(team, o.path, scene, state, out.current)) return;
      const writing = disk.save(saveArgs(team, o.path, serialiseBoard(scene), state)).then(
        (answer) => held.settled(team, o.path, scene, { mtime: answer.mtime }),
        (err) => held.settled(team, o.path, scene, { text: failureText(err, textsRef.current) }),
      );
      held.writing(team, scene, writing);
    };
  }, [disk, team, show]);

  const onChange = useCallback((scene: BoardScene) => {
    const last = latest.current;
    if (last && sameDrawing(last.elements, scene.elements)) return;
    latest.current = scene;
    setCount(kept(scene));
    step({ kind: 'edited' });
  }, []);

  // A member wrote the board: keep the owner's drawing as a copy beside it, or over it.
  const keepCopy = () =>
    run('conflict', async () => {
      if (!open || !latest.current) return;
      const path = copyPath(open.path, (await list()).boards);
      const scene = latest.current;
      const answer = await disk.write(path, serialiseBoard(scene), 0);
      setOpen({ path, scene, round: open.round });
      step({ kind: 'opened', mtime: answer.mtime });
      await list();
    });
  const overwrite = () =>
    run('conflict', async () => {
      if (!open || !latest.current) return;
      const mtime = await disk.mtime(open.path);
      await write(open.path, latest.current, { ...saveRef.current, mtime });
    });

  const lang = document.documentElement.lang || 'en';
  const dark = document.documentElement.dataset.theme === 'dark';
  const saveText = save.saving
    ? texts.boardSaving
    : save.conflict
      ? texts.boardNotSaved
      : save.dirty
        ? texts.boardUnsaved
        : texts.boardSaved;
  return (
    <section className="panel design-boards" aria-label={texts.whiteboards} data-panel="whiteboards">
      <div className="boards-side">
        <form
          className="boards-new"
          onSubmit={(e) => {
            e.preventDefault();
            void create();
          }}
        >
          <input
            className="input"
            value={name}
            placeholder={texts.boardNamePlaceholder}
            aria-label={texts.boardNamePlaceholder}
            onChange={(e) => setName(e.target.value)}
            ref={nameField}
            data-field="board-name"
          />
          <button type="submit" className="button button-primary" disabled={busy} data-action="board-new">
            {texts.boardNew}
          </button>
        </form>
        <Refusal text={at('create')} />
        <h3 className="proposal-sub">{texts.whiteboards}</h3>
        {files && files.boards.length === 0 && <p className="panel-hint">{texts.boardsNone}</p>}
        <ul className="rows">
          {(files?.boards ?? []).map((b) => (
            <li key={b} className="row">
              <button
                type="button"
                className={
                  open?.path === `${BOARDS_DIR}/${b}` ? 'document-pick document-pick-current' : 'document-pick'
                }
                disabled={busy}
                onClick={() => void openBoard(b)}
                data-board={b}
              >
                <span className="row-main">{b}</span>
              </button>
            </li>
          ))}
        </ul>
        <Refusal text={at('open')} />
        <h3 className="proposal-sub">{texts.diagrams}</h3>
        {files && files.diagrams.length === 0 && <p className="panel-hint">{texts.diagramsNone}</p>}
        <ul className="rows">
          {(files?.diagrams ?? []).map((d) => (
            <li key={d} className="row" data-diagram={d}>
              <span className="row-main">
                <code>{d}</code>
                <Refusal text={at(`diagram-${d}`)} />
              </span>
              <button
                type="button"
                className="button button-small"
                disabled={busy}
                onClick={() => void fromDiagram(d)}
                data-action="diagram-board"
              >
                {texts.diagramToBoard}
              </button>
            </li>
          ))}
        </ul>
      </div>
      <div className="boards-main">
        {!open ? (
          <p className="panel-hint">{texts.boardPick}</p>
        ) : (
          <>
            <div className="boards-head">
              <code data-board-open={open.path} data-elements={count}>
                {open.path}
              </code>
              <span
                className="row-sub"
                data-save={save.conflict ? 'conflict' : save.dirty || save.saving ? 'unsaved' : 'saved'}
              >
                {saveText}
              </span>
              <span className="topbar-spacer" />
              <button
                type="button"
                className="button"
                disabled={save.saving || save.conflict || !save.dirty}
                onClick={() => latest.current && void write(open.path, latest.current, save)}
                data-action="board-save"
              >
                {texts.boardSave}
              </button>
            </div>
            {save.conflict && (
              <div className="confirm-row" role="alert" data-conflict>
                <p>{texts.boardConflict}</p>
                <div className="row-actions">
                  <button
                    type="button"
                    className="button button-primary"
                    disabled={busy}
                    onClick={() => void keepCopy()}
                    data-action="board-copy"
                  >
                    {texts.boardKeepCopy}
                  </button>
                  <button
                    type="button"
                    className="button"
                    disabled={busy}
                    onClick={() => void overwrite()}
                    data-action="board-overwrite"
                  >
                    {texts.boardOverwrite}
                  </button>
                </div>
              </div>
            )}
            <Refusal text={save.error || at('conflict')} />
            <div className="board-canvas">
              <Suspense fallback={<p className="panel-hint">{texts.loadingList}</p>}>
                <Board
                  key={`${open.path}#${open.round}`}
                  scene={open.scene}
                  lang={lang}
                  dark={dark}
                  onChange={onChange}
                />
              </Suspense>
            </div>
          </>
        )}
      </div>
    </section>
  );
}
