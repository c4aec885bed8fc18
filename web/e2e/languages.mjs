// A language chosen in the page's settings: only its own module is fetched (the other 24 never),
// the document takes its lang and its direction (right to left for Arabic), and the Command Room and
// the account dialog hold their layout in it.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { startAccountServer } from './member.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

// The page's own list of its 27 languages (web/src/languages.ts), less Thai and English, whose
// texts are built in rather than fetched.
export function pageLanguages(source = readFileSync(join(repo, 'web', 'src', 'languages.ts'), 'utf8')) {
  const list = /export const LANGUAGE_CODES = \[([^\]]*)\]/.exec(source);
  if (!list) throw new Error('web/src/languages.ts: no LANGUAGE_CODES');
  return [...list[1].matchAll(/'([^']+)'/g)].map((m) => m[1]);
}
const CODES = pageLanguages().filter((code) => code !== 'th' && code !== 'en');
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
        if (fit === 'more') cut.push(code);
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

// A text of a language module, read from its source.
function moduleText(code, key) {
  const text = readFileSync(join(here, '..', 'src', 'lang', `${code}.ts`), 'utf8');
  return new RegExp(`^  ${key}: '([^']*)',$`, 'm').exec(text)?.[1] ?? null;
}

// Quick changes while the modules are still on their way end in the last choice; a module that will
// not load leaves the page in English, left to right; a desk started with a saved right-to-left
// language paints its first screen right to left.
export async function runLanguageSwitches(browser, desk, { check, startDesk, PAGE_MS }) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  writeFileSync(join(project, 'app.js'), 'const items = [];\n');
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const title = (settings) => settings.locator('.dialog-head h2').textContent();
  let running = startDesk(desk, { ...fixture, settings: { ...fixture.settings, lang: 'en' } });
  try {
    let url = await running.url;
    let context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const held = new Map();
    await context.route(
      (u) => moduleOf(u.href) !== null,
      (route) => {
        const code = moduleOf(route.request().url());
        if (code === 'fa') return route.abort('failed');
        held.set(code, route);
      },
    );
    const finished = [];
    context.on('requestfinished', (req) => moduleOf(req.url()) && finished.push(moduleOf(req.url())));
    let page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"]`).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-action="app-settings"]').click();
    const settings = page.locator('[data-dialog="app-settings"]');
    const select = settings.locator('[data-field="lang"] select');
    for (const code of ['ar', 'ja', 'de']) {
      await select.selectOption(code);
      await until(() => held.has(code), PAGE_MS);
    }
    await page.locator('html[lang="de"][dir="ltr"]').waitFor({ state: 'attached', timeout: PAGE_MS });
    // The modules arrive last chosen first: the late ones must not take over.
    for (const code of ['de', 'ja', 'ar']) await held.get(code).continue();
    await until(() => ['de', 'ja', 'ar'].every((c) => finished.includes(c)), PAGE_MS);
    await settings
      .locator('.dialog-head h2', { hasText: moduleText('de', 'appSettings') })
      .waitFor({ timeout: PAGE_MS });
    await page.waitForTimeout(300);
    const after = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    check(
      after.join() === 'de,ltr' && (await title(settings)) === moduleText('de', 'appSettings'),
      `ar, ja, de picked before their modules arrive: the page ends in German, left to right (${after}, "${await title(settings)}")`,
    );

    // Persian's module is refused: English texts, and the document says so (lang en, left to right).
    await select.selectOption('fa');
    await page.locator('html[lang="en"][dir="ltr"]').waitFor({ state: 'attached', timeout: PAGE_MS });
    check(
      (await title(settings)) === 'Settings',
      `a Persian module that will not load leaves the page in English ("${await title(settings)}")`,
    );
    await select.selectOption('de');
    await page.locator('html[lang="de"][dir="ltr"]').waitFor({ state: 'attached', timeout: PAGE_MS });
    await settings
      .locator('.dialog-head h2', { hasText: moduleText('de', 'appSettings') })
      .waitFor({ timeout: PAGE_MS });
    check(true, 'after it the page still changes language (German again)');

    // German in a narrow window: the room's head keeps the project's name and count clear of its buttons.
    await page.keyboard.press('Escape');
    await page.setViewportSize({ width: 800, height: 800 });
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await page.locator('.room-head .room-count').waitFor({ timeout: PAGE_MS });
    const clash = await page.evaluate(() => {
      const parts = [...document.querySelectorAll('.room-head > *, .room-title > *')].filter((el) =>
        el.closest('.room-head'),
      );
      const boxes = parts.map((el) => [el, el.getBoundingClientRect()]);
      for (const [a, p] of boxes)
        for (const [b, q] of boxes)
          if (
            a !== b &&
            !a.contains(b) &&
            !b.contains(a) &&
            p.left < q.right - 1 &&
            q.left < p.right - 1 &&
            p.top < q.bottom - 1 &&
            q.top < p.bottom - 1
          )
            return `${a.className} / ${b.className}`;
      const name = document.querySelector('.room-title h1').getBoundingClientRect();
      return name.width < 40 ? 'the name has no room' : '';
    });
    check(clash === '', `in German at 800 pixels nothing in the room's head covers another (${clash})`);
    await context.close();
    await running.stop();

    // A start with Arabic saved: no frame shows the projects left to right.
    running = startDesk(desk, { ...fixture, settings: { ...fixture.settings, lang: 'ar' } });
    url = await running.url;
    context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    await context.addInitScript(() => {
      window.__ltrFrames = 0;
      const look = () => {
        if (document.querySelector('article[data-project]') && document.documentElement.dir !== 'rtl')
          window.__ltrFrames++;
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);
    });
    page = await context.newPage();
    await page.goto(url, { waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"]`).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-action="app-settings"]').click();
    await page
      .locator('[data-dialog="app-settings"] .dialog-head h2', { hasText: moduleText('ar', 'appSettings') })
      .waitFor({ timeout: PAGE_MS });
    const frames = await page.evaluate(() => window.__ltrFrames);
    const html = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    check(
      frames === 0 && html.join() === 'ar,rtl',
      `with Arabic saved the projects are never shown left to right (${frames} frame(s), ${html})`,
    );

    // The quick bar, a small window of its own, takes the direction too.
    const quick = await context.newPage();
    await quick.goto(`${url}&view=quick`, { waitUntil: 'load', timeout: PAGE_MS });
    await quick.locator('.quick-input').waitFor({ timeout: PAGE_MS });
    await quick
      .locator('html[lang="ar"][dir="rtl"]')
      .waitFor({ state: 'attached', timeout: PAGE_MS })
      .catch(() => {});
    const small = await quick.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    check(small.join() === 'ar,rtl', `with Arabic saved the quick bar runs right to left (${small})`);
    await quick.close();

    // In Arabic the terminal and the data grids still run left to right, as their text does.
    await page.keyboard.press('Escape');
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await page.locator('.tab[data-view="code"]').click();
    await page.locator('[data-action="term-new"]').click({ timeout: PAGE_MS });
    const row = page.locator('.term-screen:not([hidden]) .xterm-rows > div').first();
    await row.waitFor({ timeout: PAGE_MS });
    const grid = await page.evaluate(() => {
      const table = document.body.appendChild(document.createElement('table'));
      table.className = 'table data-grid';
      const dir = getComputedStyle(table).direction;
      table.remove();
      return dir;
    });
    const term = await row.evaluate((el) => getComputedStyle(el).direction);
    await page.locator('.code-view [data-path="app.js"]').click({ timeout: PAGE_MS });
    const lines = page.locator('.code-monaco[data-editor="app.js"] .monaco-editor .view-lines');
    await lines.waitFor({ timeout: PAGE_MS });
    const code = await lines.evaluate((el) => getComputedStyle(el).direction);
    check(
      term === 'ltr' && grid === 'ltr' && code === 'ltr',
      `in Arabic the terminal (${term}), a data grid (${grid}) and the editor (${code}) run left to right`,
    );
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
