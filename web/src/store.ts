// The page's one store: filled by get_state at start, kept current by the back end's events.
// Components read it through useSyncExternalStore and never poll.
import type { Ipc } from './ipcCore';
import type { Config, Snapshot } from './types';

export type Phase = 'loading' | 'ready' | 'failed';

export interface PageState {
  phase: Phase;
  error: string;
  snapshot: Snapshot | null;
  config: Config;
  lang: string;
}

const initial: PageState = { phase: 'loading', error: '', snapshot: null, config: {}, lang: 'en' };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The language in force: the saved setting when the owner chose one, else what the back end resolved.
export function effectiveLang(config: Config, snapshotLang: string): string {
  const chosen = config.settings?.lang;
  return typeof chosen === 'string' && chosen !== '' ? chosen : snapshotLang || 'en';
}

export interface Store {
  get(): PageState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;
}

export function createStore(ipc: Ipc): Store {
  let state = initial;
  const subscribers = new Set<() => void>();
  const unlisteners: Array<() => void> = [];
  // A config event that comes while get_state is on its way is at least as new as the snapshot.
  let lateConfig: Config | null = null;
  let started = false;

  function set(next: PageState): void {
    state = next;
    for (const fn of [...subscribers]) fn();
  }

  function onConfig(payload: unknown): void {
    if (!isObject(payload)) return;
    const config = payload as Config;
    if (state.phase !== 'ready' || !state.snapshot) {
      lateConfig = config;
      return;
    }
    set({ ...state, config, lang: effectiveLang(config, state.snapshot.lang) });
  }

  async function load(): Promise<void> {
    if (state.phase !== 'loading') set({ ...state, phase: 'loading', error: '' });
    try {
      const snapshot = await ipc.invoke<Snapshot>('get_state');
      if (!isObject(snapshot) || !isObject(snapshot.config)) throw 'get_state answered no configuration';
      const config = lateConfig ?? snapshot.config;
      lateConfig = null;
      set({ phase: 'ready', error: '', snapshot, config, lang: effectiveLang(config, snapshot.lang) });
    } catch (err) {
      set({ ...state, phase: 'failed', error: typeof err === 'string' ? err : String((err as Error)?.message ?? err) });
    }
  }

  return {
    get: () => state,
    subscribe(listener) {
      subscribers.add(listener);
      return () => void subscribers.delete(listener);
    },
    async start() {
      if (!started) {
        started = true;
        unlisteners.push(ipc.listen('config', onConfig));
      }
      await load();
    },
    stop() {
      for (const un of unlisteners.splice(0)) un();
      started = false;
    },
  };
}
