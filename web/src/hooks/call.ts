// The two shapes every area's hooks build on: a call whose answer is shown (useLoad) and a call a
// button makes (useAction). Both word a failure as the page does everywhere: the desk's own one-line
// refusal, or, for a call that never reached the desk, the owner's language for "not done, offline".
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Ipc } from '../ipcCore';
import { failureText } from '../offline';

type FailureTexts = { notDoneOffline: string };

export interface Loaded<T> {
  // The answer for the inputs now asked about; null before it came (and after a failure).
  value: T | null;
  // The refusal of the last call, '' when it answered.
  error: string;
  // A call for the inputs now asked about is on its way.
  loading: boolean;
  // Asks again (after an action changed what the desk holds).
  reload: () => void;
  // Shows a value the page already has (an action's answer) without asking.
  set: (value: T) => void;
}

// Loads `load()` for `key` (a string naming the inputs: the call is made again when it changes; ''
// asks nothing). An answer is kept with the key it was for, so one for other inputs is never shown
// while the new one is on its way. With `ipc`, asks again when the desk is reached after it was not.
export function useLoad<T>(
  key: string,
  load: () => Promise<T>,
  texts: FailureTexts,
  ipc?: Pick<Ipc, 'onConnection'>,
): Loaded<T> {
  const loadRef = useRef(load);
  loadRef.current = load;
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const [got, setGot] = useState<{ key: string; value: T } | null>(null);
  const [failure, setFailure] = useState<{ key: string; text: string } | null>(null);
  const [round, setRound] = useState(0);
  const [done, setDone] = useState<{ key: string; round: number } | null>(null);
  useEffect(() => ipc?.onConnection?.((up) => up && setRound((n) => n + 1)), [ipc]);
  useEffect(() => {
    if (!key) return;
    let live = true;
    // Asking again takes the last refusal away; the last answer stays until the new one comes.
    setFailure(null);
    loadRef.current().then(
      (value) => {
        if (!live) return;
        setGot({ key, value });
        setFailure(null);
        setDone({ key, round });
      },
      (err) => {
        if (!live) return;
        setGot(null);
        setFailure({ key, text: failureText(err, textsRef.current) });
        setDone({ key, round });
      },
    );
    return () => {
      live = false;
    };
  }, [key, round]);
  const reload = useCallback(() => setRound((n) => n + 1), []);
  const set = useCallback((value: T) => setGot({ key, value }), [key]);
  return {
    value: got?.key === key ? got.value : null,
    error: failure?.key === key ? failure.text : '',
    loading: !!key && (done?.key !== key || done.round !== round),
    reload,
    set,
  };
}

export type Ran<T> = { ok: true; value: T } | { ok: false };

export interface Action {
  // The name of the action under way, '' when none.
  busy: string;
  // The refusal of the last action, '' when it went through; `failedAt` names that action.
  error: string;
  failedAt: string;
  // The refusal when it was the action named `at`, else ''.
  errorAt: (at: string) => string;
  // Runs `call` as the action `at`; the refusal stays on show until the next action or clear().
  run: <T>(at: string, call: () => Promise<T>) => Promise<Ran<T>>;
  clear: () => void;
  // Shows a refusal the page found itself (a field left empty).
  fail: (at: string, text: string) => void;
}

// One action at a time: an action asked for while another runs is not made.
export function useAction(texts: FailureTexts): Action {
  const textsRef = useRef(texts);
  textsRef.current = texts;
  const [busy, setBusy] = useState('');
  const running = useRef(false);
  const [failure, setFailure] = useState<{ at: string; text: string } | null>(null);
  const run = useCallback(async <T>(at: string, call: () => Promise<T>): Promise<Ran<T>> => {
    if (running.current) return { ok: false };
    running.current = true;
    setBusy(at || 'action');
    setFailure(null);
    try {
      return { ok: true, value: await call() };
    } catch (err) {
      setFailure({ at, text: failureText(err, textsRef.current) });
      return { ok: false };
    } finally {
      running.current = false;
      setBusy('');
    }
  }, []);
  const clear = useCallback(() => setFailure(null), []);
  const fail = useCallback((at: string, text: string) => setFailure({ at, text }), []);
  const errorAt = useCallback((at: string) => (failure?.at === at ? failure.text : ''), [failure]);
  return { busy, error: failure?.text ?? '', failedAt: failure?.at ?? '', errorAt, run, clear, fail };
}
