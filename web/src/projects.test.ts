import { describe, expect, it } from 'vitest';
import { projectCards, providerLabel } from './projects';
import { en, th } from './texts';
import type { Config } from './types';

const config: Config = {
  settings: { lang: 'en' },
  teams: [
    {
      id: 't1',
      name: 'Web shop',
      cwd: '/home/owner/shop',
      boss_id: 'b',
      agents: [
        { id: 'a', name: 'Ada', provider: 'codex', model: 'gpt-5' },
        { id: 'b', name: 'Boss', provider: 'claude', model: '', color: '#ff8800' },
        { id: 'c', name: '', provider: 'acp', acp: 'goose', color: 'red;background:url(x)' },
      ],
    },
    { id: 't2', name: '  ', cwd: '', agents: [] },
    { id: 't3', name: 'Bare' }, // no agents key at all
  ],
};

describe('projectCards', () => {
  it('builds one card per project in order', () => {
    const cards = projectCards(config, {}, en);
    expect(cards.map((c) => c.id)).toEqual(['t1', 't2', 't3']);
    expect(cards[0]).toMatchObject({ name: 'Web shop', folder: '/home/owner/shop', hasFolder: true, memberCount: '3 members' });
  });

  it('puts the boss first and keeps the others in order', () => {
    const [card] = projectCards(config, {}, en);
    expect(card.members.map((m) => [m.id, m.boss])).toEqual([
      ['b', true],
      ['a', false],
      ['c', false],
    ]);
  });

  it('fills blanks with the language texts', () => {
    const cards = projectCards(config, {}, th);
    expect(cards[1]).toMatchObject({ name: th.unnamedProject, folder: th.noFolder, hasFolder: false, members: [] });
    expect(cards[2].memberCount).toBe('สมาชิก 0 คน');
    const nameless = cards[0].members.find((m) => m.id === 'c')!;
    expect(nameless.name).toBe(th.unnamedMember);
  });

  it('shows the configured model, else the runner one, else the default text', () => {
    const status = { 't1/b': { running: false, queued: 0, model: 'opus-4' }, 't1/c': { running: false, queued: 0, model: null } };
    const members = Object.fromEntries(projectCards(config, status, en)[0].members.map((m) => [m.id, m]));
    expect(members.a).toMatchObject({ model: 'gpt-5', modelIsDefault: false });
    expect(members.b).toMatchObject({ model: 'opus-4', modelIsDefault: false });
    expect(members.c).toMatchObject({ model: en.defaultModel, modelIsDefault: true });
  });

  it('takes only a hex colour from the configuration', () => {
    const members = Object.fromEntries(projectCards(config, {}, en)[0].members.map((m) => [m.id, m.color]));
    expect(members).toEqual({ a: '#7c8cff', b: '#ff8800', c: '#7c8cff' });
  });

  it('copes with a configuration without projects', () => {
    expect(projectCards({}, {}, en)).toEqual([]);
    expect(projectCards({ teams: null as never }, {}, en)).toEqual([]);
  });
});

describe('providerLabel', () => {
  it.each([
    [{}, 'Claude'],
    [{ provider: 'claude', via: 'openrouter' }, 'Claude · OpenRouter'],
    [{ provider: 'opencode' }, 'OpenCode'],
    [{ provider: 'gemini' }, 'Gemini'],
    [{ provider: 'acp', acp: 'goose' }, 'ACP · goose'],
    [{ provider: 'acp' }, 'ACP'],
    [{ provider: 'newthing' }, 'newthing'],
  ])('%j → %s', (agent, label) => {
    expect(providerLabel(agent)).toBe(label);
  });
});
