// ipc first: it defines the hooks the desktop shell calls before anything else runs.
import { listen, invoke } from './ipc';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { App } from './App';
import { createStore } from './store';
import { pageView } from './ipcCore';
import './styles.css';

const store = createStore({ invoke, listen });
void store.start();

const view = pageView(window.location.search);
document.documentElement.dataset.view = view || 'main';

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App store={store} view={view} />
  </StrictMode>,
);
