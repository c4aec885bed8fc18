// Tokens and cost per project, member and day, summed from the members' "usage" records.
import type { LogRecord } from './stream';

export interface UsageRow {
  day: string; // YYYY-MM-DD in local time
  team: string;
  agent: string;
  input: number;
  output: number;
  cost: number;
  turns: number;
}

const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function dayOf(ts: number): string {
  const d = new Date(ts);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

// One row per day, project and member, oldest day first; each record counts once even when the
// same record came from both the tail and the live stream.
export function usageRows(records: Iterable<LogRecord>): UsageRow[] {
  const rows = new Map<string, UsageRow>();
  const seen = new Set<string>();
  for (const r of records) {
    if (r.kind !== 'usage' || !r.agent) continue;
    const turn = r.data?.turn;
    if (!turn || typeof turn !== 'object') continue;
    const once = `${r.team}#${r.id}`;
    if (seen.has(once)) continue;
    seen.add(once);
    const t = turn as Record<string, unknown>;
    const day = dayOf(r.ts);
    const key = `${day}\u0000${r.team}\u0000${r.agent}`;
    const row = rows.get(key) ?? { day, team: r.team, agent: r.agent, input: 0, output: 0, cost: 0, turns: 0 };
    row.input += num(t.input);
    row.output += num(t.output);
    row.cost += num(t.cost);
    row.turns += 1;
    rows.set(key, row);
  }
  return [...rows.values()].sort((a, b) => a.day.localeCompare(b.day) || a.team.localeCompare(b.team) || a.agent.localeCompare(b.agent));
}

export interface DayBar {
  day: string;
  // Tokens by series (a project or a member), in the order of `series`.
  parts: number[];
  total: number;
}

// Bars for the chart: the days from first to last with any usage (days without any stand empty),
// each split by `by`.
export function dayBars(rows: UsageRow[], by: (row: UsageRow) => string): { series: string[]; bars: DayBar[] } {
  const series = [...new Set(rows.map(by))].sort();
  if (rows.length === 0) return { series, bars: [] };
  const days: string[] = [];
  const first = new Date(`${rows[0].day}T12:00:00`);
  const last = rows[rows.length - 1].day;
  for (let d = first; days.length < 400; d = new Date(d.getTime() + 86_400_000)) {
    days.push(dayOf(d.getTime()));
    if (days[days.length - 1] >= last) break;
  }
  const bars = days.map((day) => ({ day, parts: series.map(() => 0), total: 0 }));
  const at = new Map(days.map((d, i) => [d, i]));
  for (const row of rows) {
    const bar = bars[at.get(row.day) ?? -1];
    if (!bar) continue;
    const tokens = row.input + row.output;
    bar.parts[series.indexOf(by(row))] += tokens;
    bar.total += tokens;
  }
  return { series, bars };
}

export interface Total {
  key: string;
  tokens: number;
  cost: number;
  turns: number;
}

// Sums by `by`, largest first.
export function totals(rows: UsageRow[], by: (row: UsageRow) => string): Total[] {
  const out = new Map<string, Total>();
  for (const row of rows) {
    const key = by(row);
    const t = out.get(key) ?? { key, tokens: 0, cost: 0, turns: 0 };
    t.tokens += row.input + row.output;
    t.cost += row.cost;
    t.turns += row.turns;
    out.set(key, t);
  }
  return [...out.values()].sort((a, b) => b.tokens - a.tokens || a.key.localeCompare(b.key));
}

// "12.3k", "4.5M": token counts kept short for the charts and cards.
export function shortCount(n: number): string {
  if (n >= 1e6) return `${(n / 1e6).toFixed(n >= 1e7 ? 0 : 1)}M`;
  if (n >= 1e3) return `${(n / 1e3).toFixed(n >= 1e4 ? 0 : 1)}k`;
  return String(Math.round(n));
}
