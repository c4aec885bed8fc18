// Taking a folder back to a restore point (checkpoint_restore) after a confirmation that names the
// point and lists every file it touches with what becomes of it.
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import { useRefusal } from '../parts';
import { Confirm } from './Confirm';
import { restoreList, type Point, type PointChange } from './points';
import { usePointCalls } from '../../hooks/git';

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
  const points = usePointCalls(ipc, team);
  const restore = async () => {
    let files = 0;
    const ok = await act.run('restore', async () => {
      const answer = await points.restore(agent, point.id);
      files = Array.isArray(answer?.files) ? answer.files.length : 0;
    });
    if (ok) onDone(files);
  };
  const list = restoreList(changes);
  return (
    <Confirm
      name="restore"
      title={texts.pointRestoreTitle}
      text={format(texts.pointRestoreText, { point: title, when })}
      ok={texts.pointRestoreOk}
      cancel={texts.cancel}
      busy={act.busy}
      refusal={act.at('restore')}
      onOk={() => void restore()}
      onClose={onClose}
    >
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
    </Confirm>
  );
}
