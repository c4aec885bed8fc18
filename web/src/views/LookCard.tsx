// A member's look, answered from the window: the page opens the Design view on the project, the
// window draws the screen and the member gets the picture, which the card shows the owner too.
import { useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { asLookRequest, drawLook, type Draw, type LookRequest } from '../look';
import { format, type Texts } from '../texts';
import './Controls.css';
import { lookDone } from '../hooks/team';

export interface Look {
  request: LookRequest;
  picture: string; // base64 PNG, once drawn
  error: string;
}

export function useLook(ipc: Ipc, onOpen: (team: string) => void): [Look | null, () => void] {
  const [look, setLook] = useState<Look | null>(null);
  const open = useRef(onOpen);
  open.current = onOpen;
  useEffect(
    () =>
      ipc.listen('look', (payload) => {
        const request = asLookRequest(payload);
        if (!request) return;
        open.current(request.team);
        setLook({ request, picture: '', error: '' });
        const draw = (window as unknown as { molvaneDraw?: Draw }).molvaneDraw;
        void drawLook(request, draw).then((answer) => {
          // The member waits on this answer whatever the card shows.
          void lookDone(ipc, answer).catch(() => {});
          setLook((l) =>
            l?.request.id === request.id
              ? { ...l, picture: 'png' in answer ? answer.png : '', error: 'error' in answer ? answer.error : '' }
              : l,
          );
        });
      }),
    [ipc],
  );
  return [look, () => setLook(null)];
}

export function LookCard({ look, texts, onDismiss }: { look: Look | null; texts: Texts; onDismiss: () => void }) {
  if (!look) return null;
  const { request, picture, error } = look;
  return (
    <aside
      className="look-card"
      role="status"
      data-look={request.id}
      data-drawn={picture ? 'yes' : error ? 'failed' : 'no'}
    >
      <header className="look-head">
        <strong>{format(texts.lookTitle, { path: request.path, size: request.size })}</strong>
        <button type="button" className="link-button" onClick={onDismiss}>
          {texts.dismiss}
        </button>
      </header>
      {picture ? (
        <>
          <img
            className="look-picture"
            src={`data:image/png;base64,${picture}`}
            alt={request.path}
            width={request.width}
            height={request.height}
          />
          <span className="field-hint">{texts.lookNearest}</span>
        </>
      ) : error ? (
        <span className="control-answer control-refused">{format(texts.lookFailed, { error })}</span>
      ) : (
        <span className="field-hint">{texts.loading}</span>
      )}
    </aside>
  );
}
