// Live text and times: a stand-in agent writes one piece of its reply and goes quiet; the piece
// shows while it waits, and the member reads how long it has been working, counting up.
import { existsSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { withRoom } from './truth.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(resolve(here, '..', '..'), 'tests', 'fakes');

const T = {
  en: { working: /^Working for (\d+)s$/ },
  th: { working: /^ทำงานมา (\d+) วิ$/ },
};

export async function runLive(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({
      FAKE_CLAUDE_SCRIPT: join(fakes, 'claude', 'live-piece.jsonl'),
      FAKE_CLAUDE_THEN: join(fakes, 'claude', 'live-rest.jsonl'),
    }),
    async (page, { lead, fakeDir }) => {
      const box = page.locator('.composer-input');
      await box.fill('Have a look at the code');
      await box.press('Enter');
      // The agent waits for "go" after its pieces: what shows now came without a next piece.
      const live = page.locator(`.said-live[data-live="${lead.id}"] .live-text`, { hasText: 'Reading the code' });
      await live.waitFor({ timeout: PAGE_MS });
      check(!existsSync(join(fakeDir, 'go')), `[${lang}] the streamed piece shows while the agent is still quiet`);
      const state = page.locator(`.side-member[data-member="${lead.id}"] .side-member-state`);
      const seconds = async () => Number(t.working.exec((await state.innerText()).trim())?.[1] ?? -1);
      const first = await until(async () => ((await seconds()) >= 0 ? seconds() : null), PAGE_MS);
      check(first !== null, `[${lang}] the working member reads how long it has worked: "${await state.innerText()}"`);
      const later = await until(async () => ((await seconds()) > first ? seconds() : null), PAGE_MS);
      check(later !== null, `[${lang}] the working time counts up (${first}s, then ${later}s)`);
      await tools.shoot(page, 'live-working', lang);
      writeFileSync(join(fakeDir, 'go'), 'go');
      await page.locator('.stream', { hasText: 'Reading the code.' }).waitFor({ timeout: PAGE_MS });
      await page.locator(`.side-member[data-member="${lead.id}"][data-state="idle"]`).waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the reply lands and the member is idle again`);
    },
  );
}
