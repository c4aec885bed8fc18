import { describe, expect, it } from 'vitest';
import { turnOutcomes, type LogRecord } from './stream';
import {
  alwaysRules,
  approvalDetail,
  asApprovals,
  asLimits,
  asQuestionSets,
  heldMessages,
  limitKind,
  openAskIds,
  ownerWaits,
  questionAnswers,
  standingOutcomes,
  type Approval,
} from './waiting';

const approval = (tool: string, args: unknown, clipped = false): Approval => ({
  id: 'a',
  team: 't',
  agent: 'm',
  tool,
  args,
  clipped,
  ts: 1,
});

describe('alwaysRules', () => {
  it.each([
    ['Bash', { command: 'npm test -- --watch' }, ['Bash(npm test:*)', 'Bash(npm:*)']],
    ['Bash', { command: '  ls -la' }, ['Bash(ls:*)']],
    // A chained command could never be covered by a prefix rule.
    ['Bash', { command: 'npm test && rm x' }, []],
    ['Bash', { command: 'echo $(id)' }, []],
    ['Bash', { command: 'a\nb' }, []],
    ['run_preview', { command: 'npm start' }, ['run_preview(npm start)']],
    ['run_preview', { command: 7 }, []],
    ['manage_team', { action: 'add_member' }, ['manage_team(add_member)']],
    ['manage_team', { action: 'remove_member' }, []],
    ['manage_team', { action: 'new_project' }, []],
    ['Edit', { file_path: '/p/a.ts' }, ['Edit']],
  ])('%s %j offers %j', (tool, args, rules) => {
    expect(alwaysRules(approval(tool, args))).toEqual(rules);
  });
});

describe('approvalDetail', () => {
  it('shows the whole command, a path, or the arguments', () => {
    const long = 'x'.repeat(5000);
    expect(approvalDetail(approval('Bash', { command: long }))).toEqual({ kind: 'command', text: long });
    expect(approvalDetail(approval('Write', { file_path: '/p/f', content: 'c' }))).toEqual({
      kind: 'path',
      text: '/p/f',
    });
    expect(approvalDetail(approval('db:x', { sql: 'drop' })).text).toContain('"sql": "drop"');
    expect(approvalDetail(approval('T', null)).text).toBe('');
  });
});

describe('list readers', () => {
  it('keep well-formed items, oldest first', () => {
    expect(
      asApprovals([{ id: 'b', ts: 2, tool: 'Bash' }, { id: '' }, 3, { id: 'a', ts: 1, clipped: 'yes' }]).map((a) => [
        a.id,
        a.clipped,
      ]),
    ).toEqual([
      ['a', false],
      ['b', false],
    ]);
    const sets = asQuestionSets([
      { id: 'q', team: 't', questions: [{ question: 'Which DB?', options: [{ label: 'Postgres' }, { label: '' }] }] },
      { id: 'empty', questions: [] },
      { id: 'bad', questions: [{ header: 'no text' }] },
    ]);
    expect(sets.map((s) => s.id)).toEqual(['q']);
    expect(sets[0].questions[0].options).toEqual([{ label: 'Postgres', description: '' }]);
  });

  it('mark a question set that carries a plan or designs', () => {
    const q = [{ question: 'Approve?' }];
    const sets = asQuestionSets([
      { id: 'p', questions: q, plan: { title: 'x' } },
      { id: 'd', questions: q, design: {} },
      { id: 'o', questions: q, plan: 'x' },
    ]);
    expect(sets.map((s) => s.proposal)).toEqual(['plan', 'design', undefined]);
  });

  it('tell a sign-in or billing problem from a quota that resets', () => {
    const limits = asLimits([
      { provider: 'claude', account: '', message: 'm', resets_at: null, since: 2, busy: false, why: 'signin' },
      { provider: 'codex', account: 'work', message: 'm', resets_at: 99, since: 1, busy: false },
      { provider: 'gemini', account: '', message: 'm', resets_at: 50, since: 3, busy: true },
      { provider: 'x', why: 'billing', since: 4 },
      { account: 'no provider' },
    ]);
    expect(limits.map((l) => [l.provider, limitKind(l), l.resetsAt])).toEqual([
      ['codex', 'quota', 99],
      ['claude', 'signin', null],
      ['gemini', 'busy', 50],
      ['x', 'billing', null],
    ]);
  });
});

const rec = (id: number, kind: string, text: string, data: Record<string, unknown>): LogRecord => ({
  id,
  ts: id,
  team: 't',
  agent: 'a',
  kind,
  text,
  data,
});

describe('heldMessages', () => {
  it('settles the oldest matching message, and only on real flags', () => {
    const records = [
      rec(1, 'held', 'hi', { from: 'a', to: 'b' }),
      rec(2, 'held', 'hi', { from: 'a', to: 'b' }),
      rec(3, 'held', 'other', { from: 'a', to: 'c' }),
      rec(4, 'msg', 'hi', { from: 'a', to: 'b', released: true }),
      rec(5, 'msg', 'other', { from: 'a', to: 'c', released: 'true' }),
      rec(6, 'info', 'dropped', { from: 'a', to: 'c', dropped: true, held_text: 'nothing like it' }),
    ];
    expect(heldMessages(records).map((m) => m.id)).toEqual([2, 3]);
    expect(
      heldMessages([...records, rec(7, 'info', 'x', { from: 'a', to: 'c', dropped: true, held_text: 'other' })]).map(
        (m) => m.id,
      ),
    ).toEqual([2]);
  });
});

describe('questionAnswers', () => {
  const set = asQuestionSets([
    {
      id: 'q',
      questions: [
        { question: 'DB?', options: [{ label: 'Postgres' }, { label: 'SQLite' }] },
        { question: 'Which parts?', multi: true, options: [{ label: 'api' }, { label: 'web' }] },
        { question: 'Name?' },
      ],
    },
  ])[0];

  it('needs an answer to every question; typed text wins over a pick', () => {
    expect(questionAnswers(set, [['Postgres'], ['api', 'web'], []], ['', '', ''])).toBeNull();
    expect(questionAnswers(set, [['Postgres'], ['api', 'web'], []], ['', '', ' Ann '])).toEqual([
      'Postgres',
      'api, web',
      'Ann',
    ]);
    expect(questionAnswers(set, [['Gone'], ['api'], []], ['', '', 'x'])).toBeNull();
    expect(questionAnswers(set, [['Gone'], ['api'], []], ['MySQL', '', 'x'])).toEqual(['MySQL', 'api', 'x']);
  });
});

describe('ownerWaits', () => {
  it('names the members the live lists hold for the owner, an approval before a question', () => {
    const approvals = [
      { id: 'a1', team: 'shop', agent: 'korn', tool: 'Bash', ts: 2 },
      { id: 'a2', team: 'shop', agent: 'mali', tool: 'Edit', ts: 3 },
    ];
    const questions = [
      { id: 'q1', team: 'shop', agent: 'mali', questions: [{ question: 'Which?' }], ts: 1 },
      { id: 'q2', team: 'blog', agent: 'korn', questions: [{ question: 'Title?' }], ts: 4 },
      // Malformed sets are not waits.
      { id: 'q3', team: 'blog', agent: 'nok', questions: [] },
    ];
    expect([...ownerWaits(approvals, questions)]).toEqual([
      ['shop/korn', 'approval'],
      ['shop/mali', 'approval'],
      ['blog/korn', 'question'],
    ]);
    expect([...openAskIds(approvals, questions)].sort()).toEqual(['a1', 'a2', 'q1', 'q2']);
  });

  it('is empty once the lists are, whatever the log says', () => {
    expect(ownerWaits([], []).size).toBe(0);
    expect(ownerWaits(undefined, null).size).toBe(0);
  });
});

describe('standingOutcomes', () => {
  let id = 0;
  const rec = (agent: string, kind: string, text: string, data: Record<string, unknown> | null = null): LogRecord => ({
    id: ++id,
    ts: id,
    team: 't',
    agent,
    kind,
    text,
    data,
  });
  const turn = (agent: string, end?: LogRecord) => [
    rec(agent, 'status', 'running', { running: true }),
    ...(end ? [end] : []),
    rec(agent, 'status', 'idle', { running: false }),
  ];
  const records = [
    ...turn('quota', rec('quota', 'limit', 'Usage limit', { provider: 'claude', account: 'work', why: '' })),
    ...turn('signin', rec('signin', 'limit', 'Not logged in', { provider: 'codex', account: '', why: 'signin' })),
    ...turn('broke', rec('broke', 'error', 'exit status 1')),
    ...turn('fine'),
  ];
  const last = turnOutcomes(records).last;
  const limit = (provider: string, account = '') => asLimits([{ provider, account, message: 'x', since: 1 }]);
  it.each([
    [
      'the desk still holds both limits',
      [...limit('claude', 'work'), ...limit('codex')],
      ['quota', 'signin', 'broke', 'fine'],
    ],
    // Retry now, a reset or a restart that forgot them: the log's last word no longer stands.
    ['the limits were cleared', [], ['broke', 'fine']],
    ['another account of the provider is parked', limit('claude', 'home'), ['broke', 'fine']],
    ['only the sign-in remains', limit('codex'), ['signin', 'broke', 'fine']],
  ])('%s', (_, limits, standing) => {
    expect([...standingOutcomes(last, limits).keys()]).toEqual(standing);
  });
});
