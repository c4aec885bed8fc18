// A language chosen in the page's settings: only its own module is fetched (the other 24 never),
// the document takes its lang and its direction (right to left for Arabic), and the Command Room and
// the account dialog hold their layout in it.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { startAccountServer } from './member.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const CODES = [
  'zh-Hans',
  'zh-Hant',
  'ja',
  'ko',
  'vi',
  'id',
  'ms',
  'fil',
  'hi',
  'bn',
  'es',
  'pt-BR',
  'fr',
  'de',
  'it',
  'nl',
  'pl',
  'ru',
  'uk',
  'tr',
  'sw',
  'ar',
  'fa',
  'he',
  'ur',
];
const RTL = ['ar', 'fa', 'he', 'ur'];

// The language whose module a request fetches (assets/lang-<code>-<hash>.js), or null.
function moduleOf(url) {
  const file = new URL(url).pathname.split('/').pop() ?? '';
  return CODES.find((code) => file.startsWith(`lang-${code}-`)) ?? null;
}

// Nothing sticks out sideways: the page is exactly as wide as the window.
const fitsWidth = (page) =>
  page.evaluate(() => document.documentElement.scrollWidth <= document.documentElement.clientWidth);

export async function runLanguages(browser, desk, lang, { check, startDesk, shoot, PAGE_MS }) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  // The desk starts in English; the language comes from the settings, as an owner picks it.
  fixture.settings = { ...fixture.settings, lang: 'en', claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const server = startAccountServer(desk);
  const running = startDesk(desk, fixture, {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
    MOLVANE_API_URL: await server.url,
  });
  try {
    const url = await running.url;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const fetched = [];
    context.on('request', (req) => {
      const code = moduleOf(req.url());
      if (code) fetched.push(code);
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('console', (msg) => msg.type() === 'error' && problems.push(`console: ${msg.text()}`));
    await page.goto(url, { waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"]`).waitFor({ timeout: PAGE_MS });
    check(fetched.length === 0, `[${lang}] in English the page fetches no language module (${fetched.join(', ')})`);

    await page.locator('[data-action="app-settings"]').click();
    const settings = page.locator('[data-dialog="app-settings"]');
    await settings.locator('[data-field="lang"] select').selectOption(lang);
    const dir = RTL.includes(lang) ? 'rtl' : 'ltr';
    await page.locator(`html[lang="${lang}"][dir="${dir}"]`).waitFor({ state: 'attached', timeout: PAGE_MS });
    check(true, `[${lang}] choosing ${lang} in the settings sets lang="${lang}" and dir="${dir}" on the document`);
    await until(() => fetched.length > 0, PAGE_MS);
    // Its texts are in: the dialog's title is no longer the English one.
    await settings.locator('.dialog-head h2', { hasNotText: /^Settings$/ }).waitFor({ timeout: PAGE_MS });
    check(
      fetched.length === 1 && fetched[0] === lang,
      `[${lang}] only the ${lang} module is fetched, none of the other 24 (${fetched.join(', ')})`,
    );
    check(
      (await settings.evaluate((el) => getComputedStyle(el).direction)) === dir,
      `[${lang}] the settings dialog runs ${dir}`,
    );
    await settings.locator('.dialog-foot .button-primary').click();

    // The Command Room after a turn, and the account dialog.
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    const box = page.locator('.composer-input');
    await box.fill('Please run the tests');
    await box.press('Enter');
    await page.locator('[data-kind="text"]', { hasText: 'All tests pass.' }).waitFor({ timeout: PAGE_MS });
    await page.locator('.side-member[data-state="idle"]').first().waitFor({ timeout: PAGE_MS });
    check(await fitsWidth(page), `[${lang}] the Command Room fits the window`);
    if (dir === 'rtl') {
      // The member list stands at the start of the line: the right-hand side.
      const side = await page.locator('.side').boundingBox();
      const stream = await page.locator('.stream').boundingBox();
      check(
        side && stream && side.x > stream.x,
        `[${lang}] the member list is on the right of the stream, right to left`,
      );
    }
    await shoot(page, 'command-room', lang);

    await page.locator('[data-action="account"]').click();
    const account = page.locator('[data-dialog="account"]');
    await account.locator('[data-form="signin"]').waitFor({ timeout: PAGE_MS });
    check(await fitsWidth(page), `[${lang}] the account dialog fits the window`);
    await shoot(page, 'account', lang);
    check(fetched.length === 1, `[${lang}] still only the ${lang} module is fetched (${fetched.join(', ')})`);
    await page.keyboard.press('Escape');
    await account.waitFor({ state: 'detached', timeout: PAGE_MS });
    if (lang === 'de') {
      // Every language's view names fit the top bar of a 1280-wide window (at most drawn tighter).
      const cut = [];
      for (const code of ['th', 'en', ...CODES]) {
        await page.evaluate((c) => window.molvane.invoke('set_lang', { lang: c }), code);
        await page.locator(`html[lang="${code}"]`).waitFor({ state: 'attached', timeout: PAGE_MS });
        await page.waitForTimeout(100);
        const fit = await page.locator('nav.tabs').getAttribute('data-fit');
        if (fit === 'scroll') cut.push(code);
      }
      check(cut.length === 0, `[${lang}] every language's view names fit the top bar at 1280 (cut: ${cut.join(', ')})`);
    }
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    server.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
