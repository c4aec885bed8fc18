// Throwing a file's change away (git_discard) after a confirmation that names the file and what
// becomes of it.
import { Dialog } from '../../forms/Dialog';
import type { Ipc } from '../../ipcCore';
import { format, type TextKey, type Texts } from '../../texts';
import { Refusal, useRefusal } from '../parts';
import type { Change } from './codeLists';

export function ConfirmDiscard({
  texts,
  ipc,
  team,
  change,
  what,
  onDone,
  onClose,
}: {
  texts: Texts;
  ipc: Ipc;
  team: string;
  change: Change;
  what: TextKey;
  onDone: (path: string) => void;
  onClose: () => void;
}) {
  const act = useRefusal(texts);
  const discard = async () => {
    if (await act.run('discard', () => ipc.invoke('git_discard', { team, path: change.path }))) onDone(change.path);
  };
  return (
    <Dialog
      name="discard"
      title={texts.codeDiscardTitle}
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
            data-action="discard-ok"
            onClick={() => void discard()}
          >
            {texts.codeDiscard}
          </button>
        </>
      }
    >
      <p>{format(texts[what], { path: change.path })}</p>
      <Refusal text={act.at('discard')} />
    </Dialog>
  );
}
