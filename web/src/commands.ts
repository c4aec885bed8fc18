// Every command of the desk, by name, with the argument object it reads and the answer it gives, so
// a call through `invoke` is checked when the page is built. The names are the desk's whole list of
// commands (commands.test.ts holds the two lists equal). The keys of every command the desk has
// built come from its rows (commandRows.ts, generated from `molvane --list-commands`): such a
// command the page does not call yet takes exactly those keys (`DeskArgs`), and one it calls names
// its keys with their types here, which must be the same keys. Commands the desk has not built yet
// name their argument keys only (`ArgKeys`). Either kind answers `unknown` until a view that calls
// it gives it its real types.
import type { DeskCommands } from './commandRows';
import type { Config, MenuItem, QueuedMessage, Snapshot } from './types';

// A command's argument object and its answer. Only the types count; the value is an empty stand-in.
export interface Command<Args extends object, Answer> {
  readonly args?: Args;
  readonly answer?: Answer;
}

function command<Args extends object, Answer = unknown>(): Command<Args, Answer> {
  return {};
}

// No arguments: an empty object, or none at all.
type NoArgs = Record<string, never>;
// The argument keys the desk reads, kinds not pinned down yet; no other key is accepted.
type ArgKeys<K extends string> = { [P in K]?: unknown };
type DeskName = keyof DeskCommands;
// The argument keys the desk's row of a command reads.
type DeskKeys<C extends DeskName> = DeskCommands[C]['keys'];
type DeskArgs<C extends DeskName> = ArgKeys<DeskKeys<C>>;
type TeamMember = { team: string; agent: string };
type DbConnArgs = { team: string; conn: string };

export const commands = {
  // the frame
  quit_app: command<NoArgs, null>(),
  get_state: command<NoArgs, Snapshot>(),
  save_config: command<{ config: Config }, null>(),
  get_lang: command<NoArgs, string>(),
  set_lang: command<{ lang: string }, null>(),
  sys_stats: command<NoArgs, Record<string, unknown>>(),
  summon_state: command<NoArgs>(),
  summon_hide: command<NoArgs, null>(),
  summon_quick: command<NoArgs, null>(),
  summon_open: command<{ team?: string }, null>(),
  // Answers the keys in effect.
  set_summon_keys: command<{ keys: string }, string>(),
  set_dot: command<{ on: boolean }, null>(),
  dot_placed: command<{ x: number; y: number }, null>(),
  shortcuts: command<NoArgs, MenuItem[]>(),
  // No `keys`: back to the default; "" turns the shortcut off.
  set_shortcut: command<{ id: string; keys?: string }>(),
  selftest_report: command<{ text: string; n?: number }, null>(),
  // The servers of ~/.claude.json in the configuration's form.
  import_claude_mcp: command<NoArgs, unknown[]>(),
  // Each program's `--version` line, or null when it was not found.
  check_tools: command<NoArgs, Record<string, string | null>>(),
  // Each provider's program and sign-ins, read by accounts.ts.
  auth_status: command<NoArgs, Record<string, unknown>>(),
  list_models: command<NoArgs, Record<string, unknown>>(),
  csp_report: command<{ report: unknown }, null>(),
  // The written file's path.
  export_history: command<{ team: string }, string>(),
  open_report: command<{ name: string; html: string }, string>(),
  open_notices: command<NoArgs, string>(),
  // This desk's version, as the window's title and the update check know it.
  app_version: command<NoArgs, string>(),
  // The product's site handed to the owner's browser; `opened` false (with the reason) when none took it.
  open_site: command<NoArgs, { url: string; opened: boolean; reason?: string }>(),
  sample_folder: command<NoArgs, string>(),
  project_context: command<{ team: string }>(),
  // `files` are [name, text] pairs; answers the placed page, "prototype/index.html".
  template_place: command<{ dir: string; key: string; files: Array<[string, string]> }, string>(),
  // What the new-project dialog says under its folder field; reads the disk only.
  check_project_folder: command<{ path: string }, { state: string; text: string }>(),
  // Makes a new project's folder on the same rules; answers its path.
  make_project_folder: command<{ path: string }, string>(),
  prompt_system: command<{ team: string; id: number }, string>(),
  perm_folders: command<NoArgs, unknown[]>(),
  set_theme: command<{ theme: string }, null>(),
  is_test_copy: command<NoArgs, boolean>(),
  reveal_file: command<{ team: string; path: string }>(),
  // The window's folder chooser (not offered by the headless desk): null when the owner cancelled.
  choose_folder: command<{ title?: string; start?: string }, { path: string | null }>(),
  preview_up: command<{ url: string }, boolean>(),
  // False: the page speaks with its own voice.
  speak: command<{ text: string; lang: string }, boolean>(),
  // member runner
  reset_session: command<TeamMember, null>(),
  stop_agent: command<TeamMember, null>(),
  send_user: command<TeamMember & { text: string; attachments?: string[] }, null>(),
  fresh_session: command<TeamMember, null>(),
  queue_list: command<TeamMember, QueuedMessage[]>(),
  // `id` picks the waiting message; a new `text` rewrites it, `remove` drops it, `to` moves it.
  queue_change: command<TeamMember & { id: number; text?: string; remove?: boolean; to?: number }, null>(),
  set_paused: command<{ team: string; paused: boolean }, null>(),
  update_when_idle: command<{ on: boolean }, null>(),
  // The last `limit` logged records, oldest first, as the log holds them.
  get_events: command<{ team: string; limit: number }, unknown[]>(),
  clear_log: command<{ team: string }, null>(),
  resolve_approval: command<DeskArgs<'resolve_approval'>>(),
  switch_team_provider: command<DeskArgs<'switch_team_provider'>>(),
  return_team_provider: command<DeskArgs<'return_team_provider'>>(),
  keep_team_provider: command<DeskArgs<'keep_team_provider'>>(),
  fork_session: command<DeskArgs<'fork_session'>>(),
  back_session: command<DeskArgs<'back_session'>>(),
  set_autopilot: command<{ team: string; on: boolean; max: number }, null>(),
  // agent back ends
  steer: command<DeskArgs<'steer'>>(),
  release_held: command<{ team: string; from: string; to: string; text: string }, null>(),
  drop_held: command<{ team: string; from: string; to: string; text: string }, null>(),
  economy_get: command<DeskArgs<'economy_get'>>(),
  economy_set: command<DeskArgs<'economy_set'>>(),
  acp_remove: command<{ id: string }, null>(),
  acp_registry: command<NoArgs, unknown[]>(),
  // The installed entry.
  acp_install: command<{ id: string }, Record<string, unknown>>(),
  // task board and best-of attempts
  board_get: command<{ team: string }, unknown>(),
  // Answers the new task's number.
  board_add: command<{ team: string; task: Record<string, unknown> }, number>(),
  board_update: command<{ team: string; id: number; task: Record<string, unknown> }, null>(),
  board_remove: command<{ team: string; id: number }, null>(),
  // Answers how many issues became tasks.
  board_import_issues: command<{ team: string }, number>(),
  best_pick: command<DeskArgs<'best_pick'>>(),
  // local bridge server, guards, management and deploy tools
  deploy_history: command<DeskArgs<'deploy_history'>>(),
  access_set: command<DeskArgs<'access_set'>>(),
  // coordination tools
  answer_question: command<{ id: string; answers: string[] }, null>(),
  pause_handover: command<DeskArgs<'pause_handover'>>(),
  search_history: command<{ query: string; limit?: number }, unknown[]>(),
  routine_run: command<DeskArgs<'routine_run'>>(),
  knowledge_get: command<{ team: string }, unknown>(),
  knowledge_add: command<{ team: string; text: string; kind?: string; title?: string }, number>(),
  // `action`: accept, reject, remove, archive or restore.
  knowledge_decide: command<{ team: string; id: number; action: string }, null>(),
  knowledge_update: command<{ team: string; id: number; text: string; title?: string }, number>(),
  owner_get: command<NoArgs, unknown>(),
  owner_add: command<{ text: string }, number>(),
  owner_decide: command<{ id: number; action: string }, null>(),
  skip_question: command<DeskArgs<'skip_question'>>(),
  look_done: command<DeskArgs<'look_done'>>(),
  skills_found: command<{ team: string }, unknown[]>(),
  skills_import: command<{ team: string; paths: string[] }, number>(),
  skills_peek_url: command<DeskArgs<'skills_peek_url'>>(),
  // Answers the text to show the owner.
  skills_import_url: command<{ team: string; url: string }, string>(),
  skills_export: command<{ team: string }, { written: number }>(),
  // provider accounts, quotas and budgets
  quota_get: command<NoArgs, unknown[]>(),
  openrouter_status: command<NoArgs, Record<string, unknown>>(),
  // Answers the key's summary; the key itself never comes back.
  openrouter_set_key: command<{ key: string }, Record<string, unknown>>(),
  openrouter_forget: command<NoArgs, null>(),
  openrouter_set_cap: command<{ cap: number }, null>(),
  retry_limit: command<{ provider: string }, null>(),
  set_active_account: command<{ provider: string; account: string }, null>(),
  add_account: command<{ provider: string; name: string }, Record<string, unknown>>(),
  remove_account: command<{ id: string }, null>(),
  // A text to show: the window's note or the sign-out's output.
  auth_action: command<{ provider: string; action: string; account?: string }, string>(),
  gh_login: command<NoArgs, null>(),
  quota_refresh: command<NoArgs, unknown[]>(),
  // project files, settings sync, git and terminals
  // The changed files as `git status` gives them, and the branch; no repository: `repo` false.
  project_changes: command<
    { team: string },
    { repo: boolean; files: Array<{ status: string; path: string }>; branch?: string }
  >(),
  // The file's diff against the last commit (else against the index) as a patch text.
  file_diff: command<{ team: string; path: string }, string>(),
  run_start: command<DeskArgs<'run_start'>>(),
  run_stop: command<DeskArgs<'run_stop'>>(),
  run_log: command<DeskArgs<'run_log'>>(),
  save_attachment: command<DeskArgs<'save_attachment'>>(),
  import_attachment: command<DeskArgs<'import_attachment'>>(),
  term_open: command<DeskArgs<'term_open'>>(),
  term_write: command<DeskArgs<'term_write'>>(),
  term_resize: command<DeskArgs<'term_resize'>>(),
  term_close: command<DeskArgs<'term_close'>>(),
  term_list: command<DeskArgs<'term_list'>>(),
  term_buffer: command<DeskArgs<'term_buffer'>>(),
  // Without `trust` the desk answers what needs the owner's trust and the hash of what it showed; a
  // trusted import passes that hash back, and is asked again when the document or the questions
  // changed meanwhile.
  import_project: command<
    { folder: string; trust?: boolean; hash?: string },
    { asks: Array<Record<string, string>>; hash: string } | { team: unknown }
  >(),
  // The owner trusts an MCP server that came from the cloud; the members it was asked for get it.
  mcp_trust_server: command<{ id: string }, null>(),
  // A text file of the project (a relative path is under its folder): `content` unless it is
  // binary or too large to read.
  read_file: command<
    { team: string; path: string },
    {
      path: string;
      content?: string;
      truncated?: boolean;
      binary?: boolean;
      not_utf8?: boolean;
      size: number;
      mtime?: number;
    }
  >(),
  // The image as a data: address.
  read_image: command<{ team: string; path: string }, string>(),
  list_dir: command<
    { team: string; path: string },
    { dir: string; items: Array<{ name: string; dir: boolean; size: number }> }
  >(),
  // Refused with "CHANGED: …" when the file's modification time is not the one expected.
  write_file: command<
    { team: string; path: string; content: string; expectedMtime?: number },
    { path: string; mtime: number }
  >(),
  // Milliseconds; 0 for a missing file.
  file_mtime: command<{ team: string; path: string }, number>(),
  create_path: command<{ team: string; path: string; dir: boolean }, null>(),
  write_file_b64: command<DeskArgs<'write_file_b64'>>(),
  rename_path: command<{ team: string; from: string; to: string }, null>(),
  trash_path: command<{ team: string; path: string }, null>(),
  search_project: command<{ team: string; query: string }, Array<{ path: string; line: number; text: string }>>(),
  gh_status: command<NoArgs, { installed: boolean; logged_in: boolean; user?: string | null }>(),
  gh_create: command<{ team: string; name: string; private: boolean }, string>(),
  set_isolated: command<DeskArgs<'set_isolated'>>(),
  worktree_status: command<DeskArgs<'worktree_status'>>(),
  worktree_diff: command<DeskArgs<'worktree_diff'>>(),
  merge_member: command<DeskArgs<'merge_member'>>(),
  git_info: command<{ team: string }, Record<string, unknown>>(),
  // git's own output; its refusal is git's error text.
  git_action: command<{ team: string; action: string; a?: string; b?: string }, string>(),
  // Answers the folder cloned into.
  git_clone: command<{ url: string; parent: string }, string>(),
  git_changes: command<{ team: string }, Array<{ path: string; status: string; staged: boolean }>>(),
  project_files: command<{ team: string }, string[]>(),
  // The file as the last commit has it; empty when it is new.
  git_head_file: command<{ team: string; path: string }, string>(),
  git_discard: command<{ team: string; path: string }, null>(),
  // checkpoints, pull requests and github watch
  // Each tracked pull request of the project's members, read by pulls.ts.
  pr_state: command<{ team: string }, unknown[]>(),
  pr_open: command<TeamMember, { number: number; url: string }>(),
  pr_fix: command<TeamMember, string>(),
  pr_merge: command<TeamMember & { whenReady: boolean }, string>(),
  // An empty `agent`: the project folder's points. Read by points.ts.
  checkpoint_list: command<TeamMember, unknown[]>(),
  checkpoint_changes: command<TeamMember & { id: string }, unknown[]>(),
  checkpoint_diff: command<TeamMember & { id: string; path: string }, string>(),
  checkpoint_restore: command<
    TeamMember & { id: string; listed?: string[][] },
    { before: string; files: unknown[]; since?: unknown[]; not_covered?: unknown[] }
  >(),
  // The version just before the file's latest change and the point holding it; null when none.
  checkpoint_before: command<{ team: string; path: string }, unknown>(),
  checkpoint_file: command<{ team: string; id: string; path: string }, string | null>(),
  checkpoint_take_back: command<
    { team: string; path: string; id: string; expectedMtime?: number },
    { path: string; mtime: number }
  >(),
  checkpoint_replace: command<
    { team: string; path: string; text: string; from: string; expectedMtime?: number },
    { path: string; mtime: number }
  >(),
  ai_commit_message: command<{ team: string }, string>(),
  // browser bridge and design mode
  design_mode_picks: command<{ team: string }, unknown[]>(),
  design_mode_unpick: command<{ team: string; id: number }, null>(),
  design_mode_close: command<{ team: string }, null>(),
  // Answers the text to show the owner.
  design_mode_send: command<
    { team: string; agent: string; notes: Array<[number, string]>; task: boolean; extra?: string },
    string
  >(),
  design_mode_open: command<{ team: string; url?: string; size?: string }, unknown>(),
  design_mode_act: command<
    { team: string; act: string; x?: number; y?: number; dy?: number; text?: string },
    unknown
  >(),
  design_mode_peek: command<{ team: string; x: number; y: number }, unknown>(),
  design_mode_pick: command<{ team: string; x: number; y: number }, unknown>(),
  // database commands and discovery
  db_set_password: command<{ conn: string; password: string }, null>(),
  db_has_password: command<{ conn: string }, boolean>(),
  db_test: command<DbConnArgs, string>(),
  db_objects: command<DbConnArgs, Array<{ name: string; kind: string }>>(),
  db_schema: command<DbConnArgs, unknown>(),
  db_discover: command<{ team: string }, unknown>(),
  db_table: command<
    DbConnArgs & { table: string; offset: number; limit: number; order: string; desc: boolean; filter: string },
    unknown
  >(),
  db_count: command<DbConnArgs & { table: string; filter: string; run?: string }, number>(),
  db_exec: command<DbConnArgs & { text: string; run?: string }, unknown>(),
  db_stop: command<{ run: string }, boolean>(),
  db_update_cell: command<DbConnArgs & { table: string; key: unknown; column: string; value: unknown }, number>(),
  db_delete_row: command<DbConnArgs & { table: string; key: unknown }, number>(),
  db_redis_keys: command<DbConnArgs & { pattern: string; cursor: number }, unknown>(),
  db_redis_get: command<DbConnArgs & { key: string }, unknown>(),
  db_redis_edit: command<DbConnArgs & { action: string; key: string; field: string; value: string }, null>(),
  db_mongo_find: command<DbConnArgs & { collection: string; filter: string; skip: number; limit: number }, unknown>(),
  db_mongo_save: command<DbConnArgs & { collection: string; doc: string }, string>(),
  db_mongo_delete: command<DbConnArgs & { collection: string; id: unknown }, number>(),
  // chat bridges and notifications
  notify_out_state: command<NoArgs, { kind: string; chat: string; away: boolean; saved: boolean; two_way: boolean }>(),
  notify_out_set: command<{ kind: string; secret?: string; chat: string; away: boolean }, null>(),
  notify_in_set: command<{ on: boolean }, null>(),
  chime_test: command<NoArgs, null>(),
  notify_test: command<NoArgs, string>(),
  notify_state: command<NoArgs, { off: boolean | null }>(),
  notify_open_settings: command<NoArgs, null>(),
  line_hook: command<{ secret?: string }>(),
  notify_out_test: command<NoArgs, null>(),
  telegram_find_chat: command<{ token: string }, { id: string; name: string }>(),
  slack_find_chat: command<{ token: string; channel: string }, { user: string; channel: string }>(),
  discord_find_chat: command<{ token: string; channel: string }, { user: string; name: string; channel: string }>(),
  line_check: command<{ token: string }, { name: string; basic: string; add: string }>(),
  // account service client and updates
  account_state: command<NoArgs>(),
  account_set_auto_backup: command<ArgKeys<'on'>>(),
  team_from_template: command<ArgKeys<'template' | 'name' | 'folder'>>(),
  update_check: command<NoArgs>(),
  update_install: command<NoArgs>(),
  account_register: command<ArgKeys<'email' | 'password' | 'name'>>(),
  account_login: command<ArgKeys<'email' | 'password'>>(),
  account_recover: command<ArgKeys<'email' | 'recoveryCode' | 'newPassword'>>(),
  account_logout: command<NoArgs>(),
  account_refresh: command<NoArgs>(),
  account_mail: command<NoArgs>(),
  account_verify_send: command<NoArgs>(),
  account_verify: command<ArgKeys<'code'>>(),
  account_reset_send: command<ArgKeys<'email'>>(),
  account_reset: command<ArgKeys<'email' | 'code' | 'newPassword'>>(),
  account_rename: command<ArgKeys<'name'>>(),
  account_change_password: command<ArgKeys<'current' | 'newPassword'>>(),
  account_new_recovery_code: command<ArgKeys<'password'>>(),
  account_delete: command<ArgKeys<'password'>>(),
  account_devices: command<NoArgs>(),
  account_revoke_device: command<ArgKeys<'id'>>(),
  cloud_backup: command<NoArgs>(),
  cloud_peek: command<NoArgs>(),
  cloud_import_team: command<ArgKeys<'id' | 'folder'>>(),
  cloud_remove_team: command<ArgKeys<'id'>>(),
  share_team: command<ArgKeys<'team' | 'title'>>(),
  share_list: command<NoArgs>(),
  share_delete: command<ArgKeys<'code'>>(),
  share_fetch: command<ArgKeys<'link'>>(),
  feedback_send: command<ArgKeys<'text'>>(),
  report_send: command<ArgKeys<'kind' | 'title' | 'details' | 'steps' | 'diag' | 'email'>>(),
  // team rooms and remote relay
  remote_ui: command<ArgKeys<'words'>>(),
  remote_screen: command<ArgKeys<'question' | 'screen' | 'picture'>>(),
  team_share: command<ArgKeys<'team'>>(),
  team_link: command<ArgKeys<'team' | 'id'>>(),
  remote_status: command<NoArgs>(),
  remote_pair: command<NoArgs>(),
  remote_unpair: command<NoArgs>(),
  team_people: command<ArgKeys<'team'>>(),
  team_share_start: command<ArgKeys<'team'>>(),
  team_invite: command<ArgKeys<'team' | 'name' | 'role'>>(),
  team_remove: command<ArgKeys<'team' | 'id'>>(),
  team_allow: command<ArgKeys<'team' | 'id'>>(),
  team_share_stop: command<ArgKeys<'team'>>(),
  // spaces and cloud teams
  space_show_key: command<NoArgs>(),
  space_set_code: command<ArgKeys<'team' | 'on'>>(),
  cloud_claude_token: command<NoArgs>(),
  change_links: command<ArgKeys<'team'>>(),
  space_set_every: command<ArgKeys<'minutes'>>(),
  space_state: command<NoArgs>(),
  space_start: command<NoArgs>(),
  space_use_key: command<ArgKeys<'keyText'>>(),
  space_backup_now: command<NoArgs>(),
  space_restore: command<ArgKeys<'team'>>(),
  space_delete_project: command<ArgKeys<'team'>>(),
  space_bring: command<ArgKeys<'team' | 'parent'>>(),
  cloud_state: command<NoArgs>(),
  cloud_setup: command<ArgKeys<'team' | 'claude' | 'openai'>>(),
  cloud_start: command<ArgKeys<'team'>>(),
  cloud_stop: command<ArgKeys<'team'>>(),
  cloud_forget: command<ArgKeys<'team'>>(),
  cloud_room: command<ArgKeys<'team'>>(),
  cloud_send: command<ArgKeys<'team' | 'command'>>(),
  cloud_take_in: command<ArgKeys<'team'>>(),
  progress_state: command<ArgKeys<'team'>>(),
  progress_share: command<ArgKeys<'team' | 'by' | 'members'>>(),
  progress_stop: command<ArgKeys<'team'>>(),
  progress_stop_other: command<ArgKeys<'id'>>(),
  progress_shown: command<ArgKeys<'team' | 'by' | 'members'>>(),
  change_link_make: command<ArgKeys<'team' | 'screen' | 'data'>>(),
  change_link_stop: command<ArgKeys<'id'>>(),
  // usage reports, team doctor, insights and audit
  usage_report: command<ArgKeys<'team' | 'days'>>(),
  doctor_scan: command<ArgKeys<'team'>>(),
  doctor_week: command<ArgKeys<'team'>>(),
  team_insights: command<ArgKeys<'team' | 'hours'>>(),
  audit_export: command<ArgKeys<'team' | 'days'>>(),
  reveal_report: command<ArgKeys<'path'>>(),
  usage_all: command<ArgKeys<'days'>>(),
  work_report: command<ArgKeys<'team' | 'from' | 'to'>>(),
};

export type Commands = typeof commands;
export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Exclude<Commands[C]['args'], undefined>;
export type AnswerOf<C extends CommandName> = Exclude<Commands[C]['answer'], undefined>;

// The argument object may be left out when none of its keys is required.
export type ArgsParam<C extends CommandName> = {} extends ArgsOf<C> ? [args?: ArgsOf<C>] : [args: ArgsOf<C>];

// The page's one way to call the desk.
export type Invoke = <C extends CommandName>(cmd: C, ...args: ArgsParam<C>) => Promise<AnswerOf<C>>;

export const commandNames = Object.keys(commands) as CommandName[];

// Every command the desk has built takes exactly the keys its row reads: a row or a page type that
// changes on one side only stops the page's build here, naming the command.
type PageKeys<C extends CommandName> = string extends keyof ArgsOf<C> ? never : keyof ArgsOf<C>;
type SameKeys<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type KeysAgree = { [C in DeskName]: SameKeys<PageKeys<C>, DeskKeys<C>> };
export const deskKeysAgree: { [C in DeskName]: true } = {} as KeysAgree;
