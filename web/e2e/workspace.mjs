// A member added from the page with its own workspace: the desk makes its worktree and branch, the
// member's row names the branch, and the member's work is committed there while the project's own
// working tree stays clean.
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { addMember, until } from './desk.mjs';
import { git, newRepo } from './gitrepo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

export async function runWorkspace(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = newRepo();
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const running = startDesk(desk, fixture, {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
    FAKE_CLAUDE_WRITE: 'notes.txt',
  });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.locator(`article[data-project="${team.id}"] .card-open`).click();
    await page.locator('.composer-input').waitFor({ timeout: PAGE_MS });
    const { settings, member } = await addMember(page, { name: 'Nia', provider: 'claude', isolated: true });
    const notice = await member.locator('[data-notice="workspace"]').innerText({ timeout: PAGE_MS });
    check(notice.includes('molvane/Nia'), `[${lang}] ticking "Own workspace" makes the worktree: "${notice}"`);
    await shoot(page, 'member-workspace', lang);
    await member.locator('[data-action="member-done"]').click();
    const row = settings.locator('.member-line', { hasText: 'Nia' });
    await row.locator('.member-line-meta', { hasText: 'molvane/Nia' }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the member's row shows its branch`);
    const cfg = JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
    const nia = cfg.teams[0].agents.find((a) => a.name === 'Nia');
    check(
      nia?.isolated === true && nia.cwd && nia.cwd !== project,
      `[${lang}] the member is saved isolated with its own folder`,
    );
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

    await page.evaluate(
      ({ team, agent }) => window.molvane.invoke('send_user', { team, agent, text: 'Write the notes' }),
      { team: team.id, agent: nia.id },
    );
    const committed = await until(() => {
      try {
        return (
          git(project, ['log', '--format=%s', 'molvane/Nia']).split('\n')[0].startsWith('Nia: ') &&
          git(project, ['show', '--name-only', '--format=', 'molvane/Nia']).includes('notes.txt')
        );
      } catch {
        return false;
      }
    }, PAGE_MS * 2);
    check(!!committed, `[${lang}] the member's work is committed on molvane/Nia`);
    check(
      readFileSync(join(fakeDir, 'cwd'), 'utf8').trim() === nia.cwd,
      `[${lang}] the member's turn ran in its own folder`,
    );
    // The desk's own project files (.molvane/: the project document, team memory) are written for every
    // member alike; the member's work is what must not reach the owner's working tree.
    const status = git(project, ['status', '--porcelain', '--untracked-files=all', '--', '.', ':(exclude).molvane']);
    check(
      status === '' && !existsSync(join(project, 'notes.txt')),
      `[${lang}] the project's git status is clean after the turn${status ? `: ${status}` : ''}`,
    );
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
