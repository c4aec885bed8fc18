// "Own workspace" on a project without git: the refusal names the real place (Code → Git → Start a
// repository) and offers a button that goes there, and the repository can be started from it.
import { addMember } from './desk.mjs';
import { withRoom } from './truth.mjs';

const T = {
  en: { where: 'Code → Git → Start a repository', open: 'Open Code → Git' },
  th: { where: 'โค้ด → Git → เริ่ม repository', open: 'เปิด โค้ด → Git' },
};

export async function runNoGit(browser, desk, lang, tools) {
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
      await page.locator('.composer-input').waitFor({ timeout: PAGE_MS });
      const { settings, member } = await addMember(page, { name: 'Nia', provider: 'claude', isolated: true });
      const refusal = member.locator('[role="alert"]');
      await refusal.waitFor({ timeout: PAGE_MS });
      const said = await refusal.innerText();
      check(said.includes(t.where), `[${lang}] the refusal names where to start a repository: "${said}"`);
      check(!said.includes('moving machines'), `[${lang}] the refusal names no page that does not exist`);
      const go = refusal.locator('[data-action="open-git"]');
      await go.waitFor({ timeout: PAGE_MS });
      check((await go.innerText()).trim() === t.open, `[${lang}] the refusal offers "${t.open}"`);
      await shot(page, 'nogit-refusal');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'nogit-refusal-700');
      await page.setViewportSize({ width: 1280, height: 800 });

      await go.click();
      await member.waitFor({ state: 'detached', timeout: PAGE_MS });
      await settings.waitFor({ state: 'detached', timeout: PAGE_MS });
      const init = page.locator('[data-panel="git"] [data-action="git-init"]');
      await init.waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the button shows ${team.name}'s Code → Git with "Start a repository"`);
      await shot(page, 'nogit-git');
      await init.click();
      await page.locator('[data-panel="git"] [data-git-state]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the repository is started from there`);
    },
  );
}
