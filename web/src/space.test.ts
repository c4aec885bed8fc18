import { describe, expect, it } from 'vitest';
import { bytes, spaceOf, usedShare } from './space';

describe('the cloud space panel', () => {
  it('reads the copies, with the server times in seconds made milliseconds', () => {
    const s = spaceOf({
      on: true,
      started: true,
      used: 512,
      quota: 2048,
      projects: [
        {
          team: 'shop',
          name: 'Lotus',
          here: true,
          size: 300,
          updated_at: 1_700_000_000,
          code: true,
          code_size: 100,
          code_on: true,
        },
      ],
      last_sent: 1_700_000_000_123,
    });
    expect(s.projects[0]).toEqual({
      team: 'shop',
      name: 'Lotus',
      here: true,
      size: 300,
      updatedAt: 1_700_000_000_000,
      code: true,
      codeSize: 100,
      codeOn: true,
    });
    expect(s.lastSent).toBe(1_700_000_000_123);
    expect(usedShare(s)).toBe(0.25);
  });

  it.each([
    [{ used: 10, quota: null }, null],
    [{ used: null, quota: 100 }, null],
    [{ used: 10, quota: 0 }, null],
    [{ used: 300, quota: 100 }, 1],
  ])('shows no bar, or a full one, for %j', (s, share) => {
    expect(usedShare(s as never)).toBe(share);
  });

  it('names sizes in the unit that reads best', () => {
    expect([bytes(5), bytes(2048), bytes(5 * 1024 ** 2), bytes(3 * 1024 ** 3)]).toEqual([
      '5 B',
      '2.0 kB',
      '5.0 MB',
      '3.0 GB',
    ]);
  });

  it('reads a damaged answer as a space not started', () => {
    expect(spaceOf('x')).toMatchObject({ on: false, started: false, projects: [], used: null });
  });
});
