import { describe, expect, it } from 'vitest';
import type { EventHandler, Ipc } from './ipcCore';
import {
  addressed,
  asSummonState,
  changesSummon,
  createSummonFeed,
  defaultAgent,
  dotFace,
  dragPlace,
  membersOf,
  pickTarget,
  SUMMON_EVENTS,
  type SummonState,
  type SummonTeam,
} from './summon';
import { WAITING_EVENTS } from './waiting';

const shop: SummonTeam = {
  id: 'shop',
  name: 'Lotus Web Shop',
  boss: 'lead',
  agents: [
    { id: 'api', name: 'Korn' },
    { id: 'lead', name: 'Pim' },
  ],
};
const lotus: SummonTeam = { id: 'lotus', name: 'Lotus', boss: '', agents: [{ id: 'w', name: 'Ned' }] };
const notes: SummonTeam = { id: 'notes', name: 'Field Notes', boss: '', agents: [{ id: 'writer', name: 'Korn' }] };
const empty: SummonTeam = { id: 'void', name: 'Void', boss: 'gone', agents: [] };
const teams = [shop, lotus, notes];

describe('summon_state as the page reads it', () => {
  it('keeps well-formed projects and members and drops the rest', () => {
    const s = asSummonState({
      teams: [
        { id: 'a', name: '', boss: 'x', agents: [{ id: 'x', name: 'Xa' }, { name: 'no id' }, null] },
        { name: 'no id' },
        'junk',
      ],
      working: 'yes',
      need: 2.7,
      keys: 'Alt+Shift+Space',
      dot: true,
    });
    expect(s).toEqual({
      teams: [{ id: 'a', name: 'a', boss: 'x', agents: [{ id: 'x', name: 'Xa' }] }],
      working: false,
      need: 2,
      keys: 'Alt+Shift+Space',
      dot: true,
    });
    expect(asSummonState(null).teams).toEqual([]);
    expect(asSummonState({ need: -3 }).need).toBe(0);
    expect(asSummonState({ need: Number.NaN }).need).toBe(0);
  });
});

describe('picking where a quick message goes', () => {
  it('lists the boss first and goes to the boss by default', () => {
    expect(membersOf(shop).map((m) => m.id)).toEqual(['lead', 'api']);
    expect(defaultAgent(shop)).toBe('lead');
    expect(defaultAgent(shop, 'api')).toBe('api');
    expect(defaultAgent(shop, 'gone')).toBe('lead');
    expect(defaultAgent(notes)).toBe('writer'); // no boss: the first member
    expect(defaultAgent(empty)).toBe('');
  });

  it.each([
    ['the last choice while it is there', { team: 'shop', agent: 'api' }, { team: 'shop', agent: 'api' }],
    ['a removed member falls back to the boss', { team: 'shop', agent: 'gone' }, { team: 'shop', agent: 'lead' }],
    ['a removed project falls back to the first', { team: 'gone', agent: 'api' }, { team: 'shop', agent: 'lead' }],
    ['nothing chosen yet', null, { team: 'shop', agent: 'lead' }],
  ])('opens on %s', (_, last, want) => {
    expect(pickTarget(teams, last)).toEqual(want);
  });

  it('opens on nothing without projects', () => {
    expect(pickTarget([], { team: 'shop', agent: 'lead' })).toEqual({ team: '', agent: '' });
  });

  const here = { team: 'shop', agent: 'lead' };
  it.each([
    ['plain text stays with the choice', '  fix the login  ', here, 'fix the login'],
    ['a member of this project', '@korn please review', { team: 'shop', agent: 'api' }, 'please review'],
    ['a member by id, with a colon', '@api: please review', { team: 'shop', agent: 'api' }, 'please review'],
    [
      'a project goes to its boss',
      '@Field Notes write the summary',
      { team: 'notes', agent: 'writer' },
      'write the summary',
    ],
    ['the longest name wins', '@lotus web shop deploy', { team: 'shop', agent: 'lead' }, 'deploy'],
    ['a shorter project name when that is what fits', '@Lotus ship it', { team: 'lotus', agent: 'w' }, 'ship it'],
    ['a member of another project', '@Ned ship it', { team: 'lotus', agent: 'w' }, 'ship it'],
    ['a name only as a whole word', '@Kornelia hi', here, '@Kornelia hi'],
    ['an unknown name leaves the text as it is', '@nobody hi', here, '@nobody hi'],
  ])('%s', (_, input, target, text) => {
    expect(addressed(input, teams, here)).toEqual({ target, text });
  });

  it('a member name shared across projects picks the one in the current project', () => {
    expect(addressed('@Korn hi', teams, { team: 'notes', agent: 'writer' }).target).toEqual({
      team: 'notes',
      agent: 'writer',
    });
    expect(addressed('@Korn hi', teams, here).target).toEqual({ team: 'shop', agent: 'api' });
  });
});

describe('the status dot', () => {
  it.each([
    [{ working: false, need: 0 }, 'idle', ''],
    [{ working: true, need: 0 }, 'working', ''],
    [{ working: true, need: 3 }, 'need', '3'],
    [{ working: false, need: 1 }, 'need', '1'],
    [{ working: false, need: 120 }, 'need', '99+'],
  ])('%j reads as %s with badge %j', (state, tone, badge) => {
    expect(dotFace(state)).toEqual({ tone, badge });
  });

  it('a small travel is a click, a longer one moves the window by the travel', () => {
    const origin = { x: 24, y: 120 };
    expect(dragPlace(origin, { x: 500, y: 500 }, { x: 503, y: 497 })).toBeNull();
    expect(dragPlace(origin, { x: 500, y: 500 }, { x: 600.4, y: 380 })).toEqual({ x: 124, y: 0 });
    expect(dragPlace(origin, { x: 500, y: 500 }, { x: 496, y: 500 })).toEqual({ x: 20, y: 120 });
  });
});

function fakeIpc(answers: unknown[]) {
  const handlers = new Map<string, Set<EventHandler>>();
  const calls: string[] = [];
  const pending: Array<(v: unknown) => void> = [];
  const ipc: Pick<Ipc, 'invoke' | 'listen'> = {
    invoke: ((cmd: string) => {
      calls.push(cmd);
      if (answers.length) return Promise.resolve(answers.shift());
      return new Promise((done) => pending.push(done));
    }) as never,
    listen(name, handler) {
      if (!handlers.has(name)) handlers.set(name, new Set());
      handlers.get(name)!.add(handler);
      return () => void handlers.get(name)!.delete(handler);
    },
  };
  const emit = (name: string, payload: unknown) => handlers.get(name)?.forEach((h) => h(payload));
  return { ipc, calls, pending, emit, listeners: () => [...handlers.values()].reduce((n, s) => n + s.size, 0) };
}

const tick = () => new Promise((done) => setTimeout(done, 0));

describe('the feed of summon_state', () => {
  it.each([
    ['config', {}, true],
    ['approvals', [], true],
    ['questions', [], true],
    ['limits', [], true],
    ['event', { kind: 'status', team: 'shop', agent: 'lead' }, true],
    ['event', { kind: 'text', team: 'shop', agent: 'lead' }, false],
    ['delta', { kind: 'status' }, false],
  ])('%s %j asks again: %s', (name, payload, want) => {
    expect(changesSummon(name, payload)).toBe(want);
  });

  it('listens to every list of what waits for the owner', () => {
    expect(SUMMON_EVENTS).toEqual(expect.arrayContaining([...WAITING_EVENTS]));
  });

  it('asks at start, once per burst of events, and stops listening when stopped', async () => {
    const f = fakeIpc([
      { working: false, need: 0 },
      { working: true, need: 2 },
    ]);
    const seen: SummonState[] = [];
    const timers: Array<() => void> = [];
    const feed = createSummonFeed(
      f.ipc,
      (s) => seen.push(s),
      (fn) => timers.push(fn),
    );
    feed.start();
    await tick();
    expect(seen.map((s) => s.working)).toEqual([false]);
    f.emit('approvals', []);
    f.emit('event', { kind: 'status' });
    f.emit('event', { kind: 'text' });
    expect(timers).toHaveLength(1);
    timers.shift()!();
    await tick();
    expect(seen.at(-1)).toMatchObject({ working: true, need: 2 });
    expect(f.calls).toEqual(['summon_state', 'summon_state']);
    feed.stop();
    expect(f.listeners()).toBe(0);
  });

  it('takes only the latest answer when two are on their way', async () => {
    const f = fakeIpc([]);
    const seen: SummonState[] = [];
    const timers: Array<() => void> = [];
    const feed = createSummonFeed(
      f.ipc,
      (s) => seen.push(s),
      (fn) => timers.push(fn),
    );
    feed.start(); // first question, unanswered
    f.emit('limits', []);
    timers.shift()!(); // second question
    expect(f.pending).toHaveLength(2);
    f.pending[1]({ need: 5 });
    await tick();
    f.pending[0]({ need: 1 });
    await tick();
    expect(seen.map((s) => s.need)).toEqual([5]);
  });

  it('drops an answer that lands after stop, as a remount does', async () => {
    const f = fakeIpc([]);
    const seen: number[] = [];
    const first = createSummonFeed(f.ipc, (s) => seen.push(s.need));
    first.start();
    first.stop();
    const second = createSummonFeed(f.ipc, (s) => seen.push(s.need));
    second.start();
    f.pending[0]({ need: 1 });
    f.pending[1]({ need: 2 });
    await tick();
    expect(seen).toEqual([2]);
  });
});
