// The Help menu's What's New and Molvane Website, reached from the palette as the menu's entries:
// What's New shows this version with its news in the page's language; the website goes to the
// desk's opener, and when no browser takes it the address is shown to copy. Screenshots at 1280
// and 700 pixels when asked for.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, pressUntil } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T = {
  th: { whatsNew: 'มีอะไรใหม่ในรุ่นนี้', site: 'เว็บไซต์ Molvane', opening: 'ในเบราว์เซอร์' },
  en: { whatsNew: "What's New in This Version", site: 'Molvane Website', opening: 'is opening in your browser' },
  ar: { whatsNew: 'الجديد في هذا الإصدار', site: 'موقع Molvane', opening: 'يُفتح موقع Molvane في متصفحك' },
  de: { whatsNew: 'Neu in dieser Version', site: 'Molvane-Website', opening: 'öffnet sich in deinem Browser' },
};

export async function runHelp(browser, desk, lang, { check, startDesk, openPage, shots, PAGE_MS }) {
  const t = T[lang];
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const running = startDesk(desk, fixture);
  try {
    const { page, problems, context } = await openPage(browser, await running.url);
    await page.locator('.tab[data-view]').first().waitFor({ timeout: PAGE_MS });
    const shoot = async (name) => {
      if (!shots) return;
      await page.screenshot({ path: join(shots, `help-${name}-${lang}.png`) });
      await page.setViewportSize({ width: 700, height: 800 });
      await page.waitForTimeout(150);
      await page.screenshot({ path: join(shots, `help-${name}-700-${lang}.png`) });
      await page.setViewportSize({ width: 1280, height: 800 });
    };
    // An entry of the menu run from the palette, found by its own words.
    const run = async (words) => {
      const palette = page.locator('[data-dialog="palette"]');
      if (!(await pressUntil(page, 'Control+k', palette, PAGE_MS)))
        throw new Failure(`[${lang}] Ctrl+K opens no palette`);
      await palette.locator('input').fill(words);
      await palette.locator('[data-key^="command:help-"]').first().waitFor({ timeout: PAGE_MS });
      await page.keyboard.press('Enter');
      await palette.waitFor({ state: 'detached', timeout: PAGE_MS });
    };

    await run(t.whatsNew);
    const news = page.locator('[data-dialog="whats-new"]');
    const version = news.locator('[data-version]');
    await version.waitFor({ timeout: PAGE_MS });
    const desks = await page.evaluate(() => window.molvane.invoke('app_version'));
    const lines = await news.locator('[data-news] li').allInnerTexts();
    check(
      (await version.getAttribute('data-version')) === desks &&
        (await version.innerText()).includes(desks) &&
        lines.length >= 3 &&
        lines.every((l) => l.trim().length > 10),
      `[${lang}] What's New shows version ${desks} and ${lines.length} lines of news`,
    );
    check((await news.locator('h2').innerText()) === t.whatsNew, `[${lang}] its title is "${t.whatsNew}"`);
    await shoot('whatsnew');
    await page.keyboard.press('Escape');
    await news.waitFor({ state: 'detached', timeout: PAGE_MS });

    // Opened: the page says where it went.
    await run(t.site);
    const note = page.locator('[data-banner="action-note"]');
    await note.waitFor({ timeout: PAGE_MS });
    const said = await note.innerText();
    check(
      said.includes('https://molvane.app') && said.includes(t.opening),
      `[${lang}] the website is handed to the browser and the page says so: ${said.replace(/\s+/g, ' ')}`,
    );
    await note.locator('button').click();

    // No browser took it: the address is shown to copy, with the reason in words.
    await page.route('**/invoke', (route) =>
      route.request().postDataJSON()?.cmd === 'open_site'
        ? route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({
              ok: true,
              value: { url: 'https://molvane.app', opened: false, reason: 'xdg-open: not found' },
            }),
          })
        : route.fallback(),
    );
    await run(t.site);
    const site = page.locator('[data-dialog="site"]');
    await site.waitFor({ timeout: PAGE_MS });
    const address = await site.locator('[data-link="site"] input').inputValue();
    const words = await site.locator('[data-site-refused]').innerText();
    check(
      address === 'https://molvane.app' &&
        !words.includes('xdg-open') &&
        (await site.locator('[data-action="copy-site"]').count()) === 1,
      `[${lang}] without a browser the address is shown to copy: "${words}"`,
    );
    await shoot('site-refused');
    await page.unroute('**/invoke');
    await page.keyboard.press('Escape');
    await site.waitFor({ state: 'detached', timeout: PAGE_MS });

    check(
      problems.length === 0,
      `[${lang}] the Help entries load cleanly${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
  }
}
