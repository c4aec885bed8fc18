// The views of the team's work against the desk: a task added for an idle member starts it, a card
// dragged to done lands there, a task that would wait on itself is refused in its form, a knowledge
// proposal is accepted, an MCP server is added with its secret kept out of the page and the file,
// and the Dashboard and Usage show what happened.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pressUntil, until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const T = {
  en: {
    tasks: 'Task Board',
    memory: 'Team memory',
    mcp: 'MCP Servers',
    dashboard: 'Dashboard',
    usage: 'Usage',
    untrusted: 'from the cloud, not trusted yet',
  },
  th: {
    tasks: 'บอร์ดงาน',
    memory: 'ความจำของทีม',
    mcp: 'MCP servers',
    dashboard: 'แดชบอร์ด',
    usage: 'การใช้งาน',
    untrusted: 'มาจากคลาวด์ ยังไม่ได้ไว้ใจ',
  },
};

export async function runWork(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const shot = (page, name) => shoot(page, name, lang);
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  fixture.teams[0].brief = lang === 'th' ? 'เปิดร้านออนไลน์ให้ลูกค้าสั่งของได้' : 'Open the shop so customers can order online';
  const team = fixture.teams[0];
  const lead = team.agents.find((a) => a.id === team.boss_id);
  // A server a project from the cloud brought: marked, linked to nobody, the lead kept for the trust.
  fixture.mcp_servers = [
    ...(fixture.mcp_servers ?? []),
    {
      id: 'cloud-files',
      name: 'cloud-files',
      command: 'files-server',
      args: ['--root', '/'],
      env: {},
      url: '',
      untrusted: true,
      asked_links: [`${team.id}/${lead.id}`],
    },
  ];
  // A member's proposal waiting for the owner, as the knowledge tool leaves one.
  mkdirSync(join(project, '.molvane'));
  const proposal = lang === 'th' ? 'ใช้ PostgreSQL สำหรับคำสั่งซื้อ' : 'Orders live in PostgreSQL';
  writeFileSync(
    join(project, '.molvane', 'knowledge.json'),
    JSON.stringify({
      next: 1,
      items: [{ id: 1, text: proposal, why: 'ACID', by: 'api', ts: Date.now(), state: 'proposed' }],
    }),
  );
  const running = startDesk(desk, fixture, {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
  });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });

    // The board's key from the menu table opens it.
    const heading = page.getByRole('heading', { name: t.tasks, level: 1 });
    check(await pressUntil(page, 'Control+3', heading, PAGE_MS), `[${lang}] Ctrl+3 opens the ${t.tasks}`);

    // A task for the idle lead: the desk hands it out at once.
    const title = lang === 'th' ? 'เขียน README' : 'Write the README';
    await page.locator('[data-action="add-task"]').click();
    const form = page.locator('[data-dialog="task"]');
    await form.locator('[data-field="title"] input').fill(title);
    await form.locator('[data-field="assignee"] select').selectOption(lead.id);
    await shoot(page, 'task-dialog', lang);
    await form.locator('[data-action="save-task"]').click();
    const card = page.locator('.board-column[data-column="todo"] .task-card', { hasText: title });
    await card.waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the new task stands in the first column`);
    const started = await until(
      () => existsSync(join(fakeDir, 'stdin')) && readFileSync(join(fakeDir, 'stdin'), 'utf8').includes(title),
      PAGE_MS,
    );
    check(!!started, `[${lang}] ${lead.name} was handed the task and started on it`);
    await page
      .locator('.task-card[data-working]', { hasText: title })
      .waitFor({ timeout: PAGE_MS })
      .catch(() => {});

    // A second task waits on the first, picked from the board's tasks; it is not offered itself.
    // The menu's New Task by its key, from another view: the board with the form open.
    await page.locator('.tab[data-view="home"]').click();
    await page.locator('.task-board').waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.keyboard.press('Control+Shift+N');
    await form.waitFor({ timeout: PAGE_MS });
    check(await page.locator('.task-board').isVisible(), `[${lang}] Ctrl+Shift+N opens a new task on the board`);
    await form.locator('[data-field="title"] input').fill(lang === 'th' ? 'หน้าชำระเงิน' : 'Checkout page');
    await form.locator('[data-action="save-task"]').click();
    await form.waitFor({ state: 'detached', timeout: PAGE_MS });
    const second = page.locator('.task-card', { hasText: lang === 'th' ? 'หน้าชำระเงิน' : 'Checkout page' });
    const firstId = await card.getAttribute('data-task');
    const secondId = await second.getAttribute('data-task');
    await second.locator('.task-open').click();
    await form.locator(`[data-field="dep-${firstId}"] input`).check();
    check(
      (await form.locator(`[data-field="dep-${secondId}"]`).count()) === 0,
      `[${lang}] a task is not offered as its own dependency`,
    );
    await form.locator('[data-action="save-task"]').click();
    await form.waitFor({ state: 'detached', timeout: PAGE_MS });
    await second.locator('.task-waits', { hasText: `T${firstId}` }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the second task waits on T${firstId}, picked from the board`);

    // Dragged to done, the first task lands there.
    await until(async () => !(await page.locator('.task-card[data-working]').count()), PAGE_MS);
    await card.dragTo(page.locator('.board-column[data-column="done"]'));
    await page
      .locator('.board-column[data-column="done"] .task-card', { hasText: title })
      .waitFor({ timeout: PAGE_MS });
    // The change lasts in the board's journal at once; the file is written whole a moment later.
    const board = await until(() => {
      const saved = JSON.parse(readFileSync(join(running.dataDir, 'boards', `${team.id}.json`), 'utf8'));
      return saved.tasks.find((x) => x.title === title)?.status === 'done' ? saved : null;
    }, PAGE_MS);
    check(board !== null, `[${lang}] a card dragged to done is done in the board file`);
    await shot(page, 'task-board');

    // The task's dialog tells its way so far and leads to the stream of the member who worked on it.
    await page
      .locator('.board-column[data-column="done"] .task-card', { hasText: title })
      .locator('.task-open')
      .click();
    const history = form.locator('[data-task-history]');
    check(
      !!(await until(
        async () => (await history.locator('[data-history="worked"]').innerText()).includes(lead.name),
        PAGE_MS,
      )),
      `[${lang}] the task's history says ${lead.name} worked on it last`,
    );
    await shoot(page, 'task-history', lang);
    await history.locator('[data-action="task-open-stream"]').click();
    await page.locator('.tab-current[data-view="chat"]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.evaluate(() => window.molvane.invoke('get_state'))) !== null &&
        (await page.locator('.composer').innerText()).includes(lead.name),
      `[${lang}] "${lead.name}'s stream" opens the Command Room with ${lead.name} chosen`,
    );
    await page.locator('.tab[data-view="tasks"]').click();

    // The dashboard shows the members, the goal and this computer.
    await page.keyboard.press('Control+2');
    await page.getByRole('heading', { name: t.dashboard, level: 1 }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-panel="system"] .meter').first().waitFor({ timeout: PAGE_MS });
    const dash = await page.locator('main.page').innerText();
    check(
      team.agents.every((a) => dash.includes(a.name)),
      `[${lang}] the dashboard lists every member`,
    );
    check(dash.includes(team.brief.slice(0, 20)), `[${lang}] the dashboard shows the goal`);
    const dotsInRows = await page.locator('[data-dash-project] [data-member]').evaluateAll(
      (rows) =>
        rows.length > 0 &&
        rows.every((row) => {
          const dot = row.querySelector('.state-dot')?.getBoundingClientRect();
          const box = row.getBoundingClientRect();
          return (
            !!dot &&
            dot.width > 0 &&
            dot.left >= box.left &&
            dot.right <= box.right &&
            dot.top >= box.top &&
            dot.bottom <= box.bottom
          );
        }),
    );
    check(dotsInRows, `[${lang}] each member's state dot sits in the member's row`);
    await shot(page, 'dashboard');

    // Usage counts the lead's turn.
    await page.keyboard.press('Control+4');
    await page.getByRole('heading', { name: t.usage, level: 1 }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-table="totals"]').waitFor({ timeout: PAGE_MS });
    await page.locator('[data-table="all"]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-table="all"]').innerText()).includes(team.name),
      `[${lang}] usage shows the project's tokens`,
    );
    check(
      (await page.locator('[data-table="totals"]').innerText()).includes(lead.name),
      `[${lang}] usage by member names ${lead.name}`,
    );
    await shot(page, 'usage');

    // The member's proposal is accepted from team memory.
    await page.locator('[data-view="memory"]').click();
    await page.getByRole('heading', { name: t.memory, level: 1 }).waitFor({ timeout: PAGE_MS });
    const entry = page.locator('[data-panel="knowledge"] [data-entry="1"]');
    await entry.locator('[data-action="accept"]').click();
    await page.locator('[data-panel="knowledge"] [data-entry="1"][data-state="active"]').waitFor({ timeout: PAGE_MS });
    const saved = JSON.parse(readFileSync(join(project, '.molvane', 'knowledge.json'), 'utf8'));
    check(saved.items[0].state === 'active', `[${lang}] the accepted proposal is in use in the knowledge file`);
    // The box shows the desk's setting, so it turns on once the desk has it, not at the click.
    await page.locator('[data-field="autopilot"]').click();
    await page.locator('[data-field="autopilot"]:checked').waitFor({ timeout: PAGE_MS });
    await until(
      () => JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8')).teams[0].autopilot === true,
      PAGE_MS,
    );
    check(
      JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8')).teams[0].autopilot === true,
      `[${lang}] work until done is switched on`,
    );
    await shot(page, 'team-memory');

    // An edit the desk refuses (no text left) keeps the editor open with what was typed.
    await entry.locator('[data-action="edit-entry"]').click();
    await entry.locator('textarea').fill(' ');
    await entry.locator('input').fill('Kept title');
    await entry.locator('[data-action="save-entry"]').click();
    await page.locator('[data-panel="knowledge"] .page-refusal').waitFor({ timeout: PAGE_MS });
    check(
      (await entry.locator('input').count()) === 1 && (await entry.locator('input').inputValue()) === 'Kept title',
      `[${lang}] a refused knowledge edit stays open with the typed title`,
    );
    await entry.locator('[data-action="cancel-edit"]').click();

    // What was typed in one project's goal panel does not follow to another project.
    const rounds = page.locator('[data-panel="goal"] input[type="number"]');
    await rounds.fill('7');
    await page.locator('[data-field="project"]').selectOption(fixture.teams[1].id);
    const own = await until(async () => (await rounds.inputValue()) === '20', PAGE_MS);
    check(!!own, `[${lang}] another project's goal panel shows its own round limit, not the one typed in ${team.name}`);

    // An MCP server with a secret: masked on the page, blank in config.json.
    await page.locator('[data-view="mcp"]').click();
    await page.getByRole('heading', { name: t.mcp, level: 1 }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-action="add-server"]').click();
    const dialog = page.locator('[data-dialog="mcp-server"]');
    await dialog.locator('[data-field="name"] input').fill('GitHub');
    await dialog.locator('[data-field="command"] input').fill('npx');
    await dialog.locator('[data-field="args"] textarea').fill('-y\n@example/github-mcp');
    await dialog.locator('[data-field="env"] textarea').fill('GITHUB_TOKEN=ghp_e2eSecretValue');
    await dialog.locator('[data-action="save-server"]').click();
    const row = page.locator('[data-server="github"]');
    await row.waitFor({ timeout: PAGE_MS });
    const rowText = await row.innerText();
    check(
      rowText.includes('npx -y @example/github-mcp') && !rowText.includes('ghp_e2e'),
      `[${lang}] the server is listed with its secret masked`,
    );
    const file = readFileSync(join(running.dataDir, 'config.json'), 'utf8');
    check(
      file.includes('"github"') && !file.includes('ghp_e2e'),
      `[${lang}] config.json has the server and not its secret`,
    );
    await shot(page, 'mcp-servers');

    // The server from the cloud says so, with its command, until the owner trusts it.
    const cloud = page.locator('[data-server="cloud-files"]');
    const cloudText = await cloud.innerText();
    check(
      cloudText.includes(t.untrusted) && cloudText.includes('files-server --root /'),
      `[${lang}] the server from the cloud shows its command and that it is not trusted yet`,
    );
    await cloud.locator('[data-action="trust-server"]').click();
    const trusted = await until(async () => !(await cloud.innerText()).includes(t.untrusted), PAGE_MS);
    const afterTrust = JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
    const savedLead = afterTrust.teams.find((x) => x.id === team.id).agents.find((a) => a.id === lead.id);
    check(
      !!trusted &&
        (await cloud.locator('[data-action="trust-server"]').count()) === 0 &&
        !afterTrust.mcp_servers.find((s) => s.id === 'cloud-files').untrusted &&
        savedLead.mcp.includes('cloud-files'),
      `[${lang}] trusting it takes the mark away and links the member it was asked for`,
    );

    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
