// What a project card shows, worked out from the configuration and the member status.
import { countText, type Texts } from './texts';
import type { Agent, Config, MemberStatus, Team } from './types';

export interface MemberCard {
  id: string;
  name: string;
  provider: string;
  providerId: string; // the provider's word, 'claude' when none is saved
  model: string;
  modelIsDefault: boolean;
  boss: boolean;
  color: string;
}

export interface ProjectCard {
  id: string;
  name: string;
  folder: string;
  hasFolder: boolean;
  memberCount: string;
  members: MemberCard[];
}

const PROVIDER_NAMES: Record<string, string> = {
  claude: 'Claude',
  codex: 'Codex',
  gemini: 'Gemini',
  opencode: 'OpenCode',
  acp: 'ACP',
};

// A provider word as the owner reads it.
export function providerName(word: string): string {
  return PROVIDER_NAMES[word] ?? word;
}

export function providerLabel(agent: Pick<Agent, 'provider' | 'via' | 'acp'>): string {
  const word = typeof agent.provider === 'string' && agent.provider !== '' ? agent.provider : 'claude';
  const name = PROVIDER_NAMES[word] ?? word;
  if (word === 'claude' && agent.via === 'openrouter') return `${name} · OpenRouter`;
  if (word === 'acp' && agent.acp) return `${name} · ${agent.acp}`;
  return name;
}

const COLOR = /^#[0-9a-f]{3,8}$/i;

function text(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function memberCard(team: Team, agent: Agent, status: Record<string, MemberStatus>, texts: Texts): MemberCard {
  const name = text(agent.name).trim();
  const shown = text(agent.model) || text(status[`${team.id}/${agent.id}`]?.model);
  return {
    id: text(agent.id),
    name: name || texts.unnamedMember,
    provider: providerLabel(agent),
    providerId: typeof agent.provider === 'string' && agent.provider !== '' ? agent.provider : 'claude',
    model: shown || texts.defaultModel,
    modelIsDefault: !shown,
    boss: !!team.boss_id && team.boss_id === agent.id,
    color: COLOR.test(text(agent.color)) ? text(agent.color) : '#7c8cff',
  };
}

export function projectCards(config: Config, status: Record<string, MemberStatus>, texts: Texts): ProjectCard[] {
  const teams = Array.isArray(config.teams) ? config.teams : [];
  return teams.map((team) => {
    const agents = Array.isArray(team.agents) ? team.agents : [];
    const folder = text(team.cwd);
    const members = agents.map((agent) => memberCard(team, agent, status, texts));
    // The boss leads the list; the others keep the project's order.
    members.sort((a, b) => Number(b.boss) - Number(a.boss));
    return {
      id: text(team.id),
      name: text(team.name).trim() || texts.unnamedProject,
      folder: folder || texts.noFolder,
      hasFolder: folder !== '',
      memberCount: countText(texts, 'memberCount', members.length),
      members,
    };
  });
}
