// A new owner's first minutes, from an empty data folder: the empty All Projects says which AI
// programs (stand-ins on the PATH) were found and signed in, Settings checks each set of paths once,
// the member dialog warns of a missing program, and the new-project dialog tells what the desk will do
// with the folder typed, making it only on Create (a sample folder too).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', '..', 'tests', 'fakes');

const T = {
  en: {
    locale: 'en_US.UTF-8',
    empty: 'No projects yet',
    notFound: 'Not found',
    agy: 'Gemini members run through the agy program',
    signedIn: 'Signed in',
    notSignedIn: 'Not signed in',
    git: 'exists, a git repository',
    created: 'will be created',
    refused: 'not allowed: ',
    missing: 'was not found on this computer',
  },
  th: {
    locale: 'th_TH.UTF-8',
    empty: 'ยังไม่มีโปรเจกต์',
    notFound: 'ไม่พบ',
    agy: 'สมาชิก Gemini ทำงานผ่านโปรแกรม agy',
    signedIn: 'ลงชื่อเข้าใช้แล้ว',
    notSignedIn: 'ยังไม่ได้ลงชื่อเข้าใช้',
    git: 'มีอยู่แล้ว เป็น git repository',
    created: 'จะสร้างให้เมื่อกดสร้าง',
    refused: 'ใช้ไม่ได้: ',
    missing: 'ไม่พบโปรแกรม',
  },
};

export async function runFirstRun(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const slow = PAGE_MS * 2; // auth_status runs each program in turn
  const home = mkdtempSync(join(tmpdir(), 'molvane-e2e-home-'));
  const bin = join(home, 'bin');
  const counts = join(home, 'counts');
  mkdirSync(bin);
  mkdirSync(counts);
  for (const name of ['claude', 'codex']) symlinkSync(join(fakes, 'provider-cli'), join(bin, name));
  const repo = join(home, 'Projects', 'shop');
  mkdirSync(repo, { recursive: true });
  execFileSync('git', ['init', '-q', repo]);
  const running = startDesk(desk, null, {
    HOME: home,
    PATH: `${bin}:/usr/bin:/bin`,
    LANG: t.locale,
    LC_ALL: undefined,
    LC_MESSAGES: undefined,
    FAKE_COUNT_DIR: counts,
    FAKE_CLAUDE_STATUS: JSON.stringify({ loggedIn: true, email: 'pim@example.com', authMethod: 'claude.ai' }),
    FAKE_CODEX_STATUS: 'Not logged in',
  });
  // How often the Claude stand-in was asked its version.
  const versionRuns = () => {
    const file = join(counts, 'claude');
    if (!existsSync(file)) return 0;
    return readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l.startsWith('--version')).length;
  };
  const config = () => JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.getByRole('heading', { name: t.empty }).waitFor({ timeout: PAGE_MS });

    // The empty state: Claude found and signed in, Codex found but not signed in, the others missing.
    const row = (id) => page.locator(`.first-program[data-program="${id}"]`);
    await row('opencode').waitFor({ timeout: slow });
    const states = {};
    for (const id of ['claude', 'codex', 'gemini', 'opencode']) states[id] = await row(id).getAttribute('data-state');
    check(
      JSON.stringify(states) ===
        JSON.stringify({ claude: 'ready', codex: 'signed-out', gemini: 'missing', opencode: 'missing' }),
      `[${lang}] the empty state lists the stand-ins as found and signed in, found, missing: ${JSON.stringify(states)}`,
    );
    check(
      (await row('claude').innerText()).includes(t.signedIn) &&
        (await row('codex').innerText()).includes(t.notSignedIn) &&
        (await row('codex').locator('[data-action="program-login"]').count()) === 1 &&
        (await row('gemini').innerText()).includes(t.notFound) &&
        (await row('gemini').locator('[data-action="program-install"]').count()) === 1,
      `[${lang}] each row offers its next step: Sign in for Codex, Install for Gemini`,
    );
    await shoot(page, 'first-run', lang);

    // Set path opens Settings; its check runs once for these paths, not at each opening or language.
    await row('gemini').locator('[data-action="program-path"]').click();
    const settings = page.locator('[data-dialog="app-settings"]');
    await settings
      .locator('[data-tool="claude"] [data-found="yes"]', { hasText: 'claude 1.0.0 (fake)' })
      .waitFor({ timeout: PAGE_MS });
    check(
      await settings.locator('[data-path="gemini"]').evaluate((el) => el === document.activeElement),
      `[${lang}] Gemini's "Set path" opens Settings at Gemini's path field`,
    );
    check(
      (await settings.locator('[data-tool="gemini"] [data-found="no"]').innerText()) === t.notFound,
      `[${lang}] Settings shows Claude found with its version, Gemini not found`,
    );
    check(
      (await settings.locator('[data-tool="gemini"] [data-hint="agy"]').innerText()).includes(t.agy),
      `[${lang}] the Gemini row says its program is agy`,
    );
    await shoot(page, 'settings-programs', lang);
    const once = versionRuns();
    const other = lang === 'th' ? 'en' : 'th';
    const langSelect = settings.locator('[data-field="lang"] select');
    await langSelect.selectOption(other);
    await page.locator(`html[lang="${other}"]`).waitFor({ state: 'attached', timeout: PAGE_MS });
    await langSelect.selectOption(lang);
    await page.locator(`html[lang="${lang}"]`).waitFor({ state: 'attached', timeout: PAGE_MS });
    await settings.locator('.dialog-foot .button-primary').click();
    await page.locator('[data-action="app-settings"]').click();
    await settings.locator('[data-tool="claude"] [data-found="yes"]').waitFor({ timeout: PAGE_MS });
    check(
      versionRuns() === once,
      `[${lang}] reopening Settings and changing the language check no program again (${once} → ${versionRuns()})`,
    );
    await settings.locator('[data-action="check-programs"]').click();
    check(!!(await until(() => versionRuns() === once + 1, PAGE_MS)), `[${lang}] "Check again" checks once more`);

    // A typed path is checked once the typing pauses, and the first-run card follows without a reload.
    const tools = join(home, 'tools');
    mkdirSync(tools);
    symlinkSync(join(fakes, 'provider-cli'), join(tools, 'opencode'));
    await settings.locator('[data-path="opencode"]').fill(join(tools, 'opencode'));
    await settings
      .locator('[data-tool="opencode"] [data-found="yes"]', { hasText: 'opencode 1.0.0 (fake)' })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a typed OpenCode path is checked as it is typed`);
    await settings.locator('.dialog-foot .button-primary').click();
    await page
      .locator('.first-program[data-program="opencode"]:not([data-state="missing"])')
      .waitFor({ timeout: slow });
    check(
      !(await row('opencode').innerText()).includes(t.notFound),
      `[${lang}] the first-run card shows OpenCode found once its path is set`,
    );

    // The new project: the live line for an existing git folder, a refused one and a new one.
    await page.locator('[data-action="empty-new"]').click();
    const dialog = page.locator('[data-dialog="project-new"]');
    check(
      (await dialog.locator('[data-action="browse-folder"]').count()) === 0,
      `[${lang}] a browser has the path field alone, no Browse…`,
    );
    const folder = dialog.locator('[data-field="folder"] input');
    const line = dialog.locator('[data-folder-state]');
    await dialog.locator('[data-field="name"] input').fill('Shop');
    await folder.fill(repo);
    await dialog.locator('[data-folder-state="git"]', { hasText: t.git }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] an existing git folder reads "${t.git}"`);
    await folder.fill(join(home, '.config', 'shop'));
    await dialog.locator('[data-folder-state="refused"]').waitFor({ timeout: PAGE_MS });
    check(
      (await line.innerText()).startsWith(t.refused),
      `[${lang}] a hidden folder of the home reads not allowed, with the reason: ${await line.innerText()}`,
    );
    const fresh = join(home, 'Projects', 'fresh');
    await folder.fill(fresh);
    await dialog.locator('[data-folder-state="missing"]', { hasText: t.created }).waitFor({ timeout: PAGE_MS });
    check(!existsSync(fresh), `[${lang}] a new path reads "${t.created}" and nothing is made yet`);
    await shoot(page, 'new-project-line', lang);
    await dialog.locator('[data-action="create"]').click();
    const projectSettings = page.locator('[data-dialog="project-settings"]');
    await projectSettings.locator('[data-action="add-member"]').waitFor({ timeout: PAGE_MS });
    check(
      existsSync(fresh) && config().teams.some((team) => team.cwd === fresh),
      `[${lang}] Create makes the folder and the project`,
    );

    // The member dialog warns while the chosen provider's program is missing.
    await projectSettings.locator('[data-action="add-member"]').click();
    const member = page.locator('[data-dialog="member"]');
    const warning = member.locator('[data-notice="program-missing"]');
    await member.locator('[data-field="member-provider"] select').selectOption('gemini');
    await warning.waitFor({ timeout: PAGE_MS });
    check(
      (await warning.innerText()).includes(t.missing),
      `[${lang}] choosing Gemini warns that its program is missing`,
    );
    await shoot(page, 'member-missing', lang);
    await member.locator('[data-field="member-provider"] select').selectOption('claude');
    await warning.waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] choosing Claude, which is found, takes the warning away`);
    await member.locator('.dialog-foot .button').first().click();
    await member.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.keyboard.press('Escape');
    await projectSettings.waitFor({ state: 'detached', timeout: PAGE_MS });

    // A sample folder is named at once and made only on Create.
    await page.keyboard.press('Control+n');
    await dialog.waitFor({ timeout: PAGE_MS });
    await dialog.locator('[data-field="name"] input').fill('Sample');
    await dialog.locator('.field-extra').click();
    const sample = join(home, 'Molvane', 'todo-sample');
    await until(async () => (await folder.inputValue()) === sample, PAGE_MS);
    await dialog.locator('[data-folder-state="missing"]').waitFor({ timeout: PAGE_MS });
    check(
      (await folder.inputValue()) === sample && !existsSync(join(home, 'Molvane')),
      `[${lang}] "Make a new sample folder" names ${sample} and makes nothing`,
    );
    await dialog.locator('[data-action="create"]').click();
    await projectSettings.waitFor({ timeout: PAGE_MS });
    check(
      existsSync(sample) && config().teams.some((team) => team.cwd === sample),
      `[${lang}] Create makes the sample folder`,
    );
    check(
      problems.length === 0,
      `[${lang}] the first run has no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    rmSync(home, { recursive: true, force: true });
  }
}
