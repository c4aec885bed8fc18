// A question before something that cannot be taken back: what goes, named (`children` list it
// further), and the desk's refusal shown in place.
import type { ReactNode } from 'react';
import { Dialog } from '../../forms/Dialog';
import { Refusal } from '../parts';

export function Confirm({
  name,
  title,
  text,
  ok,
  cancel,
  busy = false,
  refusal = '',
  onOk,
  onClose,
  children,
}: {
  name: string;
  title: string;
  text: string;
  ok: string;
  cancel: string;
  busy?: boolean;
  refusal?: string;
  onOk: () => void;
  onClose: () => void;
  children?: ReactNode;
}) {
  return (
    <Dialog
      name={name}
      title={title}
      onClose={onClose}
      foot={
        <>
          <button type="button" className="button" onClick={onClose}>
            {cancel}
          </button>
          <button
            type="button"
            className="button button-danger"
            disabled={busy}
            data-action={`${name}-ok`}
            onClick={onOk}
          >
            {ok}
          </button>
        </>
      }
    >
      <p>{text}</p>
      {children}
      <Refusal text={refusal} />
    </Dialog>
  );
}
