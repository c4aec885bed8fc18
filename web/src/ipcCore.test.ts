import { describe, expect, it } from 'vitest';
import { createIpc, errorText, isOffline, pickToken, Refused, type IpcEnv } from './ipcCore';

class FakeSource {
  listeners = new Map<string, Array<(ev: { data: string }) => void>>();
  constructor(public url: string) {}
  addEventListener(type: string, fn: (ev: { data: string }) => void) {
    this.listeners.set(type, [...(this.listeners.get(type) ?? []), fn]);
  }
  close() {}
  send(type: string, data: string) {
    for (const fn of this.listeners.get(type) ?? []) fn({ data });
  }
}

function memoryStorage() {
  const map = new Map<string, string>();
  return { getItem: (k: string) => map.get(k) ?? null, setItem: (k: string, v: string) => void map.set(k, v) };
}

interface Posted {
  url: string;
  headers: Record<string, string>;
  body: unknown;
}

function browser(
  search: string,
  reply: (body: unknown) => { status: number; text: string },
  evaluate = (s: string) => (0, eval)(s),
) {
  const posted: Posted[] = [];
  const sources: FakeSource[] = [];
  const env: IpcEnv = {
    search,
    storage: memoryStorage(),
    fetch: async (url, init) => {
      const body = JSON.parse(String(init.body));
      posted.push({ url, headers: init.headers as Record<string, string>, body });
      const r = reply(body);
      return new Response(r.text, { status: r.status });
    },
    openEvents: (url) => {
      const s = new FakeSource(url);
      sources.push(s);
      return s;
    },
    evaluate,
  };
  return { ipc: createIpc(env), posted, sources, env };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

describe('browser host', () => {
  it('posts the call with the token and answers the value', async () => {
    const b = browser('?t=secret', () => ({ status: 200, text: '{"ok":true,"value":{"lang":"th"}}' }));
    await expect(b.ipc.invoke('get_state')).resolves.toEqual({ lang: 'th' });
    expect(b.posted[0]).toEqual({
      url: './invoke',
      headers: { 'Content-Type': 'application/json', 'X-Molvane-Token': 'secret' },
      body: { cmd: 'get_state', args: {} },
    });
  });

  it.each([
    [200, '{"ok":false,"error":"Command nope not found"}', 'Command nope not found'],
    [400, 'bad body\n', 'bad body'],
    [500, '', 'HTTP 500'],
    [200, '{"ok":true}', null],
  ])('status %i body %j', async (status, text, expected) => {
    const b = browser('?t=x', () => ({ status, text }));
    const call = b.ipc.invoke('set_lang', { lang: 'th' });
    if (expected === null) await expect(call).resolves.toBeNull();
    else await expect(call).rejects.toBe(expected);
  });

  it('follows each event name once and hands every listener the parsed payload', () => {
    const b = browser('?t=a%20b', () => ({ status: 200, text: '{}' }));
    const got: unknown[] = [];
    const off = b.ipc.listen('config', (p) => got.push(['one', p]));
    b.ipc.listen('config', (p) => got.push(['two', p]));
    expect(b.sources).toHaveLength(1);
    expect(b.sources[0].url).toBe('./events?t=a%20b');
    expect(b.sources[0].listeners.get('config')).toHaveLength(1);
    b.sources[0].send('config', '{"teams":[]}');
    off();
    b.sources[0].send('config', '3');
    expect(got).toEqual([
      ['one', { teams: [] }],
      ['two', { teams: [] }],
      ['two', 3],
    ]);
  });

  it('names its view to the event stream and does not take script evaluation there', () => {
    const b = browser('?view=quick&t=k', () => ({ status: 200, text: '{}' }));
    expect(b.sources).toHaveLength(0);
    b.ipc.listen('summon-shown', () => {});
    expect(b.sources[0].url).toBe('./events?t=k&view=quick');
    expect(b.sources[0].listeners.has('__eval')).toBe(false);
  });

  // The desk's answer to is_test_copy; every other call answers null.
  const testCopy = (answer: string) => (body: unknown) =>
    (body as { cmd?: string }).cmd === 'is_test_copy'
      ? { status: 200, text: answer }
      : { status: 200, text: '{"ok":true}' };

  it('evaluates __eval scripts in the main page of a test copy and posts each result', async () => {
    const b = browser('?t=k', testCopy('{"ok":true,"value":true}'));
    const src = b.sources[0];
    src.send('__eval', JSON.stringify({ id: 1, script: '1 + 2' }));
    src.send('__eval', JSON.stringify({ id: 2, script: 'Promise.resolve({a: [1]})' }));
    src.send('__eval', JSON.stringify({ id: 3, script: 'throw new Error("boom")' }));
    src.send('__eval', JSON.stringify({ id: 4, script: 'undefined' }));
    src.send('__eval', JSON.stringify({ id: 5, script: '(() => { const o = {}; o.o = o; return o; })()' }));
    await flush();
    const results = Object.fromEntries(
      b.posted.filter((p) => p.url === './eval_result').map((p) => [(p.body as { id: number }).id, p.body]),
    );
    expect(results[1]).toEqual({ id: 1, ok: true, value: 3 });
    expect(results[2]).toEqual({ id: 2, ok: true, value: { a: [1] } });
    expect(results[3]).toEqual({ id: 3, ok: false, value: 'boom' });
    expect(results[4]).toEqual({ id: 4, ok: true, value: null });
    expect(results[5]).toMatchObject({ id: 5, ok: false });
    expect(b.posted.every((p) => p.headers['X-Molvane-Token'] === 'k')).toBe(true);
    expect(b.posted.filter((p) => p.url === './invoke')).toHaveLength(1);
  });

  it.each([
    ['the desk says it is no test copy', '{"ok":true,"value":false}'],
    ['the answer is not true', '{"ok":true,"value":"yes"}'],
    ['the question fails', '{"ok":false,"error":"Command is_test_copy not found"}'],
  ])('ignores __eval scripts when %s', async (_why, answer) => {
    let ran = 0;
    const b = browser('?t=k', testCopy(answer), () => ++ran);
    b.sources[0].send('__eval', JSON.stringify({ id: 1, script: 'ran' }));
    await flush();
    expect(ran).toBe(0);
    expect(b.posted.map((p) => p.url)).toEqual(['./invoke']);
  });

  it('asks again after a failed question', async () => {
    let answer = '{"ok":false,"error":"busy"}';
    const b = browser('?t=k', (body) => testCopy(answer)(body));
    b.sources[0].send('__eval', JSON.stringify({ id: 1, script: '1' }));
    await flush();
    answer = '{"ok":true,"value":true}';
    b.sources[0].send('__eval', JSON.stringify({ id: 2, script: '2' }));
    await flush();
    expect(
      b.posted.map((p) => [p.url, (p.body as { cmd?: string; id?: number }).cmd ?? (p.body as { id?: number }).id]),
    ).toEqual([
      ['./invoke', 'is_test_copy'],
      ['./invoke', 'is_test_copy'],
      ['./eval_result', 2],
    ]);
  });
});

describe('token', () => {
  it('keeps the URL token for reloads without it', () => {
    const storage = memoryStorage();
    expect(pickToken('?t=abc', storage)).toBe('abc');
    expect(pickToken('', storage)).toBe('abc');
    expect(pickToken('?t=new', storage)).toBe('new');
    expect(pickToken('?view=dot', storage)).toBe('new');
  });

  it('works without storage', () => {
    const broken = {
      getItem: () => {
        throw new Error('denied');
      },
      setItem: () => {
        throw new Error('denied');
      },
    };
    expect(pickToken('?t=abc', broken)).toBe('abc');
    expect(pickToken('', broken)).toBe('');
    expect(pickToken('', undefined)).toBe('');
  });
});

describe('desktop host', () => {
  function desktop() {
    const messages: Array<{ id: number; cmd: string; args: unknown }> = [];
    const ipc = createIpc({
      desktop: { postMessage: (m: string) => void messages.push(JSON.parse(m)) },
      search: '?t=ignored',
      fetch: () => Promise.reject(new Error('no fetch on the desktop')),
      openEvents: () => {
        throw new Error('no event stream on the desktop');
      },
      evaluate: () => null,
    });
    return { ipc, messages };
  }

  it('posts {id, cmd, args} and settles each call by its id', async () => {
    const d = desktop();
    expect(d.ipc.host).toBe('desktop');
    const a = d.ipc.invoke('get_state');
    const b = d.ipc.invoke('set_lang', { lang: 'th' });
    expect(d.messages).toEqual([
      { id: 1, cmd: 'get_state', args: {} },
      { id: 2, cmd: 'set_lang', args: { lang: 'th' } },
    ]);
    d.ipc.hooks.resolve(2, false, 'Command set_lang not allowed by ACL');
    d.ipc.hooks.resolve(1, true, { lang: 'en' });
    d.ipc.hooks.resolve(1, true, 'late duplicate is ignored');
    await expect(a).resolves.toEqual({ lang: 'en' });
    await expect(b).rejects.toBe('Command set_lang not allowed by ACL');
  });

  it('delivers shell events to listeners', () => {
    const d = desktop();
    const got: unknown[] = [];
    const off = d.ipc.listen('menu', (p) => got.push(p));
    d.ipc.hooks.event('menu', 'go-home');
    d.ipc.hooks.event('other', 1);
    off();
    d.ipc.hooks.event('menu', 'go-chat');
    expect(got).toEqual(['go-home']);
  });

  it('a listener that throws does not stop the others', () => {
    const d = desktop();
    const got: unknown[] = [];
    d.ipc.listen('say', () => {
      throw new Error('bad');
    });
    d.ipc.listen('say', (p) => got.push(p));
    const err = console.error;
    console.error = () => {};
    try {
      d.ipc.hooks.event('say', 1);
    } finally {
      console.error = err;
    }
    expect(got).toEqual([1]);
  });
});

describe('the connection to the desk', () => {
  it('a call that never reaches the desk fails as offline, and the next answer brings it back', async () => {
    let down = true;
    const seen: boolean[] = [];
    const env: IpcEnv = {
      search: '?t=x',
      fetch: async () => {
        if (down) throw new TypeError('Failed to fetch');
        return new Response('{"ok":true,"value":1}', { status: 200 });
      },
      openEvents: (url) => new FakeSource(url),
      evaluate: () => null,
    };
    const ipc = createIpc(env);
    ipc.onConnection!((up) => seen.push(up));
    const err = await ipc.invoke('get_state').catch((e) => e);
    expect(isOffline(err)).toBe(true);
    expect(errorText(err)).toBe('Failed to fetch');
    down = false;
    await expect(ipc.invoke('get_state')).resolves.toBe(1);
    expect(seen).toEqual([false, true]);
  });

  it("the browser's network changing asks the desk at once, so a quiet page learns the way is cut", async () => {
    let down = false;
    let changed = () => {};
    const seen: boolean[] = [];
    const asked: unknown[] = [];
    const ipc = createIpc({
      search: '?t=x',
      fetch: async (_url, init) => {
        asked.push(JSON.parse(String(init.body)).cmd);
        if (down) throw new TypeError('Failed to fetch');
        return new Response('{"ok":true,"value":false}', { status: 200 });
      },
      openEvents: (url) => new FakeSource(url),
      evaluate: () => null,
      onNetworkChange: (fn) => void (changed = fn),
    });
    ipc.onConnection!((up) => seen.push(up));
    down = true;
    changed();
    await flush();
    expect(seen).toEqual([false]);
    down = false;
    changed();
    await flush();
    expect(seen).toEqual([false, true]);
    expect(asked).toEqual(['is_test_copy', 'is_test_copy']);
  });

  it('an answer to a call sent before the way was cut does not hide that it is cut', async () => {
    const seen: boolean[] = [];
    let answerSlow: (r: Response) => void = () => {};
    let down = false;
    let first = true;
    const ipc = createIpc({
      search: '?t=x',
      fetch: () => {
        if (first) {
          first = false;
          return new Promise<Response>((ok) => (answerSlow = ok));
        }
        return down ? Promise.reject(new TypeError('Failed to fetch')) : Promise.resolve(new Response('{"ok":true}'));
      },
      openEvents: (url) => new FakeSource(url),
      evaluate: () => null,
    });
    ipc.onConnection!((up) => seen.push(up));
    const slow = ipc.invoke('get_state');
    down = true;
    await ipc.invoke('get_state').catch(() => undefined);
    answerSlow(new Response('{"ok":true,"value":1}'));
    await slow;
    expect(seen).toEqual([false]);
    down = false;
    await ipc.invoke('get_state');
    expect(seen).toEqual([false, true]);
  });

  it('an address that refuses the token belongs to another run: the call fails as not delivered', async () => {
    const b = browser('?t=old', () => ({ status: 403, text: '{"ok":false,"error":"forbidden"}' }));
    const seen: boolean[] = [];
    b.ipc.onConnection!((up) => seen.push(up));
    const err = await b.ipc.invoke('get_state').catch((e) => e);
    expect(err).toBeInstanceOf(Refused);
    expect(isOffline(err)).toBe(true);
    expect(seen).toEqual([false]);
  });

  it('an event stream the browser gave up on is opened again with every listener', () => {
    const sources: Array<FakeSource & { readyState: number }> = [];
    const timers: Array<() => void> = [];
    const seen: boolean[] = [];
    const got: unknown[] = [];
    const ipc = createIpc({
      search: '?t=x',
      fetch: async () => new Response('{"ok":true,"value":false}'),
      openEvents: (url) => {
        const s = Object.assign(new FakeSource(url), { readyState: 1 });
        sources.push(s);
        return s;
      },
      evaluate: () => null,
      later: (fn) => void timers.push(fn),
    });
    ipc.onConnection!((up) => seen.push(up));
    ipc.listen('config', (p) => got.push(p));
    sources[0].send('error', '');
    expect(seen).toEqual([false]);
    expect(timers).toHaveLength(0); // still retrying by itself
    sources[0].readyState = 2;
    sources[0].send('error', '');
    expect(timers).toHaveLength(1);
    timers[0]();
    expect(sources).toHaveLength(2);
    sources[1].send('open', '');
    sources[1].send('config', '{"teams":[]}');
    expect(seen).toEqual([false, true]);
    expect(got).toEqual([{ teams: [] }]);
  });
});
