// Molvane's own update: looked for once at start and again each time the owner asks; installed with
// its progress from the `update` events.
import { useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';
import type { Texts } from '../texts';
import { checked, onUpdateEvent, type UpdateView } from '../update';

// `asked` counts the owner's asks: at start (0) a failed look says nothing.
export function useUpdate(ipc: Ipc, texts: Texts, asked: number) {
  const [view, setView] = useState<UpdateView>({ kind: 'none' });
  const [error, setError] = useState('');
  const textsRef = useRef(texts);
  textsRef.current = texts;
  useEffect(() => {
    let live = true;
    setError('');
    ipc.invoke('update_check', {}).then(
      (v) => live && setView(checked(v, asked > 0)),
      (err) => live && asked > 0 && (setView({ kind: 'none' }), setError(failureText(err, textsRef.current))),
    );
    return () => {
      live = false;
    };
  }, [ipc, asked]);
  // Progress is shown only while this page's install is under way: an event that comes after its
  // answer (the stream and the call's answer race) must not hide the refusal's Install button. The
  // restart notice shows whoever installed.
  const installing = useRef(false);
  useEffect(
    () =>
      ipc.listen('update', (payload) => {
        const restart = (payload as { state?: unknown } | null)?.state === 'restart';
        if (installing.current || restart) setView((v) => onUpdateEvent(v, payload));
      }),
    [ipc],
  );

  const install = () => {
    setError('');
    installing.current = true;
    // The download starts before its first event: the button goes now, so a second press cannot
    // race the first.
    setView((v) =>
      v.kind === 'available' ? { kind: 'download', version: v.version, notes: v.notes, share: null } : v,
    );
    ipc.invoke('update_install', {}).then(
      (version) => {
        installing.current = false;
        setView({ kind: 'restart', version: typeof version === 'string' ? version : '' });
      },
      (err) => (
        (installing.current = false),
        setView((v) =>
          v.kind === 'download' || v.kind === 'install' ? { kind: 'available', version: v.version, notes: v.notes } : v,
        ),
        setError(failureText(err, texts))
      ),
    );
  };
  const close = () => (setView({ kind: 'none' }), setError(''));
  return { view, error, install, close };
}
