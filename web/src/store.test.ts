import { describe, expect, it, vi } from 'vitest';
import { Offline, Refused, typedInvoke, type EventHandler, type Ipc } from './ipcCore';
import { applyPausedRecord, applyStatusRecord, createStore, effectiveLang, type StoreEnv } from './store';
import type { Config, Snapshot } from './types';

function snapshot(config: Config, lang = 'en'): Snapshot {
  return {
    config,
    status: {},
    paused: [],
    approvals: [],
    questions: [],
    limits: [],
    runs: {},
    goals: {},
    lang,
    fs_base: 'http://127.0.0.1:1/fs',
    fs_bases: {},
    data_dir: '/tmp/d',
    ui_hint: null,
  };
}

// A back end whose get_state answers are released by the test.
function fakeIpc() {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: string[] = [];
  const answers: Array<{ resolve: (v: unknown) => void; reject: (e: unknown) => void }> = [];
  const ipc: Ipc = {
    invoke: typedInvoke((cmd) => {
      calls.push(cmd);
      return new Promise((resolve, reject) => answers.push({ resolve, reject }));
    }),
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => void handlers.get(event)!.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { ipc, calls, answers, emit, handlers };
}

// The page's cookies, its port and its timers, run by the test.
function fakeEnv(port = '4100') {
  const cookies = new Map<string, string>();
  const timers = new Set<() => void>();
  const env: StoreEnv = {
    port,
    readCookies: () => [...cookies].map(([k, v]) => `${k}=${v}`).join('; '),
    writeCookie: (cookie) => {
      const [k, v] = cookie.split(';')[0].split('=');
      cookies.set(k, v);
    },
    now: () => 1_700_000_000_000,
    later: (fn) => {
      timers.add(fn);
      return () => void timers.delete(fn);
    },
  };
  const runTimers = () => {
    const due = [...timers];
    timers.clear();
    for (const fn of due) fn();
  };
  return { env, cookies, timers, runTimers };
}

const one: Config = { settings: { lang: '' }, teams: [{ id: 'a', name: 'Alpha', agents: [] }] };
const two: Config = {
  settings: { lang: 'th' },
  teams: [
    { id: 'a', name: 'Alpha' },
    { id: 'b', name: 'Beta' },
  ],
};

describe('store', () => {
  it('loads the snapshot, then follows config events', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const seen: string[] = [];
    store.subscribe(() => seen.push(store.get().phase));
    expect(store.get().phase).toBe('loading');

    const started = store.start();
    back.answers[0].resolve(snapshot(one, 'en'));
    await started;
    expect(back.calls).toEqual(['get_state']);
    expect(store.get()).toMatchObject({ phase: 'ready', lang: 'en', config: one });

    back.emit('config', two);
    expect(store.get().config).toBe(two);
    expect(store.get().lang).toBe('th');
    expect(seen).toEqual(['ready', 'ready']);
  });

  it("keeps the composer's recipient per project through a fresh snapshot and config", async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve(snapshot(two, 'en'));
    await started;
    store.chooseTo('a', 'w');
    store.chooseTo('b', 'x');
    const before = store.get();
    store.chooseTo('a', 'w'); // the same choice again changes nothing
    expect(store.get()).toBe(before);
    back.emit('config', one);
    expect(store.get().to).toEqual({ a: 'w', b: 'x' });
  });

  it('keeps a config event that overtakes get_state', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.emit('config', two);
    back.answers[0].resolve(snapshot(one));
    await started;
    expect(store.get().config).toBe(two);
  });

  it('ignores a config payload that is not an object', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve(snapshot(one));
    await started;
    for (const bad of [null, 'x', 3, [1]]) back.emit('config', bad);
    expect(store.get().config).toBe(one);
  });

  it('reports a failed get_state with its text and recovers on retry', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const first = store.start();
    back.answers[0].reject('Command get_state not allowed by ACL');
    await first;
    expect(store.get()).toMatchObject({ phase: 'failed', error: 'Command get_state not allowed by ACL' });

    const second = store.start();
    expect(store.get().phase).toBe('loading');
    back.answers[1].resolve(snapshot(one, 'th'));
    await second;
    expect(store.get()).toMatchObject({ phase: 'ready', error: '', lang: 'th' });
    // Retrying does not subscribe twice.
    expect(back.handlers.get('config')!.size).toBe(1);
  });

  it('shows the usage count until its end is told, also when the end overtakes get_state', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve({ ...snapshot(one), usage_counting: true });
    await started;
    expect(store.get().snapshot?.usage_counting).toBe(true);
    const status = { 'a/m': { running: false, queued: 0, usage: { turns: 4 } } };
    back.emit('usage_counted', { status });
    expect(store.get().snapshot).toMatchObject({ usage_counting: false, status });

    const lateBack = fakeIpc();
    const store2 = createStore(lateBack.ipc);
    const started2 = store2.start();
    lateBack.emit('usage_counted', { status: {} });
    lateBack.answers[0].resolve({ ...snapshot(one), usage_counting: true });
    await started2;
    expect(store2.get().snapshot?.usage_counting).toBe(false);
  });

  it('treats an answer without a configuration as a failure', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve({ lang: 'en' });
    await started;
    expect(store.get().phase).toBe('failed');
  });

  it('stop unsubscribes from events', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve(snapshot(one));
    await started;
    store.stop();
    back.emit('config', two);
    expect(store.get().config).toBe(one);
  });
});

describe('effectiveLang', () => {
  it.each([
    [{ settings: { lang: 'th' } }, 'en', 'th'],
    [{ settings: { lang: '' } }, 'th', 'th'],
    [{}, 'en', 'en'],
    [{}, '', 'en'],
    // A saved text that is none of the codes: the desk speaks the system's language, and so does the page.
    [{ settings: { lang: 'xx' } }, 'de', 'de'],
    [{ settings: { lang: 'AR' } }, 'de', 'de'],
    [{ settings: { lang: 'ar\u0000' } }, 'de', 'de'],
    [{ settings: { lang: 5 } }, 'fr', 'fr'],
  ] as Array<[Config, string, string]>)('%j with %j → %s', (config, snapLang, expected) => {
    expect(effectiveLang(config, snapLang)).toBe(expected);
  });
});

describe('member status from records', () => {
  const rec = (kind: string, text: string, data: Record<string, unknown> | null, agent = 'm') => ({
    id: 1,
    ts: 1,
    team: 't',
    agent,
    kind,
    text,
    data,
  });

  it('follows running, the context size and the model', () => {
    let status = applyStatusRecord({}, rec('status', 'running', { running: true }));
    expect(status['t/m']).toMatchObject({ running: true, queued: 0 });
    status = applyStatusRecord(status, rec('usage', '', { turn: { context: 4104, model: 'claude-sonnet-4-5' } }));
    expect(status['t/m']).toMatchObject({ running: true, context: 4104, model: 'claude-sonnet-4-5' });
    // A turn that reports no context keeps the size known.
    status = applyStatusRecord(status, rec('usage', '', { turn: { context: 0, model: '' } }));
    expect(status['t/m']).toMatchObject({ context: 4104, model: 'claude-sonnet-4-5' });
    status = applyStatusRecord(status, rec('status', 'idle', { running: false }));
    expect(status['t/m'].running).toBe(false);
  });

  it('answers the same table for records that change nothing', () => {
    const status = { 't/m': { running: true, queued: 2, context: 5, model: 'x' } };
    for (const r of [
      rec('text', 'hello', null),
      rec('status', 'running', { running: true }),
      rec('status', 'idle', null, ''),
      rec('usage', '', null),
    ])
      expect(applyStatusRecord(status, r)).toBe(status);
  });

  it('updates the snapshot from the event stream and asks get_state for the queue counts', async () => {
    vi.useFakeTimers();
    try {
      const back = fakeIpc();
      const store = createStore(back.ipc);
      const started = store.start();
      back.answers[0].resolve(snapshot(one));
      await started;
      back.emit('event', rec('status', 'running', { running: true }));
      expect(store.get().snapshot!.status['t/m'].running).toBe(true);
      back.emit('event', rec('user', 'hi', { to: 'm' }));
      vi.advanceTimersByTime(500);
      expect(back.calls).toEqual(['get_state', 'get_state']);
      back.answers[1].resolve({
        ...snapshot(one),
        status: { 't/m': { running: true, queued: 1, context: 0, model: null } },
      });
      await vi.waitFor(() => expect(store.get().snapshot!.status['t/m'].queued).toBe(1));
      expect(store.get().config).toBe(one);
      store.stop();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('missing project folders', () => {
  it('a config event and a return to the page ask the desk again, and a folder made since is no longer missing', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('window', new EventTarget());
    try {
      const back = fakeIpc();
      const store = createStore(back.ipc);
      const started = store.start();
      back.answers[0].resolve({ ...snapshot(one), missing_folders: [] });
      await started;
      back.emit('config', two);
      vi.advanceTimersByTime(500);
      expect(back.calls).toEqual(['get_state', 'get_state']);
      back.answers[1].resolve({ ...snapshot(two), missing_folders: ['b'] });
      await vi.waitFor(() => expect(store.get().snapshot!.missing_folders).toEqual(['b']));
      window.dispatchEvent(new Event('focus'));
      vi.advanceTimersByTime(500);
      expect(back.calls).toHaveLength(3);
      back.answers[2].resolve({ ...snapshot(two), missing_folders: [] });
      await vi.waitFor(() => expect(store.get().snapshot!.missing_folders).toEqual([]));
      store.stop();
    } finally {
      vi.unstubAllGlobals();
      vi.useRealTimers();
    }
  });
});

describe('paused projects from records', () => {
  const rec = (kind: string, data: Record<string, unknown> | null, agent = '', team = 't') => ({
    id: 1,
    ts: 1,
    team,
    agent,
    kind,
    text: 'x',
    data,
  });

  it.each([
    ['a pause adds the project', [], rec('info', { paused: true }), ['t']],
    ['a resume takes it out', ['a', 't'], rec('info', { paused: false }), ['a']],
    ['pausing twice lists it once', ['t'], rec('info', { paused: true }), ['t']],
    ['a member notice is not a pause', [], rec('info', { paused: true }, 'm'), []],
    ['another kind is not a pause', [], rec('status', { paused: true }), []],
    ['a flag that is not a boolean is ignored', [], rec('info', { paused: 'yes' }), []],
  ] as Array<[string, string[], ReturnType<typeof rec>, string[]]>)('%s', (_name, before, record, after) => {
    expect(applyPausedRecord(before, record)).toEqual(after);
  });

  it('answers the same list when nothing changed', () => {
    const paused = ['t'];
    expect(applyPausedRecord(paused, rec('info', { paused: true }))).toBe(paused);
    expect(applyPausedRecord(paused, rec('info', null))).toBe(paused);
  });

  it('follows pause events at once, and refresh asks get_state for the list', async () => {
    const back = fakeIpc();
    const store = createStore(back.ipc);
    const started = store.start();
    back.answers[0].resolve(snapshot(one));
    await started;
    back.emit('event', rec('info', { paused: true }, '', 'a'));
    expect(store.get().snapshot!.paused).toEqual(['a']);
    store.refresh();
    expect(back.calls.filter((c) => c === 'get_state')).toHaveLength(2);
    back.answers[1].resolve({ ...snapshot(one), paused: [] });
    await vi.waitFor(() => expect(store.get().snapshot!.paused).toEqual([]));
    store.stop();
  });
});

describe('a lost connection', () => {
  it('is shown, and once the desk is back the snapshot is read again', async () => {
    const fake = fakeIpc();
    let notify: (up: boolean) => void = () => {};
    fake.ipc.onConnection = (fn) => {
      notify = fn;
      return () => {};
    };
    const store = createStore(fake.ipc, fakeEnv().env);
    const started = store.start();
    fake.answers[0].resolve(snapshot({ teams: [] }));
    await started;
    expect(store.get().connected).toBe(true);
    notify(false);
    expect(store.get().connected).toBe(false);
    expect(store.get().lostAt).toBe(1_700_000_000_000);
    expect(store.get().phase).toBe('ready');
    notify(true);
    expect(store.get().connected).toBe(true);
    expect(store.get().lostAt).toBe(0);
    // The first look while away, then the catch-up.
    expect(fake.calls).toEqual(['get_state', 'is_test_copy', 'get_state']);
    fake.answers[2].resolve(snapshot({ teams: [{ id: 'a', name: 'Made while away' }] }));
    await vi.waitFor(() => expect(store.get().config.teams?.[0]?.name).toBe('Made while away'));
  });
});

describe('a desk that ended', () => {
  async function away(port = '4100') {
    const fake = fakeIpc();
    let notify: (up: boolean) => void = () => {};
    fake.ipc.onConnection = (fn) => {
      notify = fn;
      return () => {};
    };
    const page = fakeEnv(port);
    const store = createStore(fake.ipc, page.env);
    const started = store.start();
    fake.answers[0].resolve(snapshot({ teams: [] }));
    await started;
    notify(false);
    return { ...fake, ...page, store, notify };
  }
  const settle = () => new Promise((r) => setTimeout(r, 0));

  it("notes this run's port for the pages of an earlier run", async () => {
    const { cookies } = await away('4100');
    expect([...cookies.values()]).toEqual(['4100']);
  });

  it('is a restart when its address refuses the token; nothing is asked again after', async () => {
    const { store, answers, calls, timers, notify } = await away();
    answers[1].reject(new Refused('HTTP 403'));
    await settle();
    expect(store.get().restart).toBe('here');
    expect(timers.size).toBe(0);
    notify(true);
    expect(store.get().connected).toBe(false);
    expect(calls).toEqual(['get_state', 'is_test_copy']);
  });

  it('is a restart when a later run of the same data folder noted another port', async () => {
    const { store, answers, cookies, runTimers } = await away('4100');
    answers[1].reject(new Offline('Failed to fetch'));
    await settle();
    expect(store.get().restart).toBe('');
    const [name] = cookies.keys();
    cookies.set('molvane_run_other', '4300'); // another data folder's run
    runTimers();
    await settle();
    answers[2].reject(new Offline('Failed to fetch'));
    await settle();
    expect(store.get().restart).toBe('');
    cookies.set(name, '4200');
    runTimers();
    expect(store.get().restart).toBe('4200');
    expect(store.get().connected).toBe(false);
  });
});

describe('refreshed status', () => {
  it('an older answer does not undo a pause that came after it', async () => {
    const fake = fakeIpc();
    const store = createStore(fake.ipc);
    const started = store.start();
    fake.answers[0].resolve(snapshot({ teams: [{ id: 'a', name: 'A' }] }));
    await started;
    store.refresh(); // asked before the pause
    fake.emit('event', {
      id: 1,
      ts: 1,
      team: 'a',
      agent: '',
      kind: 'info',
      text: 'Team paused',
      data: { paused: true },
    });
    expect(store.get().snapshot?.paused).toEqual(['a']);
    fake.answers[1].resolve({ ...snapshot({}), paused: [] });
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().snapshot?.paused).toEqual(['a']);
  });

  it('of two questions only the later answer counts', async () => {
    const fake = fakeIpc();
    const store = createStore(fake.ipc);
    const started = store.start();
    fake.answers[0].resolve(snapshot({ teams: [] }));
    await started;
    store.refresh();
    store.refresh();
    fake.answers[2].resolve({ ...snapshot({}), paused: ['new'] });
    await new Promise((r) => setTimeout(r, 0));
    fake.answers[1].resolve({ ...snapshot({}), paused: ['old'] });
    await new Promise((r) => setTimeout(r, 0));
    expect(store.get().snapshot?.paused).toEqual(['new']);
  });
});

describe('lists of what waits on the owner', () => {
  it('replace the snapshot list their event names', async () => {
    const { ipc, answers, emit } = fakeIpc();
    const store = createStore(ipc);
    const started = store.start();
    answers[0].resolve(snapshot({ teams: [] }));
    await started;
    emit('approvals', [{ id: 'a1', team: 't', agent: 'm', tool: 'Bash', args: {}, clipped: false, ts: 1 }]);
    emit('limits', [{ provider: 'claude' }]);
    emit('questions', 'not a list');
    expect(store.get().snapshot?.approvals).toHaveLength(1);
    expect(store.get().snapshot?.limits).toHaveLength(1);
    expect(store.get().snapshot?.questions).toEqual([]);
    emit('approvals', []);
    expect(store.get().snapshot?.approvals).toEqual([]);
    store.stop();
  });
});
