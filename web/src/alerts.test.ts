import { describe, expect, it } from 'vitest';
import { dashboardAlerts } from './alerts';
import type { Team } from './types';

const teams: Team[] = [
  {
    id: 'shop',
    name: 'Shop',
    agents: [
      { id: 'lead', name: 'Pim', provider: 'claude' },
      { id: 'api', name: 'Korn', provider: 'codex' },
    ],
  },
  { id: 'notes', name: 'Notes', agents: [{ id: 'w', name: 'Ned', provider: 'codex' }] },
];

describe('dashboardAlerts', () => {
  it('lists held messages first, then approvals, questions and limits, each with the project to open', () => {
    const alerts = dashboardAlerts(
      teams,
      {
        approvals: [{ id: 'a1', team: 'notes', agent: 'w', tool: 'Bash', args: { command: 'rm -rf build' }, ts: 5 }],
        questions: [{ id: 'q1', team: 'shop', agent: 'lead', ts: 2, questions: [{ question: 'Which?', options: [] }] }],
        limits: [{ provider: 'codex', account: '', message: 'quota', since: 1 }],
      },
      new Map([['shop', [{ from: 'api', to: 'lead', text: 'done?', id: 9, ts: 10 }]]]),
    );
    expect(alerts.map((a) => [a.kind, a.team, a.who, a.text])).toEqual([
      ['held', 'shop', 'Korn → Pim', 'done?'],
      ['approval', 'notes', 'Ned', 'Bash'],
      ['question', 'shop', 'Pim', 'Which?'],
      ['limit', 'shop', '', 'quota'],
    ]);
    expect(alerts[0].held?.id).toBe(9);
    expect(alerts[1].detail).toBe('rm -rf build');
  });

  it('leaves out what belongs to no project on show, and a limit no member is on', () => {
    const alerts = dashboardAlerts(
      teams,
      {
        approvals: [{ id: 'a1', team: 'gone', agent: 'x', tool: 'Bash', args: {}, ts: 5 }],
        limits: [{ provider: 'gemini', account: '', message: 'quota', since: 1 }],
      },
      new Map(),
    );
    expect(alerts).toEqual([]);
  });

  it('lists a member stopped on an error while the desk holds it so, before the limits', () => {
    const alerts = dashboardAlerts(
      teams,
      {
        limits: [{ provider: 'codex', account: '', message: 'quota', since: 1 }],
        status: {
          'shop/api': { running: false, queued: 0, failed: true },
          'shop/lead': { running: true, queued: 0, failed: true },
          'gone/x': { running: false, queued: 0, failed: true },
        },
      },
      new Map(),
    );
    expect(alerts.map((a) => [a.kind, a.team, a.who])).toEqual([
      ['error', 'shop', 'Korn'],
      ['limit', 'shop', ''],
    ]);
  });
});
