import { describe, expect, it } from 'vitest';
import { escapeHtml, problemReport, readAloud, reportName } from './help';
import { LANGUAGE_CODES, languageChoices } from './languages';
import type { PageState } from './store';

const state: PageState = {
  phase: 'ready',
  error: '',
  lang: 'en',
  connected: true,
  lostAt: 0,
  restart: '',
  config: {
    settings: { theme: 'dark', openrouter_key: 'sk-secret' },
    teams: [
      {
        id: 'shop',
        name: 'Shop <beta>',
        cwd: '/home/owner/private',
        agents: [{ id: 'lead', name: 'Alice', provider: 'claude', model: 'opus' }],
      },
    ],
  },
  snapshot: {
    config: {},
    status: { 'shop/lead': { running: true, queued: 2 } },
    paused: [],
    approvals: [{}],
    questions: [],
    limits: [],
    runs: {},
    goals: {},
    lang: 'en',
    fs_base: 'http://127.0.0.1:1/fs',
    fs_bases: { shop: 'http://127.0.0.1:1/fs/tok3n' },
    data_dir: '/home/owner/.molvane',
    ui_hint: null,
  },
};

describe('problemReport', () => {
  const html = problemReport(state, new Date('2026-01-02T03:04:05Z'), 'Chromium');

  it('tells the members, what they run and what waits', () => {
    expect(html).toContain('<td>Alice</td><td>claude</td><td>opus</td><td>running</td><td>2</td>');
    expect(html).toContain('<tr><th>Waiting approvals</th><td>1</td></tr>');
    expect(html).toContain('2026-01-02T03:04:05.000Z');
  });

  it('escapes names and never carries keys, folders or tokens', () => {
    expect(html).toContain('Shop &lt;beta&gt;');
    for (const secret of ['sk-secret', '/home/owner', 'tok3n']) expect(html).not.toContain(secret);
  });

  it('names one file per minute', () => {
    expect(reportName(new Date('2026-01-02T03:04:05Z'))).toBe('problem-report 2026-01-02 03-04');
    expect(escapeHtml(`a&"'`)).toBe('a&amp;&quot;&#39;');
  });
});

describe('readAloud', () => {
  it('uses the desk, else the page, else says there is no voice', async () => {
    expect(await readAloud(async () => true, 'hi', 'en', undefined)).toBe('desk');
    expect(await readAloud(async () => false, 'hi', 'en', undefined)).toBe('none');
  });
});

describe('languageChoices', () => {
  it('offers all 27 codes in the desk order, marking those without texts', () => {
    const list = languageChoices((c) => c === 'th' || c === 'en');
    expect(list).toHaveLength(27);
    expect(list.map((l) => l.code)).toEqual([...LANGUAGE_CODES]);
    expect(list.filter((l) => !l.translated)).toHaveLength(25);
    expect(list[0]).toEqual({ code: 'th', name: 'ไทย', translated: true });
    expect(list.find((l) => l.code === 'ja')?.name).toBe('日本語');
  });

  it('keeps a saved code outside the list so the choice shows it', () => {
    expect(languageChoices(() => false, 'xx').at(-1)?.code).toBe('xx');
    expect(languageChoices(() => false, 'fr')).toHaveLength(27);
  });
});
