// The page's only way to the back end: invoke(name, args) and listen(event, handler).
// Two hosts: the desktop window (a WebKit script message handler) and a browser page served by the
// headless desk (POST for commands, server-sent events for events, both behind the run's token).
import { createIpc, type DesktopHooks, type Ipc, type IpcEnv, type MessageHandler, type SseSource } from './ipcCore';

export type { EventHandler, HandlerOf, Ipc, Unlisten } from './ipcCore';

declare global {
  interface Window {
    __molvane: DesktopHooks;
    molvane: Ipc;
    webkit?: { messageHandlers?: { molvane?: MessageHandler } };
  }
}

function browserEnv(): IpcEnv {
  let storage: IpcEnv['storage'];
  try {
    storage = window.sessionStorage;
  } catch {
    storage = undefined;
  }
  return {
    desktop: window.webkit?.messageHandlers?.molvane,
    search: window.location.search,
    storage,
    fetch: (url, init) => window.fetch(url, init),
    openEvents: (url) => new EventSource(url) as unknown as SseSource,
    // Indirect eval: the script runs in the global scope, as the desk's self-test expects.
    evaluate: (script) => (0, eval)(script),
    onNetworkChange: (fn) => {
      window.addEventListener('offline', fn);
      window.addEventListener('online', fn);
    },
  };
}

const ipc = createIpc(browserEnv());
window.__molvane = ipc.hooks;
window.molvane = Object.freeze({ invoke: ipc.invoke, listen: ipc.listen });

export const invoke = ipc.invoke;
export const listen = ipc.listen;
export const onConnection = ipc.onConnection;
export const host = ipc.host;
