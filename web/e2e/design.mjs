// Plans and designs in the Design view: the boss's plan proposal (the Claude stand-in calls
// propose_plan through the crew server) shows with its tasks, Approve puts them on the board and the
// kept document then reads "Approved"; an earlier design document shows its screens' change marks.
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pressUntil, until } from './desk.mjs';
import { crewReply, withRoom } from './truth.mjs';

const T = {
  en: {
    design: 'Design',
    approved: 'Approved',
    changes: 'Changes asked',
    title: 'Checkout page',
    plan: 'Customers pay by **card** at the end of the cart.\n\n1. A card form\n2. A receipt by email',
    tasks: ['Card form', 'Receipt email'],
    screen: 'Login screens',
    mark: 'Refresh button',
  },
  th: {
    design: 'ออกแบบ',
    approved: 'อนุมัติแล้ว',
    changes: 'ขอแก้แล้ว',
    title: 'หน้าชำระเงิน',
    plan: 'ลูกค้าจ่ายด้วย**บัตร**ตอนท้ายตะกร้า\n\n1. ฟอร์มบัตร\n2. ใบเสร็จทางอีเมล',
    tasks: ['ฟอร์มบัตร', 'ส่งใบเสร็จทางอีเมล'],
    screen: 'หน้าจอเข้าสู่ระบบ',
    mark: 'ปุ่มรีเฟรช',
  },
};

// An earlier design proposal the owner sent back, and the marks listed on one of its screens.
function seedDesign(project, t) {
  mkdirSync(join(project, '.molvane', 'designs'), { recursive: true });
  mkdirSync(join(project, 'design', 'screens'), { recursive: true });
  writeFileSync(join(project, 'design', 'screens', 'main.html'), '<!doctype html><button id="refresh">⟳</button>\n');
  writeFileSync(
    join(project, '.molvane', 'designs', '2026-03-01-login-screens.md'),
    `# ${t.screen}\n\n_Designed by Mali · 2026-03-01_\n\nCalm colours.\n\n## Screens (2)\n\n- design/screens/main.html\n- design/screens/signup.html\n\n---\n✏️ The owner asked for changes: a bigger refresh button\n`,
  );
  const mark = { title: t.mark, before: 'A small text link', now: 'A round button at the top right', part: '#refresh' };
  const changes = { 'main.html': { against: 'live page of 1 March', by: 'Mali', at: Date.UTC(2026, 2, 1), items: [mark, { title: 'Total', before: '', now: 'Shown in bold', part: '.total' }] } };
  writeFileSync(join(project, 'design', 'screens', 'changes.json'), `${JSON.stringify(changes, null, 2)}\n`);
}

export async function runDesign(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => {
      const tasks = [{ title: t.tasks[0], detail: 'Validate the number', assignee: 'Pim' }, { title: t.tasks[1] }];
      const call = { agent: 'lead', name: 'propose_plan', arguments: { title: t.title, plan: t.plan, tasks } };
      return { FAKE_CLAUDE_MCP_CALL: JSON.stringify(call) };
    },
    async (page, { team, dataDir, fakeDir }) => {
      seedDesign(team.cwd, t);
      const box = page.locator('.composer-input');
      await box.fill('Plan the checkout please');
      await box.press('Enter');

      // The room's question card names the plan and leads to the Design view.
      const asked = page.locator('.waiting [data-question][data-proposal="plan"]');
      await asked.waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the plan waits in the room's right panel, marked as a plan`);
      const heading = page.getByRole('heading', { name: t.design, level: 1 });
      await asked.locator('[data-action="open-design"]').click();
      await heading.waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] its link opens the ${t.design} view`);
      await page.keyboard.press('Control+1');
      await heading.waitFor({ state: 'detached', timeout: PAGE_MS });
      check(await pressUntil(page, 'Control+7', heading, PAGE_MS), `[${lang}] Ctrl+7 opens the ${t.design} view`);

      const card = page.locator('[data-panel="pending"] [data-proposal][data-kind="plan"]');
      await card.waitFor({ timeout: PAGE_MS });
      const cardText = await card.innerText();
      check(cardText.includes(t.title) && cardText.includes('Pim') && t.tasks.every((x) => cardText.includes(x)), `[${lang}] the proposal shows its title, proposer and tasks`);
      check((await card.locator('.md strong').innerText()) === (lang === 'th' ? 'บัตร' : 'card'), `[${lang}] the plan text is drawn as Markdown`);
      const pending = page.locator('[data-panel="documents"] [data-doc^=".molvane/plans/"]');
      await pending.waitFor({ timeout: PAGE_MS });
      check((await pending.getAttribute('data-decision')) === 'waiting', `[${lang}] the plan's document is listed, waiting`);
      const seeded = page.locator('[data-doc=".molvane/designs/2026-03-01-login-screens.md"]');
      check((await seeded.getAttribute('data-decision')) === 'changes', `[${lang}] the earlier design reads "${t.changes}" from its footer`);
      await tools.shoot(page, 'design', lang);

      await card.locator('[data-action="approve"]').click();
      await card.waitFor({ state: 'detached', timeout: PAGE_MS });
      const reply = await until(() => crewReply(fakeDir), PAGE_MS);
      const answer = reply?.result?.content?.[0]?.text ?? '';
      check(!reply?.result?.isError && answer.includes('.molvane/plans/'), `[${lang}] the boss hears the plan was approved: "${answer.split('\n')[0]}"`);
      const board = await until(() => {
        const file = join(dataDir, 'boards', `${team.id}.json`);
        const tasks = existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')).tasks ?? [] : [];
        return t.tasks.every((x) => tasks.some((task) => task.title === x)) ? tasks : null;
      }, PAGE_MS);
      check(board !== null, `[${lang}] approval puts the plan's ${t.tasks.length} tasks on the board`);
      await page.locator('[data-panel="documents"] [data-doc^=".molvane/plans/"][data-decision="approved"]').waitFor({ timeout: PAGE_MS });
      const open = page.locator('[data-document^=".molvane/plans/"][data-decision="approved"]');
      await open.waitFor({ timeout: PAGE_MS });
      check((await open.innerText()).includes(t.approved), `[${lang}] the plan's document now shows "${t.approved}"`);

      // The earlier design, opened: its screens with the numbered marks from changes.json.
      await seeded.click();
      const screen = page.locator('[data-document=".molvane/designs/2026-03-01-login-screens.md"] [data-screen="main.html"]');
      await screen.waitFor({ timeout: PAGE_MS });
      const first = await screen.locator('[data-mark="1"]').innerText();
      check(first.includes(t.mark) && first.includes('A round button at the top right') && first.includes('#refresh'), `[${lang}] the screen shows mark 1 with what it was, is and where`);
      check((await screen.locator('[data-mark]').count()) === 2, `[${lang}] both marks are numbered`);
      check(
        (await page.locator('[data-document] [data-screen="signup.html"]').innerText()).length > 0,
        `[${lang}] a screen without listed changes is named too`,
      );
    },
  );
}
