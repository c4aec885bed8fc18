// The file tree: folders open on a click and list through list_dir; new files and folders, renames,
// and the Trash after a confirmation that names what goes.
import { useCallback, useEffect, useState } from 'react';
import { format } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import {
  isUnder,
  joinPath,
  listingsAfter,
  nameOf,
  nameProblem,
  openAfter,
  parentOf,
  touchedFolders,
  treeRows,
  type TreeItem,
} from './fileTree';
import { Confirm } from './Confirm';
import type { CodePanelProps } from './panels';
import { useFileCalls } from '../../hooks/files';

type Naming = { kind: 'file' | 'folder'; dir: string } | { kind: 'rename'; path: string };

export function FilesPanel({
  texts,
  ipc,
  team,
  current,
  onOpen,
  onRenamed,
  onTrashed,
}: CodePanelProps & {
  current: string;
  onOpen: (path: string) => void;
  onRenamed: (from: string, to: string) => void;
  onTrashed: (path: string) => void;
}) {
  const [listings, setListings] = useState<Record<string, TreeItem[]>>({});
  const [open, setOpen] = useState<Set<string>>(() => new Set());
  const [selected, setSelected] = useState<{ path: string; dir: boolean } | null>(null);
  const [naming, setNaming] = useState<Naming | null>(null);
  const [name, setName] = useState('');
  const [trashing, setTrashing] = useState<{ path: string; dir: boolean } | null>(null);
  const act = useRefusal(texts);
  const { run } = act;
  const files = useFileCalls(ipc, team);

  const load = useCallback(
    (dir: string) => files.list(dir).then((l) => setListings((all) => ({ ...all, [dir]: l.items }))),
    [files],
  );
  // Once per project (`run` stays the same).
  useEffect(() => {
    setListings({});
    setOpen(new Set());
    setSelected(null);
    void run('tree', () => load(''));
  }, [load, run]);

  const refresh = (dirs: string[]) => Promise.all(dirs.map((d) => (d === '' || listings[d] ? load(d) : null)));
  const toggle = (path: string) => {
    const next = new Set(open);
    if (next.has(path)) next.delete(path);
    else {
      next.add(path);
      void act.run('tree', () => load(path));
    }
    setOpen(next);
  };
  const base = selected ? (selected.dir ? selected.path : parentOf(selected.path)) : '';
  const startNaming = (n: Naming) => {
    act.clear();
    setNaming(n);
    setName(n.kind === 'rename' ? nameOf(n.path) : '');
  };
  const submit = async () => {
    if (!naming) return;
    const problem = nameProblem(name, naming.kind !== 'rename');
    if (problem) return void act.run('name', () => Promise.reject(new Error(texts[problem])));
    const given = name.trim();
    if (naming.kind === 'rename') {
      const to = joinPath(parentOf(naming.path), given);
      const ok = await act.run('name', async () => {
        await files.rename(naming.path, to);
        setOpen((o) => openAfter(o, naming.path, to));
        setListings((l) => listingsAfter(l, naming.path));
        await refresh(touchedFolders(naming.path, to));
      });
      if (ok) {
        onRenamed(naming.path, to);
        setSelected(null);
        setNaming(null);
      }
      return;
    }
    const path = joinPath(naming.dir, given);
    const ok = await act.run('name', async () => {
      await files.create(path, naming.kind === 'folder');
      if (naming.dir) setOpen((o) => new Set(o).add(naming.dir));
      await Promise.all(touchedFolders(path).map((d) => load(d)));
    });
    if (!ok) return;
    setNaming(null);
    if (naming.kind === 'file') onOpen(path);
  };
  const trash = async () => {
    if (!trashing) return;
    const { path } = trashing;
    const ok = await act.run('trash', async () => {
      await files.trash(path);
      setOpen((o) => openAfter(o, path, null));
      setListings((l) => listingsAfter(l, path));
      await refresh(touchedFolders(path));
    });
    if (!ok) return;
    if (selected && isUnder(selected.path, path)) setSelected(null);
    setTrashing(null);
    onTrashed(path);
  };

  const rows = treeRows(listings, open);
  return (
    <div className="code-panel code-files" data-panel="files">
      <div className="code-panel-tools">
        <button
          type="button"
          className="button button-small"
          data-action="new-file"
          onClick={() => startNaming({ kind: 'file', dir: base })}
        >
          {texts.codeNewFile}
        </button>
        <button
          type="button"
          className="button button-small"
          data-action="new-folder"
          onClick={() => startNaming({ kind: 'folder', dir: base })}
        >
          {texts.codeNewFolder}
        </button>
        <button
          type="button"
          className="button button-small button-ghost"
          data-action="refresh-tree"
          onClick={() => void act.run('tree', () => refresh(['', ...open]))}
        >
          {texts.codeRefresh}
        </button>
      </div>
      {selected && (
        <div className="code-panel-tools code-selected">
          <span className="code-selected-name" title={selected.path}>
            {selected.path}
          </span>
          <button
            type="button"
            className="button button-small"
            data-action="rename"
            onClick={() => startNaming({ kind: 'rename', path: selected.path })}
          >
            {texts.codeRename}
          </button>
          <button
            type="button"
            className="button button-small button-danger"
            data-action="trash"
            onClick={() => (act.clear(), setTrashing(selected))}
          >
            {texts.codeTrash}
          </button>
        </div>
      )}
      {naming && (
        <form
          className="code-name-form"
          onSubmit={(e) => {
            e.preventDefault();
            void submit();
          }}
        >
          <span className="field-label">
            {naming.kind === 'rename'
              ? format(texts.codeRenameWhat, { name: naming.path })
              : format(naming.kind === 'file' ? texts.codeNewFileIn : texts.codeNewFolderIn, {
                  dir: naming.dir || '/',
                })}
          </span>
          <input
            className="input"
            autoFocus
            value={name}
            onChange={(e) => setName(e.target.value)}
            data-field="tree-name"
          />
          <span className="code-name-actions">
            <button
              type="submit"
              className="button button-small button-primary"
              disabled={act.busy}
              data-action="name-ok"
            >
              {naming.kind === 'rename' ? texts.codeRename : texts.codeCreate}
            </button>
            <button type="button" className="button button-small" onClick={() => setNaming(null)}>
              {texts.cancel}
            </button>
          </span>
          <Refusal text={act.at('name')} />
        </form>
      )}
      <Refusal text={act.at('tree')} />
      <ul className="code-tree" role="tree" aria-label={texts.codeFiles}>
        {rows.map((r) => (
          <li key={r.path} role="treeitem" aria-expanded={r.dir ? r.open : undefined}>
            <button
              type="button"
              className={`code-tree-row${selected?.path === r.path ? ' code-tree-selected' : ''}${!r.dir && r.path === current ? ' code-tree-current' : ''}`}
              style={{ paddingInlineStart: 8 + r.depth * 14 }}
              data-path={r.path}
              data-dir={r.dir || undefined}
              onClick={() => {
                setSelected({ path: r.path, dir: r.dir });
                if (r.dir) toggle(r.path);
                else onOpen(r.path);
              }}
            >
              <span className="code-tree-mark" aria-hidden="true">
                {r.dir ? (r.open ? '▾' : '▸') : ''}
              </span>
              {/* A file's name reads left to right in every language: ".molvane" keeps its dot in front. */}
              <bdi dir="ltr">{r.name}</bdi>
            </button>
          </li>
        ))}
        {listings[''] && rows.length === 0 && <li className="status">{texts.codeEmptyFolder}</li>}
      </ul>
      {trashing && (
        <Confirm
          name="trash"
          title={texts.codeTrashTitle}
          text={format(trashing.dir ? texts.codeTrashFolder : texts.codeTrashFile, { path: trashing.path })}
          ok={texts.codeTrash}
          cancel={texts.cancel}
          busy={act.busy}
          refusal={act.at('trash')}
          onOk={() => void trash()}
          onClose={() => setTrashing(null)}
        />
      )}
    </div>
  );
}
