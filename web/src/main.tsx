// ipc first: it defines the hooks the desktop shell calls before anything else runs.
import { listen, invoke, onConnection } from './ipc';
// The base styles before any view's own, so that a view's rules come after them.
import './styles.css';
// The main window's frame, so that it paints before the page's code has come.
import './App.css';
import { pageView } from './ipcCore';

const ipc = { invoke, listen, onConnection };
const view = pageView(window.location.search);
document.documentElement.dataset.view = view || 'main';

// Each window loads only its own page: the quick bar and the dot never load the main page's views.
if (view === 'quick' || view === 'dot') void import('./small').then((m) => m.startSmall(ipc, view));
else {
  // The bar and the name show at once; the page takes their place when it starts.
  const root = document.getElementById('root');
  if (root && !root.firstChild)
    root.innerHTML =
      '<div class="app"><header class="topbar"><span class="brand"><span class="brand-mark" aria-hidden="true"></span>Molvane</span></header></div>';
  void import('./page').then((m) => m.startPage(ipc));
}
