// A member whose agent program is not on this computer: marked on its project card, in the side
// list and among the project's members before its first message; its turn ends once with what is
// missing and the two ways out (install it, set its path), and the team doctor lists it.
import { withRoom } from './truth.mjs';

const T = {
  en: { mark: 'Not installed', said: 'codex is not installed', sent: 'Sent to Korn' },
  th: { mark: 'ยังไม่ได้ติดตั้ง', said: 'ยังไม่ได้ติดตั้ง codex', sent: 'ส่งให้ Korn' },
};

export async function runMissing(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({}),
    async (page, { team }) => {
      const korn = team.agents.find((a) => a.id === 'api');
      const card = page.locator(`article[data-project="${team.id}"] [data-member="api"][data-missing="yes"]`);
      await card.waitFor({ timeout: PAGE_MS });
      check((await card.innerText()).includes(t.mark), `[${lang}] the project card marks Korn "${t.mark}"`);
      check(
        (await page.locator(`article[data-project="${team.id}"] [data-missing="yes"]`).count()) === 1,
        `[${lang}] only the member whose program is missing is marked`,
      );
      await shot(page, 'missing-card');

      // The Dashboard marks it too, rather than calling it idle.
      await page.keyboard.press('Control+2');
      const dash = page.locator(`[data-dash-project="${team.id}"] [data-member="api"][data-missing="yes"]`);
      await dash.waitFor({ timeout: PAGE_MS });
      check((await dash.innerText()).includes(t.mark), `[${lang}] the Dashboard marks Korn "${t.mark}"`);
      await page.locator('[data-view="home"]').click();

      await page.locator(`article[data-project="${team.id}"] .card-open`).click();
      const side = page.locator('.side-member[data-member="api"][data-missing="yes"]');
      await side.waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the side list marks Korn before its first message`);
      await page.locator('[data-action="project-settings"]').first().click();
      const settings = page.locator('[data-dialog="project-settings"]');
      await settings.getByRole('button', { name: lang === 'th' ? 'สมาชิก' : 'Members', exact: true }).click();
      await settings.locator('.member-line[data-member="api"][data-missing="yes"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the project's member list marks Korn`);
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

      // Its turn ends once, saying what is missing, with the two ways out.
      await side.click();
      const box = page.locator('.composer-input');
      await box.fill('Set up the data layer');
      await box.press('Enter');
      const error = page.locator('.stream [data-kind="error"]');
      await error.locator('[data-missing-program="codex"]').waitFor({ timeout: PAGE_MS });
      await page.locator(`.side-member[data-member="api"][data-state="idle"]`).waitFor({ timeout: PAGE_MS });
      const stream = await page.locator('.stream').innerText();
      check(
        (await error.count()) === 1 && (await error.innerText()).includes(t.said),
        `[${lang}] the turn ends once with "${t.said}"`,
      );
      check(
        (await error.locator('[data-action="program-install"]').count()) === 1 &&
          (await error.locator('[data-action="program-path"]').count()) === 1,
        `[${lang}] it offers to install Codex and to set its path`,
      );
      check(
        stream.split(t.sent).length - 1 === 1 && !/update (the ChatGPT app or )?Codex/.test(stream),
        `[${lang}] one "${t.sent}" row and no advice to update Codex`,
      );
      await shot(page, 'missing-turn');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'missing-turn-700');
      await page.setViewportSize({ width: 1280, height: 800 });

      await error.locator('[data-action="program-path"]').click();
      const app = page.locator('[data-dialog="app-settings"]');
      await app.waitFor({ timeout: PAGE_MS });
      check(
        await app.locator('[data-path="codex"]').evaluate((el) => el === document.activeElement),
        `[${lang}] "Set path" opens Settings at Codex's path field`,
      );
      await page.keyboard.press('Escape');

      const rows = await page.evaluate((id) => window.molvane.invoke('doctor_scan', { team: id }), team.id);
      const row = rows.find((r) => r.kind === 'missing_program');
      check(
        row?.member === 'api' && row?.title === t.said && rows.filter((r) => r.kind === 'missing_program').length === 1,
        `[${lang}] the team doctor lists ${korn.name}: ${JSON.stringify(row)}`,
      );
    },
    {
      stayHome: true,
      // The Claude stand-in is found; no Codex is on the PATH the desk searches.
      edit: (fixture) => {
        fixture.settings.codex_path = 'codex';
        fixture.teams[0].agents.find((a) => a.id === 'ui').provider = 'claude';
      },
    },
  );
}
