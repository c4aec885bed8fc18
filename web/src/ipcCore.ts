// The transports behind ipc.ts, free of globals so they can be tested with fakes.
import type { AnswerOf, ArgsParam, CommandName, Invoke } from './commands';
import type { EventHandler, EventName, HandlerOf } from './events';

export type { Invoke } from './commands';
export type { EventHandler, EventName, HandlerOf } from './events';
export type Unlisten = () => void;

export interface Ipc {
  invoke: Invoke;
  listen<E extends EventName>(event: E, handler: HandlerOf<E>): Unlisten;
  // Whether the desk can be reached, as the event stream and the calls find out; the desktop
  // window is always connected.
  onConnection?(handler: (up: boolean) => void): Unlisten;
}

// A call that never reached the desk (the desk is gone, or the network between): the caller
// knows its message was not delivered.
export class Offline extends Error {}

export function isOffline(err: unknown): boolean {
  return err instanceof Offline;
}

// The address answers but refuses the page's token: the desk that served this page has ended and
// another run took its place there. The call was not delivered either.
export class Refused extends Offline {}

// A call as the transports carry it: any name, any argument object.
type RawCall = (cmd: string, args: object) => Promise<unknown>;

// The typed face of a transport's call; the command map is the contract, the desk checks the rest.
export function typedInvoke(call: RawCall): Invoke {
  return <C extends CommandName>(cmd: C, ...args: ArgsParam<C>) => call(cmd, args[0] ?? {}) as Promise<AnswerOf<C>>;
}

// What the desktop shell calls into.
export interface DesktopHooks {
  resolve(id: number, ok: boolean, value: unknown): void;
  event(name: string, payload: unknown): void;
}

export interface MessageHandler {
  postMessage(message: string): void;
}

export interface SseSource {
  addEventListener(type: string, listener: (ev: { data: string }) => void): void;
  close(): void;
  // 2 once the browser gave up on the stream (it retries by itself before that).
  readonly readyState?: number;
}

// Everything the transports touch, so tests can hand in fakes.
export interface IpcEnv {
  desktop?: MessageHandler;
  search: string;
  storage?: Pick<Storage, 'getItem' | 'setItem'>;
  fetch: (url: string, init: RequestInit) => Promise<Response>;
  openEvents: (url: string) => SseSource;
  evaluate: (script: string) => unknown;
  // Runs `fn` later; setTimeout unless a test hands in its own.
  later?: (fn: () => void, ms: number) => void;
  // Calls `fn` whenever the browser says its network went away or came back.
  onNetworkChange?: (fn: () => void) => void;
}

// How long a stream the browser gave up on waits before it is opened again.
export const REOPEN_MS = 2000;

const TOKEN_KEY = 'molvane.token';

export function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err) ?? String(err);
  } catch {
    return String(err);
  }
}

// The run's token: from ?t= when the desk opened the page, else the one kept for this tab.
export function pickToken(search: string, storage?: IpcEnv['storage']): string {
  const fromUrl = new URLSearchParams(search).get('t');
  try {
    if (fromUrl) {
      storage?.setItem(TOKEN_KEY, fromUrl);
      return fromUrl;
    }
    return storage?.getItem(TOKEN_KEY) ?? '';
  } catch {
    return fromUrl ?? '';
  }
}

export function pageView(search: string): string {
  return new URLSearchParams(search).get('view') ?? '';
}

class Listeners {
  private map = new Map<string, Set<EventHandler>>();

  add<E extends EventName>(name: E, handler: HandlerOf<E>): { first: boolean; remove: Unlisten } {
    let set = this.map.get(name);
    const first = !set;
    if (!set) {
      set = new Set();
      this.map.set(name, set);
    }
    set.add(handler);
    return { first, remove: () => void set.delete(handler) };
  }

  emit(name: string, payload: unknown): void {
    for (const handler of [...(this.map.get(name) ?? [])]) {
      try {
        handler(payload);
      } catch (err) {
        console.error(`listener of ${name} failed:`, err);
      }
    }
  }
}

export interface IpcInstance extends Ipc {
  hooks: DesktopHooks;
  host: 'desktop' | 'browser';
}

export function createIpc(env: IpcEnv): IpcInstance {
  const listeners = new Listeners();
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  let nextId = 1;

  const hooks: DesktopHooks = {
    resolve(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      if (ok) call.resolve(value === undefined ? null : value);
      else call.reject(errorText(value));
    },
    event(name, payload) {
      listeners.emit(name, payload);
    },
  };

  if (env.desktop) {
    const handler = env.desktop;
    return {
      host: 'desktop',
      hooks,
      invoke: typedInvoke(
        (cmd, args) =>
          new Promise<unknown>((resolve, reject) => {
            const id = nextId++;
            pending.set(id, { resolve, reject });
            try {
              handler.postMessage(JSON.stringify({ id, cmd, args }));
            } catch (err) {
              pending.delete(id);
              reject(errorText(err));
            }
          }),
      ),
      listen(event, handler) {
        return listeners.add(event, handler).remove;
      },
    };
  }

  const token = pickToken(env.search, env.storage);
  const view = pageView(env.search);
  const headers = { 'Content-Type': 'application/json', 'X-Molvane-Token': token };

  const connection = new Set<(up: boolean) => void>();
  let up = true;
  function setUp(now: boolean): void {
    if (now === up) return;
    up = now;
    for (const fn of [...connection]) fn(now);
  }
  // Calls are numbered as they are sent: an answer to a call sent before a later one failed says
  // nothing of the way now, so only a call sent after the last failure marks the desk reached.
  let sent = 0;
  let lastFailed = 0;
  function callFailed(call: number): void {
    lastFailed = Math.max(lastFailed, call);
    setUp(false);
  }

  async function post(url: string, body: unknown): Promise<unknown> {
    const call = ++sent;
    let res: Response;
    try {
      res = await env.fetch(url, { method: 'POST', headers, body: JSON.stringify(body) });
    } catch (err) {
      callFailed(call);
      throw new Offline(errorText(err));
    }
    // The desk checks the token before anything else, so a refusal means a new run with its own.
    if (res.status === 403) {
      callFailed(call);
      throw new Refused(`HTTP ${res.status}`);
    }
    if (call > lastFailed) setUp(true);
    const text = await res.text();
    let parsed: { ok?: boolean; value?: unknown; error?: unknown };
    try {
      parsed = JSON.parse(text);
    } catch {
      throw text.trim() || `HTTP ${res.status}`;
    }
    if (parsed && parsed.ok === true) return parsed.value === undefined ? null : parsed.value;
    throw parsed && parsed.error !== undefined ? errorText(parsed.error) : text.trim() || `HTTP ${res.status}`;
  }

  let eventsUrl = `./events?t=${encodeURIComponent(token)}`;
  if (view) eventsUrl += `&view=${encodeURIComponent(view)}`;
  let source: SseSource | undefined;
  const sourceNames = new Set<string>();
  const later = env.later ?? ((fn: () => void, ms: number) => void setTimeout(fn, ms));
  function attach(s: SseSource, name: string): void {
    s.addEventListener(name, (ev) => {
      let payload: unknown = null;
      try {
        payload = ev.data === '' || ev.data === undefined ? null : JSON.parse(ev.data);
      } catch {
        payload = ev.data;
      }
      listeners.emit(name, payload);
    });
  }
  function open(): SseSource {
    const s = env.openEvents(eventsUrl);
    s.addEventListener('open', () => setUp(true));
    s.addEventListener('error', () => {
      setUp(false);
      // The browser retries a dropped stream itself; one it gave up on is opened anew.
      if (s.readyState === 2 && source === s) {
        s.close();
        source = undefined;
        later(() => {
          if (source) return;
          const fresh = events();
          for (const name of sourceNames) attach(fresh, name);
          if (!view) fresh.addEventListener('__eval', (ev) => void runEval(ev.data));
        }, REOPEN_MS);
      }
    });
    return s;
  }
  function events(): SseSource {
    source ??= open();
    return source;
  }
  function follow(name: string): void {
    if (sourceNames.has(name)) return;
    sourceNames.add(name);
    attach(events(), name);
  }

  // Scripts are evaluated only in a test copy, which the desk tells; anywhere else an evaluation
  // request is ignored. Asked once, at the first request; a failed question is asked again.
  let testCopy: Promise<boolean> | undefined;
  function inTestCopy(): Promise<boolean> {
    testCopy ??= post('./invoke', { cmd: 'is_test_copy', args: {} }).then(
      (answer) => answer === true,
      () => {
        testCopy = undefined;
        return false;
      },
    );
    return testCopy;
  }

  // Script evaluation is asked of the main page only; the result goes back by POST.
  async function runEval(data: string): Promise<void> {
    if (!(await inTestCopy())) return;
    let id: unknown = null;
    let ok = true;
    let value: unknown;
    try {
      const req = JSON.parse(data) as { id: unknown; script: unknown };
      id = req.id;
      value = await env.evaluate(String(req.script ?? ''));
    } catch (err) {
      ok = false;
      value = errorText(err);
    }
    let body: string;
    try {
      body = JSON.stringify({ id, ok, value: value === undefined ? null : value });
    } catch (err) {
      body = JSON.stringify({ id, ok: false, value: `result is not JSON: ${errorText(err)}` });
    }
    try {
      await env.fetch('./eval_result', { method: 'POST', headers, body });
    } catch (err) {
      console.error('eval_result failed:', err);
    }
  }
  if (!view) events().addEventListener('__eval', (ev) => void runEval(ev.data));

  // A quiet event stream notices a cut way to the desk only at the desk's next keepalive, so a
  // change of the browser's network asks the desk at once: the answer, or its absence, tells.
  env.onNetworkChange?.(() => void post('./invoke', { cmd: 'is_test_copy', args: {} }).catch(() => undefined));

  return {
    host: 'browser',
    hooks,
    invoke: typedInvoke((cmd, args) => post('./invoke', { cmd, args })),
    listen(event, handler) {
      const { remove } = listeners.add(event, handler);
      follow(event);
      return remove;
    },
    onConnection(handler) {
      connection.add(handler);
      return () => void connection.delete(handler);
    },
  };
}
