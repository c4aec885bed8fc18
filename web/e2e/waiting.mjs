// What waits on the owner, answered from the Command Room's right panel: a member's tool request
// (denied with a note, then allowed for always), and what the desk tells the page about a project
// folder that is gone and a settings file it could not read.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { thaiNotCovered } from './glyphs.mjs';
import { crewReply, withRoom } from './truth.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const T = {
  en: {
    waiting: 'Waiting for you',
    approvals: 'Approvals',
    asks: 'asks to use Bash',
    missing: 'Folder missing',
    waitsForYou: 'Waits for you',
    pending: 'Waiting for your approval',
    denied: 'Denied: {note}',
  },
  th: {
    waiting: 'รอคุณอยู่',
    approvals: 'คำขออนุญาต',
    asks: 'ขออนุญาตใช้ Bash',
    missing: 'ไม่พบโฟลเดอร์',
    waitsForYou: 'รอคุณอยู่',
    pending: 'รอคุณอนุมัติ',
    denied: 'ไม่อนุญาต: {note}',
  },
};

// A desk whose Claude stand-in asks for `command` through the crew server on its first message.
async function askFlow(browser, desk, lang, tools, command, flow) {
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => {
      const call = { agent: 'lead', name: 'approve', arguments: { tool_name: 'Bash', input: { command } } };
      return { FAKE_CLAUDE_MCP_CALL: JSON.stringify(call) };
    },
    async (page, { lead, dataDir, fakeDir }) => {
      const box = page.locator('.composer-input');
      await box.fill('Run the tests please');
      await box.press('Enter');
      const answered = () => crewReply(fakeDir);
      await flow(page, { answered, dataDir, lead });
    },
  );
}

// The answer the agent program got back from the permission tool.
function decisionOf(reply) {
  const text = reply?.result?.content?.[0]?.text ?? '';
  try {
    return JSON.parse(text);
  } catch {
    return { raw: text };
  }
}

export async function runWaiting(browser, desk, lang, tools) {
  const { check, shoot, startDesk, openPage, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => shoot(page, name, lang);

  // Denied with a note: the member's agent receives the note as the reason.
  await askFlow(browser, desk, lang, tools, 'npm test && rm -rf build', async (page, { answered, lead }) => {
    const card = page.locator('.waiting [data-approval]');
    await card.waitFor({ timeout: PAGE_MS });
    // The panel's heading is shown in capitals; its words are what matter.
    const text = (await page.locator('.waiting').innerText()).toLowerCase();
    check(
      text.includes(t.waiting.toLowerCase()) &&
        text.includes(t.asks.toLowerCase()) &&
        text.includes('npm test && rm -rf build'),
      `[${lang}] the request shows in the right panel with its whole command`,
    );
    check((await card.locator('[data-always]').count()) === 0, `[${lang}] a chained command offers no "always" rule`);
    // The member is held by the request: it waits for the owner, and the stream says what it asks.
    const row = page.locator(`.side-member[data-member="${lead.id}"][data-waits="yes"] .side-member-state`);
    await row.waitFor({ timeout: PAGE_MS });
    check((await row.innerText()) === t.waitsForYou, `[${lang}] the side list shows the member as "${t.waitsForYou}"`);
    const ask = page.locator('.stream [data-kind="approval"]');
    await ask.locator('[data-decision="waiting"]').waitFor({ timeout: PAGE_MS });
    const asked = await ask.innerText();
    check(
      (await ask.count()) === 1 &&
        asked.includes(t.asks) &&
        asked.includes('npm test && rm -rf build') &&
        asked.includes(t.pending),
      `[${lang}] the stream shows the request once, with its command, waiting: "${asked}"`,
    );
    await shot(page, 'approval');
    await card.locator('[data-decide="note"]').click();
    await card.locator('textarea').fill('Do not delete the build folder');
    await card.locator('button[type="submit"]').click();
    await card.waitFor({ state: 'detached', timeout: PAGE_MS });
    const reply = await until(answered, PAGE_MS);
    const decision = decisionOf(reply);
    check(
      decision.behavior === 'deny' && decision.message === 'Do not delete the build folder',
      `[${lang}] the agent is told no, with the owner's note (${JSON.stringify(decision)})`,
    );
    const denied = t.denied.replace('{note}', 'Do not delete the build folder');
    await ask.locator('[data-decision="denied"]', { hasText: denied }).waitFor({ timeout: PAGE_MS });
    check((await ask.count()) === 1, `[${lang}] the stream's one row of the request now says "${denied}"`);
  });

  // Always allowed: the rule lands in the member's allowed tools and the call goes ahead.
  await askFlow(browser, desk, lang, tools, 'npm test -- --watch', async (page, { answered, dataDir, lead }) => {
    const card = page.locator('.waiting [data-approval]');
    await card.waitFor({ timeout: PAGE_MS });
    await card.locator('[data-always="Bash(npm test:*)"]').click();
    await card.waitFor({ state: 'detached', timeout: PAGE_MS });
    const decision = decisionOf(await until(answered, PAGE_MS));
    check(decision.behavior === 'allow', `[${lang}] "always" lets the call go ahead`);
    const saved = await until(() => {
      const config = JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
      const rules = config.teams[0].agents.find((a) => a.id === lead.id)?.allowed_tools ?? [];
      return rules.includes('Bash(npm test:*)') ? rules : null;
    }, PAGE_MS);
    check(saved !== null, `[${lang}] "always" saves the rule Bash(npm test:*) for the member`);
    check((await page.locator('.waiting').count()) === 0, `[${lang}] with nothing left waiting the panel goes away`);
  });

  // A folder that is gone, and a settings file that could not be read.
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const running = startDesk(desk, fixture);
  try {
    const { context, page } = await openPage(browser, await running.url);
    await page
      .locator(`article[data-project="${fixture.teams[0].id}"] .badge-missing`, { hasText: t.missing })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a project whose folder is gone says so on its card`);
    if (lang === 'th') {
      const wrong = await thaiNotCovered(page);
      check(
        wrong.length === 0,
        `[th] every Thai text on All Projects is drawn in the page's Thai font ${wrong.join('; ')}`,
      );
    }
    await page.locator(`article[data-project="${fixture.teams[0].id}"] .card-open`).click();
    await page.locator('[data-notice="folder-missing"]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-notice="folder-missing"]').innerText()).includes(fixture.teams[0].cwd),
      `[${lang}] the room names the missing folder`,
    );
    if (lang === 'th') {
      const wrong = await thaiNotCovered(page);
      check(
        wrong.length === 0,
        `[th] every Thai text in the room is drawn in the page's Thai font ${wrong.join('; ')}`,
      );
    }
    await shot(page, 'folder-missing');
    await context.close();
  } finally {
    await running.stop();
  }

  // The saved language went with the damaged file: the desk speaks the system's language.
  const system =
    lang === 'th'
      ? { LANG: 'th_TH.UTF-8', LC_ALL: undefined, LC_MESSAGES: undefined }
      : { LANG: 'en_US.UTF-8', LC_ALL: undefined, LC_MESSAGES: undefined };
  const broken = startDesk(desk, null, system, '{"teams": [ broken');
  try {
    const { context, page } = await openPage(browser, await broken.url);
    const banner = page.locator('[data-banner="config-kept"]');
    await banner.waitFor({ timeout: PAGE_MS });
    await shot(page, 'config-kept');
    const text = await banner.innerText();
    check(text.includes('config.broken-'), `[${lang}] a settings file set aside is shown with where it was kept`);
    await banner.getByRole('button').click();
    await banner.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.reload({ waitUntil: 'load' });
    await page.locator('.topbar').waitFor({ timeout: PAGE_MS });
    check((await banner.count()) === 0, `[${lang}] once read, the banner stays away`);
    await context.close();
  } finally {
    await broken.stop();
  }
}
