// The notice centre's list: what the desk's `say` event announces, less what the live lists show
// settled, with the toasts of the moment.
import { useEffect, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { addNotice, nextFold, readSay, stillOpen, toastsNow, type Notice } from '../toasts';
import type { Snapshot } from '../types';

type Live = Pick<Snapshot, 'approvals' | 'questions' | 'status'> | null;

export interface NoticeCentre {
  open: Notice[]; // oldest first
  toasts: Notice[];
  dismiss: (id: number) => void;
  dismissAll: () => void;
}

export function useNoticeCentre(ipc: Ipc, live: Live): NoticeCentre {
  const [list, setList] = useState<Notice[]>([]);
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    let next = 0;
    return ipc.listen('say', (payload) => {
      const at = Date.now();
      const n = readSay(payload, ++next, at);
      if (!n) return;
      setNow(at);
      setList((l) => addNotice(l, n));
    });
  }, [ipc]);
  // What the live lists settle leaves the centre for good (an idle team that works and goes idle
  // again says so in a notice of its own).
  const [seen, setSeen] = useState<Live>(live);
  if (seen !== live) {
    setSeen(live);
    setList((l) => {
      const kept = l.filter((n) => stillOpen(n, live));
      return kept.length === l.length ? l : kept;
    });
  }
  const open = list.filter((n) => stillOpen(n, live));
  const fold = nextFold(open, now);
  useEffect(() => {
    if (fold === null) return;
    const timer = setTimeout(() => setNow(Date.now()), Math.max(0, fold - Date.now()) + 20);
    return () => clearTimeout(timer);
  }, [fold]);
  return {
    open,
    toasts: toastsNow(open, now),
    dismiss: (id) => setList((l) => l.filter((n) => n.id !== id)),
    dismissAll: () => setList([]),
  };
}
