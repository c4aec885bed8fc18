// Adding a project from a folder that carries its document, or from a clone (git_clone, then
// import_project on the folder it made). What the document asks to be trusted with is shown first.
import { useState } from 'react';
import { useProjectCalls } from '../../hooks/addProject';
import type { Ipc } from '../../ipcCore';
import type { Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import { askLines } from './codeLists';
import { RowForm, TextBox } from './RowForm';

type Asked = { folder: string; asks: Array<Record<string, string>>; hash: string };

export function ImportProject({ texts, ipc, onTeam }: { texts: Texts; ipc: Ipc; onTeam: (id: string) => void }) {
  const [folder, setFolder] = useState('');
  const [url, setUrl] = useState('');
  const [parent, setParent] = useState('');
  const [asked, setAsked] = useState<Asked | null>(null);
  const [note, setNote] = useState('');
  const act = useRefusal(texts);
  const projects = useProjectCalls(ipc);
  const take = async (from: string, trust?: { trust: boolean; hash: string }) => {
    const answer = await projects.importFolder(from, trust);
    if ('team' in answer) {
      const team = answer.team as { id?: string; name?: string };
      setAsked(null);
      setNote(texts.codeImported);
      if (typeof team.id === 'string') onTeam(team.id);
    } else setAsked({ folder: from, asks: answer.asks, hash: answer.hash });
  };
  return (
    <section className="code-section" data-import>
      <h3 className="code-section-head">{texts.codeImportTitle}</h3>
      <RowForm
        label={texts.codeImport}
        action="import-folder"
        disabled={act.busy || !folder.trim()}
        onSubmit={() => void act.run('import', () => take(folder.trim()))}
      >
        <TextBox value={folder} hint={texts.codeImportFolder} field="import-folder" onChange={setFolder} />
      </RowForm>
      <RowForm
        label={texts.codeClone}
        action="clone"
        disabled={act.busy || !url.trim() || !parent.trim()}
        onSubmit={() =>
          void act.run('import', async () => {
            setNote('');
            const made = await projects.clone(url.trim(), parent.trim());
            setNote(made);
            await take(made);
          })
        }
      >
        <TextBox value={url} hint={texts.codeCloneUrl} field="clone-url" onChange={setUrl} />
        <TextBox value={parent} hint={texts.codeCloneParent} field="clone-parent" onChange={setParent} />
      </RowForm>
      {asked && (
        <div className="notice notice-warn code-asks" data-asks>
          <span className="notice-text">{texts.codeImportAsks}</span>
          <ul>
            {askLines(asked.asks).map((l, i) => (
              <li key={i}>{l}</li>
            ))}
          </ul>
          <span className="code-row">
            <button
              type="button"
              className="button button-small button-primary"
              onClick={() => void act.run('import', () => take(asked.folder, { trust: true, hash: asked.hash }))}
            >
              {texts.codeImportTrust}
            </button>
            <button
              type="button"
              className="button button-small"
              onClick={() => void act.run('import', () => take(asked.folder, { trust: false, hash: asked.hash }))}
            >
              {texts.codeImportSafe}
            </button>
          </span>
        </div>
      )}
      {note && <p className="status">{note}</p>}
      <Refusal text={act.at('import')} />
    </section>
  );
}
