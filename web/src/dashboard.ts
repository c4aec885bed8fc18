// What the Dashboard reads from answers of other parts of the desk.
import { errorText } from './ipcCore';
import { format, type Texts } from './texts';

// A project's token use against its budgets: "2.7k used today · 2.7k this month", each with its
// cap ("2.7k of 10k used today") when one is set (0: none).
export function budgetsText(
  used: { day: number; month: number },
  cap: { day: number; month: number },
  texts: Texts,
  count: (n: number) => string,
): string {
  const day = cap.day
    ? format(texts.budgetTodayCap, { n: count(used.day), cap: count(cap.day) })
    : format(texts.budgetToday, { n: count(used.day) });
  const month = cap.month
    ? format(texts.budgetMonthCap, { n: count(used.month), cap: count(cap.month) })
    : format(texts.budgetMonthUsed, { n: count(used.month) });
  return `${day} · ${month}`;
}

// A command another part of the desk has not brought yet answers this; its panel says so.
export function isMissingCommand(err: unknown): boolean {
  return /^Command \S+ not found$/.test(errorText(err));
}

// Quota windows from whatever shape the accounts side sends: a list or a map of windows with a
// used share and a reset time.
// The desk's quota list: one entry per provider account, each with its windows (`kind` such as
// "five_hour" or "seven_day", `used` in percent, `resets_at` in Unix ms, 0 when unknown).
const WINDOW_NAMES: Record<string, string> = { five_hour: '5 h', seven_day: '7 d', seven_day_opus: '7 d Opus' };

export interface QuotaWindow {
  name: string;
  kind: string;
  used: number;
  warning: boolean;
  resets: number;
}

// `accountName` names a further account (its id otherwise).
export function quotaWindows(
  value: unknown,
  accountName: (provider: string, id: string) => string = (_p, id) => id,
): QuotaWindow[] {
  const out: QuotaWindow[] = [];
  if (!Array.isArray(value)) return out;
  for (const entry of value) {
    if (!entry || typeof entry !== 'object') continue;
    const q = entry as Record<string, unknown>;
    const provider = typeof q.provider === 'string' ? q.provider : '';
    const account =
      typeof q.account === 'string' && q.account ? ` (${accountName(provider, q.account) || q.account})` : '';
    for (const w of Array.isArray(q.windows) ? q.windows : []) {
      if (!w || typeof w !== 'object') continue;
      const win = w as Record<string, unknown>;
      if (typeof win.used !== 'number' || !Number.isFinite(win.used)) continue;
      const kind = typeof win.kind === 'string' ? win.kind : '';
      out.push({
        name: `${provider}${account} · ${WINDOW_NAMES[kind] ?? kind}`,
        kind,
        used: win.used,
        warning: win.warning === true,
        resets: typeof win.resets_at === 'number' ? win.resets_at : 0,
      });
    }
  }
  return out;
}
