// The page's one store: filled by get_state at start, kept current by the back end's events.
// Components read it through useSyncExternalStore and never poll.
import { isOffline, Refused, type Ipc } from './ipcCore';
import { isLangCode } from './languages';
import { movedTo, runCookie, type Restart } from './offline';
import { asRecord, type LogRecord } from './stream';
import type { Config, MemberStatus, Snapshot } from './types';
import { WAITING_EVENTS, type WaitingEvent } from './waiting';

export type Phase = 'loading' | 'ready' | 'failed';

export interface PageState {
  phase: Phase;
  error: string;
  snapshot: Snapshot | null;
  config: Config;
  lang: string;
  // False while the desk cannot be reached; the page says so and catches up once it is back.
  connected: boolean;
  // When the desk was last found away (Unix ms), 0 while connected: what the page shows is as of then.
  lostAt: number;
  // A later run of the desk took over (see Restart); this page cannot follow it.
  restart: Restart;
  // The member the composer writes to, by project, as the owner last chose it: kept across views.
  to?: Record<string, string>;
}

const initial: PageState = {
  phase: 'loading',
  error: '',
  snapshot: null,
  config: {},
  lang: 'en',
  connected: true,
  lostAt: 0,
  restart: '',
  to: {},
};

// How the page reads and writes its cookies and knows its port; the document's unless a test
// hands in its own.
export interface StoreEnv {
  port: string;
  readCookies(): string;
  writeCookie(cookie: string): void;
  now(): number;
  later(fn: () => void, ms: number): () => void;
}

// How often a page without its desk looks again, and for a later run.
export const PROBE_MS = 3000;

function documentEnv(): StoreEnv {
  const doc = typeof document === 'undefined' ? undefined : document;
  const http = typeof location !== 'undefined' && location.protocol.startsWith('http');
  return {
    port: http ? location.port : '',
    readCookies: () => doc?.cookie ?? '',
    writeCookie: (cookie) => {
      if (doc) doc.cookie = cookie;
    },
    now: () => Date.now(),
    later: (fn, ms) => {
      const timer = setTimeout(fn, ms);
      return () => clearTimeout(timer);
    },
  };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// The language in force: the saved setting when the owner chose one, else what the back end resolved
// (as for a saved text that is none of the codes, which the desk replaces by the system's language).
export function effectiveLang(config: Config, snapshotLang: string): string {
  const chosen = config.settings?.lang;
  return isLangCode(chosen) ? chosen : snapshotLang || 'en';
}

const noPaused: string[] = [];
const idleStatus: MemberStatus = { running: false, queued: 0, context: 0, model: null };

// A member's status as a logged record changes it: "status" turns running on or off, "usage"
// brings the context size and the model of the turn. Answers the same table when nothing changed.
export function applyStatusRecord(
  status: Record<string, MemberStatus>,
  record: LogRecord,
): Record<string, MemberStatus> {
  if (!record.agent || (record.kind !== 'status' && record.kind !== 'usage')) return status;
  const key = `${record.team}/${record.agent}`;
  const now = status[key] ?? idleStatus;
  let next = now;
  if (record.kind === 'status') {
    const flag = record.data?.running;
    const running = typeof flag === 'boolean' ? flag : record.text === 'running';
    // A turn that starts again ends the error that waited for the owner.
    if (running !== now.running) next = running ? { ...now, running, failed: false } : { ...now, running };
  } else {
    const turn = record.data?.turn as Record<string, unknown> | undefined;
    if (turn && typeof turn === 'object') {
      const context = typeof turn.context === 'number' && turn.context > 0 ? turn.context : now.context;
      const model = typeof turn.model === 'string' && turn.model ? turn.model : now.model;
      if (context !== now.context || model !== now.model) next = { ...now, context, model };
    }
  }
  return next === now ? status : { ...status, [key]: next };
}

// The paused projects as a logged record changes them: the runner notes each pause and resume as
// a project-wide "info" record with a `paused` flag. Answers the same list when nothing changed.
export function applyPausedRecord(paused: string[], record: LogRecord): string[] {
  const flag = record.data?.paused;
  if (record.kind !== 'info' || record.agent || typeof flag !== 'boolean') return paused;
  const has = paused.includes(record.team);
  if (flag === has) return paused;
  return flag ? [...paused, record.team] : paused.filter((id) => id !== record.team);
}

// Records after which the queue counts may have moved; get_state is asked again for them.
const QUEUE_KINDS = new Set(['user', 'status', 'prompt', 'msg', 'info']);
const REFRESH_MS = 120;

export interface Store {
  get(): PageState;
  subscribe(listener: () => void): () => void;
  start(): Promise<void>;
  stop(): void;
  // Asks get_state again for the live parts (status, paused) after a command that changed them.
  refresh(): void;
  // The owner picks who the composer writes to in a project.
  chooseTo(team: string, member: string): void;
}

export function createStore(ipc: Ipc, env: StoreEnv = documentEnv()): Store {
  let state = initial;
  const subscribers = new Set<() => void>();
  const unlisteners: Array<() => void> = [];
  // A config event that comes while get_state is on its way is at least as new as the snapshot.
  let lateConfig: Config | null = null;
  let started = false;
  // The usage count can end while get_state is on its way: its answer may still say counting.
  let counted = false;
  let refreshTimer: ReturnType<typeof setTimeout> | undefined;

  // Answers can come out of order, and a record can be newer than an answer: only the latest
  // question's answer is taken, and a pause or resume logged after it was asked is kept.
  let asked = 0;
  let pauseChanges = 0;
  async function refreshStatus(): Promise<void> {
    refreshTimer = undefined;
    const mine = ++asked;
    const changesThen = pauseChanges;
    try {
      const fresh = await ipc.invoke('get_state');
      if (mine !== asked || !isObject(fresh) || !isObject(fresh.status) || state.phase !== 'ready' || !state.snapshot)
        return;
      const keep = pauseChanges !== changesThen || !Array.isArray(fresh.paused);
      // A project's folder may have been made since: the desk looks again on every get_state.
      const missing = Array.isArray(fresh.missing_folders) ? { missing_folders: fresh.missing_folders } : {};
      set({
        ...state,
        snapshot: {
          ...state.snapshot,
          status: fresh.status,
          paused: keep ? state.snapshot.paused : fresh.paused,
          ...missing,
        },
      });
    } catch {
      // The next record asks again.
    }
  }

  function onEvent(payload: unknown): void {
    const record = asRecord(payload);
    if (!record || state.phase !== 'ready' || !state.snapshot) return;
    const status = applyStatusRecord(state.snapshot.status ?? {}, record);
    const had = Array.isArray(state.snapshot.paused) ? state.snapshot.paused : noPaused;
    const paused = applyPausedRecord(had, record);
    if (paused !== had) pauseChanges++;
    if (status !== state.snapshot.status || paused !== had)
      set({ ...state, snapshot: { ...state.snapshot, status, paused } });
    if (QUEUE_KINDS.has(record.kind)) later();
  }

  // The lists of what waits on the owner come whole with their own events.
  function onList(name: WaitingEvent, payload: unknown): void {
    if (!Array.isArray(payload) || state.phase !== 'ready' || !state.snapshot) return;
    set({ ...state, snapshot: { ...state.snapshot, [name]: payload } });
  }

  // The goals of every project come whole with the goals event.
  function onGoals(payload: unknown): void {
    if (!isObject(payload) || state.phase !== 'ready' || !state.snapshot) return;
    set({ ...state, snapshot: { ...state.snapshot, goals: payload } });
  }

  function onUsageCounted(payload: unknown): void {
    counted = true;
    if (state.phase !== 'ready' || !state.snapshot) return;
    const status =
      isObject(payload) && isObject(payload.status) ? { status: payload.status as Snapshot['status'] } : {};
    set({ ...state, snapshot: { ...state.snapshot, ...status, usage_counting: false } });
  }

  // A snapshot as taken, less a usage count that has ended since.
  function afterCount(snapshot: Snapshot): Snapshot {
    return counted && snapshot.usage_counting ? { ...snapshot, usage_counting: false } : snapshot;
  }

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
    // A project added or moved: whether its folder is there comes with the next get_state.
    later();
  }

  function later(): void {
    if (refreshTimer === undefined) refreshTimer = setTimeout(() => void refreshStatus(), REFRESH_MS);
  }

  // A page served by the desk tells later pages of an ended run where this one is.
  function noteRun(snapshot: Snapshot): void {
    if (env.port && typeof snapshot.data_dir === 'string' && snapshot.data_dir)
      env.writeCookie(runCookie(snapshot.data_dir, env.port));
  }

  // A fresh snapshot on show, with the configuration to show beside it.
  function showSnapshot(snapshot: Snapshot, config: Config): void {
    noteRun(snapshot);
    set({
      ...state,
      phase: 'ready',
      error: '',
      snapshot: afterCount(snapshot),
      config,
      lang: effectiveLang(config, snapshot.lang),
    });
  }

  // Back from a lost connection: everything missed comes again with a fresh snapshot.
  async function catchUp(): Promise<void> {
    try {
      const snapshot = await ipc.invoke('get_state');
      if (!isObject(snapshot) || !isObject(snapshot.config)) return;
      showSnapshot(snapshot, snapshot.config);
    } catch {
      // Still away; the next sign of the desk tries again.
    }
  }

  // While the desk is away the page looks again now and then: the desk back at this address with
  // this page's token reconnects; with another token, or a later run's page seen on another
  // port, it is a restart this page cannot follow, and looking stops.
  let stopProbe: (() => void) | undefined;
  function probeLater(): void {
    stopProbe?.();
    stopProbe = env.later(() => void probe(), PROBE_MS);
  }
  function restarted(restart: Restart): void {
    stopProbe?.();
    stopProbe = undefined;
    if (state.restart !== restart) set({ ...state, restart });
  }
  async function probe(): Promise<void> {
    stopProbe = undefined;
    if (state.connected || state.restart) return;
    const dataDir = state.snapshot?.data_dir ?? '';
    const moved = movedTo(env.readCookies(), dataDir, env.port);
    if (moved) return restarted(moved as Restart);
    try {
      await ipc.invoke('is_test_copy');
    } catch (err) {
      if (err instanceof Refused) return restarted('here');
      if (!isOffline(err)) return;
    }
    if (!state.connected) probeLater();
  }

  function onConnection(up: boolean): void {
    if (up === state.connected || state.restart) return;
    set({ ...state, connected: up, lostAt: up ? 0 : env.now() });
    if (up) {
      stopProbe?.();
      stopProbe = undefined;
      void catchUp();
    } else void probe();
  }

  async function load(): Promise<void> {
    if (state.phase !== 'loading') set({ ...state, phase: 'loading', error: '' });
    try {
      const snapshot = await ipc.invoke('get_state');
      if (!isObject(snapshot) || !isObject(snapshot.config)) throw 'get_state answered no configuration';
      const config = lateConfig ?? snapshot.config;
      lateConfig = null;
      showSnapshot(snapshot, config);
    } catch (err) {
      set({ ...state, phase: 'failed', error: typeof err === 'string' ? err : String((err as Error)?.message ?? err) });
    }
  }

  return {
    get: () => state,
    chooseTo(team, member) {
      if (!team || state.to?.[team] === member) return;
      set({ ...state, to: { ...state.to, [team]: member } });
    },
    subscribe(listener) {
      subscribers.add(listener);
      return () => void subscribers.delete(listener);
    },
    async start() {
      if (!started) {
        started = true;
        unlisteners.push(
          ipc.listen('config', onConfig),
          ipc.listen('event', onEvent),
          ipc.listen('goals', onGoals),
          ipc.listen('usage_counted', onUsageCounted),
        );
        for (const name of WAITING_EVENTS) unlisteners.push(ipc.listen(name, (payload) => onList(name, payload)));
        if (ipc.onConnection) unlisteners.push(ipc.onConnection(onConnection));
        // Back to the page after making a folder elsewhere: the desk looks again.
        if (typeof window !== 'undefined') {
          window.addEventListener('focus', later);
          unlisteners.push(() => window.removeEventListener('focus', later));
        }
      }
      await load();
    },
    refresh() {
      if (refreshTimer !== undefined) clearTimeout(refreshTimer);
      void refreshStatus();
    },
    stop() {
      for (const un of unlisteners.splice(0)) un();
      if (refreshTimer !== undefined) clearTimeout(refreshTimer);
      refreshTimer = undefined;
      stopProbe?.();
      stopProbe = undefined;
      started = false;
    },
  };
}
