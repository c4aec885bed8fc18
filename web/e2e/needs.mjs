// What needs the owner is counted once: two members stopped on an error read "Needs you" in the
// side list, on the project card and on the Dashboard, and the Dashboard, the window title and the
// status dot all count two.
import { failingTurn, withRoom } from './truth.mjs';

const T = {
  en: { needs: 'Needs you', waits: 'Waits for you (2)', idle: 'Idle' },
  th: { needs: 'รอคุณดู', waits: 'รอคุณอยู่ (2)', idle: 'ว่าง' },
  ar: { needs: 'يحتاج إليك', waits: 'في انتظارك (2)', idle: 'خامل' },
};

export async function runNeeds(browser, desk, lang, tools) {
  const { check, openPage, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    failingTurn,
    async (page, { team, lead }) => {
      const other = team.agents.find((a) => a.id === 'api');
      const box = page.locator('.composer-input');
      // Each member's turn fails: the boss first, then the one picked in the list.
      for (const member of [lead, other]) {
        await page.locator(`.side-member[data-member="${member.id}"]`).click();
        await box.fill(`Start on the login form, ${member.name}`);
        await box.press('Enter');
        await page
          .locator(`.side-member[data-member="${member.id}"][data-attention="error"]`, { hasText: t.needs })
          .waitFor({ timeout: PAGE_MS });
      }
      check(true, `[${lang}] both members read "${t.needs}" in the side list`);
      await page.waitForFunction((want) => document.title.startsWith(want), t.waits, { timeout: PAGE_MS });
      check(true, `[${lang}] the window title counts two: ${await page.title()}`);
      await shot(page, 'needs-room');

      await page.locator('[data-view="home"]').click();
      for (const member of [lead, other])
        await page
          .locator(`article[data-project="${team.id}"] [data-member="${member.id}"][data-attention="error"]`)
          .waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the project card marks both`);
      check((await page.title()).startsWith(t.waits), `[${lang}] All Projects keeps the count in the title`);

      await page.locator('[data-view="orbit"]').click();
      const count = page.locator('[data-panel="alerts"] .alerts-count');
      await count.waitFor({ timeout: PAGE_MS });
      check((await count.innerText()).trim() === '2', `[${lang}] the Dashboard counts two that need the owner`);
      const errors = page.locator('[data-panel="alerts"] [data-alert="error"]');
      check((await errors.count()) === 2, `[${lang}] the Dashboard lists both stopped members`);
      for (const member of [lead, other]) {
        const row = page.locator(`[data-dash-project="${team.id}"] [data-member="${member.id}"]`);
        await row.and(page.locator('[data-attention="error"]')).waitFor({ timeout: PAGE_MS });
        check(!(await row.innerText()).includes(t.idle), `[${lang}] the Dashboard shows ${member.name} not as idle`);
      }
      check((await page.title()).startsWith(t.waits), `[${lang}] the Dashboard keeps the count in the title`);
      await shot(page, 'needs-dashboard');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'needs-dashboard-700');
      await errors.first().locator('[data-open-room]').click();
      await page.locator('.composer-input').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] an error alert opens the room`);

      const dot = await openPage(browser, `${page.url()}&view=dot`);
      await dot.page.locator('.dot-face[data-need="2"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the status dot counts two`);
      await dot.context.close();
    },
    {
      // Two members on the Claude stand-in, so both turns fail the same way.
      edit: (fixture) => {
        fixture.teams[0].agents.find((a) => a.id === 'api').provider = 'claude';
      },
    },
  );
}
