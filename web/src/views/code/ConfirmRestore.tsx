// Taking a folder back to a restore point (checkpoint_restore) after a confirmation that names the
// point and lists every file it touches with what becomes of it.
import { Dialog } from '../../forms/Dialog';
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import { restoreList, type Point, type PointChange } from './points';

export function ConfirmRestore({
  texts,
  ipc,
  team,
  agent,
  point,
  title,
  when,
  changes,
  onDone,
  onClose,
}: {
  texts: Texts;
  ipc: Ipc;
  team: string;
  agent: string;
  point: Point;
  title: string;
  when: string;
  changes: PointChange[];
  onDone: (files: number) => void;
  onClose: () => void;
}) {
  const act = useRefusal(texts);
  const restore = async () => {
    let files = 0;
    const ok = await act.run('restore', async () => {
      const answer = await ipc.invoke('checkpoint_restore', { team, agent, id: point.id });
      files = Array.isArray(answer?.files) ? answer.files.length : 0;
    });
    if (ok) onDone(files);
  };
  const list = restoreList(changes);
  return (
    <Dialog
      name="restore"
      title={texts.pointRestoreTitle}
      onClose={onClose}
      foot={
        <>
          <button type="button" className="button" onClick={onClose}>
            {texts.cancel}
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={act.busy}
            data-action="restore-ok"
            onClick={() => void restore()}
          >
            {texts.pointRestoreOk}
          </button>
        </>
      }
    >
      <p>{format(texts.pointRestoreText, { point: title, when })}</p>
      {list.length === 0 ? (
        <p className="code-note">{texts.pointSame}</p>
      ) : (
        <ul className="code-restore-list">
          {list.map((f) => (
            <li key={f.path} data-restore-file={f.path}>
              <code>{f.path}</code> <span className="code-note">{texts[f.effect]}</span>
            </li>
          ))}
        </ul>
      )}
      <Refusal text={act.at('restore')} />
    </Dialog>
  );
}
