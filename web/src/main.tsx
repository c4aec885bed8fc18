// ipc first: it defines the hooks the desktop shell calls before anything else runs.
import { listen, invoke, onConnection } from './ipc';
// The base styles before any view's own, so that a view's rules come after them.
import './styles.css';
import { pageView } from './ipcCore';

const ipc = { invoke, listen, onConnection };
const view = pageView(window.location.search);
document.documentElement.dataset.view = view || 'main';

// Each window loads only its own page: the quick bar and the dot never load the main page's views.
if (view === 'quick' || view === 'dot') void import('./small').then((m) => m.startSmall(ipc, view));
else void import('./page').then((m) => m.startPage(ipc));
