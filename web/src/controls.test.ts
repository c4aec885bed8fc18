import { describe, expect, it } from 'vitest';
import {
  accessOf,
  asDeploys,
  asEconomy,
  attachmentLabel,
  attachmentName,
  canGoBack,
  canSteer,
  droppedPaths,
  economyInput,
  imagesOf,
  movedForNow,
  providersInUse,
  routinesOf,
  switchTargets,
  toBase64,
} from './controls';
import type { Team } from './types';

const team: Team = {
  id: 'shop',
  name: 'Shop',
  agents: [
    { id: 'lead', name: 'Pim', provider: 'claude', session_id: 's1', forked: ['s0'] },
    { id: 'api', name: 'Korn', provider: 'codex', home: { provider: 'claude', model: 'opus' } },
    { id: 'ui', name: 'Mali', provider: 'claude' },
    { id: 'try', name: 'Try 1', provider: 'gemini', attempt: 'T3' },
    { id: 'odd', name: '', provider: 'gemini', home: { provider: 'gemini' } },
  ],
};

describe('member controls', () => {
  it.each([
    [{ id: 'a', name: 'A', forked: ['x'] }, true],
    [{ id: 'a', name: 'A', forked: [] }, false],
    [{ id: 'a', name: 'A' }, false],
    [undefined, false],
  ])('canGoBack(%j) is %s', (agent, want) => expect(canGoBack(agent)).toBe(want));

  it.each([
    ['codex', true, true],
    ['codex', false, false],
    ['claude', true, false],
  ])('steering a %s member that runs=%s: %s', (provider, running, want) =>
    expect(canSteer({ id: 'a', name: 'A', provider }, running)).toBe(want),
  );
});

describe('provider switch', () => {
  it('groups the members by the provider they are on, leaving out attempts', () => {
    expect(providersInUse(team)).toEqual([
      { provider: 'claude', names: ['Pim', 'Mali'] },
      { provider: 'codex', names: ['Korn'] },
      { provider: 'gemini', names: ['odd'] },
    ]);
  });
  it('offers every other provider as a target', () => {
    expect(switchTargets('codex')).toEqual(['claude', 'gemini', 'opencode']);
  });
  it('lists members moved for now by the provider they came from, not those at home', () => {
    expect(movedForNow(team)).toEqual([{ provider: 'claude', names: ['Korn'] }]);
    expect(movedForNow({ id: 'x', name: 'X' })).toEqual([]);
  });
});

describe('access level', () => {
  it.each([
    ['work', 'work'],
    ['files', 'files'],
    ['', ''],
    ['everything', ''],
    [undefined, ''],
  ])('%s reads as %j', (access, want) => expect(accessOf({ id: 't', name: 'T', access })).toBe(want));
});

describe('economy', () => {
  it('reads the answer, keeping members with an id', () => {
    expect(
      asEconomy({ cap: 200000, gather: 5, members: [{ id: 'a', name: 'A', provider: 'claude', context: 1200 }, 3] }),
    ).toEqual({ cap: 200000, gather: 5, members: [{ id: 'a', name: 'A', provider: 'claude', context: 1200 }] });
    expect(asEconomy(null)).toBeNull();
  });
  it.each([
    ['200000', '5', { cap: 200000, gather: 5 }],
    ['200,000', '0', { cap: 200000, gather: 0 }],
    ['0', '120', { cap: 0, gather: 120 }],
    ['49999', '5', { error: 'cap' }],
    ['abc', '5', { error: 'cap' }],
    ['100000', '121', { error: 'gather' }],
    ['100000', '-1', { error: 'gather' }],
    ['100000', '2.5', { error: 'gather' }],
  ])('cap %s and gather %s give %j', (cap, gather, want) => expect(economyInput(cap, gather)).toEqual(want));
});

describe('routines and deploys', () => {
  it('lists routines with their time or period', () => {
    const t = {
      id: 't',
      name: 'T',
      routines: [
        { id: 'r1', on: true, at: '08:30', member: 'lead', text: 'Standup' },
        { id: 'r2', every: 30, member: 'ui', text: 'Check CI' },
        { on: true, text: 'no id' },
      ],
    };
    expect(routinesOf(t)).toEqual([
      { id: 'r1', text: 'Standup', member: 'lead', when: '08:30', on: true },
      { id: 'r2', text: 'Check CI', member: 'ui', when: 'every 30', on: false },
    ]);
  });
  it('reads deploy records, whatever their target', () => {
    expect(asDeploys([{ ts: 5, target: 'live', by: 'lead', ok: true, rolled_back: true }, 'x'])).toEqual([
      { ts: 5, target: 'live', by: 'lead', ok: true, url: '', note: '', rolledBack: true },
    ]);
    expect(asDeploys({})).toEqual([]);
  });
});

describe('attachments', () => {
  const file = (name: string, type: string) => ({ name, type, size: 1 });
  it('keeps only pictures', () => {
    expect(imagesOf([file('a.png', 'image/png'), file('b.txt', 'text/plain')]).map((f) => f.name)).toEqual(['a.png']);
    expect(imagesOf(null)).toEqual([]);
  });
  it.each([
    ['shot.png', 'image/png', 'shot.png'],
    ['image.png', 'image/png', 'pasted-7.png'],
    ['', 'image/jpeg', 'pasted-7.jpeg'],
    ['', 'image/svg+xml', 'pasted-7.svgxml'],
  ])('a file named %j of %s is sent as %s', (name, type, want) =>
    expect(attachmentName(file(name, type), 7)).toBe(want),
  );
  it('takes local paths from a uri-list and nothing else', () => {
    expect(
      droppedPaths(
        '# comment\r\nfile:///home/me/My%20Shot.png\r\nhttps://example.com/a.png\nfile://host/x\nfile://localhost/tmp/b',
      ),
    ).toEqual(['/home/me/My Shot.png', '/tmp/b']);
  });
  it('encodes bytes as standard base64, also past one chunk', () => {
    expect(toBase64(new Uint8Array([0x89, 0x50, 0x4e, 0x47]))).toBe('iVBORw==');
    const big = new Uint8Array(70000).fill(65);
    expect(atob(toBase64(big)).length).toBe(70000);
  });
  it('shows a kept attachment without its folder and time prefix', () => {
    expect(attachmentLabel('.molvane/attachments/1234-shot.png')).toBe('shot.png');
    expect(attachmentLabel('docs/2024-plan.md')).toBe('2024-plan.md');
  });
});
