// A value a command loads and an event keeps current, and the page's store of last good answers
// that lets a view opened again (or the desk away) show what it last showed.
import { createContext, useCallback, useContext, useEffect, useRef, useState } from 'react';
import type { EventName, PayloadOf } from '../events';
import type { Ipc } from '../ipcCore';
import { answered, failed, linkChanged, shownFrom, type KeptAnswers, type Shown } from '../offline';

// The page's last good answers, so a view opened again (or the desk away) shows what it last showed.
export const Kept = createContext<KeptAnswers | null>(null);

// A value loaded by `load` and replaced by each `event` payload that `take` accepts (null: not for
// this view); without an event it changes only by `reload`. Loads again when `key` changes and
// when the desk is back. The last good value is kept by event and key (a view without an event
// names what it loads in its key), and shown marked `lastKnown` while the desk is away.
// `change` names an event that carries only what changed: `apply` gives the value with it applied,
// null when it is not for this view, 'reload' when it cannot be applied (a change missed).
export function useLive<T, E extends EventName, C extends EventName = E>(
  ipc: Ipc,
  key: string,
  load: () => Promise<T>,
  event?: E,
  take: (payload: PayloadOf<E>) => T | null = () => null,
  change?: { event: C; apply: (payload: PayloadOf<C>, current: T | null) => T | null | 'reload' },
) {
  const kept = useContext(Kept);
  const slot = `${event ?? ''}/${key}`;
  const [shown, setShown] = useState<Shown<T>>(() => shownFrom(kept?.get(slot) as T | null));
  const takeRef = useRef(take);
  takeRef.current = take;
  const loadRef = useRef(load);
  loadRef.current = load;
  const changeRef = useRef(change);
  changeRef.current = change;
  // The value as the events left it, ahead of the render that shows it.
  const current = useRef<T | null>(null);
  // Only answers asked for the key now shown are taken, and kept under it.
  const generation = useRef(0);
  const shownSlot = useRef(slot);
  const reload = useCallback(() => {
    const mine = generation.current;
    const at = shownSlot.current;
    loadRef.current().then(
      (v) => {
        if (mine !== generation.current) return;
        current.current = v;
        kept?.set(at, v);
        setShown((s) => answered(s, v));
      },
      (err) => mine === generation.current && setShown((s) => failed(s, err)),
    );
  }, [kept]);
  useEffect(() => {
    if (!key) return;
    // The counter itself: its cleanup retires the answers asked under this key.
    const asked = generation;
    asked.current++;
    shownSlot.current = slot;
    current.current = (kept?.get(slot) as T | null) ?? null;
    setShown(shownFrom(current.current));
    reload();
    const show = (next: T) => {
      current.current = next;
      kept?.set(slot, next);
      setShown((s) => answered(s, next));
    };
    const off = event
      ? ipc.listen(event, (payload) => {
          const next = takeRef.current(payload);
          if (next !== null) show(next);
        })
      : () => {};
    const changeEvent = changeRef.current?.event;
    const offChange = changeEvent
      ? ipc.listen(changeEvent, (payload) => {
          const next = changeRef.current?.apply(payload, current.current) ?? null;
          if (next === 'reload') reload();
          else if (next !== null) show(next);
        })
      : () => {};
    const offLink = ipc.onConnection?.((up) => {
      setShown((s) => linkChanged(s, up));
      if (up) reload();
    });
    return () => {
      asked.current++;
      off();
      offChange();
      offLink?.();
    };
  }, [ipc, key, slot, kept, event, reload, change?.event]);
  return { value: shown.value, error: shown.error, lastKnown: shown.lastKnown, reload };
}
