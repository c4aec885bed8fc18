// A design screen of the project made into one self-contained document, as a change link and the
// phone show it: read from the project, its shared values and linked stylesheets written in, then
// built whole with nothing that runs or loads from elsewhere.
import { selfContained, type Loaders } from './changePage';
import { linkedStyles, screenDocument, SCREENS_DIR } from './designScreens';
import type { Ipc } from './ipcCore';
import { lookPolicy } from './look';

const TOKENS = 'design/tokens.css';

// The project's files through the bridge, as the Design view draws them.
export function filesAddress(base: string, team: string): string {
  return base ? `${base.replace(/\/+$/, '')}/${encodeURIComponent(team)}/` : '';
}

async function read(ipc: Ipc, team: string, path: string): Promise<string | null> {
  const f = await ipc.invoke('read_file', { team, path }).catch(() => null);
  return f && typeof f.content === 'string' ? f.content : null;
}

function blobData(blob: Blob): Promise<string | null> {
  return new Promise((resolve) => {
    const r = new FileReader();
    r.onload = () => resolve(typeof r.result === 'string' ? r.result : null);
    r.onerror = () => resolve(null);
    r.readAsDataURL(blob);
  });
}

const fetchLoaders: Loaders = {
  text: (url) =>
    fetch(url, { credentials: 'same-origin' }).then(
      // Only a stylesheet: a screen's link to any other file would put that file in the page.
      (r) => (r.ok && /^text\/css\b/i.test(r.headers.get('content-type') ?? '') ? r.text() : null),
      () => null,
    ),
  dataUrl: (url) =>
    fetch(url, { credentials: 'same-origin' }).then(
      (r) => (r.ok ? r.blob().then(blobData) : null),
      () => null,
    ),
};

// The screen `file` of design/screens as a self-contained document; null when it cannot be read.
export async function changeLinkDocument(
  ipc: Ipc,
  team: string,
  file: string,
  base: string,
  loaders: Loaders = fetchLoaders,
): Promise<string | null> {
  const html = await read(ipc, team, `${SCREENS_DIR}/${file}`);
  if (html === null) return null;
  const paths = linkedStyles(html, SCREENS_DIR);
  const [tokens, ...css] = await Promise.all([read(ipc, team, TOKENS), ...paths.map((p) => read(ipc, team, p))]);
  const styles: Record<string, string> = {};
  paths.forEach((p, i) => {
    const c = css[i];
    if (typeof c === 'string') styles[p] = c;
  });
  const files = filesAddress(base, team);
  const drawn = screenDocument(html, { folder: SCREENS_DIR, tokens, styles, files, policy: lookPolicy(files) });
  const doc = new DOMParser().parseFromString(drawn, 'text/html');
  const at = files ? `${files}${SCREENS_DIR}/${encodeURIComponent(file)}` : window.location.href;
  // Only the project's own files are written in; without their address, only this page's origin.
  let root = '';
  try {
    root = files ? new URL(files, window.location.href).href : window.location.origin;
  } catch {
    root = '';
  }
  return selfContained(doc, at, root, loaders);
}
