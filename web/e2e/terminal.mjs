// The Code view's terminals, run panel and members' workspaces against the desk: a terminal runs
// `echo hi`; after the desk is closed and started again the kept terminal shows its output; 20 MB of
// output leaves the page answering; the project's run is started and stopped with its log; members
// in their own workspaces have their work shown as a diff and merged, and a merge where the owner
// changed the same line names the conflict and leaves the owner's files as they were.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { git, newRepo } from './gitrepo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const T = {
  en: {
    code: 'Code',
    reopened: 'The app was opened again',
    ended: 'Process ended',
    merged: "Merged Pim's work into main",
    allMerged: 'All merged',
    conflict: 'Could not merge because the same files were changed in different ways',
  },
  th: {
    code: 'โค้ด',
    reopened: 'เปิดแอปใหม่แล้ว',
    ended: 'โปรเซสจบแล้ว',
    merged: 'รวมงานของ Pim เข้า main แล้ว',
    allMerged: 'รวมครบแล้ว',
    conflict: 'รวมไม่ได้เพราะไฟล์เดียวกันถูกแก้ต่างกัน',
  },
};

// The shown terminal's screen as text.
const screen = (page) =>
  page
    .locator('.term-screen:not([hidden]) .xterm-rows')
    .innerText()
    .then((t) => t.replace(/\u00a0/g, ' '))
    .catch(() => '');

async function openCode(page, t, PAGE_MS) {
  await page.locator('.tab[data-view="code"]').click();
  await page.getByRole('heading', { name: t.code, level: 1 }).waitFor({ timeout: PAGE_MS });
  await page.locator('[data-panel="terminal"]').waitFor({ timeout: PAGE_MS });
}

async function typeIn(page, text) {
  await page.locator('.term-screen:not([hidden])').click();
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

export async function runTerminal(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = newRepo();
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  const team = fixture.teams[0];
  team.cwd = project;
  team.run_cmd = 'echo serving; while true; do echo tick; sleep 0.2; done';
  const korn = team.agents.find((a) => a.id === 'api');
  korn.provider = 'claude';
  korn.model = '';
  const env = {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
    FAKE_CLAUDE_WRITE: 'README.md',
    SHELL: '/bin/sh',
  };
  const first = startDesk(desk, fixture, env);
  let second = null;
  try {
    // A terminal opened in the project folder runs what the owner types.
    let { context, page, problems } = await openPage(browser, await first.url);
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    await openCode(page, t, PAGE_MS);
    await page.locator('[data-action="term-new"]').click();
    await page.locator('.term-tab').first().waitFor({ timeout: PAGE_MS });
    await page.locator('.term-screen:not([hidden]) .xterm-rows').waitFor({ timeout: PAGE_MS });
    await typeIn(page, 'echo hi');
    const hi = await until(async () => /^hi\s*$/m.test(await screen(page)), PAGE_MS);
    check(!!hi, `[${lang}] a new terminal shows the output of echo hi`);
    await shoot(page, 'code-terminal', lang);
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();

    // Closed and started again: the kept terminal comes back with what it showed.
    await first.end();
    second = startDesk(desk, null, env, null, first.dataDir);
    ({ context, page, problems } = await openPage(browser, await second.url));
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    await openCode(page, t, PAGE_MS);
    await page.locator('.term-tab').first().waitFor({ timeout: PAGE_MS });
    const kept = await until(async () => {
      const text = await screen(page);
      return /^hi\s*$/m.test(text) && text.includes(t.reopened) ? text : null;
    }, PAGE_MS);
    check(
      !!kept,
      `[${lang}] after a restart the kept terminal shows its buffer and says it was opened again${kept ? '' : `: ${await screen(page)}`}`,
    );
    await typeIn(page, 'echo again-$((6*7))');
    check(
      !!(await until(async () => /^again-42\s*$/m.test(await screen(page)), PAGE_MS)),
      `[${lang}] the kept terminal's new shell takes input`,
    );

    // Find in the terminal: a word on its screen is found, one that is not there is said so.
    const findBox = page.locator('[data-field="term-find"]');
    const notFound = page.locator('.term-not-found');
    await findBox.fill('again-42');
    await findBox.press('Enter');
    const found = await until(
      async () => (await page.locator('.term-screen:not([hidden]) .xterm-selection div').count()) > 0,
      PAGE_MS,
    );
    check(!!found && (await notFound.count()) === 0, `[${lang}] find in the terminal marks what it found`);
    await findBox.fill('no-such-word-here');
    await findBox.press('Enter');
    await notFound.waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] find in the terminal says when nothing is found`);

    // A flood of output into the terminal: the page keeps answering clicks while it comes.
    await page.locator('[data-action="term-new"]').click();
    await page.locator('.term-tab').nth(1).waitFor({ timeout: PAGE_MS });
    const tabs = page.locator('.term-tab-name');
    await tabs.nth(0).click();
    // Where the clicks go, found before the flood: the clicks themselves are plain mouse input.
    const centre = async (locator) => {
      const box = await locator.boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const at = {
      other: await centre(tabs.nth(1)),
      run: await centre(page.locator('[data-bottom="run"]')),
      terminal: await centre(page.locator('[data-bottom="terminal"]')),
      tasks: await centre(page.locator('.tab[data-view="tasks"]')),
    };
    const other = await tabs.nth(1).innerText();
    await typeIn(page, 'head -c 20000000 /dev/urandom | base64; echo flood-$((6*7))');
    const flooding = await until(async () => /[A-Za-z0-9+/]{60}/.test(await screen(page)), PAGE_MS * 2);
    check(!!flooding, `[${lang}] 20 MB of output starts to come into the terminal`);
    // How far the terminal's output has come, by the desk's count.
    const floodId = await page.locator('.term-tab').nth(0).getAttribute('data-term');
    const written = () =>
      page.evaluate((id) => window.molvane.invoke('term_buffer', { id }).then((b) => b.end), floodId);
    const timed = async (what, where, shown) => {
      const began = Date.now();
      await page.mouse.click(where.x, where.y);
      await shown.waitFor({ timeout: 1000 });
      const took = Date.now() - began;
      check(took < 1000, `[${lang}] during the flood ${what} within 1 s (${took} ms)`);
    };
    await timed(
      'a click on the other terminal tab shows it',
      at.other,
      page.locator('.term-tab-current .term-tab-name', { hasText: other }),
    );
    await timed('a click on the run tab shows the run panel', at.run, page.locator('[data-panel="run"]'));
    await timed(
      'a click on the terminal tab brings the terminals back',
      at.terminal,
      page.locator('[data-panel="terminal"]'),
    );
    await timed(
      'a click on another view tab opens it',
      at.tasks,
      page.locator('.tab[data-view="tasks"][aria-current="page"]'),
    );
    const duringClicks = await written();
    await openCode(page, t, PAGE_MS);
    await page.locator('.term-tab-name').nth(0).click();
    const done = await until(async () => /^flood-42\s*$/m.test(await screen(page)), 180_000);
    check(
      !!done,
      `[${lang}] the flood's last line reaches the terminal${done ? '' : `: ${(await screen(page)).slice(-300)} ${await page.evaluate(() => [...document.querySelectorAll('.term-screen')].map((e) => `${e.hidden}:${e.querySelector('.xterm-rows')?.textContent?.slice(-80)}`).join(' | '))} ${await page.locator('.term-tab').allInnerTexts()}`}`,
    );
    const total = await written();
    check(
      duringClicks < total,
      `[${lang}] the clicks came while the flood was still coming (${duringClicks} of ${total} bytes)`,
    );
    await openCode(page, t, PAGE_MS);

    // The project's run from the run panel: started, its log coming in, stopped.
    await page.locator('[data-bottom="run"]').click();
    await page.locator('[data-action="run-start"]').click();
    await page.locator('[data-run="running"]').waitFor({ timeout: PAGE_MS });
    const log = page.locator('[data-log="run"]');
    const started = await until(async () => {
      const text = await log.innerText();
      return text.includes(`$ ${team.run_cmd}`) && text.includes('serving') && text.includes('tick');
    }, PAGE_MS);
    check(!!started, `[${lang}] the run starts from the run panel and its log comes in`);
    await shoot(page, 'code-run', lang);
    await page.locator('[data-action="run-stop"]').click();
    await page.locator('[data-run="stopped"]').waitFor({ timeout: PAGE_MS });
    check(
      !!(await until(async () => (await log.innerText()).includes(t.ended), PAGE_MS)),
      `[${lang}] the run is stopped from the run panel and its log says it ended`,
    );

    // Two members get a workspace of their own from the side bar, and each writes in it.
    await page.locator('[data-side="workspaces"]').click();
    const side = page.locator('[data-panel="workspaces"]');
    for (const name of ['Pim', 'Korn']) {
      const row = side.locator(`[data-member="${name}"]`);
      await row.locator('[data-action="set-isolated"]').check();
      await row.locator('[data-part="branch"]', { hasText: `molvane/${name}` }).waitFor({ timeout: PAGE_MS });
    }
    check(true, `[${lang}] set_isolated from the side bar gives each member its branch`);
    const cfg = JSON.parse(readFileSync(join(second.dataDir, 'config.json'), 'utf8'));
    for (const [agent, name] of [
      ['lead', 'Pim'],
      ['api', 'Korn'],
    ]) {
      await page.evaluate(
        ({ team, agent }) => window.molvane.invoke('send_user', { team, agent, text: 'Write the readme' }),
        { team: team.id, agent },
      );
      const committed = await until(() => {
        try {
          return git(project, ['show', '--name-only', '--format=', `molvane/${name}`]).includes('README.md');
        } catch {
          return false;
        }
      }, PAGE_MS * 2);
      check(!!committed, `[${lang}] ${name}'s work is committed in its own workspace`);
    }
    check(
      cfg.teams[0].agents.filter((a) => a.isolated && a.cwd && a.cwd !== project).length === 2,
      `[${lang}] both members are saved with folders of their own`,
    );

    // Pim's work as a diff, merged from the page.
    const pim = side.locator('[data-member="Pim"]');
    await pim.locator('[data-action="space-merge"]:not([disabled])').waitFor({ timeout: PAGE_MS });
    await pim.locator('[data-action="space-diff"]').click();
    const diff = page.locator('.space-diff');
    const file = diff.locator('[data-file="README.md"]');
    await file.locator('.diff-add', { hasText: '+written by the agent' }).waitFor({ timeout: PAGE_MS });
    await file.locator('.diff-del', { hasText: '-# Shop' }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Pim's work is shown as a diff`);
    await shoot(page, 'code-workspace-diff', lang);
    // Merging asks first, naming the member and the branch.
    await diff.locator('[data-action="diff-merge"]').click();
    const question = await diff.locator('[data-confirm="diff-merge"]').innerText({ timeout: PAGE_MS });
    check(
      question.includes('Pim') && readFileSync(join(project, 'README.md'), 'utf8') !== 'written by the agent\n',
      `[${lang}] Merge asks before it runs: "${question.split('\n')[0]}"`,
    );
    await diff.locator('[data-action="confirm-diff-merge"]').click();
    const merged = await diff.locator('[data-merge="done"]').innerText({ timeout: PAGE_MS });
    check(
      merged.includes(t.merged) && readFileSync(join(project, 'README.md'), 'utf8') === 'written by the agent\n',
      `[${lang}] Pim's work is merged from the page: "${merged}"`,
    );
    // What was merged is read again: nothing left to merge, and the row says so.
    check(
      !!(await until(
        async () =>
          (await diff.locator('[data-file="README.md"]').count()) === 0 &&
          (await diff.locator('[data-action="diff-merge"]').isDisabled()) &&
          (await pim.locator('[data-action="space-merge"]').isDisabled()) &&
          (await pim.locator('[data-part="branch"]').innerText()).includes(t.allMerged),
        PAGE_MS,
      )),
      `[${lang}] after the merge the overlay shows nothing left and the row says "${t.allMerged}"`,
    );
    await diff.locator('[data-action="diff-close"]').click();

    // The owner changes the same line; Korn's merge names the conflict and touches nothing.
    writeFileSync(join(project, 'README.md'), "# Shop, the owner's\n");
    git(project, ['commit', '-q', '-am', 'The owner names the shop']);
    const head = git(project, ['rev-parse', 'HEAD']);
    const kornRow = side.locator('[data-member="Korn"]');
    await kornRow.locator('[data-action="space-diff"]').click();
    await diff.locator('[data-file="README.md"]').waitFor({ timeout: PAGE_MS });
    await diff.locator('[data-action="diff-merge"]').click();
    await diff.locator('[data-action="confirm-diff-merge"]').click();
    const refused = await diff.locator('[data-merge="conflict"]').innerText({ timeout: PAGE_MS });
    await diff.locator('.diff-file-conflict[data-file="README.md"] .diff-conflict-mark').waitFor({ timeout: PAGE_MS });
    check(
      refused.includes(t.conflict) && refused.includes('README.md'),
      `[${lang}] the conflict is shown: "${refused}"`,
    );
    await diff
      .locator('[data-file="README.md"] [data-part="owner-side"]', { hasText: "# Shop, the owner's" })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the conflicting file shows what the owner's branch has beside the member's change`);
    const status = git(project, ['status', '--porcelain', '--untracked-files=all', '--', '.', ':(exclude).molvane']);
    check(
      readFileSync(join(project, 'README.md'), 'utf8') === "# Shop, the owner's\n" &&
        git(project, ['rev-parse', 'HEAD']) === head &&
        status === '',
      `[${lang}] the owner's files and branch are unchanged after the refused merge${status ? `: ${status}` : ''}`,
    );
    await shoot(page, 'code-workspace-conflict', lang);
    await diff.locator('[data-action="diff-close"]').click();
    await side.locator('[data-member="Korn"] [data-merge="refused"]').waitFor({ timeout: PAGE_MS });
    await shoot(page, 'code-workspaces', lang);
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await first.kill();
    await second?.stop();
    await first.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
