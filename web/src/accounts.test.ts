import { describe, expect, it } from 'vitest';
import {
  asAuthPicture,
  asCatalogue,
  asOpenRouter,
  asRegistry,
  capToSend,
  installedAgents,
  keyToSend,
  limitOf,
  modelSuggestions,
  registryStep,
  signInActions,
} from './accounts';
import { asLimits } from './waiting';

// auth_status as the desk answers it: every provider, installed or not, and the ACP entry.
const AUTH = {
  claude: {
    installed: true,
    path: '/usr/bin/claude',
    version: 'claude 1.0.0 (fake)\n',
    accounts: [
      {
        logged_in: true,
        account: 'pim@example.com',
        plan: 'max',
        method: 'claude.ai',
        org: null,
        id: '',
        name: "This machine's main account",
        active: true,
        limit: null,
      },
      {
        logged_in: false,
        account: null,
        plan: null,
        method: null,
        org: null,
        id: '1a2b3c4d',
        name: 'Work',
        active: false,
        limit: { provider: 'claude', account: '1a2b3c4d', message: 'limit', resets_at: 5, since: 1, busy: false },
      },
    ],
  },
  codex: {
    installed: true,
    path: '/usr/bin/codex',
    version: 'codex 2.0',
    accounts: [
      {
        logged_in: true,
        method: 'chatgpt',
        detail: 'Logged in using ChatGPT\nmore',
        id: '',
        name: 'Main',
        active: true,
        limit: null,
      },
    ],
  },
  gemini: { installed: false, accounts: [] },
  opencode: {
    installed: true,
    path: 'opencode',
    version: '',
    accounts: [
      { logged_in: true, method: 'opencode', free: 2, local: 0, id: '', name: 'Main', active: true, limit: null },
    ],
  },
  acp: {
    installed: true,
    path: '',
    version: '',
    accounts: [{ id: '', name: 'ACP Registry', active: true, logged_in: true }],
  },
  auto_failover: true,
};

describe('auth_status', () => {
  it('reads each provider, its program and its sign-ins with what the provider says of them', () => {
    const p = asAuthPicture(AUTH);
    expect(p.providers.map((x) => [x.id, x.installed])).toEqual([
      ['claude', true],
      ['codex', true],
      ['gemini', false],
      ['opencode', true],
    ]);
    const [claude, codex, gemini, opencode] = p.providers;
    expect(claude.version).toBe('claude 1.0.0 (fake)');
    expect(claude.accounts.map((a) => [a.id, a.loggedIn, a.active])).toEqual([
      ['', true, true],
      ['1a2b3c4d', false, false],
    ]);
    expect(claude.accounts[0].facts).toEqual(['pim@example.com', 'max', 'claude.ai']);
    expect(codex.accounts[0].facts).toEqual(['chatgpt', 'Logged in using ChatGPT']);
    expect(opencode.accounts[0].facts).toEqual(['opencode', 'free: 2']);
    expect(gemini.accounts).toEqual([]);
    expect(p.acpInstalled).toBe(true);
    expect(p.autoFailover).toBe(true);
  });

  it('survives an answer of the wrong shape', () => {
    const p = asAuthPicture({
      claude: { installed: 'yes', accounts: [null, { id: 7 }, { id: 'x', logged_in: 'true' }] },
    });
    expect(p.providers[0].installed).toBe(false);
    expect(p.providers[0].accounts.map((a) => [a.id, a.loggedIn])).toEqual([['x', false]]);
    expect(asAuthPicture(null).providers).toHaveLength(4);
  });

  it('takes the parked limit from the live list, by provider and account', () => {
    const live = asLimits([
      { provider: 'claude', account: '1a2b3c4d', message: 'usage limit', resets_at: 9, since: 1, busy: false },
      { provider: 'codex', account: '', message: 'busy', resets_at: null, since: 2, busy: true },
    ]);
    const [claude, codex] = asAuthPicture(AUTH).providers;
    expect(limitOf(live, 'claude', claude.accounts[0])).toBeNull();
    expect(limitOf(live, 'claude', claude.accounts[1])?.message).toBe('usage limit');
    expect(limitOf(live, 'codex', codex.accounts[0])?.busy).toBe(true);
    // Retried: the live list no longer holds it, whatever auth_status saw.
    expect(limitOf([], 'claude', claude.accounts[1])).toBeNull();
  });

  it('offers the sign-in actions of each sign-in', () => {
    const [claude, , gemini, opencode] = asAuthPicture(AUTH).providers;
    const [main, work] = claude.accounts;
    expect(signInActions(claude, main)).toEqual(['logout']);
    expect(signInActions(claude, work)).toEqual(['login', 'login_api']);
    expect(signInActions(gemini, main)).toEqual(['install']);
    expect(signInActions({ ...gemini, installed: true }, { ...main, loggedIn: false })).toEqual(['login']);
    expect(signInActions(opencode, opencode.accounts[0])).toEqual(['login']);
  });
});

describe('OpenRouter', () => {
  it('reads the status with and without a key', () => {
    expect(asOpenRouter({ set: false, spent_today: 0, cap: 5 })).toEqual({
      set: false,
      spentToday: 0,
      cap: 5,
      key: null,
      error: '',
      spendError: '',
    });
    const s = asOpenRouter({
      set: true,
      spent_today: 1.5,
      cap: 5,
      key: {
        label: 'sk-or-v1-abc...xyz',
        usage_daily: 0.25,
        usage: 3,
        limit: null,
        limit_remaining: null,
        free_left: 40,
        free_limit: 50,
      },
    });
    expect(s.key).toEqual({
      label: 'sk-or-v1-abc...xyz',
      usageDaily: 0.25,
      limit: null,
      remaining: null,
      freeLeft: 40,
      freeLimit: 50,
    });
    expect(
      asOpenRouter({ set: true, spent_today: 0, cap: 0, error: 'OpenRouter does not accept this key' }).error,
    ).toBe('OpenRouter does not accept this key');
    // Today's spend not known to the desk: said so rather than read as 0.
    expect(
      asOpenRouter({ set: true, spent_today: null, cap: 5, spend_error: 'openrouter.json could not be read' })
        .spendError,
    ).toBe('openrouter.json could not be read');
  });

  it.each([
    ['  sk-or-1  ', 'sk-or-1'],
    ['   ', null],
    ['', null],
  ])('key %j is sent as %j', (typed, sent) => expect(keyToSend(typed)).toBe(sent));

  it.each([
    ['5', 5],
    [' 0 ', 0],
    ['$12.50', 12.5],
    ['10,000', 10000],
    ['-1', -1], // the desk refuses it in its own words
    ['.5', 0.5],
    ['five', null],
    ['', null],
    ['1e3', null],
  ])('cap %j reads as %j', (typed, cap) => expect(capToSend(typed)).toBe(cap));
});

describe('models', () => {
  it('groups the catalogue by provider and drops entries without an id', () => {
    const c = asCatalogue({
      claude: [{ id: 'opus', label: 'Opus (capable, thinks deeply)', tier: 3, efforts: ['low', 'high'] }],
      codex: [
        { id: null, label: 'x', efforts: [] },
        { id: 'gpt-5-codex', label: 'GPT-5 Codex — fast', efforts: ['low'], default_effort: 'low' },
      ],
      opencode: [
        {
          id: 'ollama/llama3',
          label: 'llama3 — on this computer, free',
          efforts: [],
          free: true,
          local: true,
          tier: 0,
        },
      ],
      codex_default: { model: 'gpt-5-codex', effort: 'high' },
    });
    expect(c.groups.map((g) => [g.provider, g.models.map((m) => m.id)])).toEqual([
      ['claude', ['opus']],
      ['codex', ['gpt-5-codex']],
      ['gemini', []],
      ['opencode', ['ollama/llama3']],
    ]);
    expect(c.groups[0].models[0].efforts).toEqual(['low', 'high']);
    expect(c.groups[3].models[0]).toMatchObject({ free: true, local: true, tier: 0 });
    expect(c.codexDefault).toEqual({ model: 'gpt-5-codex', effort: 'high' });
    expect(asCatalogue(undefined).codexDefault).toEqual({ model: '', effort: '' });
    // The member dialog offers a provider's own models, none for an ACP agent or before the list came.
    expect(modelSuggestions(c, 'codex').map((m) => m.id)).toEqual(['gpt-5-codex']);
    expect(modelSuggestions(c, 'acp')).toEqual([]);
    expect(modelSuggestions(null, 'claude')).toEqual([]);
  });
});

describe('ACP Registry', () => {
  const rows = asRegistry([
    {
      id: 'alpha',
      name: 'Alpha',
      version: '1.2.0',
      description: 'd',
      website: 'https://alpha.dev',
      way: 'npx',
      needs: '',
      source: 'npm: alpha-acp',
      installed: null,
    },
    {
      id: 'beta',
      name: null,
      version: '2.0.0',
      website: 'javascript:alert(1)',
      way: 'uvx',
      needs: 'uv',
      source: 'PyPI: beta',
      installed: '1.0.0',
    },
    { id: 'gamma', name: 'Gamma', version: '3', way: '', needs: 'platform', source: '', installed: null },
    {
      id: 'delta',
      name: 'Delta',
      version: '4',
      way: 'binary',
      needs: '',
      source: 'https://x/y.tar.gz',
      installed: '4',
    },
    { name: 'no id' },
  ]);

  it('lists the agents with how they run and what they need; only web addresses are links', () => {
    expect(rows.map((r) => r.id)).toEqual(['alpha', 'beta', 'gamma', 'delta']);
    expect(rows[0].website).toBe('https://alpha.dev');
    expect(rows[1]).toMatchObject({ name: 'beta', website: '', needs: 'uv', installed: '1.0.0' });
  });

  it('offers install, update, nothing, or says it cannot run here', () => {
    expect(rows.map(registryStep)).toEqual(['install', 'update', 'unavailable', 'current']);
  });

  it('reads the installed agents from the settings', () => {
    expect(
      installedAgents({ acp_agents: [{ id: 'alpha', name: 'Alpha', version: '1' }, { id: '' }, 'x', { id: 'b' }] }),
    ).toEqual([
      { id: 'alpha', name: 'Alpha', version: '1' },
      { id: 'b', name: 'b', version: '' },
    ]);
    expect(installedAgents(undefined)).toEqual([]);
  });
});
