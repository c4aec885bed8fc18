import { describe, expect, it } from 'vitest';
import { asPulls, pullActions, pullMembers, pullsMoved, type PullRequest } from './pulls';

describe('pull requests', () => {
  it("reads pr_state's rows, unknown values made safe", () => {
    const [pr, odd] = asPulls([
      {
        agent: 'nia',
        number: 7,
        url: 'https://github.com/o/r/pull/7',
        state: 'OPEN',
        checks: 'fail',
        failing: ['build', 'lint', 3],
        review: 'CHANGES_REQUESTED',
        when_ready: false,
        fixes: 2,
        head: 'abc',
      },
      { agent: 'x', number: 8, state: null, checks: 'weird', failing: 'build', review: null, fixes: -1 },
      { agent: 'no number' },
    ]);
    expect(pr).toEqual({
      agent: 'nia',
      number: 7,
      url: 'https://github.com/o/r/pull/7',
      state: 'OPEN',
      checks: 'fail',
      failing: ['build', 'lint'],
      review: 'CHANGES_REQUESTED',
      whenReady: false,
      fixes: 2,
    });
    expect(odd).toMatchObject({ state: '', checks: 'none', failing: [], review: '', whenReady: false, fixes: 0 });
    expect(asPulls(null)).toEqual([]);
  });

  const pr = (over: Partial<PullRequest>): PullRequest => ({
    agent: 'nia',
    number: 7,
    url: '',
    state: 'OPEN',
    checks: 'pass',
    failing: [],
    review: '',
    whenReady: false,
    fixes: 0,
    ...over,
  });
  it.each([
    ['open with failing checks', pr({ checks: 'fail' }), { fix: true, merge: true, mergeWhenReady: true }],
    ['open, passing', pr({}), { fix: false, merge: true, mergeWhenReady: true }],
    [
      'open, merge already wished',
      pr({ checks: 'pending', whenReady: true }),
      { fix: false, merge: true, mergeWhenReady: false },
    ],
    ['merged', pr({ state: 'MERGED', checks: 'fail' }), { fix: false, merge: false, mergeWhenReady: false }],
    ['closed', pr({ state: 'CLOSED' }), { fix: false, merge: false, mergeWhenReady: false }],
  ])('offers what fits a request %s', (_, request, actions) => {
    expect(pullActions(request)).toEqual(actions);
  });

  it('opens pull requests only of members on a branch of their own', () => {
    const team = {
      id: 's',
      name: 'S',
      agents: [
        { id: 'lead', name: 'Pim' },
        { id: 'nia', name: 'Nia', isolated: true },
        { id: 'odd', name: 'Odd', isolated: 'yes' },
      ],
    };
    expect(pullMembers(team)).toEqual([{ id: 'nia', name: 'Nia' }]);
  });

  it('reads the list again after a logged record of a pull request of the project', () => {
    const info = (team: string, data: Record<string, unknown> | null) => ({ team, kind: 'info', data });
    expect(pullsMoved(info('shop', { pr: 7, url: '', state: 'merged' }), 'shop')).toBe(true);
    expect(pullsMoved(info('notes', { pr: 7 }), 'shop')).toBe(false);
    expect(pullsMoved(info('shop', { restore: 'x' }), 'shop')).toBe(false);
  });
});
