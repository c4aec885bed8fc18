import { describe, expect, it } from 'vitest';
import { isMissingCommand, quotaWindows } from './dashboard';

describe('dashboard answers', () => {
  it.each([
    ['Command quota_get not found', true],
    [new Error('Command quota_get not found'), true],
    ['Project not found', false],
    ['Command quota_get not found: later', false],
  ])('%j is a missing command: %j', (err, want) => expect(isMissingCommand(err)).toBe(want));

  it('reads windows from a list or a map, shares as 0..1 or percent', () => {
    expect(quotaWindows({ claude: { five_hour: { utilization: 0.25, resets_at: 5 }, week: { percent: 80 } } })).toEqual([
      { name: 'claude · five_hour', used: 25, resets: 5 },
      { name: 'claude · week', used: 80, resets: 0 },
    ]);
    expect(quotaWindows([{ name: 'Codex', used: 40 }])).toEqual([{ name: 'Codex', used: 40, resets: 0 }]);
    expect(quotaWindows(null)).toEqual([]);
  });
});
