// What needs the owner, decided in one place: pending approvals, open question sets, members whose
// last turn stopped on an error (the desk's live flag, until their next turn starts) and parked
// accounts the owner must act on. The desk counts the same things for the status dot, so the
// window title, the Dashboard, the side list, the project cards and the dot show one count.
import { useMemo } from 'react';
import { turnOutcomes, type LogRecord, type TurnEnd } from './stream';
import type { MemberStatus, Snapshot } from './types';
import { asApprovals, asLimits, asQuestionSets, ownerWaits, standingOutcomes, type OwnerWait } from './waiting';

type Live = Partial<Pick<Snapshot, 'approvals' | 'questions' | 'limits' | 'status'>> | null | undefined;

// ownerNeeds for a view, worked out again only when one of the live lists changes.
export function useOwnerNeeds(live: Live): OwnerNeeds {
  const approvals = live?.approvals;
  const questions = live?.questions;
  const limits = live?.limits;
  const status = live?.status;
  return useMemo(() => ownerNeeds({ approvals, questions, limits, status }), [approvals, questions, limits, status]);
}

export interface OwnerNeeds {
  count: number;
  // "project/member" of each member waiting on an approval or a question.
  waits: Map<string, OwnerWait>;
  // "project/member" of each member stopped on an error.
  failed: Set<string>;
  parked: number; // accounts parked on a limit or a sign-in (not an overloaded provider)
}

export function isFailed(s: MemberStatus | undefined): boolean {
  return !!s && s.failed === true && !s.running;
}

export function ownerNeeds(live: Live): OwnerNeeds {
  const waits = ownerWaits(live?.approvals, live?.questions);
  const failed = new Set<string>();
  const status = live?.status ?? {};
  for (const [key, s] of Object.entries(status)) if (isFailed(s)) failed.add(key);
  const parked = asLimits(live?.limits).filter((l) => !l.busy).length;
  const count = asApprovals(live?.approvals).length + asQuestionSets(live?.questions).length + failed.size + parked;
  return { count, waits, failed, parked };
}

// How each member of `team` stands by its last turn, with the live state deciding what needs the
// owner: an error stands while the desk holds the member as failed (also when its log is not read
// yet), a limit while the desk still holds that limit.
export function memberMarks(team: string, records: readonly LogRecord[], live: Live): Map<string, TurnEnd> {
  const status = live?.status ?? {};
  const out = new Map<string, TurnEnd>();
  for (const [agent, end] of standingOutcomes(turnOutcomes(records as LogRecord[]).last, asLimits(live?.limits)))
    if (end.outcome !== 'error' || isFailed(status[`${team}/${agent}`])) out.set(agent, end);
  const prefix = `${team}/`;
  for (const [key, s] of Object.entries(status))
    if (key.startsWith(prefix) && isFailed(s) && !out.has(key.slice(prefix.length)))
      out.set(key.slice(prefix.length), { outcome: 'error', text: '' });
  return out;
}
