// @vitest-environment jsdom
import { act, createElement } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, describe, expect, it } from 'vitest';
import { Offline } from '../ipcCore';
import { useAction, useLoad, type Action, type Loaded } from './call';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const texts = { notDoneOffline: 'Not done: the desk cannot be reached.' };

// A promise the test settles by hand.
function pending<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

let root: Root | null = null;
afterEach(() => {
  act(() => root?.unmount());
  root = null;
});

// Renders a component that calls `hook` and hands back what it returned last.
function mount<R>(hook: () => R): { now: () => R; rerender: () => void } {
  let last: R;
  function Probe() {
    last = hook();
    return null;
  }
  root = createRoot(document.createElement('div'));
  act(() => root!.render(createElement(Probe)));
  return { now: () => last, rerender: () => act(() => root!.render(createElement(Probe))) };
}

const flush = () => act(async () => {});

describe('useLoad', () => {
  it('shows an answer only for the key it was asked for, and the refusal as the desk words it', async () => {
    const calls: { key: string; p: ReturnType<typeof pending<string>> }[] = [];
    let key = 'a';
    const probe = mount(() =>
      useLoad(
        key,
        () => {
          const p = pending<string>();
          calls.push({ key, p });
          return p.promise;
        },
        texts,
      ),
    );
    expect(probe.now()).toMatchObject({ value: null, error: '', loading: true });
    calls[0].p.resolve('answer a');
    await flush();
    expect(probe.now()).toMatchObject({ value: 'answer a', loading: false });

    key = 'b';
    probe.rerender();
    // The old answer is not shown for the new inputs.
    expect(probe.now()).toMatchObject({ value: null, loading: true });
    calls[1].p.reject('no such project');
    await flush();
    expect(probe.now()).toMatchObject({ value: null, error: 'no such project', loading: false });

    // An answer that comes late for inputs no longer asked about is dropped.
    key = 'c';
    probe.rerender();
    key = 'd';
    probe.rerender();
    calls[2].p.resolve('answer c');
    calls[3].p.reject(new Offline('Failed to fetch'));
    await flush();
    expect(probe.now()).toMatchObject({ value: null, error: texts.notDoneOffline });
  });

  it('asks nothing for an empty key, asks again on reload and when the desk is back', async () => {
    let n = 0;
    let key = '';
    let back: ((up: boolean) => void) | undefined;
    const ipc = {
      onConnection: (fn: (up: boolean) => void) => {
        back = fn;
        return () => (back = undefined);
      },
    };
    const probe = mount(() => useLoad(key, () => Promise.resolve(++n), texts, ipc));
    await flush();
    expect(n).toBe(0);
    expect(probe.now()).toMatchObject({ value: null, loading: false });
    key = 'x';
    probe.rerender();
    await flush();
    expect(probe.now().value).toBe(1);
    act(() => probe.now().reload());
    expect(probe.now().loading).toBe(true);
    await flush();
    expect(probe.now().value).toBe(2);
    act(() => back?.(false));
    await flush();
    expect(n).toBe(2);
    act(() => back?.(true));
    await flush();
    expect(probe.now().value).toBe(3);
    act(() => probe.now().set(40));
    expect((probe.now() as Loaded<number>).value).toBe(40);
  });
});

describe('useAction', () => {
  it('keeps the refusal under the action that met it until the next one, one action at a time', async () => {
    const probe = mount(() => useAction(texts));
    const first = pending<number>();
    let ran: Promise<unknown> = Promise.resolve();
    act(() => {
      ran = probe.now().run('save', () => first.promise);
    });
    expect(probe.now().busy).toBe('save');
    // A second action while the first runs is not made.
    let second: unknown;
    await act(async () => {
      second = await probe.now().run('delete', () => Promise.resolve(1));
    });
    expect(second).toEqual({ ok: false });
    first.reject('the name is taken');
    await act(async () => void (await ran));
    const a: Action = probe.now();
    expect(a).toMatchObject({ busy: '', error: 'the name is taken', failedAt: 'save' });
    expect([a.errorAt('save'), a.errorAt('delete')]).toEqual(['the name is taken', '']);

    let ok: unknown;
    await act(async () => {
      ok = await probe.now().run('delete', () => Promise.resolve(7));
    });
    expect(ok).toEqual({ ok: true, value: 7 });
    expect(probe.now().error).toBe('');

    await act(async () => void (await probe.now().run('save', () => Promise.reject(new Offline('gone')))));
    expect(probe.now().errorAt('save')).toBe(texts.notDoneOffline);
    act(() => probe.now().clear());
    expect(probe.now().error).toBe('');
    act(() => probe.now().fail('name', 'A name is needed.'));
    expect(probe.now().errorAt('name')).toBe('A name is needed.');
  });
});
