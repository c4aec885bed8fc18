import { describe, expect, it } from 'vitest';
import { infoTone, isPaused, stateText, windowTitle } from './room';
import { en, th } from './texts';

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

describe('stateText', () => {
  it.each([
    // A member held by an approval is still running, but it is the owner's move.
    [{ running: true, queued: 0, waits: true }, 'Waits for you', 'รอคุณอยู่'],
    [{ running: true, queued: 2, waits: true }, 'Waits for you · 2 waiting', 'รอคุณอยู่ · รอ 2 ข้อความ'],
    [{ running: true, queued: 0 }, 'Working', 'กำลังทำงาน'],
    [{ running: false, queued: 0, waits: false }, 'Idle', 'ว่าง'],
  ])('%j reads %j', (member, english, thai) => {
    expect(stateText(member, en)).toBe(english);
    expect(stateText(member, th)).toBe(thai);
  });
});

describe('windowTitle', () => {
  it('counts the members waiting for the owner first', () => {
    expect(windowTitle('All Projects', 2, en)).toBe('Waits for you (2) · All Projects — Molvane');
    expect(windowTitle('All Projects', 0, en)).toBe('All Projects — Molvane');
  });
});
