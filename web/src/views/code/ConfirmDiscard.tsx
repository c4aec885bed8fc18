// Throwing a file's change away (git_discard) after a confirmation that names the file and what
// becomes of it.
import type { Ipc } from '../../ipcCore';
import { format, type TextKey, type Texts } from '../../texts';
import { useRefusal } from '../parts';
import type { Change } from './codeLists';
import { Confirm } from './Confirm';
import { useGitCalls } from '../../hooks/git';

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
  const git = useGitCalls(ipc, team);
  const discard = async () => {
    if (await act.run('discard', () => git.discard(change.path))) onDone(change.path);
  };
  return (
    <Confirm
      name="discard"
      title={texts.codeDiscardTitle}
      text={format(texts[what], { path: change.path })}
      ok={texts.codeDiscard}
      cancel={texts.cancel}
      busy={act.busy}
      refusal={act.at('discard')}
      onOk={() => void discard()}
      onClose={onClose}
    />
  );
}
