// The main window's page: the store, the streams and the views.
import { keepError } from './account';
import { errorText } from './ipcCore';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import type { Ipc } from './ipcCore';
import { KeptAnswers } from './offline';
import { createStore } from './store';
import { createStreams } from './stream';
import { Kept } from './views/parts';

export function startPage(ipc: Ipc): void {
  // The last page errors go along with a problem report, masked.
  window.addEventListener('error', (e) => keepError(String(e.message ?? '')));
  window.addEventListener('unhandledrejection', (e) => keepError(errorText(e.reason)));
  const store = createStore(ipc);
  void store.start();
  const streams = createStreams(ipc);
  streams.start();
  const kept = new KeptAnswers();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Kept.Provider value={kept}>
        <App store={store} streams={streams} ipc={ipc} />
      </Kept.Provider>
    </StrictMode>,
  );
}
