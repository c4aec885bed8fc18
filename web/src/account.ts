// The owner's Molvane account as the page shows it: the state `account_state` and the `member`
// event carry, and the diagnostics a problem report sends along.

export interface AccountState {
  signedIn: boolean;
  email: string;
  name: string;
  verified: boolean;
  mail: boolean; // whether the server sends e-mail (codes by mail work)
  autoBackup: boolean;
  backupAt: number; // ms; 0 before the first backup
  backupError: string;
  backupEvery: number; // minutes between the space's backups
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');
const count = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);

export function accountOf(v: unknown): AccountState {
  const o = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  return {
    signedIn: o.signed_in === true,
    email: text(o.email),
    name: text(o.name),
    verified: o.verified === true,
    mail: o.mail === true,
    autoBackup: o.auto_backup === true,
    backupAt: count(o.backup_at),
    backupError: text(o.backup_error),
    backupEvery: count(o.backup_every_min) || 60,
  };
}

// The one-time recovery code a sign-in answer may carry; "" when none.
export function recoveryCodeOf(v: unknown): string {
  return v && typeof v === 'object' ? text((v as Record<string, unknown>).recovery_code) : '';
}

export interface Device {
  id: string;
  device: string;
  lastAt: number;
  current: boolean;
}

export function devicesOf(v: unknown): Device[] {
  if (!Array.isArray(v)) return [];
  const out: Device[] = [];
  for (const d of v) {
    if (!d || typeof d !== 'object') continue;
    const o = d as Record<string, unknown>;
    const id = text(o.id);
    if (!id) continue;
    out.push({
      id,
      device: text(o.device) || text(o.name) || text(o.os) || id,
      lastAt: count(o.last_seen_at) || count(o.last_at) || count(o.created_at),
      current: o.current === true,
    });
  }
  return out;
}

// Page errors kept for a problem report: the last few, each cut short.
const KEPT_ERRORS = 10;
const ERROR_CHARS = 300;
const recent: string[] = [];

// Anything shaped like a credential is masked before it is kept: the desk's token in an address,
// bearer tokens, API keys, e-mail addresses.
export function scrub(line: string): string {
  return line
    .replace(/([?&](?:t|token|key|code)=)[^&\s#]+/gi, '$1…')
    .replace(/\b(bearer\s+)[\w.~+/=-]+/gi, '$1…')
    .replace(/\b(?:sk|pk|rk|ghp|gho|xox[bap])[-_][\w-]{8,}/g, '…')
    .replace(/[\w.+-]+@[\w-]+(?:\.[\w-]+)+/g, '…@…')
    .replace(/\b[A-Za-z0-9_-]{32,}\b/g, '…');
}

export function keepError(line: string): void {
  const cut = scrub(line).slice(0, ERROR_CHARS);
  if (!cut) return;
  recent.push(cut);
  if (recent.length > KEPT_ERRORS) recent.splice(0, recent.length - KEPT_ERRORS);
}

export function recentErrors(): string[] {
  return [...recent];
}

// What a problem report tells of the page (the desk adds its version and system): never a token,
// a key or what the owner typed elsewhere.
export function reportDiag(lang: string, view: string, errors: string[] = recentErrors()) {
  return { lang, view, errors: errors.map(scrub) };
}
