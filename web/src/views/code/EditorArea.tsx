// The middle of the Code view: the open files' tabs (a mark on the unsaved), the file on show in
// the editor, and the conflict when the disk changed under the owner's edits.
import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import { onCloseTab } from '../../pageMenu';
import { shortBytes } from './codeLists';
import {
  checkDisk,
  currentOf,
  filesOf,
  isDirty,
  isEditable,
  keyOf,
  pageFiles,
  saveFile,
  type OpenFile,
} from './editorState';
import { nameOf } from './fileTree';
import { Confirm } from './Confirm';
import { CodeEditor, DiffEditor, dropModel } from './Monaco';
import { useEditorDisk } from '../../hooks/files';

function FileNote({ file, texts }: { file: OpenFile; texts: Texts }) {
  const size = shortBytes(file.size);
  if (file.kind === 'binary')
    return (
      <p className="status code-file-note" data-note="binary">
        {format(texts.codeBinary, { size })}
      </p>
    );
  if (file.kind === 'huge')
    return (
      <p className="status code-file-note" data-note="huge">
        {format(texts.codeHuge, { size })}
      </p>
    );
  if (file.kind === 'error')
    return (
      <p className="page-refusal" data-note="error">
        {file.error}
      </p>
    );
  const notes: Array<[string, string]> = [];
  if (file.truncated) notes.push(['truncated', format(texts.codeTruncated, { size })]);
  if (file.notUtf8) notes.push(['not-utf8', texts.codeNotUtf8]);
  if (file.newerOnDisk) notes.push(['newer', texts.codeNewerOnDisk]);
  if (file.error) notes.push(['error', file.error]);
  return (
    <>
      {notes.map(([kind, text]) => (
        <p
          key={kind}
          className={kind === 'error' ? 'page-refusal' : 'notice notice-warn code-file-note'}
          data-note={kind}
        >
          {text}
        </p>
      ))}
    </>
  );
}

function ConflictView({
  file,
  texts,
  onReload,
  onOverwrite,
  busy,
}: {
  file: OpenFile;
  texts: Texts;
  onReload: () => void;
  onOverwrite: () => void;
  busy: boolean;
}) {
  const conflict = file.conflict!;
  return (
    <section className="code-conflict" data-conflict={file.path}>
      <div className="notice notice-warn code-conflict-head" role="alert">
        <span className="notice-text">{texts.codeConflict}</span>
        <span className="code-row">
          {!conflict.unreadable && (
            <button
              type="button"
              className="button button-small"
              disabled={busy}
              data-action="take-disk"
              onClick={onReload}
            >
              {texts.codeTakeDisk}
            </button>
          )}
          <button
            type="button"
            className="button button-small button-primary"
            disabled={busy}
            data-action="keep-mine"
            onClick={onOverwrite}
          >
            {texts.codeKeepMine}
          </button>
        </span>
      </div>
      <div className="code-conflict-sides">
        <span>{texts.codeDiskSide}</span>
        <span>{texts.codeYourSide}</span>
      </div>
      {conflict.unreadable ? (
        <p className="status">{texts.codeDiskUnreadable}</p>
      ) : (
        <DiffEditor
          original={conflict.disk}
          modified={file.text}
          path={file.path}
          loading={texts.codeLoadingEditor}
          onChange={(text) => pageFiles.dispatch({ type: 'edit', key: keyOf(file), text })}
        />
      )}
    </section>
  );
}

export function EditorArea({
  texts,
  ipc,
  team,
  onSaved,
}: {
  texts: Texts;
  ipc: Ipc;
  team: string;
  onSaved: () => void;
}) {
  const state = useSyncExternalStore(pageFiles.subscribe, pageFiles.get);
  const files = filesOf(state, team);
  const file = currentOf(state, team);
  const [closing, setClosing] = useState<OpenFile | null>(null);
  const [busy, setBusy] = useState(false);
  const disk = useEditorDisk(ipc);
  const close = (f: OpenFile) => {
    pageFiles.dispatch({ type: 'close', key: keyOf(f) });
    dropModel(keyOf(f));
    setClosing(null);
  };
  const closeRef = useRef(close);
  closeRef.current = close;
  // The menu's Close Tab: the tab on show, asking first when it holds unsaved edits.
  useEffect(
    () =>
      onCloseTab(() => {
        const f = currentOf(pageFiles.get(), team);
        if (f) (isDirty(f) ? setClosing : closeRef.current)(f);
      }),
    [team],
  );
  const save = async (key: string, overwrite = false) => {
    setBusy(true);
    try {
      if ((await saveFile(disk, pageFiles, key, overwrite)) === 'saved') onSaved();
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="code-editor-area">
      <div className="code-tabs" role="tablist" aria-label={texts.codeOpenFiles}>
        {files.map((f) => (
          <span
            key={keyOf(f)}
            className={f === file ? 'code-tab code-tab-current' : 'code-tab'}
            data-tab={f.path}
            data-dirty={isDirty(f) || undefined}
          >
            <button
              type="button"
              role="tab"
              aria-selected={f === file}
              title={f.path}
              onClick={() => pageFiles.dispatch({ type: 'show', team, key: keyOf(f) })}
            >
              {nameOf(f.path)}
              {isDirty(f) && (
                <span className="code-dirty" aria-label={texts.codeUnsaved} title={texts.codeUnsaved}>
                  ●
                </span>
              )}
            </button>
            <button
              type="button"
              className="code-tab-close"
              aria-label={format(texts.codeCloseTab, { name: nameOf(f.path) })}
              onClick={() => (isDirty(f) ? setClosing(f) : close(f))}
            >
              ×
            </button>
          </span>
        ))}
      </div>
      {!file ? (
        <p className="status code-nothing">{texts.codeNothingOpen}</p>
      ) : (
        <>
          <header className="code-main-head">
            <strong className="code-main-path">{file.path}</strong>
            {isDirty(file) && <span className="code-note">{texts.codeUnsaved}</span>}
            <span className="topbar-spacer" />
            {isEditable(file) && (
              <button
                type="button"
                className="button button-small"
                disabled={busy || (!isDirty(file) && !file.conflict)}
                data-action="save-file"
                onClick={() => void save(keyOf(file))}
              >
                {texts.save}
              </button>
            )}
          </header>
          <FileNote file={file} texts={texts} />
          {file.conflict ? (
            <ConflictView
              file={file}
              texts={texts}
              busy={busy}
              onReload={() => pageFiles.dispatch({ type: 'reload', key: keyOf(file) })}
              onOverwrite={() => void save(keyOf(file), true)}
            />
          ) : file.kind === 'image' ? (
            <div className="code-image">
              <img src={file.image} alt={file.path} />
            </div>
          ) : file.kind === 'text' ? (
            <CodeEditor
              fileKey={keyOf(file)}
              path={file.path}
              text={file.text}
              readOnly={!isEditable(file)}
              line={file.line}
              reveal={file.reveal}
              loading={texts.codeLoadingEditor}
              onChange={(text) => pageFiles.dispatch({ type: 'edit', key: keyOf(file), text })}
              onSave={() => void save(keyOf(file))}
              onFocus={() => void checkDisk(disk, pageFiles, keyOf(file))}
            />
          ) : (
            file.kind === 'loading' && <p className="status">{texts.codeLoadingFile}</p>
          )}
        </>
      )}
      {closing && (
        <Confirm
          name="drop-edits"
          title={texts.codeCloseUnsavedTitle}
          text={format(texts.codeCloseUnsaved, { name: closing.path })}
          ok={texts.codeDropEdits}
          cancel={texts.codeKeepEditing}
          onOk={() => close(closing)}
          onClose={() => setClosing(null)}
        />
      )}
    </div>
  );
}
