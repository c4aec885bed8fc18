import { describe, expect, it } from 'vitest';
import { asAuthPicture } from './accounts';
import type { Invoke } from './ipcCore';
import { pathsKey, ProgramChecks, programRows, toolFinding, type Tools } from './programs';

describe('toolFinding', () => {
  it('reads a check answer: silent programs are found, versions show their first line', () => {
    const tools: Tools = { claude: '2.1.7 (Fake Code)\nextra', codex: '', gemini: null };
    const cases: Array<[Tools | null, string, ReturnType<typeof toolFinding>]> = [
      [tools, 'claude', { kind: 'found', version: '2.1.7 (Fake Code)' }],
      [tools, 'codex', { kind: 'found', version: '' }],
      [tools, 'gemini', { kind: 'missing' }],
      [tools, 'opencode', { kind: 'unknown' }],
      [null, 'claude', { kind: 'unknown' }],
    ];
    for (const [answer, program, want] of cases) expect(toolFinding(answer, program), program).toEqual(want);
  });
});

describe('ProgramChecks', () => {
  it('asks the desk once per set of paths, again only when asked to', async () => {
    let calls = 0;
    const invoke = (async () => ({ claude: `v${++calls}` })) as unknown as Invoke;
    const checks = new ProgramChecks(invoke);
    const one = pathsKey({ claude_path: '/a/claude' });
    expect(checks.current(one)).toBeNull();
    await checks.check(one);
    // Settings opened again, the language changed: the same paths.
    expect(await checks.check(pathsKey({ claude_path: '/a/claude', lang: 'th' }))).toEqual({ claude: 'v1' });
    expect(checks.current(one)).toEqual({ claude: 'v1' });
    expect(calls).toBe(1);
    expect(await checks.check(pathsKey({ claude_path: '/b/claude' }))).toEqual({ claude: 'v2' });
    expect(checks.current(one)).toBeNull();
    expect(await checks.check(pathsKey({ claude_path: '/b/claude' }), true)).toEqual({ claude: 'v3' });
  });

  it('asks again after a failed check', async () => {
    let calls = 0;
    const invoke = (async () => {
      if (++calls === 1) throw new Error('desk away');
      return { claude: 'ok' };
    }) as unknown as Invoke;
    const checks = new ProgramChecks(invoke);
    await expect(checks.check('k')).rejects.toThrow('desk away');
    expect(await checks.check('k')).toEqual({ claude: 'ok' });
  });
});

describe('programRows', () => {
  it('says per program whether it was found and signed in, and the next step', () => {
    const picture = asAuthPicture({
      claude: {
        installed: true,
        version: '2.1.7\nmore',
        accounts: [
          { id: '', logged_in: false },
          { id: 'w', logged_in: true },
        ],
      },
      codex: { installed: true, version: '0.9', accounts: [{ id: '', logged_in: false }] },
      gemini: { installed: false, accounts: [] },
    });
    expect(programRows(picture)).toEqual([
      { id: 'claude', state: 'ready', version: '2.1.7', actions: [] },
      { id: 'codex', state: 'signed-out', version: '0.9', actions: ['login'] },
      { id: 'gemini', state: 'missing', version: '', actions: ['install', 'path'] },
      { id: 'opencode', state: 'missing', version: '', actions: ['install', 'path'] },
    ]);
  });
});
