// The quick bar and the status dot against the desk: a line written in the quick bar reaches the
// member's agent, the dot turns to working and counts the request waiting for the owner, and the
// bar's "open" brings the main page to the project's Command Room.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { withRoom } from './truth.mjs';
import { until } from './desk.mjs';

const T = {
  en: {
    message: 'Please check the checkout page',
    boss: 'Boss',
    working: 'Working',
    waits: '1 thing waits for you',
    room: 'Command Room',
    waitsForYou: 'Waits for you',
  },
  th: {
    message: 'ช่วยตรวจหน้าชำระเงินหน่อย',
    boss: 'หัวหน้า',
    working: 'กำลังทำงาน',
    waits: 'มี 1 เรื่องรอคุณอยู่',
    room: 'ห้องสั่งงาน',
    waitsForYou: 'รอคุณอยู่',
  },
};

export async function runSummon(browser, desk, lang, tools) {
  const { check, openPage, shoot, PAGE_MS } = tools;
  const t = T[lang];
  // The boss's agent asks to run a command on its first message: a turn at work and a request waiting.
  const env = () => ({
    FAKE_CLAUDE_MCP_CALL: JSON.stringify({
      agent: 'lead',
      name: 'approve',
      arguments: { tool_name: 'Bash', input: { command: 'npm test' } },
    }),
  });
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    env,
    async (main, { team, lead, fixture, fakeDir }) => {
      const other = fixture.teams[1];
      // The main page's address carries the run's token; each small window opens at its own size.
      const url = main.url();
      const contexts = [];
      const open = async (view, size) => {
        const opened = await openPage(browser, `${url}&view=${view}`);
        contexts.push(opened.context);
        await opened.page.setViewportSize(size);
        return opened;
      };
      await main.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
      const dot = await open('dot', { width: 56, height: 56 });
      const face = dot.page.locator('.dot-face');
      await dot.page.locator('.dot-face[data-tone="idle"][data-need="0"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the dot starts idle with nothing waiting`);

      const quick = await open('quick', { width: 640, height: 150 });
      const box = quick.page.locator('.quick-input');
      await box.waitFor({ timeout: PAGE_MS });
      await quick.page.locator('[data-pick="team"]').selectOption(other.id);
      await quick.page.locator('[data-pick="team"]').selectOption(team.id);
      const agent = await quick.page.locator('[data-pick="agent"]').inputValue();
      const agentText = await quick.page.locator('[data-pick="agent"] option:checked').innerText();
      check(
        agent === lead.id && agentText.includes(t.boss),
        `[${lang}] picking the project aims the message at its boss (${agentText})`,
      );
      await box.fill(t.message);
      await shoot(quick.page, 'quick', lang);
      await box.press('Enter');
      const got = await until(
        () => existsSync(join(fakeDir, 'stdin')) && readFileSync(join(fakeDir, 'stdin'), 'utf8').includes(t.message),
        PAGE_MS,
      );
      check(got, `[${lang}] the line sent from the quick bar reaches the boss's agent`);
      check((await box.inputValue()) === '', `[${lang}] the box is empty again after sending`);

      await dot.page.locator('.dot-face[data-working="yes"][data-need="1"]').waitFor({ timeout: PAGE_MS });
      const label = await face.getAttribute('aria-label');
      check(
        label.includes(t.working) && label.includes(t.waits),
        `[${lang}] the dot shows the work and the request waiting: "${label}"`,
      );
      check((await dot.page.locator('.dot-badge').innerText()) === '1', `[${lang}] the dot's badge counts 1`);
      await shoot(dot.page, 'dot', lang);

      // All Projects, from the desk's live list: the member held by the request waits for the owner.
      const held = main.locator(
        `article[data-project="${team.id}"] li[data-member="${lead.id}"][data-waits="yes"] .member-state`,
      );
      await held.waitFor({ timeout: PAGE_MS });
      check(
        (await held.innerText()) === t.waitsForYou,
        `[${lang}] All Projects shows the member as "${t.waitsForYou}", not at work`,
      );
      check(
        (await main.title()).startsWith(`${t.waitsForYou} (1)`),
        `[${lang}] the window title counts the member waiting: "${await main.title()}"`,
      );
      await shoot(main, 'home-waits', lang);

      // Answered elsewhere, the count goes; the member stopped, the work does.
      await dot.page.evaluate(async () => {
        const { approvals } = await window.molvane.invoke('get_state');
        await window.molvane.invoke('resolve_approval', { id: approvals[0].id, decision: 'deny', note: '' });
      });
      await dot.page.locator('.dot-face[data-need="0"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the dot's count goes once the request is answered`);
      await main
        .locator(`article[data-project="${team.id}"] li[data-member="${lead.id}"][data-waits="yes"]`)
        .waitFor({ state: 'detached', timeout: PAGE_MS });
      check(
        !(await main.title()).includes(t.waitsForYou),
        `[${lang}] answered, the member no longer waits on All Projects nor in the title`,
      );
      await dot.page.evaluate(({ team, agent }) => window.molvane.invoke('stop_agent', { team, agent }), {
        team: team.id,
        agent: lead.id,
      });
      await dot.page.locator('.dot-face[data-working="no"][data-tone="idle"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the dot is idle again once the member stopped`);

      // "Open" on another project: the main page shows that project's Command Room.
      await quick.page.locator('[data-pick="team"]').selectOption(other.id);
      await quick.page.locator('[data-action="quick-open"]').click();
      await main
        .locator(`.side-project-button[data-project="${other.id}"][aria-current="page"]`)
        .waitFor({ timeout: PAGE_MS });
      await main.getByRole('heading', { name: other.name, level: 1 }).waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] "open" brings the main page to the ${t.room} of ${other.name}`);

      const problems = [...dot.problems, ...quick.problems];
      check(
        problems.length === 0,
        `[${lang}] no script errors in the small windows${problems.length ? `: ${problems.join('; ')}` : ''}`,
      );
      for (const c of contexts) await c.close();
    },
    { stayHome: true },
  );
}
