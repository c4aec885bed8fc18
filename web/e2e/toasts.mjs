// The notice centre: a member's request and another's question come as toasts that never cover an
// open dialog, speak the page's language after a switch, and go once each is answered; what is still
// open is listed behind the top bar's count.
import { withRoom } from './truth.mjs';

const T = {
  en: { asks: 'Pim asks to use Bash', question: 'Korn asks you: Which database?', other: 'th' },
  th: { asks: 'Pim ขออนุญาตใช้ Bash', question: 'Korn ถามคุณ: Which database?', other: 'en' },
};
const OTHER = {
  en: { asks: 'Pim asks to use Bash' },
  th: { asks: 'Pim ขออนุญาตใช้ Bash' },
};

const CALLS = [
  { agent: 'lead', name: 'approve', arguments: { tool_name: 'Bash', input: { command: 'npm test' } } },
  {
    agent: 'api',
    name: 'ask_owner',
    arguments: { questions: [{ question: 'Which database?', options: [{ label: 'SQLite' }, { label: 'Postgres' }] }] },
  },
];

// Whether any toast is drawn over by what stands at its middle: true when something else is on top.
async function toastsCovered(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('.owner-notices [data-notice="say"]')].map((el) => {
      const r = el.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return !el.contains(top);
    }),
  );
}

async function setLang(page, lang) {
  await page.evaluate(async (lang) => {
    const { config } = await window.molvane.invoke('get_state');
    config.settings.lang = lang;
    await window.molvane.invoke('save_config', { config });
  }, lang);
}

export async function runToasts(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({ FAKE_CLAUDE_MCP_CALL: JSON.stringify(CALLS) }),
    async (page) => {
      const toasts = page.locator('.owner-notices [data-notice="say"]');
      const count = page.locator('[data-action="notices"] .notice-centre-count');
      const box = page.locator('.composer-input');
      await page.locator('.side-member[data-member="lead"]').click();
      await box.fill('Run the tests please');
      await box.press('Enter');
      await toasts.filter({ hasText: t.asks }).waitFor({ timeout: PAGE_MS });
      check((await count.innerText()) === '1', `[${lang}] the request comes as a toast and the centre counts 1`);
      await shot(page, 'toast-approval');

      // A dialog stands over the toasts, and the centre's list is not drawn over it.
      await page.locator('[data-action="notices"]').click();
      await page.locator('.notice-centre-panel [data-notice="say"]', { hasText: t.asks }).waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the centre lists the open request`);
      await shot(page, 'toast-centre');
      // Opened from a shortcut or the menu, the dialog comes while the list is open.
      await page.locator('[data-action="project-settings"]').first().dispatchEvent('click');
      await page.locator('.dialog').waitFor({ timeout: PAGE_MS });
      const covered = await toastsCovered(page);
      check(
        covered.length > 0 && covered.every(Boolean) && !(await page.locator('.notice-centre-panel').isVisible()),
        `[${lang}] no toast and no list of the centre covers the open dialog`,
      );
      await shot(page, 'toast-dialog');
      await page.keyboard.press('Escape');
      await page.locator('.dialog').waitFor({ state: 'detached', timeout: PAGE_MS });

      // The toast follows a language change.
      await setLang(page, t.other);
      await toasts.filter({ hasText: OTHER[t.other].asks }).waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] after the switch to ${t.other} the toast reads "${OTHER[t.other].asks}"`);
      await setLang(page, lang);
      await toasts.filter({ hasText: t.asks }).waitFor({ timeout: PAGE_MS });

      // Answered, the request's toast goes.
      await page.locator('.waiting [data-approval] [data-decide="allow"]').click();
      await toasts.filter({ hasText: t.asks }).waitFor({ state: 'detached', timeout: PAGE_MS });
      check(true, `[${lang}] once allowed, the request's toast goes`);

      // Another member's question, answered in the right panel.
      await page.locator(`.side-member[data-member="api"]`).click();
      await box.fill('Set up the data layer');
      await box.press('Enter');
      await toasts.filter({ hasText: t.question }).waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the question comes as a toast`);
      const card = page.locator('.waiting [data-question]');
      await card.locator('.waiting-option').first().click();
      await card.locator('[data-answer]').click();
      await card.waitFor({ state: 'detached', timeout: PAGE_MS });
      await toasts.filter({ hasText: t.question }).waitFor({ state: 'detached', timeout: PAGE_MS });
      const left = await page.locator('[data-notice="say"]').allInnerTexts();
      check(
        !left.some((s) => s.includes(t.asks) || s.includes(t.question)),
        `[${lang}] after one approval and one question answered no notice of either is left (${left.join(' | ')})`,
      );
      await shot(page, 'toast-answered');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'toast-answered-700');
    },
    {
      // Korn on the Claude stand-in too, and the boss: only the boss asks the owner.
      edit: (fixture) => {
        fixture.teams[0].agents.find((a) => a.id === 'api').provider = 'claude';
        fixture.teams[0].boss_id = 'api';
      },
    },
  );
}
