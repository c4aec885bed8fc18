// The composer's "To" is the owner's choice per project: it stays through a switch of view or of
// project, so a message meant for one member never reaches another; a member taken out of the
// project gives way to the boss, and the composer shows it.
import { withRoom } from './truth.mjs';

export async function runRecipient(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const shot = (page, name) => tools.shoot(page, name, lang);
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({ FAKE_CLAUDE_WAIT: '0' }),
    async (page, { team, lead, fixture }) => {
      const korn = team.agents.find((a) => a.id === 'api');
      const to = page.locator('.composer .target-select');
      await to.waitFor({ timeout: PAGE_MS });
      check((await to.inputValue()) === lead.id, `[${lang}] the composer starts on the boss`);
      await to.selectOption(korn.id);

      // Away to the Dashboard and to the other project, and back.
      await page.locator('[data-view="orbit"]').click();
      await page.locator('[data-panel="alerts"]').waitFor({ timeout: PAGE_MS });
      await page.locator('[data-view="chat"]').click();
      await page.locator(`.side-project-button[data-project="${fixture.teams[1].id}"]`).click();
      await page.locator(`.side-project-button[data-project="${team.id}"]`).click();
      await to.waitFor({ timeout: PAGE_MS });
      check(
        (await to.inputValue()) === korn.id,
        `[${lang}] after a view and a project switch the composer still writes to ${korn.name}`,
      );
      const box = page.locator('.composer-input');
      await box.fill('Please check the payment form');
      await box.press('Enter');
      const sent = page.locator('[data-kind="user"]', { hasText: 'Please check the payment form' });
      await sent.waitFor({ timeout: PAGE_MS });
      check((await sent.innerText()).includes(korn.name), `[${lang}] the message went to ${korn.name}`);
      await shot(page, 'recipient');

      // Korn leaves the project: the composer falls back to the boss and shows it.
      await page.evaluate(async (id) => {
        const { config } = await window.molvane.invoke('get_state');
        config.teams[0].agents = config.teams[0].agents.filter((a) => a.id !== id);
        await window.molvane.invoke('save_config', { config });
      }, korn.id);
      await page.locator(`.side-member[data-member="${korn.id}"]`).waitFor({ state: 'detached', timeout: PAGE_MS });
      check((await to.inputValue()) === lead.id, `[${lang}] with ${korn.name} gone the composer shows the boss`);
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'recipient-700');
    },
    {
      edit: (fixture) => {
        fixture.teams[0].agents.find((a) => a.id === 'api').provider = 'claude';
      },
    },
  );
}
