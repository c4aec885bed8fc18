// What the Dashboard reads from answers of other parts of the desk.
import { errorText } from './ipcCore';

// A command another part of the desk has not brought yet answers this; its panel says so.
export function isMissingCommand(err: unknown): boolean {
  return /^Command \S+ not found$/.test(errorText(err));
}

// Quota windows from whatever shape the accounts side sends: a list or a map of windows with a
// used share and a reset time.
export function quotaWindows(value: unknown): Array<{ name: string; used: number; resets: number }> {
  const out: Array<{ name: string; used: number; resets: number }> = [];
  const visit = (name: string, v: unknown) => {
    if (!v || typeof v !== 'object') return;
    const o = v as Record<string, unknown>;
    const used = typeof o.used === 'number' ? o.used : typeof o.utilization === 'number' ? o.utilization : typeof o.percent === 'number' ? o.percent : null;
    if (used !== null) {
      const resets = typeof o.resets_at === 'number' ? o.resets_at : typeof o.reset === 'number' ? o.reset : 0;
      out.push({ name: typeof o.name === 'string' ? o.name : name, used: used <= 1 && !('percent' in o) ? used * 100 : used, resets });
      return;
    }
    for (const [k, inner] of Array.isArray(v) ? v.map((x, i) => [String(i), x] as const) : Object.entries(o)) visit(name ? `${name} · ${k}` : k, inner);
  };
  visit('', value);
  return out;
}

