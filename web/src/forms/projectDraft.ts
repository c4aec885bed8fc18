// The project settings' form as a draft of plain fields, and the draft put back into the
// configuration.
import { updateProject, updateSettings, wholeNumber } from '../setup';
import type { Config, Team } from '../types';

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
function num(v: unknown, fallback: number): string {
  return String(typeof v === 'number' ? v : fallback);
}
function deployOf(team: Team): Record<string, unknown> {
  return team.deploy && typeof team.deploy === 'object' ? (team.deploy as Record<string, unknown>) : {};
}

export interface Draft {
  name: string;
  cwd: string;
  brief: string;
  rules: string;
  run_cmd: string;
  check_cmd: string;
  staging_cmd: string;
  live_cmd: string;
  rollback_cmd: string;
  access: string;
  budget_day: string;
  budget_month: string;
  autopilot: boolean;
  autopilot_max: string;
  context_cap: string;
  gather_secs: string;
}

export function draftOf(team: Team, config: Config): Draft {
  const d = deployOf(team);
  const s = config.settings ?? {};
  return {
    name: text(team.name),
    cwd: text(team.cwd),
    brief: text(team.brief),
    rules: text(team.rules),
    run_cmd: text(team.run_cmd),
    check_cmd: text(team.check_cmd),
    staging_cmd: text(d.staging_cmd),
    live_cmd: text(d.live_cmd),
    rollback_cmd: text(d.rollback_cmd),
    access: text(team.access),
    budget_day: num(team.budget_day, 0),
    budget_month: num(team.budget_month, 0),
    autopilot: team.autopilot === true,
    autopilot_max: num(team.autopilot_max, 20),
    context_cap: num(s.context_cap, 200000),
    gather_secs: num(s.gather_secs, 5),
  };
}

export const NUMBERS = ['budget_day', 'budget_month', 'autopilot_max', 'context_cap', 'gather_secs'] as const;

// The draft as a whole new configuration, or the first field that is not a whole number.
export function applyDraft(
  config: Config,
  teamId: string,
  d: Draft,
): { config: Config } | { bad: (typeof NUMBERS)[number] } {
  const n: Record<string, number> = {};
  for (const key of NUMBERS) {
    const v = wholeNumber(d[key]);
    if (v === null) return { bad: key };
    n[key] = v;
  }
  const team = config.teams?.find((t) => t.id === teamId);
  if (!team) return { config };
  let next = updateProject(config, teamId, {
    name: d.name.trim(),
    cwd: d.cwd.trim(),
    brief: d.brief,
    rules: d.rules,
    run_cmd: d.run_cmd.trim(),
    check_cmd: d.check_cmd.trim(),
    deploy: {
      ...deployOf(team),
      staging_cmd: d.staging_cmd.trim(),
      live_cmd: d.live_cmd.trim(),
      rollback_cmd: d.rollback_cmd.trim(),
    },
    access: d.access,
    budget_day: n.budget_day,
    budget_month: n.budget_month,
    autopilot: d.autopilot,
    autopilot_max: n.autopilot_max,
  });
  next = updateSettings(next, { context_cap: n.context_cap, gather_secs: n.gather_secs });
  return { config: next };
}
