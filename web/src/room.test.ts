import { describe, expect, it } from 'vitest';
import { infoTone, isPaused } from './room';

describe('isPaused', () => {
  it.each([
    [{ paused: ['a', 'b'] }, 'b', true],
    [{ paused: ['a'] }, 'b', false],
    [{ paused: ['a'] }, '', false],
    [null, 'a', false],
    [{ paused: undefined as unknown as string[] }, 'a', false],
  ])('%j has %j paused: %s', (snapshot, team, expected) => {
    expect(isPaused(snapshot, team)).toBe(expected);
  });
});

describe('infoTone', () => {
  it('warns of a pause and reads a resume or a stop as a plain note', () => {
    expect(infoTone({ kind: 'info', data: { paused: true } })).toBe('warn');
    expect(infoTone({ kind: 'info', data: { paused: false } })).toBe('info');
    expect(infoTone({ kind: 'info', data: null })).toBe('info');
  });
});
