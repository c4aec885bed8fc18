// Asking the Code view to show a file (from the palette, a search hit, a link in the stream): the page
// switches to the Code view and the view opens the file at the line.

export interface OpenFileRequest {
  team: string;
  path: string; // relative to the project's folder
  line?: number; // 1-based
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
