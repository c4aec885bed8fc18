// The parts of the back end's records that the page reads. Every other key is kept as sent, so the
// whole configuration can go back with save_config unchanged.

export type Provider = 'claude' | 'codex' | 'gemini' | 'opencode' | 'acp';

export interface Agent {
  id: string;
  name: string;
  role?: string;
  provider?: Provider | string;
  model?: string;
  effort?: string;
  cwd?: string;
  color?: string;
  acp?: string;
  via?: string;
  [key: string]: unknown;
}

export interface Team {
  id: string;
  name: string;
  cwd?: string;
  boss_id?: string;
  agents?: Agent[];
  [key: string]: unknown;
}

export interface Settings {
  lang?: string;
  theme?: string;
  [key: string]: unknown;
}

export interface Config {
  settings?: Settings;
  teams?: Team[];
  mcp_servers?: unknown[];
  [key: string]: unknown;
}

export interface MemberStatus {
  running: boolean;
  queued: number;
  queued_records?: number[]; // log ids of the owner's messages among the queued
  usage?: Record<string, number>;
  context?: number;
  model?: string | null;
  since?: number; // while running: when its turn began (Unix ms)
  failed?: boolean; // the last turn stopped on an error; the owner's until the next starts
}

// The answer of get_state.
export interface Snapshot {
  config: Config;
  status: Record<string, MemberStatus>;
  paused: string[];
  approvals: unknown[];
  questions: unknown[];
  limits: unknown[];
  runs: Record<string, unknown>;
  goals: Record<string, unknown>;
  lang: string;
  // The bridge's file prefix, "http://127.0.0.1:<port>/fs" (no project's token).
  fs_base: string;
  // Each project's file base by project id: a file's address is the base, "/", the project id, "/"
  // and its path.
  fs_bases: Record<string, string>;
  data_dir: string;
  ui_hint: string | null;
  // Projects whose folder is set but not there.
  missing_folders?: string[];
  // Where an invalid config.json was copied at this start (the desk began with defaults).
  config_kept?: string | null;
  // True while the desk counts the members' usage from the logs after its start.
  usage_counting?: boolean;
  // New turns held for an update (a desk setting of this run, not stored).
  hold_turns?: boolean;
}

// A menu item with the keys in effect (the answer of shortcuts).
export interface MenuItem {
  id: string;
  label: string;
  menu: string;
  default: string;
  keys: string;
}

// A message waiting for a member (the answer of queue_list): `at` in Unix milliseconds, `task` the
// board task it belongs to or 0.
export interface QueuedMessage {
  id: number;
  from: string;
  text: string;
  at: number;
  wake: boolean;
  task: number;
  attachments: string[];
}
