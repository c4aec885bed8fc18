// A new project, or an existing folder opened as one: name, folder, and a template to start from.
import { useState } from 'react';
import { folderCalls, useFolderCheck, useOfferedFolders } from '../hooks/projects';
import type { Invoke } from '../ipcCore';
import { failureText } from '../offline';
import { addProject, expandHome, folderLine, homeOf, projectProblem, type FolderLine } from '../setup';
import type { PageState } from '../store';
import type { TemplateKey } from '../templates';
import type { Texts } from '../texts';
import type { Config } from '../types';
import { Dialog, Failure, Field } from './Dialog';

export type Save = (config: Config) => Promise<void>;

function lastPart(path: string): string {
  const parts = path.replace(/\/+$/, '').split('/');
  return parts[parts.length - 1] ?? '';
}

export function ProjectDialog({
  mode,
  state,
  texts,
  invoke,
  inWindow,
  save,
  onClose,
  onCreated,
}: {
  mode: 'new' | 'open';
  state: PageState;
  texts: Texts;
  invoke: Invoke;
  // The window offers its own folder chooser; a browser has the path field alone.
  inWindow: boolean;
  save: Save;
  onClose: () => void;
  onCreated: (id: string) => void;
}) {
  const [name, setName] = useState('');
  const [named, setNamed] = useState(false);
  const [folder, setFolder] = useState('');
  const [template, setTemplate] = useState<'' | TemplateKey>('');
  const [busy, setBusy] = useState(false);
  const [tried, setTried] = useState(false);
  const [failure, setFailure] = useState('');
  const home = homeOf(state.snapshot?.data_dir ?? '');

  const offered = useOfferedFolders(invoke);
  const folders = folderCalls(invoke);

  const onFolder = (value: string) => {
    setFolder(value);
    setFailure('');
    if (mode === 'open' && !named) setName(lastPart(value));
  };

  const draft = { name, cwd: expandHome(folder, home) };
  const problem = projectProblem(state.config, draft);
  const shown = tried ? problem : null;

  // The desk's word on the folder as typed; nothing is made until Create.
  const asked = draft.cwd.trim();
  const checked = useFolderCheck(invoke, asked, state.lang);
  const line = folderLine(asked, checked);

  const browse = async () => {
    setFailure('');
    try {
      // Only the window has a folder chooser; the button shows only there.
      const path = await folders.choose(texts.chooseFolder, draft.cwd || home);
      if (path) onFolder(path);
    } catch (err) {
      setFailure(failureText(err, texts));
    }
  };

  const sample = async () => {
    setFailure('');
    try {
      onFolder(await folders.sample());
    } catch (err) {
      setFailure(failureText(err, texts));
    }
  };

  const create = async () => {
    setTried(true);
    if (problem || busy) return;
    setBusy(true);
    setFailure('');
    try {
      // The folder is made now, on the rules the desk keeps for project folders.
      await folders.make(draft.cwd, template);
      const { config, id } = addProject(state.config, draft);
      await save(config);
      onCreated(id);
    } catch (err) {
      setFailure(failureText(err, texts));
    } finally {
      setBusy(false);
    }
  };

  const folderField = (
    <FolderField
      texts={texts}
      folder={folder}
      onFolder={onFolder}
      offered={offered}
      error={shown?.startsWith('folder') ? texts[shown] : ''}
      line={line}
      onBrowse={inWindow ? () => void browse() : null}
    />
  );
  const title = mode === 'new' ? texts.newProject : texts.openFolder;
  return (
    <Dialog
      title={title}
      name="project-new"
      onClose={onClose}
      foot={
        <>
          <button type="button" className="button" onClick={onClose}>
            {texts.cancel}
          </button>
          <button
            type="button"
            className="button button-primary"
            disabled={busy}
            onClick={() => void create()}
            data-action="create"
          >
            {busy ? texts.creating : texts.create}
          </button>
        </>
      }
    >
      <form
        className="form"
        onSubmit={(e) => {
          e.preventDefault();
          void create();
        }}
      >
        {mode === 'open' && folderField}
        <Field label={texts.projectName} error={shown === 'nameMissing' ? texts.nameMissing : ''} name="name">
          <input
            className="input"
            value={name}
            onChange={(e) => {
              setName(e.target.value);
              setNamed(true);
            }}
          />
        </Field>
        {mode === 'new' && (
          <>
            {folderField}
            <button type="button" className="link-button field-extra" onClick={() => void sample()}>
              {texts.makeSample}
            </button>
            <Field label={texts.template} name="template">
              <select
                className="input"
                value={template}
                onChange={(e) => setTemplate(e.target.value as '' | TemplateKey)}
              >
                <option value="">{texts.templateNone}</option>
                <option value="todo">{texts.templateTodo}</option>
                <option value="landing">{texts.templateLanding}</option>
              </select>
            </Field>
          </>
        )}
        <button type="submit" hidden />
      </form>
      {failure && (
        <Failure title={texts.saveFailed} text={failure} onDismiss={() => setFailure('')} dismiss={texts.dismiss} />
      )}
    </Dialog>
  );
}

function FolderField({
  texts,
  folder,
  onFolder,
  offered,
  error,
  line,
  onBrowse,
}: {
  texts: Texts;
  folder: string;
  onFolder: (v: string) => void;
  offered: string[];
  error: string;
  line: FolderLine | null;
  onBrowse: (() => void) | null;
}) {
  return (
    <Field label={texts.projectFolder} hint={texts.folderHint} error={error} name="folder">
      <span className="folder-pick">
        <input
          className="input mono"
          value={folder}
          placeholder="~/Projects/…"
          list="offered-folders"
          onChange={(e) => onFolder(e.target.value)}
          spellCheck={false}
        />
        {onBrowse && (
          <button type="button" className="button" onClick={onBrowse} data-action="browse-folder">
            {texts.browse}
          </button>
        )}
      </span>
      {line && (
        <span className={`folder-line folder-line-${line.state}`} data-folder-state={line.state} role="status">
          {line.text}
        </span>
      )}
      {offered.length > 0 && (
        <datalist id="offered-folders">
          {offered.map((f) => (
            <option key={f} value={f} />
          ))}
        </datalist>
      )}
    </Field>
  );
}
