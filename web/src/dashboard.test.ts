import { describe, expect, it } from 'vitest';
import { budgetsText, isMissingCommand, quotaWindows } from './dashboard';
import { en, th } from './texts';
import { shortCount } from './usage';

describe('dashboard answers', () => {
  it.each([
    ['Command quota_get not found', true],
    [new Error('Command quota_get not found'), true],
    ['Project not found', false],
    ['Command quota_get not found: later', false],
  ])('%j is a missing command: %j', (err, want) => expect(isMissingCommand(err)).toBe(want));

  it("reads each account's windows as the desk lists them", () => {
    const list = [
      {
        provider: 'codex',
        account: '',
        windows: [
          { kind: 'five_hour', used: 0.5, warning: false, resets_at: 5 },
          { kind: 'seven_day', used: null, resets_at: 0 },
        ],
      },
      { provider: 'claude', account: 'work', windows: [{ kind: 'seven_day', used: 80, warning: true, resets_at: 0 }] },
      { provider: 'x' },
    ];
    expect(quotaWindows(list)).toEqual([
      { name: 'codex · 5 h', kind: 'five_hour', used: 0.5, warning: false, resets: 5 },
      { name: 'claude (work) · 7 d', kind: 'seven_day', used: 80, warning: true, resets: 0 },
    ]);
    expect(quotaWindows(list, (p, id) => (p === 'claude' && id === 'work' ? 'Work account' : ''))[1].name).toBe(
      'claude (Work account) · 7 d',
    );
    expect(quotaWindows(null)).toEqual([]);
    expect(quotaWindows({ claude: {} })).toEqual([]);
  });
});

describe('budgets line', () => {
  it.each([
    [
      { day: 2700, month: 2700 },
      { day: 0, month: 0 },
      '2.7k used today · 2.7k this month',
      'วันนี้ใช้ไป 2.7k · เดือนนี้ 2.7k',
    ],
    [
      { day: 2700, month: 52000 },
      { day: 10000, month: 0 },
      '2.7k of 10k used today · 52k this month',
      'วันนี้ใช้ไป 2.7k จาก 10k · เดือนนี้ 52k',
    ],
    [
      { day: 0, month: 900 },
      { day: 0, month: 1000000 },
      '0 used today · 900 of 1.0M this month',
      'วันนี้ใช้ไป 0 · เดือนนี้ 900 จาก 1.0M',
    ],
  ])('%j against %j', (used, cap, english, thai) => {
    expect(budgetsText(used, cap, en, shortCount)).toBe(english);
    expect(budgetsText(used, cap, th, shortCount)).toBe(thai);
  });
});
