import { describe, expect, it } from 'vitest';
import { checked, onUpdateEvent, type UpdateView } from './update';

describe('the update notice', () => {
  it.each([
    [{ current: '1.0.0', available: false, disabled: true }, true, { kind: 'off', current: '1.0.0' }],
    [{ current: '1.0.0', available: false, disabled: true }, false, { kind: 'none' }],
    [{ current: '1.0.0', available: false }, false, { kind: 'none' }],
    [{ current: '1.0.0', available: false }, true, { kind: 'latest', current: '1.0.0' }],
    [
      { current: '1.0.0', available: true, version: '1.1.0', notes: 'n' },
      false,
      { kind: 'available', version: '1.1.0', notes: 'n' },
    ],
    [null, false, { kind: 'none' }],
  ])('the check %j (asked: %s) shows %j', (answer, asked, want) => {
    expect(checked(answer, asked)).toEqual(want);
  });

  it('follows an install from the download to the restart', () => {
    let v: UpdateView = { kind: 'available', version: '1.1.0', notes: 'n' };
    v = onUpdateEvent(v, { state: 'download', done: 25, total: 100 });
    expect(v).toEqual({ kind: 'download', version: '1.1.0', notes: 'n', share: 0.25 });
    v = onUpdateEvent(v, { state: 'download', done: 300, total: null });
    expect(v).toMatchObject({ share: null });
    v = onUpdateEvent(v, { state: 'install' });
    expect(v.kind).toBe('install');
    v = onUpdateEvent(v, { state: 'strange' });
    expect(v.kind).toBe('install');
    expect(onUpdateEvent(v, { state: 'restart', version: '1.1.0' })).toEqual({ kind: 'restart', version: '1.1.0' });
  });
});
