// The main window's page: the store, the streams and the views.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import type { Ipc } from './ipcCore';
import { createStore } from './store';
import { createStreams } from './stream';

export function startPage(ipc: Ipc): void {
  const store = createStore(ipc);
  void store.start();
  const streams = createStreams(ipc);
  streams.start();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App store={store} streams={streams} ipc={ipc} />
    </StrictMode>,
  );
}
