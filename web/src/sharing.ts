// What the sharing views read from the desk's answers: team rooms and their people, the phone's
// pairing and status, progress pages and change links. Answers cross from another process (and the
// relay and servers behind it), so each is narrowed here before a view shows it.

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

// ---- team rooms ---------------------------------------------------------------------------------

export const ROLES = ['view', 'answer', 'command'] as const;
export type Role = (typeof ROLES)[number];

export interface RoomPerson {
  id: string;
  name: string;
  role: string;
  at: number;
  online: boolean;
}

export interface ShareView {
  room: string | null;
  plan: string;
  people: RoomPerson[];
  signedIn: boolean;
}

export function shareViewOf(v: unknown): ShareView {
  const o = isObj(v) ? v : {};
  const room = typeof o.room === 'string' && o.room ? o.room : null;
  const people = (Array.isArray(o.people) ? o.people : []).filter(isObj).map((p) => ({
    id: str(p.id),
    name: str(p.name),
    role: str(p.role),
    at: num(p.at),
    online: p.online === true,
  }));
  return { room, plan: str(o.plan), people: room ? people.filter((p) => p.id) : [], signedIn: o.signed_in === true };
}

// The people the team server lists for a room (`team_people`): its own shape, read leniently; an id
// and a state of waiting for the owner to let them in are what the room view needs.
export interface ServerPerson {
  id: string;
  name: string;
  waiting: boolean;
}

export function serverPeopleOf(v: unknown): ServerPerson[] {
  const list = isObj(v) && Array.isArray(v.people) ? v.people : Array.isArray(v) ? v : [];
  return list.filter(isObj).flatMap((p) => {
    const id = str(p.id);
    if (!id) return [];
    const state = str(p.state) || str(p.status);
    const waiting = p.allowed === false || p.waiting === true || state === 'waiting' || state === 'pending';
    return [{ id, name: str(p.name), waiting }];
  });
}

// ---- the phone ----------------------------------------------------------------------------------

export interface Pairing {
  url: string;
  image: string | null; // the QR code as an image address, or null when the answer had none usable
  expiresAt: number | null; // Unix milliseconds
}

// An SVG text shown only as an <img>: a picture drawn that way runs no script and loads nothing, so
// whatever the relay's answer held cannot act in the page. Only a whole SVG document is taken.
export function svgImage(svg: unknown): string | null {
  if (typeof svg !== 'string') return null;
  const head = svg.replace(/^\uFEFF/, '').trimStart();
  if (!/^<\?xml[\s?]/.test(head) && !/^<svg[\s>]/.test(head)) return null;
  const bytes = new TextEncoder().encode(svg);
  let bin = '';
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:image/svg+xml;base64,${btoa(bin)}`;
}

// An expiry as the relay gives it: Unix seconds or milliseconds, or a date text; null when unknown.
export function expiryMs(v: unknown): number | null {
  if (typeof v === 'number' && Number.isFinite(v) && v > 0) return v < 1e11 ? v * 1000 : v;
  if (typeof v === 'string' && v.trim()) {
    if (/^\d+$/.test(v.trim())) return expiryMs(Number(v.trim()));
    const t = Date.parse(v);
    return Number.isNaN(t) ? null : t;
  }
  return null;
}

export function pairingOf(v: unknown): Pairing {
  const o = isObj(v) ? v : {};
  return { url: str(o.url), image: svgImage(o.svg), expiresAt: expiryMs(o.expires_at) };
}

// What is left until an expiry, as "m:ss" ("h:mm:ss" past an hour); "0:00" once it has passed.
export function countdown(expiresAt: number, now: number): string {
  const left = Math.max(0, Math.ceil((expiresAt - now) / 1000));
  const s = left % 60;
  const m = Math.floor(left / 60) % 60;
  const h = Math.floor(left / 3600);
  const two = (n: number) => String(n).padStart(2, '0');
  return h > 0 ? `${h}:${two(m)}:${two(s)}` : `${m}:${two(s)}`;
}

export interface PhoneStatus {
  paired: boolean;
  phones: string[]; // a line per phone the relay names
  stateAt: number | null;
}

export function phoneStatusOf(v: unknown): PhoneStatus {
  const o = isObj(v) ? v : {};
  const phones = (Array.isArray(o.phones) ? o.phones : []).flatMap((p) => {
    if (typeof p === 'string') return p ? [p] : [];
    if (!isObj(p)) return [];
    const line = str(p.name) || str(p.label) || str(p.device) || str(p.id);
    return line ? [line] : [];
  });
  return { paired: o.paired === true, phones, stateAt: expiryMs(o.state_at) };
}

// The largest picture of a screen the desk passes on to the phone.
export const SCREEN_PICTURE_MAX = 184_320;

export function pictureFits(picture: string): boolean {
  return (
    picture.length <= SCREEN_PICTURE_MAX &&
    (picture.startsWith('data:image/png;base64,') || picture.startsWith('data:image/jpeg;base64,'))
  );
}

// The event the phone's screen request reaches the page with.
export interface ScreenRequest {
  team: string;
  name: string;
  q: string;
  i: number;
}

export function screenRequestOf(v: unknown): ScreenRequest | null {
  if (!isObj(v)) return null;
  const { team, name, q, i } = v;
  if (typeof team !== 'string' || typeof name !== 'string' || typeof q !== 'string') return null;
  if (typeof i !== 'number' || !Number.isInteger(i) || i < 0) return null;
  return { team, name, q, i };
}

// ---- progress pages -----------------------------------------------------------------------------

export interface OtherPage {
  id: string;
  label: string;
  createdAt: number | null; // Unix milliseconds
  updatedAt: number | null;
}

export interface ProgressState {
  url: string | null;
  error: string;
  signedIn: boolean;
  others: OtherPage[];
  by: string;
  members: boolean;
  preview: unknown;
}

const seconds = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v * 1000 : null);

export function progressStateOf(v: unknown): ProgressState {
  const o = isObj(v) ? v : {};
  const shown = isObj(o.shown) ? o.shown : {};
  const others = (Array.isArray(o.others) ? o.others : [])
    .filter(isObj)
    .flatMap((l) =>
      typeof l.id === 'string' && l.id
        ? [{ id: l.id, label: str(l.label), createdAt: seconds(l.created_at), updatedAt: seconds(l.updated_at) }]
        : [],
    );
  return {
    url: typeof o.url === 'string' && o.url ? o.url : null,
    error: str(o.error),
    signedIn: o.signed_in === true,
    others,
    by: str(shown.by),
    members: shown.members !== false,
    preview: o.preview ?? null,
  };
}

// ---- change links -------------------------------------------------------------------------------

export interface ChangeLink {
  id: string;
  url: string;
  screen: string;
  at: number;
}

export function changeLinksOf(v: unknown): ChangeLink[] {
  return (Array.isArray(v) ? v : [])
    .filter(isObj)
    .flatMap((l) =>
      typeof l.id === 'string' && typeof l.url === 'string' && l.id && l.url
        ? [{ id: l.id, url: l.url, screen: str(l.screen), at: num(l.at) }]
        : [],
    );
}

// An address the owner may open or copy: web addresses only.
export function webAddress(url: string): boolean {
  return /^https?:\/\//i.test(url);
}

// ---- cloud teams and the cloud space ------------------------------------------------------------

// The account's cloud projects (`cloud_state`, the server's own shape): the entry of one project.
export function cloudProjectOf(v: unknown, team: string): { state: string } | null {
  const o = isObj(v) ? v : {};
  const list = Array.isArray(o.projects) ? o.projects : Array.isArray(v) ? v : [];
  const entry = list.filter(isObj).find((p) => p.id === team || p.team === team || p.project === team);
  if (entry) return { state: str(entry.state) || str(entry.status) || 'set-up' };
  const keyed = isObj(o.projects) ? o.projects[team] : undefined;
  return isObj(keyed) ? { state: str(keyed.state) || str(keyed.status) || 'set-up' } : null;
}

export interface RoomLine {
  who: string;
  text: string;
  at: number;
}

export interface CloudRoom {
  updatedAt: number | null;
  status: string;
  members: Array<{ name: string; state: string }>;
  lines: RoomLine[];
}

// The cloud team's opened state (`cloud_room`), written by the cloud: what the room view shows of it.
export function cloudRoomOf(v: unknown): CloudRoom | null {
  if (!isObj(v)) return null;
  const members = (Array.isArray(v.members) ? v.members : []).filter(isObj).map((m) => ({
    name: str(m.name) || str(m.id),
    state: str(m.state) || str(m.status),
  }));
  const raw = Array.isArray(v.messages)
    ? v.messages
    : Array.isArray(v.log)
      ? v.log
      : Array.isArray(v.events)
        ? v.events
        : [];
  const lines = raw.filter(isObj).flatMap((l) => {
    const text = str(l.text) || str(l.message) || str(l.body);
    return text
      ? [{ who: str(l.from) || str(l.who) || str(l.agent) || str(l.by), text, at: num(l.at) || num(l.ts) }]
      : [];
  });
  return {
    updatedAt: typeof v.updated_at === 'number' ? v.updated_at : null,
    status: str(v.status) || str(v.state),
    members,
    lines,
  };
}

export interface TakenIn {
  done: string[];
  branches: string[];
  folder: string | null;
  // Where the board and knowledge the take-in replaced were kept.
  kept: string | null;
}

export function takenInOf(v: unknown): TakenIn {
  const o = isObj(v) ? v : {};
  const texts = (x: unknown) => (Array.isArray(x) ? x.filter((s): s is string => typeof s === 'string') : []);
  return {
    done: texts(o.done),
    branches: texts(o.branches),
    folder: typeof o.folder === 'string' ? o.folder : null,
    kept: typeof o.kept === 'string' ? o.kept : null,
  };
}

export interface SpaceProject {
  team: string;
  name: string;
  here: boolean;
}

export interface Brought {
  folder: string;
  files: number;
  skipped: number;
  git: boolean;
}

export function broughtOf(v: unknown): Brought {
  const o = isObj(v) ? v : {};
  const skipped = Array.isArray(o.skipped) ? o.skipped.length : num(o.skipped);
  return { folder: str(o.folder), files: num(o.files), skipped, git: o.git === true };
}

// ---- asking again -------------------------------------------------------------------------------

export interface Poll {
  now(): Promise<void>; // asks at once, resolving once that answer is shown or dropped
  stop(): void;
}

// Asks now and every `every` ms until stopped, one ask at a time, so a slow desk is not asked
// over and over. Only the answer to the latest ask is shown: an older one that comes late would
// show a state the desk has already left, and nothing is shown once stopped.
export function pollLatest<T>(
  ask: () => Promise<T>,
  show: (v: T) => void,
  fail: (err: unknown) => void,
  every: number,
): Poll {
  let asked = 0;
  let waiting = false;
  let stopped = false;
  const run = () => {
    const n = ++asked;
    waiting = true;
    const current = () => !stopped && n === asked;
    return ask().then(
      (v) => {
        if (n === asked) waiting = false;
        if (current()) show(v);
      },
      (err: unknown) => {
        if (n === asked) waiting = false;
        if (current()) fail(err);
      },
    );
  };
  void run();
  const timer = setInterval(() => {
    if (!waiting && !stopped) void run();
  }, every);
  return {
    now: () => (stopped ? Promise.resolve() : run()),
    stop: () => {
      stopped = true;
      clearInterval(timer);
    },
  };
}
