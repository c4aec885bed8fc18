// What the quick bar and the status dot work out from summon_state: who a message goes to, how the
// dot reads, and the feed that keeps the answer current by asking again after the events that
// change it.
import type { Ipc } from './ipcCore';

export interface SummonMember {
  id: string;
  name: string;
}

export interface SummonTeam {
  id: string;
  name: string;
  boss: string;
  agents: SummonMember[];
}

export interface SummonState {
  teams: SummonTeam[];
  working: boolean;
  need: number;
  keys: string;
  dot: boolean;
}

export const emptySummon: SummonState = { teams: [], working: false, need: 0, keys: '', dot: false };

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

const str = (value: unknown): string => (typeof value === 'string' ? value : '');

function asMembers(list: unknown): SummonMember[] {
  if (!Array.isArray(list)) return [];
  return list.filter((a) => isObject(a) && typeof a.id === 'string' && a.id !== '').map((a) => ({ id: a.id as string, name: str(a.name) || (a.id as string) }));
}

// The answer of summon_state, with anything malformed left out.
export function asSummonState(value: unknown): SummonState {
  if (!isObject(value)) return emptySummon;
  const teams = Array.isArray(value.teams)
    ? value.teams
        .filter((t) => isObject(t) && typeof t.id === 'string' && t.id !== '')
        .map((t) => ({ id: t.id as string, name: str(t.name) || (t.id as string), boss: str(t.boss), agents: asMembers(t.agents) }))
    : [];
  const need = typeof value.need === 'number' && Number.isFinite(value.need) && value.need > 0 ? Math.floor(value.need) : 0;
  return { teams, working: value.working === true, need, keys: str(value.keys), dot: value.dot === true };
}

// ---- the quick bar ----

export interface Target {
  team: string;
  agent: string;
}

// A project's members for the picker, the boss first.
export function membersOf(team: SummonTeam | undefined): SummonMember[] {
  if (!team) return [];
  const boss = team.agents.find((a) => a.id === team.boss);
  return boss ? [boss, ...team.agents.filter((a) => a !== boss)] : team.agents;
}

// Who a message to `team` goes to: the member chosen before while it is still there, else the
// boss, else the first member.
export function defaultAgent(team: SummonTeam | undefined, chosen = ''): string {
  const members = membersOf(team);
  if (chosen && members.some((m) => m.id === chosen)) return chosen;
  return members[0]?.id ?? '';
}

// The target the bar opens on: the last one while its project is there, else the first project.
export function pickTarget(teams: SummonTeam[], last: Partial<Target> | null): Target {
  const team = teams.find((t) => t.id === last?.team) ?? teams[0];
  if (!team) return { team: '', agent: '' };
  return { team: team.id, agent: defaultAgent(team, team.id === last?.team ? last?.agent : '') };
}

const fold = (s: string) => s.toLocaleLowerCase();

// Whether `text` starts with `name` as a whole word (letter case aside); the length taken.
function startsWithName(text: string, name: string): number {
  if (!name) return 0;
  if (fold(text.slice(0, name.length)) !== fold(name)) return 0;
  const next = text.charAt(name.length);
  return next === '' || /[\s:,]/.test(next) ? name.length : 0;
}

// "@name message": the message goes to the member or project so named. A member of the current
// project is looked for first, then a project (to its boss), then a member of another project; the
// longest name that fits wins, so "@Lotus Web Shop" beats a project called "Lotus". Without a fitting
// name the text is left as it is.
export function addressed(input: string, teams: SummonTeam[], current: Target): { target: Target; text: string } {
  const keep = { target: current, text: input.trim() };
  const body = input.trimStart();
  if (!body.startsWith('@')) return keep;
  const rest = body.slice(1);
  type Hit = { target: Target; length: number; rank: number };
  let best = null as Hit | null;
  const offer = (target: Target, names: string[], rank: number) => {
    for (const name of names) {
      const length = startsWithName(rest, name);
      if (length && (!best || length > best.length || (length === best.length && rank < best.rank))) best = { target, length, rank };
    }
  };
  for (const team of teams) {
    offer({ team: team.id, agent: defaultAgent(team) }, [team.name, team.id], 1);
    for (const m of team.agents) offer({ team: team.id, agent: m.id }, [m.name, m.id], team.id === current.team ? 0 : 2);
  }
  if (!best) return keep;
  const hit = best;
  const text = rest.slice(hit.length).replace(/^[\s:,]+/, '').trim();
  return { target: hit.target, text };
}

// ---- the status dot ----

export type DotTone = 'need' | 'working' | 'idle';

// What the dot shows: things waiting for the owner come first, then work going on.
export function dotFace(state: Pick<SummonState, 'working' | 'need'>): { tone: DotTone; badge: string } {
  const badge = state.need > 0 ? (state.need > 99 ? '99+' : String(state.need)) : '';
  return { tone: state.need > 0 ? 'need' : state.working ? 'working' : 'idle', badge };
}

// Pointer travel under this many pixels is a click, not a drag.
export const DRAG_SLOP = 4;

// Where the dot's window goes while it is dragged: its place at the press moved by the pointer's
// travel on the screen; null while the travel is still a click.
export function dragPlace(origin: { x: number; y: number }, press: { x: number; y: number }, now: { x: number; y: number }): { x: number; y: number } | null {
  const dx = now.x - press.x;
  const dy = now.y - press.y;
  if (Math.abs(dx) < DRAG_SLOP && Math.abs(dy) < DRAG_SLOP) return null;
  return { x: Math.round(origin.x + dx), y: Math.round(origin.y + dy) };
}

// ---- the feed ----

// The events after which summon_state may answer differently: the settings (projects, members, the
// dot), the lists of what waits for the owner, and a member's turn starting or ending. The lists
// are named, not imported from waiting.ts, which would then load in the small page; a test keeps
// them in step.
export const SUMMON_EVENTS = ['config', 'approvals', 'questions', 'limits', 'event'] as const;

export function changesSummon(name: string, payload: unknown): boolean {
  if (name === 'event') return isObject(payload) && payload.kind === 'status';
  return (SUMMON_EVENTS as readonly string[]).includes(name);
}
const ASK_AGAIN_MS = 80;

export interface SummonFeed {
  start(): void;
  stop(): void;
}

// Asks summon_state at start and again after the events that change it; a burst of events asks
// once, and only the latest question's answer is taken.
export function createSummonFeed(
  ipc: Pick<Ipc, 'invoke' | 'listen' | 'onConnection'>,
  onState: (state: SummonState) => void,
  later: (fn: () => void, ms: number) => unknown = setTimeout,
): SummonFeed {
  let asked = 0;
  let waiting = false;
  let live = false;
  const offs: Array<() => void> = [];
  async function ask(): Promise<void> {
    waiting = false;
    const mine = ++asked;
    try {
      const answer = await ipc.invoke('summon_state');
      if (live && mine === asked) onState(asSummonState(answer));
    } catch {
      // The next event, or the connection coming back, asks again.
    }
  }
  function soon(): void {
    if (waiting || !live) return;
    waiting = true;
    later(() => void ask(), ASK_AGAIN_MS);
  }
  return {
    start() {
      if (live) return;
      live = true;
      for (const name of SUMMON_EVENTS) offs.push(ipc.listen(name, (payload) => changesSummon(name, payload) && soon()));
      if (ipc.onConnection) offs.push(ipc.onConnection((up) => up && soon()));
      void ask();
    },
    stop() {
      live = false;
      for (const off of offs.splice(0)) off();
    },
  };
}
