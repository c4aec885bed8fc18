import { describe, expect, it } from 'vitest';
import {
  clockTime,
  dateTime,
  elapsedText,
  infoTone,
  isPaused,
  roomMembers,
  stateText,
  timeTexts,
  waitingRecords,
  windowTitle,
  workingText,
} from './room';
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

describe('how long a member has worked', () => {
  it.each([
    [0, '0s', '0 วิ'],
    [999, '0s', '0 วิ'],
    [45_400, '45s', '45 วิ'],
    [120_000, '2m', '2 นาที'],
    [130_900, '2m 10s', '2 นาที 10 วิ'],
    [3_600_000, '1h', '1 ชม.'],
    [3_930_000, '1h 5m', '1 ชม. 5 นาที'],
    [-5_000, '0s', '0 วิ'],
  ])('%d ms reads %j (%j)', (ms, english, thai) => {
    expect(elapsedText(ms, en)).toBe(english);
    expect(elapsedText(ms, th)).toBe(thai);
  });

  it.each([
    [{ since: 1000, queued: 0 }, 130_000, 'Working for 2m 10s'],
    [{ since: 1000, queued: 2 }, 5_000, 'Working for 5s · 2 waiting'],
    [{ since: 0, queued: 0 }, 5_000, 'Working'],
  ])('%j after %d ms: %j', (member, ms, want) => expect(workingText(member, ms, en)).toBe(want));

  it('takes the start from the desk only while the member runs', () => {
    const team = {
      id: 'p',
      name: 'P',
      agents: [
        { id: 'a', name: 'A' },
        { id: 'b', name: 'B' },
      ],
    };
    const status = {
      'p/a': { running: true, queued: 0, since: 1234 },
      'p/b': { running: false, queued: 0, since: 99 },
    };
    const since = Object.fromEntries(roomMembers(team as never, status, en).map((m) => [m.id, m.since]));
    expect(since).toEqual({ a: 1234, b: 0 });
  });
});

describe('waitingRecords', () => {
  it("marks the owner's messages the desk still has queued, whatever order the log holds", () => {
    const team = {
      id: 'p',
      name: 'P',
      agents: [
        { id: 'lead', name: 'L' },
        { id: 'b', name: 'B' },
      ],
    };
    // The second message was logged before the turn's start record: the desk's queue still says
    // which of the two waits.
    const status = {
      'p/lead': { running: true, queued: 2, queued_records: [11] },
      'p/b': { running: false, queued: 0 },
    };
    expect([...waitingRecords(roomMembers(team as never, status, en))]).toEqual([11]);
    const dropped = { 'p/lead': { running: true, queued: 0, queued_records: [] } };
    expect(waitingRecords(roomMembers(team as never, dropped, en)).size).toBe(0);
  });
});

describe('timeTexts', () => {
  it.each([
    ['th', 1767600000000],
    ['en', 1767600000000],
    ['', 1767643210000],
    ['not a language!', 1767600000000],
    ['en', 0],
  ])('%j at %d reads as clockTime and dateTime do', (lang, ts) => {
    const times = timeTexts(lang);
    expect(times.clock(ts)).toBe(clockTime(ts, lang));
    expect(times.dateTime(ts)).toBe(dateTime(ts, lang));
  });
});
