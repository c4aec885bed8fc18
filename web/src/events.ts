// Every event the desk sends the page, by name, with the payload it carries, so a `listen` is checked
// when the page is built: a name the desk never sends does not compile, and a handler is given its
// payload's type. The names are every event the desk emits (events.test.ts holds the two lists
// equal). Payloads still cross from another process: views narrow them where they read them.
import type { Delta, LogRecord } from './stream';
import type { Config } from './types';
import type { Approval, Limit, QuestionSet } from './waiting';

// An event's payload. Only the type counts; the value is an empty stand-in.
export interface Event<Payload> {
  readonly payload?: Payload;
}

function event<Payload = unknown>(): Event<Payload> {
  return {};
}

// A knowledge document as the desk writes it (the project's knowledge, the owner facts).
export type KnowledgeDoc = { next: number; items: Record<string, unknown>[] };

export const events = {
  // the frame
  config: event<Config>(),
  menu: event<string>(), // the id of the menu item chosen
  'summon-open': event<string>(), // the project the quick bar opens
  'summon-shown': event<null>(),
  sysstats: event<Record<string, unknown>>(),
  say: event<{ title: string; body: string }>(), // a notice for the owner
  // the log and the members' live text
  event: event<LogRecord>(),
  delta: event<Delta>(),
  runs: event(),
  runlog: event(),
  // what waits for the owner
  approvals: event<Approval[]>(),
  questions: event<QuestionSet[]>(),
  limits: event<Limit[]>(),
  waiting: event<number>(), // how many approvals and question sets wait, after each change
  look: event(),
  // board, goals and team memory
  board: event<{ team: string; board: unknown }>(),
  board_change: event<{ team: string; seq: number; tasks: unknown[]; removed: number[] }>(), // what changed
  goals: event(),
  usage_counted: event<{ status: Record<string, unknown> }>(), // the usage count after the start is in
  knowledge: event<{ team: string; knowledge: KnowledgeDoc }>(),
  owner: event<KnowledgeDoc>(),
  // accounts and terminals
  quota: event(),
  member: event<{ signed_in: boolean; email: string } & Record<string, unknown>>(), // the owner's account state
  settings_restored: event<Record<string, unknown>>(), // the settings a sign-in took from the backup
  update: event<{ state: string } & Record<string, unknown>>(), // an update's download, install and restart
  // the cloud space
  space_full: event<Record<string, never>>(), // the space refused an item: it is full
  history: event<{ team: string }>(), // a project's log was brought back from its cloud copy
  // the phone remote
  'remote-screen': event<{ team: string; name: string; q: string; i: number }>(), // the phone asks to see a design screen
  term: event(),
  term_exit: event(),
};

export type Events = typeof events;
export type EventName = keyof Events;
export type PayloadOf<E extends EventName> = Exclude<Events[E]['payload'], undefined>;
// Declared as a method so that a handler of one event may sit among the handlers of all.
type Handler<Payload> = { handle(payload: Payload): void }['handle'];
// A handler of event E, and one of any event, its payload unknown (the transports, the tests' fakes).
export type HandlerOf<E extends EventName> = Handler<PayloadOf<E>>;
export type EventHandler = Handler<unknown>;

export const eventNames = Object.keys(events) as EventName[];
