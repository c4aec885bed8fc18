import { describe, expect, it } from 'vitest';
import type { EventHandler, Ipc } from './ipcCore';
import { createStore, effectiveLang } from './store';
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
    fs_base: 'http://127.0.0.1:1/fs/x',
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
    invoke<T>(cmd: string) {
      calls.push(cmd);
      return new Promise<T>((resolve, reject) => answers.push({ resolve: resolve as (v: unknown) => void, reject }));
    },
    listen(event, handler) {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return () => void handlers.get(event)!.delete(handler);
    },
  };
  const emit = (event: string, payload: unknown) => handlers.get(event)?.forEach((h) => h(payload));
  return { ipc, calls, answers, emit, handlers };
}

const one: Config = { settings: { lang: '' }, teams: [{ id: 'a', name: 'Alpha', agents: [] }] };
const two: Config = { settings: { lang: 'th' }, teams: [{ id: 'a', name: 'Alpha' }, { id: 'b', name: 'Beta' }] };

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
  ] as Array<[Config, string, string]>)('%j with %j → %s', (config, snapLang, expected) => {
    expect(effectiveLang(config, snapLang)).toBe(expected);
  });
});
