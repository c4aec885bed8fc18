// A task tried two ways, against the desk: the Task Board shows the attempts side by side with their
// checks and reports, and the owner's pick merges the winner into the project, closes the task and
// lets the attempt members go. The attempts' branches are real git branches; no agent runs.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pressUntil, until } from './desk.mjs';
import { git } from './gitrepo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const T = {
  en: { tasks: 'Task Board', title: 'Product search' },
  th: { tasks: 'บอร์ดงาน', title: 'ค้นหาสินค้า' },
};

// A project repository with one branch per attempt, each holding that attempt's own file.
function makeProject(attempts) {
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-attempts-'));
  git(project, ['init', '-q', '-b', 'main']);
  writeFileSync(join(project, 'README.md'), 'shop\n');
  git(project, ['add', '-A']);
  git(project, ['commit', '-q', '-m', 'first']);
  for (const a of attempts) {
    git(project, ['checkout', '-q', '-b', `molvane/${a.name}`, 'main']);
    writeFileSync(join(project, a.file), `${a.name}\n`);
    git(project, ['add', '-A']);
    git(project, ['commit', '-q', '-m', a.name]);
  }
  git(project, ['checkout', '-q', 'main']);
  return project;
}

export async function runAttempts(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const team = fixture.teams[0];
  const owner = team.agents.find((a) => a.id === 'api');
  const ways = [
    {
      id: 'try1',
      name: `${owner.name}-t1-1`,
      provider: 'claude',
      ai: 'Claude',
      model: 'opus',
      effort: 'high',
      file: 'search-index.ts',
    },
    {
      id: 'try2',
      name: `${owner.name}-t1-2`,
      provider: 'codex',
      ai: 'ChatGPT',
      model: 'gpt-5',
      effort: '',
      file: 'search-sql.ts',
    },
  ];
  const project = makeProject(ways);
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  team.cwd = project;
  for (const w of ways)
    team.agents.push({
      id: w.id,
      name: w.name,
      role: owner.role ?? '',
      provider: w.provider,
      model: w.model,
      effort: w.effort,
      attempt: 'T1',
    });
  const note =
    lang === 'th'
      ? ['ใช้ดัชนีค้นหาในหน่วยความจำ ทดสอบครบ', 'ค้นด้วย SQL LIKE ทดสอบหน้าเดียว']
      : ['In-memory search index, all tests pass', 'SQL LIKE search, tested one page'];
  const board = {
    next: 2,
    tasks: [
      {
        id: 1,
        title: t.title,
        detail: '',
        status: 'doing',
        assignee: owner.id,
        deps: [],
        note: '',
        by: 'lead',
        created: Date.now(),
        updated: Date.now(),
        checks: '',
        best: {
          candidates: [
            { member: '', ai: 'claude', model: 'opus', effort: 'high' },
            { member: '', ai: 'codex', model: 'gpt-5', effort: '' },
          ],
          attempts: ways.map((w, i) => ({
            agent: w.id,
            name: w.name,
            ai: w.ai,
            model: w.model,
            effort: w.effort,
            state: 'finished',
            checks: 'passed',
            fails: i,
            note: note[i],
            stat: '1 file changed, 1 insertion(+)',
          })),
          ask: true,
          winner: '',
          why: '',
          by: '',
          asked: true,
        },
      },
    ],
  };
  const running = startDesk(desk, fixture);
  mkdirSync(join(running.dataDir, 'boards'), { recursive: true });
  writeFileSync(join(running.dataDir, 'boards', `${team.id}.json`), JSON.stringify(board, null, 2));
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const heading = page.getByRole('heading', { name: t.tasks, level: 1 });
    await pressUntil(page, 'Control+3', heading, PAGE_MS);
    await heading.waitFor({ timeout: PAGE_MS });

    // The card tells of both attempts and opens them side by side.
    const card = page.locator('.board-column[data-column="doing"] .task-card', { hasText: t.title });
    await card.waitFor({ timeout: PAGE_MS });
    check((await card.locator('.attempt-chip').count()) === 2, `[${lang}] the card shows its two attempts`);
    await card.locator('[data-action="open-attempts"]').click();
    const panel = page.locator('[data-dialog="attempts"]');
    await panel.waitFor({ timeout: PAGE_MS });
    const sides = panel.locator('[data-attempt]');
    check((await sides.count()) === 2, `[${lang}] the panel holds the two attempts side by side`);
    const second = panel.locator(`[data-attempt="${ways[1].name}"]`);
    const secondText = await second.innerText();
    check(
      secondText.includes('ChatGPT · gpt-5') && secondText.includes(note[1]) && secondText.includes('passed'),
      `[${lang}] an attempt shows its AI and model, checks and report`,
    );
    check((await panel.locator('[data-action="pick-attempt"]').count()) === 2, `[${lang}] each attempt can be picked`);
    await shoot(page, 'task-board-attempts', lang);

    // The owner picks the second way: merged, done, and the attempt members gone.
    await second.locator('[data-action="pick-attempt"]').click();
    await panel.locator('[data-decided]').waitFor({ timeout: PAGE_MS });
    await panel.locator(`[data-attempt="${ways[1].name}"][data-winner]`).waitFor({ timeout: PAGE_MS });
    check(
      (await panel.locator('[data-action="pick-attempt"]').count()) === 0,
      `[${lang}] after the pick nothing more can be picked`,
    );
    // The board file is written whole a moment after the change lasts in its journal.
    const saved = await until(() => {
      const b = JSON.parse(readFileSync(join(running.dataDir, 'boards', `${team.id}.json`), 'utf8'));
      return b.tasks[0].status === 'done' ? b : null;
    }, PAGE_MS);
    check(
      saved?.tasks[0].status === 'done' &&
        saved.tasks[0].best.winner === ways[1].name &&
        saved.tasks[0].best.by === 'you',
      `[${lang}] T1 is done with ${ways[1].name} picked by the owner`,
    );
    check(
      existsSync(join(project, ways[1].file)) && !existsSync(join(project, ways[0].file)),
      `[${lang}] the winner's work is merged into the project`,
    );
    const config = await until(() => {
      const c = JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
      return c.teams[0].agents.every((a) => !a.attempt) ? c : null;
    }, PAGE_MS);
    check(!!config, `[${lang}] the attempt members left the project`);
    await page.keyboard.press('Escape');
    await page
      .locator('.board-column[data-column="done"] .task-card', { hasText: t.title })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the card stands in done`);

    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
