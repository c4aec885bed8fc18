// Asking the Code view to show a file (from the palette, a search hit, a link in the stream): the page
// switches to the Code view and the view opens the file at the line.

export interface OpenFileRequest {
  team: string;
  path: string; // relative to the project's folder
  line?: number; // 1-based
  diff?: boolean; // its change beside the last commit rather than the file itself
}

const EVENT = 'molvane-open-file';

export function requestOpenFile(request: OpenFileRequest, target: EventTarget = window): void {
  target.dispatchEvent(new CustomEvent<OpenFileRequest>(EVENT, { detail: request }));
}

// Calls `handler` for each request until the returned function is called.
export function onOpenFile(handler: (request: OpenFileRequest) => void, target: EventTarget = window): () => void {
  const listener = (e: Event) => {
    const detail = (e as CustomEvent<OpenFileRequest>).detail;
    if (detail && typeof detail.team === 'string' && typeof detail.path === 'string') handler(detail);
  };
  target.addEventListener(EVENT, listener);
  return () => target.removeEventListener(EVENT, listener);
}

// A path as the project names it: one already relative, or one inside the project's folder; none
// for a path elsewhere (a member's own workspace, another folder).
export function projectRelative(folder: string, path: string): string | null {
  if (!path || path.includes('\0')) return null;
  if (!path.startsWith('/')) return path.split('/').includes('..') ? null : path;
  const base = folder.replace(/\/+$/, '');
  if (!base || !path.startsWith(`${base}/`)) return null;
  const rest = path.slice(base.length + 1);
  return rest && !rest.split('/').includes('..') ? rest : null;
}
