// What waits on the owner, answered: approvals, questions and proposals, held messages, and a
// provider's parked limit tried again.
import { useMemo, useState } from 'react';
import type { Invoke } from '../commands';
import { failureText } from '../offline';
import type { Texts } from '../texts';

export interface Held {
  team: string;
  from: string;
  to: string;
  text: string;
}

export function waitingCalls(invoke: Invoke) {
  return {
    decide: (id: string, decision: string, note: string) => invoke('resolve_approval', { id, decision, note }),
    answer: (id: string, answers: string[]) => invoke('answer_question', { id, answers }),
    skip: (id: string) => invoke('skip_question', { id }),
    release: (held: Held) => invoke('release_held', held),
    drop: (held: Held) => invoke('drop_held', held),
    retryLimit: (provider: string) => invoke('retry_limit', { provider }),
  };
}

export type WaitingCalls = ReturnType<typeof waitingCalls>;

export function useWaitingCalls(invoke: Invoke): WaitingCalls {
  return useMemo(() => waitingCalls(invoke), [invoke]);
}

// One answer at a time from a card; a refusal shows under the card, titled by `failedTitle`.
export function useWaitingAction(invoke: Invoke, failedTitle: string, texts: Texts) {
  const calls = useWaitingCalls(invoke);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const run = async (call: (calls: WaitingCalls) => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    setError('');
    try {
      await call(calls);
    } catch (err) {
      setError(`${failedTitle}: ${failureText(err, texts)}`);
    } finally {
      setBusy(false);
    }
  };
  return { busy, error, run };
}
