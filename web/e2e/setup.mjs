// A new owner's first run, only through the page: from an empty data folder, the programs, the
// language, a project from a template, two members, a message answered; then the desk goes away.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const fakes = join(repo, 'tests', 'fakes');

const T = {
  en: {
    home: 'All Projects',
    empty: 'No projects yet',
    found: 'Found',
    notFound: 'Not found',
    refused: 'That folder cannot be a project folder',
    nameMissing: 'Give it a name',
    notNumber: 'A whole number, 0 or more',
    finished: 'finished',
    offline: 'Lost the connection to Molvane',
    notSent: 'Not sent',
  },
  th: {
    home: 'ภาพรวมทั้งหมด',
    empty: 'ยังไม่มีโปรเจกต์',
    found: 'พบแล้ว',
    notFound: 'ไม่พบ',
    refused: 'ใช้โฟลเดอร์นี้เป็นโฟลเดอร์โปรเจกต์ไม่ได้',
    nameMissing: 'ตั้งชื่อก่อน',
    notNumber: 'ใส่จำนวนเต็มตั้งแต่ 0 ขึ้นไป',
    finished: 'ทำรอบนี้เสร็จแล้ว',
    offline: 'การเชื่อมต่อกับ Molvane หลุด',
    notSent: 'ส่งไม่สำเร็จ',
  },
};

function readConfig(dataDir) {
  return JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
}

export async function runSetup(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-new-'));
  const existing = mkdtempSync(join(tmpdir(), 'molvane-e2e-old-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  const running = startDesk(desk, null, {
    LANG: 'en_US.UTF-8',
    LC_ALL: undefined,
    LC_MESSAGES: undefined,
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(fakes, 'claude', 'conversation.jsonl'),
  });
  const shot = (page, name) => shoot(page, name, lang);
  try {
    const url = await running.url;
    const { context, page, problems } = await openPage(browser, url);
    await page.getByRole('heading', { name: T.en.empty }).waitFor({ timeout: PAGE_MS });
    check(
      !existsSync(join(running.dataDir, 'config.json')) || readConfig(running.dataDir).teams.length === 0,
      `[${lang}] an empty data folder shows "${T.en.empty}"`,
    );

    // The language, from the settings.
    const settings = page.locator('[data-dialog="app-settings"]');
    await page.locator('[data-action="app-settings"]').click();
    if (lang !== 'en') {
      await settings.locator('[data-field="lang"] select').selectOption(lang);
      await page.getByRole('heading', { name: t.home, level: 1 }).waitFor({ timeout: PAGE_MS });
      check(
        readConfig(running.dataDir).settings.lang === lang,
        `[${lang}] the language switch speaks ${lang} and is saved`,
      );
    }

    // The theme, and back.
    await settings.locator('[data-field="theme"] select').selectOption('dark');
    await page.locator('html[data-theme="dark"]').waitFor({ state: 'attached', timeout: PAGE_MS });
    check(readConfig(running.dataDir).settings.theme === 'dark', `[${lang}] the dark theme applies and is saved`);
    await settings.locator('[data-field="theme"] select').selectOption('light');
    await page.locator('html[data-theme="light"]').waitFor({ state: 'attached', timeout: PAGE_MS });

    // The programs: one found with its version, one broken, the others missing.
    const path = (tool) => settings.locator(`[data-tool="${tool}"] input`);
    await path('codex').fill(join(fakes, 'tool-version'));
    await path('gemini').fill(join(fakes, 'tool-broken'));
    await path('gemini').press('Tab');
    await settings
      .locator('[data-tool="codex"] [data-found="yes"]', { hasText: '2.1.7' })
      .waitFor({ timeout: PAGE_MS });
    await settings
      .locator('[data-tool="gemini"] [data-found="no"]', { hasText: t.notFound })
      .waitFor({ timeout: PAGE_MS });
    check(
      (await settings.locator('[data-tool="claude"] [data-found="no"]').count()) === 1,
      `[${lang}] check_tools shows found with its version and not found`,
    );
    await shot(page, 'app-settings');
    await path('claude').fill(join(fakes, 'claude-fake'));
    await path('claude').press('Tab');
    await settings.locator('[data-tool="claude"] [data-found="yes"]').waitFor({ timeout: PAGE_MS });
    check(
      readConfig(running.dataDir).settings.claude_path === join(fakes, 'claude-fake'),
      `[${lang}] the Claude program path is saved`,
    );
    await settings.locator('.dialog-foot .button-primary').click();
    await shot(page, 'empty');

    // A new project from a template; the desk's folder rule refuses a system folder first.
    await page.locator('[data-action="empty-new"]').click();
    const dialog = page.locator('[data-dialog="project-new"]');
    await dialog.locator('[data-action="create"]').click();
    await dialog.locator('.field-error', { hasText: t.nameMissing }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a project without a name is not sent`);
    await dialog.locator('[data-field="name"] input').fill('Lotus Shop');
    await dialog.locator('[data-field="folder"] input').fill('/etc/lotus');
    await dialog.locator('[data-field="template"] select').selectOption('todo');
    await dialog.locator('[data-action="create"]').click();
    await dialog.locator('[role="alert"]', { hasText: t.refused }).waitFor({ timeout: PAGE_MS });
    check(
      !existsSync(join(running.dataDir, 'config.json')) || readConfig(running.dataDir).teams.length === 0,
      `[${lang}] the desk's refusal of /etc is shown and nothing is saved`,
    );
    await shot(page, 'new-project');
    await dialog.locator('[data-field="folder"] input').fill(project);
    check((await dialog.locator('[role="alert"]').count()) === 0, `[${lang}] the refusal goes once the folder changes`);
    await dialog.locator('[data-action="create"]').click();
    const projectSettings = page.locator('[data-dialog="project-settings"]');
    await projectSettings.locator('[data-action="add-member"]').waitFor({ timeout: PAGE_MS });
    let cfg = readConfig(running.dataDir);
    check(
      cfg.teams.length === 1 && cfg.teams[0].name === 'Lotus Shop' && cfg.teams[0].cwd === project,
      `[${lang}] the project is in config.json`,
    );
    check(
      existsSync(join(project, 'prototype', 'index.html')),
      `[${lang}] the template's prototype is placed in the folder`,
    );

    // Two members; the first leads.
    const member = page.locator('[data-dialog="member"]');
    for (const m of [
      { name: 'Pim', role: 'Leads the team', provider: 'claude' },
      { name: 'Korn', role: 'Back end', provider: 'codex', model: 'gpt-5-codex' },
    ]) {
      await projectSettings.locator('[data-action="add-member"]').click();
      await member.locator('[data-field="member-name"] input').fill(m.name);
      await member.locator('[data-field="member-role"] input').fill(m.role);
      await member.locator('[data-field="member-provider"] select').selectOption(m.provider);
      if (m.model) await member.locator('[data-field="member-model"] input').fill(m.model);
      if (m.name === 'Korn') await shot(page, 'member');
      await member.locator('[data-action="save-member"]').click();
      await projectSettings.locator('.member-line', { hasText: m.name }).waitFor({ timeout: PAGE_MS });
    }
    cfg = readConfig(running.dataDir);
    const team = cfg.teams[0];
    check(
      team.agents.length === 2 &&
        team.boss_id === team.agents[0].id &&
        team.agents[1].provider === 'codex' &&
        team.agents[1].model === 'gpt-5-codex',
      `[${lang}] both members are in config.json, the first as boss`,
    );
    await shot(page, 'project-members');

    // The other sections: a brief, a budget that is not a number, then a good one.
    await projectSettings.locator('[data-section="general"]').click();
    // Typed key by key: the dialog keeps the focus where the owner types.
    await projectSettings.locator('[data-field="brief"] textarea').click();
    await page.keyboard.type('A web shop for lotus flowers.');
    await projectSettings.locator('[data-section="commands"]').click();
    await projectSettings.locator('[data-field="check_cmd"] input').fill('npm test');
    await projectSettings.locator('[data-section="limits"]').click();
    await projectSettings.locator('[data-field="budget_day"] input').fill('lots');
    await projectSettings.locator('[data-field="autopilot"] input').check();
    await projectSettings.locator('[data-action="save-project"]').click();
    await projectSettings.locator('.field-error', { hasText: t.notNumber }).waitFor({ timeout: PAGE_MS });
    await projectSettings.locator('[data-field="budget_day"] input').fill('500000');
    await shot(page, 'project-limits');
    await projectSettings.locator('[data-action="save-project"]').click();
    await projectSettings.waitFor({ state: 'detached', timeout: PAGE_MS });
    cfg = readConfig(running.dataDir);
    check(
      cfg.teams[0].brief === 'A web shop for lotus flowers.' &&
        cfg.teams[0].check_cmd === 'npm test' &&
        cfg.teams[0].budget_day === 500000 &&
        cfg.teams[0].autopilot === true &&
        cfg.teams[0].agents.length === 2,
      `[${lang}] the project settings are saved; a budget that is not a number is refused first`,
    );

    // The boss answers a message.
    await page.locator(`article[data-project="${team.id}"] .card-open`).click();
    const box = page.locator('.composer-input');
    await box.fill('Please run the tests');
    await box.press('Enter');
    await page.locator('[data-kind="text"]', { hasText: 'All tests pass.' }).waitFor({ timeout: PAGE_MS });
    await page
      .locator('[data-kind="status"][data-outcome="done"]', { hasText: t.finished })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the new member answers a message`);

    // The keys of the menu items: Ctrl+, opens this project's settings, Ctrl+N a new project.
    await page.keyboard.press('Control+Comma');
    await projectSettings.waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Escape');
    await projectSettings.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.keyboard.press('Control+n');
    await dialog.waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] Ctrl+, and Ctrl+N open project settings and a new project`);

    // An existing folder opened as a project takes its name from the folder.
    await page.locator('[data-view="home"]').click();
    await page.locator('[data-action="open-folder"]').click();
    await dialog.locator('[data-field="folder"] input').fill(existing);
    check(
      (await dialog.locator('[data-field="name"] input').inputValue()) === basename(existing),
      `[${lang}] an opened folder names the project after itself`,
    );
    await dialog.locator('[data-action="create"]').click();
    await projectSettings.waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Escape');
    await page.locator('article .card-title', { hasText: basename(existing) }).waitFor({ timeout: PAGE_MS });
    check(
      readConfig(running.dataDir).teams.some((t) => t.cwd === existing),
      `[${lang}] the opened folder is a project in config.json`,
    );
    await page.locator(`article[data-project="${team.id}"] .card-open`).click();
    check(
      problems.length === 0,
      `[${lang}] set-up runs without script errors${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );

    // The desk goes away: a banner, and a send that says it was not sent and keeps the text.
    await running.kill();
    await page.locator('[data-banner="offline"]', { hasText: t.offline }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a lost desk shows the banner`);
    const lost = 'This one must not be lost';
    await box.fill(lost);
    await box.press('Enter');
    await page.locator('.composer-error', { hasText: t.notSent }).waitFor({ timeout: PAGE_MS });
    check(
      (await box.inputValue()) === lost,
      `[${lang}] a send while the desk is away fails clearly and keeps the message`,
    );
    await shot(page, 'offline');
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(existing, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
