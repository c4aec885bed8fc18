// The desk's reports as the Usage view draws them: `usage_report` (days by member, budgets, the
// model table), `usage_all`, `work_report`, the doctor's rows and week, and the team's insights.

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

export interface Figures {
  input: number;
  output: number;
  cost: number;
  turns: number;
}

function figures(v: unknown): Figures {
  const o = obj(v);
  return { input: num(o.input), output: num(o.output), cost: num(o.cost), turns: num(o.turns) };
}

export interface ModelRow extends Figures {
  model: string;
  ai: string;
}

export interface UsageReport {
  days: Array<{ day: string; members: Record<string, Figures> }>;
  today: string;
  spentToday: number;
  budgetDay: number;
  spentMonth: number;
  budgetMonth: number;
  byModel: ModelRow[];
}

function models(v: unknown): ModelRow[] {
  return list(v).map((m) => ({ ...figures(m), model: str(obj(m).model), ai: str(obj(m).ai) }));
}

export function usageReportOf(v: unknown): UsageReport {
  const o = obj(v);
  return {
    days: list(o.days).map((d) => {
      const members: Record<string, Figures> = {};
      for (const [id, f] of Object.entries(obj(obj(d).members))) members[id] = figures(f);
      return { day: str(obj(d).day), members };
    }),
    today: str(o.today),
    spentToday: num(o.spent_today),
    budgetDay: num(o.budget_day),
    spentMonth: num(o.spent_month),
    budgetMonth: num(o.budget_month),
    byModel: models(o.by_model),
  };
}

export interface Bar {
  day: string;
  parts: number[]; // tokens per series, in the order of `series`
  total: number;
}

// The chart: one bar a day (every day of the report, empty ones too), split by member; and the
// totals per member over the whole period, most tokens first.
export function reportChart(report: UsageReport): {
  series: string[];
  bars: Bar[];
  totals: Array<{ member: string } & Figures>;
  sum: Figures;
} {
  const byMember = new Map<string, Figures>();
  for (const d of report.days)
    for (const [id, f] of Object.entries(d.members)) {
      const t = byMember.get(id) ?? { input: 0, output: 0, cost: 0, turns: 0 };
      t.input += f.input;
      t.output += f.output;
      t.cost += f.cost;
      t.turns += f.turns;
      byMember.set(id, t);
    }
  const series = [...byMember.keys()].sort();
  const bars = report.days.map((d) => {
    const parts = series.map((id) => (d.members[id] ? d.members[id].input + d.members[id].output : 0));
    return { day: d.day, parts, total: parts.reduce((a, b) => a + b, 0) };
  });
  const totals = [...byMember.entries()]
    .map(([member, f]) => ({ member, ...f }))
    .sort((a, b) => b.input + b.output - (a.input + a.output) || a.member.localeCompare(b.member));
  const sum = totals.reduce(
    (s, t) => ({
      input: s.input + t.input,
      output: s.output + t.output,
      cost: s.cost + t.cost,
      turns: s.turns + t.turns,
    }),
    { input: 0, output: 0, cost: 0, turns: 0 },
  );
  // Money adds up in floating point; shown to the cent.
  sum.cost = Math.round(sum.cost * 100) / 100;
  return { series, bars, totals, sum };
}

// A budget's share used, 0..1 and beyond; null without a budget.
export function budgetShare(spent: number, budget: number): number | null {
  return budget > 0 ? spent / budget : null;
}

export interface AllRow extends Figures {
  team: string;
  name: string;
  prs: number;
}

export function usageAllOf(v: unknown): { days: number; projects: AllRow[]; byModel: ModelRow[] } {
  const o = obj(v);
  return {
    days: num(o.days),
    projects: list(o.projects).map((p) => ({
      ...figures(p),
      team: str(obj(p).team),
      name: str(obj(p).name),
      prs: num(obj(p).prs),
    })),
    byModel: models(o.by_model),
  };
}

export interface WorkReport {
  project: string;
  totals: { turns: number; ms: number; input: number; output: number; cost: number };
  days: Array<{ day: string; turns: number; ms: number; tokens: number; cost: number }>;
  members: Array<{ id: string; name: string; role: string; turns: number; ms: number; tokens: number; cost: number }>;
  tasks: Array<{ id: number; title: string; assignee: string; doneAt: number }>;
  files: Array<{ path: string; edits: number }>;
  commits: Array<{ hash: string; at: string; subject: string }>;
}

export function workReportOf(v: unknown): WorkReport {
  const o = obj(v);
  const t = obj(o.totals);
  const work = (x: unknown) => ({
    turns: num(obj(x).turns),
    ms: num(obj(x).ms),
    tokens: num(obj(x).tokens),
    cost: num(obj(x).cost),
  });
  return {
    project: str(o.project),
    totals: { turns: num(t.turns), ms: num(t.ms), input: num(t.input), output: num(t.output), cost: num(t.cost) },
    days: list(o.days).map((d) => ({ day: str(obj(d).day), ...work(d) })),
    members: list(o.members).map((m) => ({
      id: str(obj(m).id),
      name: str(obj(m).name),
      role: str(obj(m).role),
      ...work(m),
    })),
    tasks: list(o.tasks).map((x) => ({
      id: num(obj(x).id),
      title: str(obj(x).title),
      assignee: str(obj(x).assignee),
      doneAt: num(obj(x).done_at),
    })),
    files: list(o.files).map((f) => ({ path: str(obj(f).path), edits: num(obj(f).edits) })),
    commits: list(o.commits).map((c) => ({ hash: str(obj(c).hash), at: str(obj(c).at), subject: str(obj(c).subject) })),
  };
}

export interface DoctorRow {
  key: string;
  kind: string;
  memberName: string;
  title: string;
  count: number;
  lastAt: number;
  examples: string[];
}

export function doctorRowsOf(v: unknown): DoctorRow[] {
  return list(v).map((r) => {
    const o = obj(r);
    return {
      key: str(o.key),
      kind: str(o.kind),
      memberName: str(o.member_name) || str(o.member),
      title: str(o.title),
      count: num(o.count),
      lastAt: num(o.last_at),
      examples: list(o.examples).map((e) => (typeof e === 'string' ? e : JSON.stringify(e))),
    };
  });
}

// The week's figures in the order the doctor's card shows them, as [key, value, kind].
export type WeekKind = 'count' | 'ms' | 'money';
export const WEEK_FIGURES: Array<[string, WeekKind]> = [
  ['turns', 'count'],
  ['input', 'count'],
  ['output', 'count'],
  ['cost', 'money'],
  ['work_ms', 'ms'],
  ['tasks_done', 'count'],
  ['tasks_open', 'count'],
  ['approvals', 'count'],
  ['denied', 'count'],
  ['questions', 'count'],
  ['waited_ms', 'ms'],
  ['problems', 'count'],
];

export function weekOf(v: unknown): Record<string, number> {
  const o = obj(v);
  return Object.fromEntries(WEEK_FIGURES.map(([k]) => [k, num(o[k])]));
}

export interface Insights {
  members: Array<{ id: string; name: string; busyMs: number; turns: number; idleTurns: number }>;
  anyMs: number;
  avgAtWork: number;
  ownerWaitMs: number;
  ownerOpen: number;
}

export function insightsOf(v: unknown): Insights {
  const o = obj(v);
  return {
    members: list(o.members).map((m) => ({
      id: str(obj(m).id),
      name: str(obj(m).name) || str(obj(m).id),
      busyMs: num(obj(m).busy_ms),
      turns: num(obj(m).turns),
      idleTurns: num(obj(m).idle_turns),
    })),
    anyMs: num(o.any_ms),
    avgAtWork: typeof o.avg_at_work === 'number' && Number.isFinite(o.avg_at_work) ? o.avg_at_work : 0,
    ownerWaitMs: num(o.owner_wait_ms),
    ownerOpen: num(o.owner_open),
  };
}

// Hours for the insights, held to what the desk reads.
export function insightHours(h: number): number {
  return Math.min(168, Math.max(1, Math.round(Number.isFinite(h) ? h : 24)));
}

// The local day's first and last millisecond for a work report's period, from "YYYY-MM-DD" inputs.
export function periodOf(from: string, to: string): { from: number; to: number } | null {
  const a = new Date(`${from}T00:00:00`).getTime();
  const b = new Date(`${to}T00:00:00`).getTime();
  if (!Number.isFinite(a) || !Number.isFinite(b) || b < a) return null;
  return { from: a, to: new Date(b).setDate(new Date(b).getDate() + 1) - 1 };
}
