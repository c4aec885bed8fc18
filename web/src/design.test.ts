import { describe, expect, it } from 'vitest';
import { approveAnswers, changeAnswers, marksFor, orderDocuments, parseChanges, pendingProposals, proposalOf, readDecision, readDocument } from './design';

const PLAN = '# Checkout page\n\n_Proposed by Pim · 2026-03-05_\n\nPay by card.\n\n---\n\nThen ship.\n\n## Tasks\n\n- [ ] Card form (Mali)\n  Validate the number\n';

describe('the decision footer', () => {
  it.each([
    ['no footer', PLAN, 'waiting', ''],
    ['approved', `${PLAN}\n---\n✅ Approved by the owner on 2026-03-05 14:02\n`, 'approved', '✅ Approved by the owner on 2026-03-05 14:02'],
    ['changes with words', `${PLAN}\n---\n✏️ The owner asked for changes: bigger buttons\n`, 'changes', '✏️ The owner asked for changes: bigger buttons'],
    ['changes without words', `${PLAN}\n---\n✏️ The owner wants changes (not yet said which)\n`, 'changes', '✏️ The owner wants changes (not yet said which)'],
    ['Thai', `${PLAN}\n---\n✅ เจ้าของอนุมัติแล้ว 2026-03-05 14:02\n`, 'approved', '✅ เจ้าของอนุมัติแล้ว 2026-03-05 14:02'],
    ['words over two lines with a rule in them', `${PLAN}\n---\n✏️ The owner asked for changes: one\n---\ntwo\n`, 'changes', '✏️ The owner asked for changes: one\n---\ntwo'],
    ['CRLF', `${PLAN}\n---\n✅ Approved by the owner on 2026-03-05 14:02\n`.replace(/\n/g, '\r\n'), 'approved', '✅ Approved by the owner on 2026-03-05 14:02'],
  ])('%s', (_name, text, decision, line) => {
    const read = readDecision(text);
    expect(read.decision).toBe(decision);
    expect(read.line).toBe(line);
    // The rule inside the plan stays in the body.
    expect(read.body).toContain('Pay by card.\n\n---\n\nThen ship.');
    expect(read.body).not.toContain('✅');
  });

  it('reads the title, byline, screens and date of a document', () => {
    const design = '# Login screens\n\n_Designed by Mali · 2026-03-06_\n\n## Screens (2)\n\n- design/screens/login.html\n- design/screens/signup.html\n\n---\n✅ Approved by the owner on 2026-03-06 09:00\n';
    const doc = readDocument('design', '2026-03-06-login-screens.md', design, 5);
    expect(doc).toMatchObject({
      path: '.molvane/designs/2026-03-06-login-screens.md',
      date: '2026-03-06',
      title: 'Login screens',
      byline: 'Designed by Mali · 2026-03-06',
      screens: ['login.html', 'signup.html'],
      decision: 'approved',
    });
    expect(readDocument('plan', 'notes.md', 'just text').title).toBe('notes');
  });
});

describe('ordering documents', () => {
  it('puts the newest date first, then the latest change, then the name', () => {
    const docs = [
      { name: '2026-03-04-a.md', date: '2026-03-04', mtime: 900 },
      { name: '2026-03-05-b.md', date: '2026-03-05', mtime: 100 },
      { name: '2026-03-05-c.md', date: '2026-03-05', mtime: 200 },
      { name: 'loose.md', date: '', mtime: 999 },
      { name: '2026-03-05-a.md', date: '2026-03-05', mtime: 200 },
    ];
    expect(orderDocuments(docs).map((d) => d.name)).toEqual(['2026-03-05-c.md', '2026-03-05-a.md', '2026-03-05-b.md', '2026-03-04-a.md', 'loose.md']);
  });
});

describe('changes.json', () => {
  it.each([
    ['not JSON', '{"main.html": '],
    ['an array', '[1, 2]'],
    ['empty', ''],
    ['null', 'null'],
  ])('%s gives nothing', (_name, text) => expect(parseChanges(text)).toEqual([]));

  it('keeps the screens in the file order and drops what it cannot show', () => {
    const text = JSON.stringify({
      'main.html': {
        against: 'live page of 3 March',
        by: 'Mali',
        at: 1700000000000,
        items: [{ title: 'Refresh button', before: '', now: 'A round button', part: '#refresh' }, 'junk', { title: 7, now: 'Bigger total' }, { part: '.x' }],
      },
      'broken.html': 'no object',
      'cart.html': { items: 'none' },
    });
    const screens = parseChanges(text);
    expect(screens.map((s) => s.screen)).toEqual(['main.html', 'cart.html']);
    expect(screens[0]).toMatchObject({ against: 'live page of 3 March', by: 'Mali', at: 1700000000000 });
    expect(screens[0].items).toEqual([
      { title: 'Refresh button', before: '', now: 'A round button', part: '#refresh' },
      { title: '', before: '', now: 'Bigger total', part: '' },
    ]);
    expect(screens[1]).toMatchObject({ against: '', by: '', at: 0, items: [] });
    expect(marksFor(['cart.html', 'new.html'], screens).map((m) => m.changes?.screen ?? null)).toEqual(['cart.html', null]);
  });
});

describe('the proposal card', () => {
  const options = [
    { label: 'อนุมัติ', description: '2 งานขึ้นบอร์ดแล้วทีมเริ่มทำ' },
    { label: 'ขอแก้', description: 'พิมพ์ว่าจะให้แก้อะไร' },
  ];
  const plan = {
    id: 'q1',
    team: 'shop',
    agent: 'lead',
    ts: 20,
    questions: [{ question: 'อนุมัติแผนนี้ไหม: “Checkout”', header: 'แผนงาน', options }],
    plan: { title: 'Checkout', text: 'Pay by card', tasks: [{ title: 'Card form', detail: '', assignee: 'ui' }, { title: ' ' }, 'junk'], file: '.molvane/plans/2026-03-05-checkout.md' },
  };
  const design = {
    id: 'q2',
    team: 'shop',
    agent: 'lead',
    ts: 10,
    questions: [{ question: 'Approve these screen designs:', options: [{ label: 'Approve, start building' }, { label: 'Change it' }] }],
    design: { title: 'Login', note: 'Calm', screens: ['login.html', '', 3], tasks: [], file: '' },
  };

  it('is made from the plan or design card and the question options', () => {
    expect(proposalOf(plan)).toMatchObject({
      kind: 'plan',
      title: 'Checkout',
      text: 'Pay by card',
      tasks: [{ title: 'Card form', detail: '', assignee: 'ui' }],
      file: '.molvane/plans/2026-03-05-checkout.md',
      approveLabel: 'อนุมัติ',
      changeLabel: 'ขอแก้',
    });
    expect(proposalOf(design)).toMatchObject({ kind: 'design', text: 'Calm', screens: ['login.html'], approveLabel: 'Approve, start building' });
  });

  it.each([
    ['an ordinary question', { ...plan, plan: undefined }],
    ['a card without its two options', { ...plan, questions: [{ question: 'x', options: [options[0]] }] }],
    ['no id', { ...plan, id: '' }],
    ['not an object', 'q1'],
  ])('is not made from %s', (_name, record) => expect(proposalOf(record)).toBeNull());

  it('lists a project’s open proposals oldest first', () => {
    const other = { ...plan, id: 'q3', team: 'notes' };
    const ask = { id: 'q4', team: 'shop', questions: [{ question: 'Which database?' }] };
    expect(pendingProposals([plan, other, ask, design], 'shop').map((p) => p.id)).toEqual(['q2', 'q1']);
    expect(pendingProposals(null, 'shop')).toEqual([]);
  });

  it('answers with the labels the desk compares with', () => {
    const p = proposalOf(plan)!;
    expect(approveAnswers(p)).toEqual(['อนุมัติ']);
    expect(changeAnswers(p, '  ')).toEqual(['ขอแก้']);
    expect(changeAnswers(p, ' Fewer tasks ')).toEqual(['Fewer tasks']);
    // Typed words that are the approve label would approve the plan.
    expect(changeAnswers(p, 'อนุมัติ')).toBeNull();
  });
});
