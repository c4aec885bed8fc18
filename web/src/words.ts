// The words the owner reads for the values the agents' programs take (effort, permission modes);
// a value none of them names is shown as it is.
import type { TextKey, Texts } from './texts';

const EFFORT_WORDS: Record<string, TextKey> = {
  low: 'effortLow',
  medium: 'effortMedium',
  high: 'effortHigh',
  max: 'effortMax',
};

// Claude's, Codex's, Gemini's and OpenCode's modes; ACP agents ask.
const PERMISSION_WORDS: Record<string, TextKey> = {
  default: 'permAsk',
  ask: 'permAsk',
  acceptEdits: 'permAcceptEdits',
  'accept-edits': 'permAcceptEdits',
  plan: 'permPlan',
  bypassPermissions: 'permBypass',
  'read-only': 'permReadOnly',
  'workspace-write': 'permWorkspaceWrite',
  'danger-full-access': 'permFullAccess',
};

// `none` names the empty value: the program's default, or the member's for a task.
export function effortWord(value: string, texts: Texts, none: TextKey = 'effortDefault'): string {
  if (!value) return texts[none];
  const key = EFFORT_WORDS[value];
  return key ? texts[key] : value;
}

export function permissionWord(value: string, texts: Texts): string {
  if (!value) return texts.permissionDefault;
  const key = PERMISSION_WORDS[value];
  return key ? texts[key] : value;
}
