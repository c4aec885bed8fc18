import { describe, expect, it } from 'vitest';
import { en, th } from './texts';
import { addNotice, nextFold, noticeWords, readSay, stillOpen, toastsNow, TOAST_MS } from './toasts';

const say = (id: number, ts: number, o: Record<string, unknown>) => readSay(o, id, ts)!;

describe('the notice centre', () => {
  const approval = say(1, 0, { title: 'Shop', body: 'Pim asks to use Bash', approval: 'a1', team: 't' });
  const question = say(2, 0, { title: 'Shop', body: 'Pim asks you: Which?', question: 'q1', team: 't' });
  const idle = say(3, 0, { title: 'Shop', body: 'idle', key: 'sayTeamIdle', team: 't' });
  const merge = say(4, 0, { title: 'Shop', body: 'The merge failed' });
  const cases: Array<[string, Parameters<typeof stillOpen>[1], boolean[]]> = [
    [
      'everything still waits',
      { approvals: [{ id: 'a1' }], questions: [{ id: 'q1', questions: [{ question: 'Which?' }] }], status: {} },
      [true, true, true, true],
    ],
    [
      'the approval and the question answered',
      { approvals: [], questions: [], status: {} },
      [false, false, true, true],
    ],
    [
      'a member of the idle team at work',
      { approvals: [], questions: [], status: { 't/a': { running: true, queued: 0 } } },
      [false, false, false, true],
    ],
    [
      'another project works, this one is still idle',
      {
        approvals: [],
        questions: [],
        status: { 'u/a': { running: true, queued: 0 }, 't/b': { running: false, queued: 0 } },
      },
      [false, false, true, true],
    ],
  ];
  it.each(cases)('keeps what is still open: %s', (_, live, want) => {
    expect([approval, question, idle, merge].map((n) => stillOpen(n, live))).toEqual(want);
  });

  it('shows the newest few young notices as toasts and folds them into the count', () => {
    let list = [approval, question, merge].map((n, i) => ({ ...n, ts: i * 1000 }));
    expect(toastsNow(list, 2500).map((n) => n.id)).toEqual([2, 4]);
    expect(nextFold(list, 2500)).toBe(1000 + TOAST_MS);
    expect(toastsNow(list, 2000 + TOAST_MS)).toEqual([]);
    expect(nextFold(list, 2000 + TOAST_MS)).toBeNull();
    // Saying the same again replaces the older notice.
    list = addNotice(list, { ...merge, id: 9, ts: 5000 });
    expect(list.map((n) => n.id)).toEqual([1, 2, 9]);
  });

  it('words a keyed notice in the page language with the project name as it is now', () => {
    const n = say(5, 0, {
      title: 'Old',
      body: 'ถามคุณ',
      key: 'sayAsksYou',
      values: { name: 'Pim', text: 'Which?' },
      team: 't',
    });
    expect(noticeWords(n, en, () => 'Shop')).toEqual({ title: 'Shop', body: 'Pim asks you: Which?' });
    expect(noticeWords(n, th, () => '').body).toBe('Pim ถามคุณ: Which?');
    // A key the page does not know shows the desk's own words.
    expect(noticeWords({ ...n, key: 'noSuchKey' }, en, () => '').body).toBe('ถามคุณ');
    expect(readSay({ values: {} }, 1, 0)).toBeNull();
  });
});
