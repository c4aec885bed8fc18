// The Code view's history and source control on real git: a restore point taken before a member's
// turn, its files and one file's difference, and the folder taken back after the confirmation
// listing them, with the restore's line in the project's stream; a rename shown as R; a commit whose
// message an AI wrote (a stand-in agent); a member's pull request (the stand-in gh) with its failing
// checks, sent back to fix and merged once ready.
import {
  chmodSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  readFileSync,
  rmSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { git } from './gitrepo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', '..', 'tests', 'fakes');

const T = {
  en: {
    turnPoint: "Before Pim's turn",
    deletes: 'new since then: deleted',
    writesBack: 'gone since then: written back',
    restored: 'Taken back: 3 files',
    info: 'Project folder taken back to an earlier point (3 files changed back)',
    subject: 'Rename the readme to GUIDE.md',
    failing: 'Failing: build, e2e',
    fixSent: 'The failure went to the member to fix',
    fixes: '1 fix round',
    whenReady: 'GitHub merges it once the checks pass',
    merged: 'Merged',
    openRefused: 'Could not open the pull request:',
  },
  th: {
    turnPoint: 'ก่อน Pim เริ่มทำงาน',
    deletes: 'เพิ่มหลังจากนั้น — จะถูกลบ',
    writesBack: 'หายไปหลังจากนั้น — จะเขียนกลับคืน',
    restored: 'ย้อนกลับแล้ว 3 ไฟล์',
    info: 'ย้อนโฟลเดอร์โปรเจกต์กลับไปยังจุดก่อนหน้าแล้ว (ย้อนคืน 3 ไฟล์)',
    subject: 'เปลี่ยนชื่อ readme เป็น GUIDE.md',
    failing: 'ไม่ผ่าน: build, e2e',
    fixSent: 'ส่งความล้มเหลวให้สมาชิกแก้แล้ว',
    fixes: 'แก้ไปแล้ว 1 รอบ',
    whenReady: 'GitHub จะรวมให้เมื่อ check ผ่าน',
    merged: 'รวมแล้ว',
    openRefused: 'เปิด pull request ไม่ได้:',
  },
};

// The stand-in gh answers a call from the file named after its arguments.
function ghAnswer(dir, args, text) {
  writeFileSync(join(dir, `${args.replace(/[^A-Za-z0-9]/g, '_').slice(0, 150)}.out`), text);
}
const VIEW =
  'pr view molvane/Nia --json number,url,state,isDraft,mergeable,reviewDecision,statusCheckRollup,headRefOid';
const URL_7 = 'https://github.com/owner/shop/pull/7';
const view = (state, checks, head) =>
  JSON.stringify({
    number: 7,
    url: URL_7,
    state,
    isDraft: false,
    mergeable: 'MERGEABLE',
    reviewDecision: 'REVIEW_REQUIRED',
    headRefOid: head,
    statusCheckRollup: checks.map(([name, conclusion]) => ({ name, status: 'COMPLETED', conclusion })),
  });

export async function runSource(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const shot = (page, name) => shoot(page, name, lang);
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const root = mkdtempSync(join(tmpdir(), 'molvane-e2e-source-'));
  const project = join(root, 'shop');
  const origin = join(root, 'origin.git');
  const workspace = join(root, 'nia');
  const bin = join(root, 'bin');
  const ghDir = join(root, 'gh');
  const agentDir = join(root, 'agent');
  for (const d of [project, bin, ghDir]) mkdirSync(d);
  git(project, ['init', '-q', '-b', 'main']);
  writeFileSync(join(project, 'README.md'), '# Shop\n');
  mkdirSync(join(project, 'src'));
  writeFileSync(join(project, 'src', 'app.js'), 'export const shop = true;\n');
  git(project, ['add', '-A']);
  git(project, ['commit', '-q', '-m', 'first']);
  git(root, ['init', '-q', '--bare', origin]);
  git(project, ['remote', 'add', 'origin', origin]);
  git(project, ['push', '-q', '-u', 'origin', 'main']);
  // Nia works on a branch of her own, in a worktree of the project.
  git(project, ['worktree', 'add', '-q', '-b', 'molvane/Nia', workspace, 'main']);
  // One program answers as the member's agent and, asked once for a commit message, as that writer.
  const claude = join(bin, 'claude');
  writeFileSync(
    claude,
    `#!/bin/sh\ncase " $* " in *" --output-format text "*) exec ${join(fakes, 'commit-agent')} "$@" ;; esac\nexec ${join(fakes, 'claude-fake')} "$@"\n`,
  );
  chmodSync(claude, 0o755);
  symlinkSync(join(fakes, 'gh'), join(bin, 'gh'));
  fixture.settings = { ...fixture.settings, lang, claude_path: claude };
  fixture.teams[0].cwd = project;
  fixture.teams[0].agents.push({ id: 'nia', name: 'Nia', provider: 'claude', isolated: true, cwd: workspace });
  const team = fixture.teams[0];
  const running = startDesk(desk, fixture, {
    PATH: `${bin}:${process.env.PATH}`,
    GH_FAKE_DIR: ghDir,
    GH_FAKE_USER: 'owner',
    FAKE_CLAUDE_DIR: join(root, 'claude'),
    FAKE_CLAUDE_SCRIPT: join(fakes, 'claude', 'conversation.jsonl'),
    FAKE_CLAUDE_WRITE: 'notes.txt',
    FAKE_AGENT_DIR: agentDir,
    FAKE_AGENT_OUT: `${t.subject}\\n\\nGUIDE.md says more than a readme did.`,
  });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const view_ = page.locator('.code-view');
    const idle = () =>
      page.evaluate(
        (team) =>
          window.molvane
            .invoke('get_state')
            .then((s) =>
              Object.entries(s.status).every(([k, v]) => !k.startsWith(`${team}/`) || (!v.running && !v.queued)),
            ),
        team.id,
      );

    // Pim's turn writes a file; a point of the folder was taken before it.
    await page.evaluate(
      (team) => window.molvane.invoke('send_user', { team, agent: 'lead', text: 'Write the notes' }),
      team.id,
    );
    const wrote = await until(async () => existsSync(join(project, 'notes.txt')) && (await idle()), PAGE_MS * 2);
    check(!!wrote, `[${lang}] Pim's turn wrote notes.txt and ended`);
    // A rename made in git shows as R among the changes.
    git(project, ['mv', 'README.md', 'GUIDE.md']);
    await page.locator('.tab[data-view="code"]').click();
    await view_.locator('[data-side="changes"]').click();
    const renamed = view_.locator('[data-change="GUIDE.md"] .code-change-status[data-status="R"]');
    check((await renamed.innerText({ timeout: PAGE_MS })) === 'R', `[${lang}] the rename shows as R: GUIDE.md`);
    // A file's change asked for from elsewhere (a turn's end in the stream names its files) opens in
    // the diff editor from the Files side too.
    await view_.locator('[data-side="files"]').click();
    await page.evaluate(
      (team) =>
        window.dispatchEvent(new CustomEvent('molvane-open-file', { detail: { team, path: 'GUIDE.md', diff: true } })),
      team.id,
    );
    check(
      !!(await view_
        .locator('.code-diff[data-diff-of="GUIDE.md"]')
        .waitFor({ timeout: PAGE_MS })
        .then(
          () => true,
          () => false,
        )) && (await view_.locator('[data-panel="changes"]').count()) === 1,
      `[${lang}] a file's change asked for from the stream opens beside the changes list`,
    );

    // The commit message comes from the AI: what the owner had typed can be put back.
    await view_.locator('[data-side="git"]').click();
    const box = view_.locator('[data-field="commit-message"]');
    await box.fill('wip');
    await view_.locator('[data-action="ai-commit-message"]').click();
    const written = await until(async () => ((await box.inputValue()).startsWith(t.subject) ? true : null), PAGE_MS);
    check(
      !!written && (await view_.locator('[data-action="put-back-message"]').isVisible()),
      `[${lang}] "Write with AI" fills the commit box, and what was typed can be put back`,
    );
    const prompt = readFileSync(join(agentDir, 'stdin'), 'utf8');
    check(prompt.includes('GUIDE.md'), `[${lang}] the AI was given the project's changes`);
    await shot(page, 'code-commit-message');
    await view_.locator('[data-action="git-commit"]').click();
    await view_.locator('.code-commits li', { hasText: t.subject }).waitFor({ timeout: PAGE_MS });
    check(git(project, ['log', '-1', '--format=%s']) === t.subject, `[${lang}] the commit lands with the AI's message`);

    // The point before Pim's turn: what changed since, one file's difference, then the restore.
    await view_.locator('[data-side="points"]').click();
    const point = view_.locator('[data-label="turn"]');
    await point.filter({ hasText: t.turnPoint }).waitFor({ timeout: PAGE_MS });
    await point.click();
    await view_.locator('[data-point-file="notes.txt"]').click();
    const diff = view_.locator('.code-diff[data-point-diff="notes.txt"] .monaco-diff-editor');
    await diff.locator('.view-lines', { hasText: 'written by the agent' }).waitFor({ timeout: PAGE_MS * 2 });
    check(true, `[${lang}] a file's difference since the point opens in the diff editor`);
    await shot(page, 'code-restore-points');
    await view_.locator('[data-action="restore-point"]').click();
    const ask = page.locator('[data-dialog="restore"]');
    const files = await ask.locator('[data-restore-file]').allInnerTexts();
    check(
      files.length === 3 &&
        files.some((f) => f.includes('notes.txt') && f.includes(t.deletes)) &&
        files.some((f) => f.includes('README.md') && f.includes(t.writesBack)),
      `[${lang}] the confirmation lists every file and what becomes of it: ${files.join(' | ')}`,
    );
    await shot(page, 'code-restore-confirm');
    // Written while the confirmation is open: not on its list, so not taken back, and named.
    writeFileSync(join(project, 'later.txt'), 'written while the list was open\n');
    await ask.locator('[data-action="restore-ok"]').click();
    await ask.waitFor({ state: 'detached', timeout: PAGE_MS });
    await view_.locator('[data-restored]', { hasText: t.restored }).waitFor({ timeout: PAGE_MS });
    check(
      existsSync(join(project, 'later.txt')) &&
        (await view_.locator('[data-restored]').innerText()).includes('later.txt'),
      `[${lang}] a file changed after the list was shown is left as it is and named`,
    );
    rmSync(join(project, 'later.txt'));
    check(
      !existsSync(join(project, 'notes.txt')) &&
        !existsSync(join(project, 'GUIDE.md')) &&
        readFileSync(join(project, 'README.md'), 'utf8') === '# Shop\n',
      `[${lang}] the folder is as it was before the turn`,
    );
    await view_.locator('[data-label="before-restore"]').waitFor({ timeout: PAGE_MS });
    await view_.locator('[data-field="points-of"]').selectOption('nia');
    await view_.locator('[data-panel="points"] .status').waitFor({ timeout: PAGE_MS });
    check(!(await view_.locator('[data-point]').count()), `[${lang}] Nia's own folder has points of its own: none yet`);

    // GitHub refusing a pull request: its text shows where the owner asked, as it came.
    await view_.locator('[data-side="git"]').click();
    const pulls = view_.locator('[data-pulls]');
    await pulls.locator('[data-field="pr-member"]').selectOption('nia');
    await pulls.locator('[data-action="pr-open"]').click();
    const refused = await pulls.locator('.page-refusal').innerText({ timeout: PAGE_MS * 2 });
    check(
      refused.startsWith(t.openRefused) && refused.includes('fake gh: unexpected arguments: pr create'),
      `[${lang}] gh's refusal shows under the pull requests: "${refused.split('\n')[0]}"`,
    );

    // A pull request of Nia's branch, its checks failing.
    ghAnswer(
      ghDir,
      VIEW,
      view(
        'OPEN',
        [
          ['build', 'FAILURE'],
          ['lint', 'SUCCESS'],
          ['e2e', 'FAILURE'],
        ],
        'abc1',
      ),
    );
    await pulls.locator('[data-action="pr-open"]').click();
    const pr = pulls.locator('[data-pull="nia"]');
    const failing = await pr.locator('[data-failing]').innerText({ timeout: PAGE_MS * 2 });
    check(
      failing === t.failing && (await pr.getAttribute('data-checks')) === 'fail',
      `[${lang}] the pull request shows its failing checks: "${failing}"`,
    );
    check(
      git(origin, ['rev-parse', '--verify', '-q', 'molvane/Nia']) !== '',
      `[${lang}] Nia's branch was pushed for it`,
    );
    await pr.scrollIntoViewIfNeeded();
    await shot(page, 'code-pull-request');
    await pr.locator('[data-action="pr-fix"]').click();
    await pr.locator('[data-pr-said]', { hasText: t.fixSent }).waitFor({ timeout: PAGE_MS * 2 });
    await pr.locator('[data-fixes]', { hasText: t.fixes }).waitFor({ timeout: PAGE_MS * 2 });
    check(true, `[${lang}] the failure goes to Nia to fix, and the fix round is counted`);

    // Fixed and passing: merged once ready, GitHub doing it.
    ghAnswer(
      ghDir,
      VIEW,
      view(
        'OPEN',
        [
          ['build', 'SUCCESS'],
          ['lint', 'SUCCESS'],
          ['e2e', 'SUCCESS'],
        ],
        'abc2',
      ),
    );
    ghAnswer(ghDir, 'pr merge 7 --squash --auto', '');
    await pulls.locator('[data-action="refresh-pulls"]').click();
    await pulls.locator('[data-pull="nia"][data-checks="pass"]').waitFor({ timeout: PAGE_MS * 2 });
    await pr.locator('[data-action="pr-merge-ready"]').click();
    await pr.locator('[data-pr-said]', { hasText: t.whenReady }).waitFor({ timeout: PAGE_MS * 2 });
    await pr.locator('[data-action="pr-merge-ready"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    ghAnswer(ghDir, VIEW, view('MERGED', [['build', 'SUCCESS']], 'abc2'));
    await pulls.locator('[data-action="refresh-pulls"]').click();
    await pr.locator('.code-note', { hasText: t.merged }).waitFor({ timeout: PAGE_MS * 2 });
    check(
      !(await pr.locator('[data-action^="pr-"]').count()),
      `[${lang}] "Merge when ready" is taken, and the merged request offers nothing more`,
    );

    // The restore's line in the project's stream.
    await page.locator('.tab[data-view="chat"]').click();
    await page.getByText(t.info).first().waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the stream shows "${t.info}"`);
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(root, { recursive: true, force: true });
  }
}
