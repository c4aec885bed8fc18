import { describe, expect, it } from 'vitest';
import { memberMarks, ownerNeeds } from './needs';
import type { LogRecord } from './stream';

const rec = (id: number, agent: string, kind: string, text = '', data: Record<string, unknown> = {}): LogRecord =>
  ({ id, team: 't', agent, kind, text, ts: id, data }) as LogRecord;

describe('ownerNeeds', () => {
  it('counts approvals, questions, members stopped on an error and parked accounts, once each', () => {
    const needs = ownerNeeds({
      approvals: [{ id: 'a1', team: 't', agent: 'a', tool: 'Bash' }],
      questions: [{ id: 'q1', team: 't', agent: 'b', questions: [{ question: 'Which?' }] }],
      limits: [
        { provider: 'claude', account: '', since: 1 },
        { provider: 'codex', account: '', since: 2, busy: true },
      ],
      status: {
        't/c': { running: false, queued: 0, failed: true },
        't/d': { running: false, queued: 0, failed: true },
        // Working again: its error is over even before the flag comes back cleared.
        't/e': { running: true, queued: 0, failed: true },
        't/f': { running: false, queued: 0 },
      },
    });
    expect(needs.count).toBe(5);
    expect([...needs.failed].sort()).toEqual(['t/c', 't/d']);
    expect([...needs.waits.keys()].sort()).toEqual(['t/a', 't/b']);
    expect(ownerNeeds(null).count).toBe(0);
  });
});

describe('memberMarks', () => {
  const ended = [
    rec(1, 'c', 'status', 'running', { running: true }),
    rec(2, 'c', 'error', 'panic'),
    rec(3, 'c', 'status', 'idle', { running: false }),
  ];

  it('keeps a logged error only while the desk holds the member as failed', () => {
    const failed = { status: { 't/c': { running: false, queued: 0, failed: true } } };
    expect(memberMarks('t', ended, failed).get('c')).toMatchObject({ outcome: 'error', text: 'panic' });
    expect(memberMarks('t', ended, { status: { 't/c': { running: false, queued: 0 } } }).has('c')).toBe(false);
  });

  it('marks a failed member whose log is not read yet', () => {
    const live = {
      status: {
        't/d': { running: false, queued: 0, failed: true },
        'u/d': { running: false, queued: 0, failed: true },
      },
    };
    expect([...memberMarks('t', [], live)]).toEqual([['d', { outcome: 'error', text: '' }]]);
  });
});
