// The owner's notices (the `say` event: attempts ready, a failed merge, a goal's end, a member's
// question…), newest last, each shown until the owner dismisses it.
import { useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import type { Texts } from '../texts';
import './OwnerNotices.css';

type Notice = { id: number; title: string; body: string };

export function OwnerNotices({ ipc, texts }: { ipc: Ipc; texts: Texts }) {
  const [notices, setNotices] = useState<Notice[]>([]);
  const next = useRef(0);
  useEffect(() => {
    return ipc.listen('say', (payload) => {
      if (!payload || typeof payload !== 'object') return;
      const title = typeof payload.title === 'string' ? payload.title : '';
      const body = typeof payload.body === 'string' ? payload.body : '';
      if (!title && !body) return;
      const id = ++next.current;
      setNotices((shown) => [...shown, { id, title, body }]);
    });
  }, [ipc]);
  if (notices.length === 0) return null;
  const dismiss = (id: number) => setNotices((shown) => shown.filter((n) => n.id !== id));
  return (
    <div className="owner-notices" aria-live="polite">
      {notices.map((n) => (
        <div key={n.id} className="notice notice-prose owner-notice" role="status" data-notice="say">
          <span className="notice-text">
            {n.title && <strong className="owner-notice-title">{n.title}</strong>} {n.body}
          </span>
          <button type="button" className="button button-small" onClick={() => dismiss(n.id)}>
            {texts.dismiss}
          </button>
        </div>
      ))}
    </div>
  );
}
