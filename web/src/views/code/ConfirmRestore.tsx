// Taking a folder back to a restore point (checkpoint_restore) after a confirmation that names the
// point and lists every file it touches with what becomes of it; the restore puts back those files only.
import type { Ipc } from '../../ipcCore';
import { format, type Texts } from '../../texts';
import { useRefusal } from '../parts';
import { Confirm } from './Confirm';
import { asRestoreDone, restoreList, type Point, type PointChange, type RestoreDone } from './points';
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
  onDone: (done: RestoreDone) => void;
  onClose: () => void;
}) {
  const act = useRefusal(texts);
  const points = usePointCalls(ipc, team);
  const restore = async () => {
    let done = asRestoreDone(null);
    // What is listed here is what is put back: a change made while this is open is left as it is.
    const listed = changes.map((c) => [c.status, c.path]);
    const ok = await act.run('restore', async () => {
      done = asRestoreDone(await points.restore(agent, point.id, listed));
    });
    if (ok) onDone(done);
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
      {point.leftOut.length > 0 && (
        <p className="code-note" data-left-out>
          {format(texts.pointNotKept, { list: point.leftOut.join(', ') })}
        </p>
      )}
    </Confirm>
  );
}
