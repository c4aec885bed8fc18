// The sealed space's calls: its state, one action at a time with its refusal or its answer kept
// where it was taken, and the key code shown to copy.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../commands';
import { failureText } from '../offline';
import { spaceOf, type SpaceState } from '../space';
import type { Texts } from '../texts';

type Placed = { at: string; text: string } | null;

// The space as the desk holds it, read again each time `link` changes (the desk reached again).
export function useSpace(invoke: Invoke, texts: Texts, link: number) {
  const [space, setSpace] = useState<SpaceState | null>(null);
  const [error, setError] = useState<Placed>(null);
  const [note, setNote] = useState<Placed>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [key, setKey] = useState<string | null>(null);
  const textsRef = useRef(texts);
  textsRef.current = texts;

  const load = useCallback(
    () =>
      invoke('space_state', {}).then(
        (v) => (setSpace(spaceOf(v)), setError((e) => (e?.at === 'state' ? null : e))),
        (err) => setError({ at: 'state', text: failureText(err, textsRef.current) }),
      ),
    [invoke],
  );
  useEffect(() => void load(), [load, link]);

  // One action at a time; its refusal or its answer shows where it was taken. Whether the action
  // went through.
  const act = async (at: string, job: () => Promise<unknown>, said?: (v: unknown) => string): Promise<boolean> => {
    setBusy(at);
    setError(null);
    setNote(null);
    try {
      const v = await job();
      if (said) setNote({ at, text: said(v) });
      await load();
      return true;
    } catch (err) {
      setError({ at, text: failureText(err, texts) });
      return false;
    } finally {
      setBusy(null);
    }
  };
  const showKey = () =>
    invoke('space_show_key', {}).then(
      (v) => setKey(typeof v === 'string' ? v : ''),
      (err) => setError({ at: 'key', text: failureText(err, texts) }),
    );
  const calls = {
    start: () => invoke('space_start', {}),
    useKey: (keyText: string) => invoke('space_use_key', { keyText }),
    backupNow: () => invoke('space_backup_now', {}),
    setEvery: (minutes: number) => invoke('space_set_every', { minutes }),
    setCode: (team: string, on: boolean) => invoke('space_set_code', { team, on }),
    restore: (team: string) => invoke('space_restore', { team }),
    deleteProject: (team: string) => invoke('space_delete_project', { team }),
  };
  return { space, error, note, setNote, busy, key, setKey, load, act, showKey, calls };
}
