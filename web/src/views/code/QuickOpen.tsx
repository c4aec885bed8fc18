// Quick open: a few letters find a file among the project's (project_files); Enter opens it.
import { useEffect, useState } from 'react';
import { Dialog } from '../../forms/Dialog';
import type { Ipc } from '../../ipcCore';
import type { Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import { rankFiles } from './codeLists';
import { useFileCalls } from '../../hooks/files';

export function QuickOpen({
  texts,
  ipc,
  team,
  onOpen,
  onClose,
}: {
  texts: Texts;
  ipc: Ipc;
  team: string;
  onOpen: (path: string) => void;
  onClose: () => void;
}) {
  const [files, setFiles] = useState<string[] | null>(null);
  const [query, setQuery] = useState('');
  const [at, setAt] = useState(0);
  const act = useRefusal(texts);
  const { run } = act;
  const project = useFileCalls(ipc, team);
  // Once per opening (`run` stays the same).
  useEffect(() => {
    void run('files', async () => setFiles(await project.all()));
  }, [project, run]);
  const found = rankFiles(files ?? [], query, 30);
  const pick = (path: string | undefined) => {
    if (!path) return;
    onOpen(path);
    onClose();
  };
  return (
    <Dialog name="quick-open" title={texts.codeQuickOpen} onClose={onClose}>
      <input
        className="input"
        value={query}
        placeholder={texts.codeQuickHint}
        aria-label={texts.codeQuickHint}
        data-field="quick-open"
        onChange={(e) => {
          setQuery(e.target.value);
          setAt(0);
        }}
        onKeyDown={(e) => {
          if (e.key === 'ArrowDown') setAt((n) => Math.min(found.length - 1, n + 1));
          else if (e.key === 'ArrowUp') setAt((n) => Math.max(0, n - 1));
          else if (e.key === 'Enter') pick(found[at]);
          else return;
          e.preventDefault();
        }}
      />
      <Refusal text={act.at('files')} />
      {files && found.length === 0 && <p className="status">{texts.codeNoFiles}</p>}
      <ul className="code-quick-list" role="listbox" aria-label={texts.codeQuickOpen}>
        {found.map((f, i) => (
          <li key={f} role="option" aria-selected={i === at}>
            <button
              type="button"
              className={i === at ? 'code-quick code-quick-at' : 'code-quick'}
              data-file={f}
              onClick={() => pick(f)}
            >
              {f}
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
