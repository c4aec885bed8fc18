// The AI programs on this computer as the page tells them: the check_tools answer (a version text, ''
// when the program printed nothing, null when it was not found), asked once per set of paths, and the
// first-run rows of All Projects from auth_status (found, signed in, what the owner can do next).
import type { AuthPicture, ProviderId } from './accounts';
import type { Invoke } from './ipcCore';
import type { Settings } from './types';

export type Tools = Record<string, string | null>;

export const PATH_KEYS = {
  claude: 'claude_path',
  codex: 'codex_path',
  gemini: 'gemini_path',
  opencode: 'opencode_path',
} as const;

// A check's answer for one program: found (with the first line of what `--version` printed, which
// may be nothing), not found, or not known yet.
export type ToolFinding = { kind: 'found'; version: string } | { kind: 'missing' } | { kind: 'unknown' };

export function toolFinding(tools: Tools | null, program: string): ToolFinding {
  if (!tools || !(program in tools)) return { kind: 'unknown' };
  const v = tools[program];
  if (typeof v !== 'string') return { kind: 'missing' };
  return { kind: 'found', version: v.split('\n')[0].trim() };
}

// Whether a member on `provider` has no program to run by the check (an ACP agent is the
// registry's to find).
export function programMissing(tools: Tools | null, provider: string): boolean {
  return provider !== 'acp' && toolFinding(tools, provider).kind === 'missing';
}

// The paths a check depends on, as one key: the same paths are not checked again.
export function pathsKey(settings: Settings | undefined): string {
  const s = (settings ?? {}) as Record<string, unknown>;
  return JSON.stringify(Object.values(PATH_KEYS).map((k) => (typeof s[k] === 'string' ? s[k] : '')));
}

// One check_tools answer per set of paths for the whole page: the settings dialog, the member dialog
// and the first-run rows share it; "Check again" or an install asks anew.
export class ProgramChecks {
  private key: string | null = null;
  private answer: Promise<Tools> | null = null;
  private known: Tools | null = null;

  constructor(private readonly invoke: Invoke) {}

  // The last answer for these paths, if there is one already.
  current(key: string): Tools | null {
    return key === this.key ? this.known : null;
  }

  check(key: string, again = false): Promise<Tools> {
    if (!again && key === this.key && this.answer) return this.answer;
    this.key = key;
    this.known = null;
    const asked = this.invoke('check_tools').then(
      (tools) => {
        if (this.answer === asked) this.known = tools;
        return tools;
      },
      (err: unknown) => {
        // A failed check is asked again the next time.
        if (this.answer === asked) this.answer = null;
        throw err;
      },
    );
    this.answer = asked;
    return asked;
  }
}

// ---- the first run ------------------------------------------------------------------------------

export type ProgramAction = 'install' | 'login' | 'path';

export interface ProgramRow {
  id: ProviderId;
  state: 'missing' | 'signed-out' | 'ready';
  version: string;
  actions: ProgramAction[];
}

// What the empty All Projects says of each program: missing ones offer Install and Set path, found
// ones not signed in (no sign-in of theirs is) offer Sign in.
export function programRows(picture: AuthPicture): ProgramRow[] {
  return picture.providers.map((p) => {
    if (!p.installed) return { id: p.id, state: 'missing', version: '', actions: ['install', 'path'] };
    const signedIn = p.accounts.some((a) => a.loggedIn);
    return signedIn
      ? { id: p.id, state: 'ready', version: p.version, actions: [] }
      : { id: p.id, state: 'signed-out', version: p.version, actions: ['login'] };
  });
}
