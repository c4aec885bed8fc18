// The page's part for the paired phone: the phone page's words in the owner's language, sent at
// start and whenever the language changes (pairing sends them too).
import { useEffect } from 'react';
import type { Ipc } from './ipcCore';
import { phoneWords } from './phone';
import type { PageState } from './store';
import type { Texts } from './texts';

export function usePhone(ipc: Ipc, texts: Texts, state: PageState): void {
  const ready = state.snapshot !== null;
  useEffect(() => {
    if (!ready) return;
    void ipc.invoke('remote_ui', { words: phoneWords(texts) }).catch(() => null);
  }, [ipc, texts, ready]);
}
