import { describe, expect, it } from 'vitest';
import { accountOf, devicesOf, keepError, recentErrors, reportDiag, scrub } from './account';

describe('the account state', () => {
  it('reads signed out from anything that is not a signed-in state', () => {
    for (const v of [null, {}, { signed_in: 'yes' }]) expect(accountOf(v).signedIn).toBe(false);
    expect(accountOf({ signed_in: true, email: 'a@b.c', backup_at: 5, backup_error: '' })).toMatchObject({
      signedIn: true,
      email: 'a@b.c',
      backupAt: 5,
    });
  });

  it('lists only devices with an id', () => {
    expect(devicesOf([{ id: 's1', device: 'here' }, { device: 'no id' }, 3]).map((d) => [d.id, d.device])).toEqual([
      ['s1', 'here'],
    ]);
  });
});

describe('what a problem report carries', () => {
  it.each([
    ['GET http://127.0.0.1:4000/ui/?t=abcdef123 failed', 'GET http://127.0.0.1:4000/ui/?t=… failed'],
    ['Authorization: Bearer eyJhbGciOi.x.y', 'Authorization: Bearer …'],
    ['key sk-ant-api03-abcdefghijkl refused', 'key … refused'],
    ['mail owner@example.com', 'mail …@…'],
    ['token 0123456789abcdef0123456789abcdef01', 'token …'],
    ['TypeError: x is undefined', 'TypeError: x is undefined'],
  ])('masks %s', (line, want) => {
    expect(scrub(line)).toBe(want);
  });

  it('keeps the last ten errors, masked, with the language and view', () => {
    for (let i = 0; i < 12; i++) keepError(`e${i} ?t=secret${i}`);
    expect(recentErrors()).toHaveLength(10);
    expect(recentErrors()[9]).toBe('e11 ?t=…');
    const diag = reportDiag('th', 'usage', ['x?token=abc']);
    expect(diag).toEqual({ lang: 'th', view: 'usage', errors: ['x?token=…'] });
  });
});
