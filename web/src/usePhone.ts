// The page's part for the paired phone: the phone page's words in the owner's language, sent at
// start and whenever the language changes (pairing sends them too), and the picture of a design
// screen the phone asks for, drawn here since only the page can draw.
import { useEffect, useRef } from 'react';
import type { Ipc } from './ipcCore';
import { answerScreenRequest, phoneWords } from './phone';
import { screenRequestOf } from './sharing';
import type { PageState } from './store';
import type { Texts } from './texts';

export function usePhone(ipc: Ipc, texts: Texts, state: PageState): void {
  const ready = state.snapshot !== null;
  useEffect(() => {
    if (!ready) return;
    void ipc.invoke('remote_ui', { words: phoneWords(texts) }).catch(() => null);
  }, [ipc, texts, ready]);
  const bases = useRef(state.snapshot?.fs_bases ?? {});
  bases.current = state.snapshot?.fs_bases ?? {};
  useEffect(
    () =>
      ipc.listen('remote-screen', (payload) => {
        const req = screenRequestOf(payload);
        if (req) void answerScreenRequest(ipc, req, bases.current[req.team] ?? '');
      }),
    [ipc],
  );
}
