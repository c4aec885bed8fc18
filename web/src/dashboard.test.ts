import { describe, expect, it } from 'vitest';
import { isMissingCommand, quotaWindows } from './dashboard';

describe('dashboard answers', () => {
  it.each([
    ['Command quota_get not found', true],
    [new Error('Command quota_get not found'), true],
    ['Project not found', false],
    ['Command quota_get not found: later', false],
  ])('%j is a missing command: %j', (err, want) => expect(isMissingCommand(err)).toBe(want));

  it('reads each account\'s windows as the desk lists them', () => {
    const list = [
      { provider: 'codex', account: '', windows: [{ kind: 'five_hour', used: 0.5, warning: false, resets_at: 5 }, { kind: 'seven_day', used: null, resets_at: 0 }] },
      { provider: 'claude', account: 'work', windows: [{ kind: 'seven_day', used: 80, warning: true, resets_at: 0 }] },
      { provider: 'x' },
    ];
    expect(quotaWindows(list)).toEqual([
      { name: 'codex · 5 h', kind: 'five_hour', used: 0.5, warning: false, resets: 5 },
      { name: 'claude (work) · 7 d', kind: 'seven_day', used: 80, warning: true, resets: 0 },
    ]);
    expect(quotaWindows(list, (p, id) => (p === 'claude' && id === 'work' ? 'Work account' : ''))[1].name).toBe('claude (Work account) · 7 d');
    expect(quotaWindows(null)).toEqual([]);
    expect(quotaWindows({ claude: {} })).toEqual([]);
  });
});
