import { describe, expect, it } from 'vitest';
import { budgetShare, doctorRowsOf, insightHours, periodOf, reportChart, usageReportOf } from './reports';

// As usage_report answers: every day of the period, members by id, money rounded to the cent.
const answer = {
  days: [
    { day: '2026-03-01', members: { lead: { input: 100, output: 50, cost: 0.1, turns: 1 } } },
    { day: '2026-03-02', members: {} },
    {
      day: '2026-03-03',
      members: {
        lead: { input: 10, output: 5, cost: 0.2, turns: 2 },
        dev: { input: 400, output: 100, cost: 0.7, turns: 3 },
      },
    },
  ],
  today: '2026-03-03',
  spent_today: 515,
  budget_day: 1000,
  spent_month: 665,
  budget_month: 0,
  by_model: [{ model: 'm1', ai: 'claude', input: 510, output: 155, cost: 1, turns: 6 }],
};

describe('the usage chart', () => {
  const chart = reportChart(usageReportOf(answer));

  it('draws a bar for every day, the empty one too, split by member', () => {
    expect(chart.series).toEqual(['dev', 'lead']);
    expect(chart.bars.map((b) => [b.day, b.parts, b.total])).toEqual([
      ['2026-03-01', [0, 150], 150],
      ['2026-03-02', [0, 0], 0],
      ['2026-03-03', [500, 15], 515],
    ]);
  });

  it('sums to what the report holds, member by member and in all', () => {
    expect(chart.totals).toEqual([
      { member: 'dev', input: 400, output: 100, cost: 0.7, turns: 3 },
      { member: 'lead', input: 110, output: 55, cost: 0.30000000000000004, turns: 3 },
    ]);
    expect(chart.sum).toEqual({ input: 510, output: 155, cost: 1, turns: 6 });
    expect(chart.bars.reduce((s, b) => s + b.total, 0)).toBe(chart.sum.input + chart.sum.output);
  });

  it('reads a damaged answer as no usage', () => {
    for (const bad of [null, 'x', { days: 'no' }, { days: [{ day: 1, members: [1] }] }]) {
      const c = reportChart(usageReportOf(bad));
      expect(c.sum).toEqual({ input: 0, output: 0, cost: 0, turns: 0 });
      expect(c.series).toEqual([]);
    }
  });
});

describe('the report inputs', () => {
  it.each([
    [500, 1000, 0.5],
    [1500, 1000, 1.5],
    [500, 0, null],
  ])('budget share of %d against %d is %s', (spent, budget, share) => {
    expect(budgetShare(spent, budget)).toBe(share);
  });

  it.each([
    [0, 1],
    [24, 24],
    [500, 168],
    [Number.NaN, 24],
  ])('insight hours %d are held to %d', (h, want) => {
    expect(insightHours(h)).toBe(want);
  });

  it('takes a period from its first to its last local millisecond, and refuses one backwards', () => {
    const p = periodOf('2026-03-01', '2026-03-02')!;
    expect(new Date(p.from).getHours()).toBe(0);
    expect(p.to - p.from).toBe(new Date(2026, 2, 3).getTime() - new Date(2026, 2, 1).getTime() - 1);
    expect(periodOf('2026-03-02', '2026-03-01')).toBeNull();
    expect(periodOf('', '2026-03-01')).toBeNull();
  });

  it('keeps the doctor examples as text, whatever they hold', () => {
    const [row] = doctorRowsOf([
      { key: 'k', kind: 'tool_error', member: 'dev', title: 'Bash fails', count: 3, examples: ['a', { b: 1 }] },
    ]);
    expect(row).toMatchObject({ memberName: 'dev', count: 3, examples: ['a', '{"b":1}'] });
  });
});
