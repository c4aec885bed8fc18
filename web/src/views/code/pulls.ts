// The members' pull requests as pr_state answers them, and what the owner can do with each.
import type { TextKey } from '../../texts';
import type { LogRecord } from '../../stream';
import type { Team } from '../../types';

export type Checks = 'pass' | 'fail' | 'pending' | 'none';

export interface PullRequest {
  agent: string;
  number: number;
  url: string;
  state: string; // OPEN, MERGED, CLOSED as GitHub says
  checks: Checks;
  failing: string[];
  review: string; // APPROVED, CHANGES_REQUESTED, REVIEW_REQUIRED or ''
  whenReady: boolean;
  fixes: number;
}

const CHECKS: Checks[] = ['pass', 'fail', 'pending', 'none'];
const text = (v: unknown): string => (typeof v === 'string' ? v : '');

export function asPulls(value: unknown): PullRequest[] {
  if (!Array.isArray(value)) return [];
  return value
    .filter((p) => !!p && typeof p.agent === 'string' && typeof p.number === 'number')
    .map((p) => ({
      agent: p.agent,
      number: p.number,
      url: text(p.url),
      state: text(p.state),
      checks: CHECKS.includes(p.checks) ? p.checks : 'none',
      failing: Array.isArray(p.failing) ? p.failing.filter((n: unknown) => typeof n === 'string') : [],
      review: text(p.review),
      whenReady: p.when_ready === true,
      fixes: typeof p.fixes === 'number' && p.fixes > 0 ? p.fixes : 0,
    }));
}

export const CHECK_TEXT: Record<Checks, TextKey> = {
  pass: 'prChecksPass',
  fail: 'prChecksFail',
  pending: 'prChecksPending',
  none: 'prChecksNone',
};

export const REVIEW_TEXT: Record<string, TextKey> = {
  APPROVED: 'prReviewApproved',
  CHANGES_REQUESTED: 'prReviewChanges',
  REVIEW_REQUIRED: 'prReviewRequired',
};

export const STATE_TEXT: Record<string, TextKey> = {
  OPEN: 'prStateOpen',
  MERGED: 'prStateMerged',
  CLOSED: 'prStateClosed',
};

// Only an open request is fixed or merged; failed checks go to the member, and a wish to merge once
// they pass is made once.
export function pullActions(pr: PullRequest): { fix: boolean; merge: boolean; mergeWhenReady: boolean } {
  const open = pr.state === 'OPEN';
  return { fix: open && pr.checks === 'fail', merge: open, mergeWhenReady: open && !pr.whenReady };
}

// The members whose work a pull request can come from: those on a branch of their own.
export function pullMembers(team: Team | undefined): Array<{ id: string; name: string }> {
  return (team?.agents ?? []).filter((a) => a.isolated === true).map((a) => ({ id: a.id, name: a.name }));
}

// A logged record of one of the project's pull requests (opened, checks, merged).
export function pullsMoved(record: Pick<LogRecord, 'team' | 'kind' | 'data'>, team: string): boolean {
  return record.team === team && record.kind === 'info' && typeof record.data?.pr === 'number';
}
