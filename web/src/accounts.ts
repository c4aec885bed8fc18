// What the AI Accounts & Models view reads from the desk's answers: each provider's program and
// sign-ins (auth_status), the OpenRouter key and cap (openrouter_status), the model catalogue
// (list_models) and the ACP Registry (acp_registry). Malformed parts are dropped, never guessed.
import type { Limit } from './waiting';

export const PROVIDERS = ['claude', 'codex', 'gemini', 'opencode'] as const;
export type ProviderId = (typeof PROVIDERS)[number];

// Only these keep further sign-ins, each in a folder of its own; the others have one per machine.
export const MULTI_ACCOUNT: readonly string[] = ['claude', 'codex'];

export interface SignIn {
  id: string;
  name: string;
  loggedIn: boolean;
  active: boolean;
  // What the provider says of the sign-in: e-mail, plan, method, organisation (Claude); method and
  // the first line of the program's answer (Codex); method and counts (OpenCode).
  facts: string[];
}

export interface ProviderState {
  id: ProviderId;
  installed: boolean;
  path: string;
  version: string;
  accounts: SignIn[];
}

export interface AuthPicture {
  providers: ProviderState[];
  acpInstalled: boolean;
  autoFailover: boolean;
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

function factsOf(provider: ProviderId, a: Record<string, unknown>): string[] {
  const out: string[] = [];
  const add = (v: unknown) => {
    const s = str(v).trim();
    if (s && !out.includes(s)) out.push(s);
  };
  if (provider === 'claude') {
    for (const key of ['account', 'plan', 'method', 'org']) add(a[key]);
  } else if (provider === 'codex') {
    add(a.method);
    // The program's whole answer; its first line says enough.
    add(str(a.detail).split('\n')[0]);
  } else {
    add(a.method);
    if (provider === 'opencode') {
      const free = num(a.free);
      const local = num(a.local);
      if (free) out.push(`free: ${free}`);
      if (local) out.push(`local: ${local}`);
    }
  }
  return out;
}

export function asAuthPicture(value: unknown): AuthPicture {
  const v = isObject(value) ? value : {};
  const providers: ProviderState[] = PROVIDERS.map((id) => {
    const p = isObject(v[id]) ? v[id] : {};
    const accounts: SignIn[] = [];
    for (const a of Array.isArray(p.accounts) ? p.accounts : []) {
      if (!isObject(a) || typeof a.id !== 'string') continue;
      accounts.push({
        id: a.id,
        name: str(a.name),
        loggedIn: a.logged_in === true,
        active: a.active === true,
        facts: factsOf(id, a),
      });
    }
    return {
      id,
      installed: p.installed === true,
      path: str(p.path),
      version: str(p.version).split('\n')[0].trim(),
      accounts,
    };
  });
  const acp = isObject(v.acp) ? v.acp : {};
  return { providers, acpInstalled: acp.installed === true, autoFailover: v.auto_failover === true };
}

// The parked limit of one sign-in, from the live list (get_state and the `limits` event) rather
// than the one auth_status saw when it ran.
export function limitOf(live: Limit[], provider: string, account: SignIn): Limit | null {
  return live.find((l) => l.provider === provider && l.account === account.id) ?? null;
}

// The sign-in actions the desk offers one sign-in, in the order the view shows them: Claude and
// Codex sign in (also with an API key) or out; the others only open their own sign-in.
export type AuthAction = 'login' | 'login_api' | 'logout' | 'install';

export function signInActions(provider: ProviderState, account: SignIn): AuthAction[] {
  if (!provider.installed) return ['install'];
  if (!MULTI_ACCOUNT.includes(provider.id)) return ['login'];
  return account.loggedIn ? ['logout'] : ['login', 'login_api'];
}

// ---- OpenRouter ---------------------------------------------------------------------------------

export interface OpenRouterKey {
  label: string;
  usageDaily: number | null;
  limit: number | null;
  remaining: number | null;
  freeLeft: number | null;
  freeLimit: number | null;
}

export interface OpenRouterState {
  set: boolean;
  spentToday: number;
  cap: number;
  key: OpenRouterKey | null;
  error: string;
  // Set while the desk cannot read today's spend: the cap then holds as reached.
  spendError: string;
}

export function asKeySummary(value: unknown): OpenRouterKey | null {
  if (!isObject(value)) return null;
  return {
    label: str(value.label),
    usageDaily: num(value.usage_daily),
    limit: num(value.limit),
    remaining: num(value.limit_remaining),
    freeLeft: num(value.free_left),
    freeLimit: num(value.free_limit),
  };
}

export function asOpenRouter(value: unknown): OpenRouterState {
  const v = isObject(value) ? value : {};
  return {
    set: v.set === true,
    spentToday: num(v.spent_today) ?? 0,
    cap: num(v.cap) ?? 0,
    key: asKeySummary(v.key),
    error: str(v.error),
    spendError: str(v.spend_error),
  };
}

// The key never comes back from the desk; the view shows that one is kept, masked.
export const KEY_MASK = '••••••••••••';

// What the owner typed for a new key, ready to send: trimmed, or null when there is nothing.
export function keyToSend(typed: string): string | null {
  const t = typed.trim();
  return t ? t : null;
}

// The cap field as a number of dollars, or null when it does not read as one; the desk checks
// its range and says so in its own words.
export function capToSend(typed: string): number | null {
  const t = typed.trim().replace(/^\$/, '').replace(/,/g, '');
  if (!/^-?(\d+(\.\d*)?|\.\d+)$/.test(t)) return null;
  return Number(t);
}

export const dollars = (n: number): string => `$${n.toFixed(2)}`;

// ---- Models -------------------------------------------------------------------------------------

export interface ModelEntry {
  id: string;
  label: string;
  efforts: string[];
  tier: number | null;
  free: boolean;
  local: boolean;
  openrouter: boolean;
}

export interface ModelGroup {
  provider: ProviderId;
  models: ModelEntry[];
}

export interface ModelCatalogue {
  groups: ModelGroup[];
  codexDefault: { model: string; effort: string };
}

export function asCatalogue(value: unknown): ModelCatalogue {
  const v = isObject(value) ? value : {};
  const groups = PROVIDERS.map((provider) => {
    const models: ModelEntry[] = [];
    for (const m of Array.isArray(v[provider]) ? v[provider] : []) {
      // A Codex entry whose cache gave no slug has a null id and cannot be chosen.
      if (!isObject(m) || typeof m.id !== 'string' || !m.id) continue;
      models.push({
        id: m.id,
        label: str(m.label) || m.id,
        efforts: Array.isArray(m.efforts) ? m.efforts.filter((e): e is string => typeof e === 'string') : [],
        tier: num(m.tier),
        free: m.free === true,
        local: m.local === true,
        openrouter: m.openrouter === true,
      });
    }
    return { provider, models };
  });
  const d = isObject(v.codex_default) ? v.codex_default : {};
  return { groups, codexDefault: { model: str(d.model), effort: str(d.effort) } };
}

// The models offered for one provider in the member dialog; the field stays free text, so an id
// the catalogue does not know yet can still be typed.
export function modelSuggestions(catalogue: ModelCatalogue | null, provider: string): ModelEntry[] {
  return catalogue?.groups.find((g) => g.provider === provider)?.models ?? [];
}

// ---- ACP Registry -------------------------------------------------------------------------------

export interface RegistryAgent {
  id: string;
  name: string;
  version: string;
  description: string;
  website: string;
  way: string;
  // What this computer lacks to run it: "node", "uv", "platform", or nothing.
  needs: string;
  source: string;
  installed: string | null;
}

export function asRegistry(value: unknown): RegistryAgent[] {
  if (!Array.isArray(value)) return [];
  const out: RegistryAgent[] = [];
  for (const a of value) {
    if (!isObject(a) || typeof a.id !== 'string' || !a.id) continue;
    out.push({
      id: a.id,
      name: str(a.name) || a.id,
      version: str(a.version),
      description: str(a.description),
      website: /^https?:\/\//.test(str(a.website)) ? str(a.website) : '',
      way: str(a.way),
      needs: str(a.needs),
      source: str(a.source),
      installed: typeof a.installed === 'string' ? a.installed : null,
    });
  }
  return out;
}

// What the row's button does: install, update to the registry's version, or nothing to do.
export type RegistryStep = 'install' | 'update' | 'current' | 'unavailable';

export function registryStep(agent: RegistryAgent): RegistryStep {
  if (agent.way === '') return 'unavailable';
  if (agent.installed === null) return 'install';
  return agent.version && agent.installed !== agent.version ? 'update' : 'current';
}

// The installed ACP agents of the settings (`acp_agents`), to list those the registry no longer has.
export function installedAgents(
  settings: Record<string, unknown> | undefined,
): Array<{ id: string; name: string; version: string }> {
  const list = settings && Array.isArray(settings.acp_agents) ? settings.acp_agents : [];
  return list
    .filter(isObject)
    .flatMap((a) =>
      typeof a.id === 'string' && a.id ? [{ id: a.id, name: str(a.name) || a.id, version: str(a.version) }] : [],
    );
}
