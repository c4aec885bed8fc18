// The cloud space as its panel shows it, from `space_state`: whether this computer holds the key,
// whether the space was started, the used share of the quota, and the project copies.

const obj = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');

export interface SpaceCopy {
  team: string;
  name: string;
  here: boolean;
  size: number;
  updatedAt: number; // ms; 0 when not told
  code: boolean;
  codeSize: number;
  codeOn: boolean;
}

export interface SpaceState {
  on: boolean;
  started: boolean;
  used: number | null;
  quota: number | null;
  projects: SpaceCopy[];
  lastSent: number; // ms; 0 before the first
}

// The server tells times in seconds, this computer in milliseconds.
export function asMs(t: number | null): number {
  if (!t) return 0;
  return t < 1e11 ? t * 1000 : t;
}

export function spaceOf(v: unknown): SpaceState {
  const o = obj(v);
  const projects = Array.isArray(o.projects) ? o.projects : [];
  return {
    on: o.on === true,
    started: o.started === true,
    used: num(o.used),
    quota: num(o.quota),
    projects: projects.map((p) => {
      const x = obj(p);
      return {
        team: str(x.team),
        name: str(x.name) || str(x.team),
        here: x.here === true,
        size: num(x.size) ?? 0,
        updatedAt: asMs(num(x.updated_at)),
        code: x.code === true,
        codeSize: num(x.code_size) ?? 0,
        codeOn: x.code_on === true,
      };
    }),
    lastSent: asMs(num(o.last_sent)),
  };
}

// The used share of the quota, 0..1; null when the server told no quota.
export function usedShare(s: Pick<SpaceState, 'used' | 'quota'>): number | null {
  if (s.used === null || !s.quota) return null;
  return Math.min(1, s.used / s.quota);
}

// A text set apart in its own direction inside a sentence (a size such as "1.3 kB" in Arabic).
export function isolated(text: string): string {
  return `\u2066${text}\u2069`;
}

export function bytes(n: number): string {
  if (n >= 1024 ** 3) return `${(n / 1024 ** 3).toFixed(1)} GB`;
  if (n >= 1024 ** 2) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  if (n >= 1024) return `${(n / 1024).toFixed(1)} kB`;
  return `${n} B`;
}

// The paces the desk offers, in minutes.
export const PACES = [15, 60, 360, 1440] as const;
