import { describe, expect, it } from 'vitest';
import type { LogRecord } from './stream';
import { dayBars, dayOf, shortCount, totals, usageRows } from './usage';

const at = (day: string, hour = 12) => new Date(`${day}T${String(hour).padStart(2, '0')}:00:00`).getTime();
function usage(id: number, team: string, agent: string, ts: number, turn: Record<string, unknown> | null): LogRecord {
  return { id, ts, team, agent, kind: 'usage', text: '', data: turn ? { turn } : {} };
}

const records: LogRecord[] = [
  usage(1, 'p', 'a', at('2026-03-01', 9), { input: 100, output: 50, cost: 0.01 }),
  usage(2, 'p', 'a', at('2026-03-01', 23), { input: 10, output: 5, cost: 0.002 }),
  usage(3, 'p', 'b', at('2026-03-03'), { input: 1000, output: 0, cost: null }),
  usage(3, 'p', 'b', at('2026-03-03'), { input: 1000, output: 0 }), // the same record twice
  usage(4, 'q', 'a', at('2026-03-03'), { input: -5, output: 'x' }),
  usage(5, 'p', 'a', at('2026-03-02'), null), // no turn: not a counted turn
  { id: 6, ts: at('2026-03-02'), team: 'p', agent: 'a', kind: 'text', text: 'hi', data: null },
  usage(7, 'p', '', at('2026-03-02'), { input: 7, output: 7 }), // not a member's
];

describe('usage rows', () => {
  it('sums each day, project and member once per record, ignoring bad numbers', () => {
    const rows = usageRows(records);
    expect(rows.map((r) => [r.day, r.team, r.agent, r.input + r.output, r.turns])).toEqual([
      ['2026-03-01', 'p', 'a', 165, 2],
      ['2026-03-03', 'p', 'b', 1000, 1],
      ['2026-03-03', 'q', 'a', 0, 1],
    ]);
    expect(rows[0].cost).toBeCloseTo(0.012);
  });

  it('bars cover every day from first to last, split by series', () => {
    const { series, bars } = dayBars(usageRows(records), (r) => r.team);
    expect(series).toEqual(['p', 'q']);
    expect(bars.map((b) => [b.day, b.parts, b.total])).toEqual([
      ['2026-03-01', [165, 0], 165],
      ['2026-03-02', [0, 0], 0],
      ['2026-03-03', [1000, 0], 1000],
    ]);
    expect(dayBars([], (r) => r.team).bars).toEqual([]);
  });

  it('bars step over a change to summer time without losing or repeating a day', () => {
    const rows = usageRows([usage(1, 'p', 'a', at('2026-03-28'), { input: 1 }), usage(2, 'p', 'a', at('2026-04-01'), { input: 1 })]);
    expect(dayBars(rows, (r) => r.team).bars.map((b) => b.day)).toEqual(['2026-03-28', '2026-03-29', '2026-03-30', '2026-03-31', '2026-04-01']);
  });

  it('totals come largest first', () => {
    expect(totals(usageRows(records), (r) => `${r.team}/${r.agent}`).map((t) => [t.key, t.tokens])).toEqual([
      ['p/b', 1000],
      ['p/a', 165],
      ['q/a', 0],
    ]);
  });

  it.each([
    [999, '999'],
    [1500, '1.5k'],
    [45_000, '45k'],
    [2_500_000, '2.5M'],
  ])('%d is shown as %s', (n, text) => expect(shortCount(n)).toBe(text));

  it('days are local dates', () => expect(dayOf(at('2026-12-31', 23))).toBe('2026-12-31'));
});
