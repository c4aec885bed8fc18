// A project's run (its run command as a long-lived process, its preview address) as the desk
// reports it: the `runs` event and get_state's `runs` name the running projects, `runlog` brings
// each output line, run_log the lines so far.

export interface RunInfo {
  pid: number;
  cmd: string;
}

// As many lines as the desk keeps of a run.
export const MAX_RUN_LINES = 600;

function isRecord(v: unknown): v is Record<string, unknown> {
  return !!v && typeof v === 'object' && !Array.isArray(v);
}

export function runOf(runs: unknown, team: string): RunInfo | null {
  if (!isRecord(runs)) return null;
  const r = runs[team];
  if (!isRecord(r)) return null;
  return { pid: typeof r.pid === 'number' ? r.pid : 0, cmd: typeof r.cmd === 'string' ? r.cmd : '' };
}

export function asRuns(v: unknown): Record<string, unknown> | null {
  return isRecord(v) ? v : null;
}

export function asLines(v: unknown): string[] {
  return Array.isArray(v) ? v.filter((l): l is string => typeof l === 'string') : [];
}

// A `runlog` line for `team`, or null.
export function runLine(payload: unknown, team: string): string | null {
  return isRecord(payload) && payload.team === team && typeof payload.line === 'string' ? payload.line : null;
}

export function addLines(lines: string[], more: string[], max = MAX_RUN_LINES): string[] {
  if (more.length === 0) return lines;
  const all = lines.concat(more);
  return all.length > max ? all.slice(all.length - max) : all;
}

export interface ProjectContext {
  files: Array<{ name: string; chars: number }>;
  facts: string[];
}

export function asContext(v: unknown): ProjectContext {
  const out: ProjectContext = { files: [], facts: [] };
  if (!isRecord(v)) return out;
  if (Array.isArray(v.files))
    for (const f of v.files)
      if (isRecord(f) && typeof f.name === 'string')
        out.files.push({ name: f.name, chars: typeof f.chars === 'number' ? f.chars : 0 });
  if (Array.isArray(v.facts)) out.facts = v.facts.filter((f): f is string => typeof f === 'string');
  return out;
}

// The preview address worth a look: an http(s) address, or none.
export function previewAddress(url: unknown): string {
  if (typeof url !== 'string') return '';
  const u = url.trim();
  return /^https?:\/\/\S+$/i.test(u) ? u : '';
}

// Whether the preview should be asked about again: while it runs and is not up yet, at most every
// `gap` ms, on the lines it prints.
export function checkPreviewNow(running: boolean, up: boolean, lastAt: number, now: number, gap = 2000): boolean {
  return running && !up && now - lastAt >= gap;
}
