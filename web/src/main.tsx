// ipc first: it defines the hooks the desktop shell calls before anything else runs.
import { listen, invoke, onConnection } from './ipc';
// The base styles before any view's own, so that a view's rules come after them.
import './styles.css';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { createStore } from './store';
import { createStreams } from './stream';
import { pageView } from './ipcCore';

const ipc = { invoke, listen, onConnection };
const store = createStore(ipc);
void store.start();
const view = pageView(window.location.search);
const streams = createStreams(ipc);
if (!view) streams.start();

document.documentElement.dataset.view = view || 'main';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App store={store} streams={streams} ipc={ipc} view={view} />
  </StrictMode>,
);
