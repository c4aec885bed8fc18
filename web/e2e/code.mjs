// The Code view on a real git repository: opened from its tab and its key, a file opened from the
// tree, edited and saved; changed on disk behind the page, the next save shows both texts and the
// owner's is kept. Quick open, a search hit at its line, a change as a diff thrown away after the
// confirmation, and a commit through the git panel.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pressUntil, until } from './desk.mjs';
import { git } from './gitrepo.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const T = {
  en: {
    code: 'Code',
    home: 'All Projects',
    discardSays: 'is put back as the last commit has it',
    trashSays: 'goes to the Trash',
    emptyCommit: 'Enter a commit message first',
    message: 'Add the notes',
  },
  th: {
    code: 'โค้ด',
    home: 'ภาพรวมทั้งหมด',
    discardSays: 'จะกลับเป็นแบบใน commit ล่าสุด',
    trashSays: 'จะถูกย้ายไปถังขยะ',
    emptyCommit: 'ใส่ข้อความ commit ก่อน',
    message: 'เพิ่มบันทึก',
  },
};

// A 1×1 picture.
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';
const APP = 'export function total(items) {\n  return items.length;\n}\n';
const UTIL = '// helpers\nexport const a = 1;\nexport const needle = 2;\n';

function seedProject(project) {
  // No name or e-mail in the repository: the page asks for them at the first commit.
  git(project, ['init', '-q', '-b', 'main']);
  mkdirSync(join(project, 'src'));
  writeFileSync(join(project, 'README.md'), '# Shop\n');
  writeFileSync(join(project, 'src', 'app.js'), APP);
  writeFileSync(join(project, 'src', 'util.js'), UTIL);
  writeFileSync(join(project, 'old.txt'), 'to be thrown away\n');
  writeFileSync(join(project, 'data.bin'), Buffer.from([0, 1, 2, 0, 255, 0]));
  writeFileSync(join(project, 'dot.png'), Buffer.from(PNG, 'base64'));
  git(project, ['add', '-A']);
  git(project, ['commit', '-q', '-m', 'first']);
}

export async function runCode(browser, desk, lang, { check, log, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const shot = (page, name) => shoot(page, name, lang);
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-code-'));
  const trash = mkdtempSync(join(tmpdir(), 'molvane-e2e-trash-'));
  const parent = mkdtempSync(join(tmpdir(), 'molvane-e2e-clones-'));
  seedProject(project);
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  // The Trash of this run only; git takes no name or e-mail it is not given.
  const gitconfig = join(trash, 'gitconfig');
  writeFileSync(gitconfig, '[user]\n\tuseConfigOnly = true\n');
  const running = startDesk(desk, fixture, {
    XDG_DATA_HOME: trash,
    GIT_CONFIG_GLOBAL: gitconfig,
    GIT_CONFIG_NOSYSTEM: '1',
    EMAIL: undefined,
    GIT_AUTHOR_NAME: undefined,
    GIT_AUTHOR_EMAIL: undefined,
    GIT_COMMITTER_NAME: undefined,
    GIT_COMMITTER_EMAIL: undefined,
  });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    const chunks = [];
    page.on('request', (r) => chunks.push(r.url()));
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const view = page.locator('.code-view');
    const heading = page.getByRole('heading', { name: t.code, level: 1 });

    // Its tab, then its key from the menu table (once the menu offers it).
    await page.locator('.tab[data-view="code"]').click();
    await heading.waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('.tab-current').innerText()) === t.code,
      `[${lang}] the "${t.code}" tab opens the Code view`,
    );
    const entries = await page.evaluate(() => window.molvane.invoke('shortcuts'));
    const entry = entries.find((e) => e.id === 'go-code');
    if (entry && !entry.coming && entry.keys) {
      await page.locator('.tab[data-view="home"]').click();
      await view.waitFor({ state: 'detached', timeout: PAGE_MS });
      const keys = entry.keys.replace(/CmdOrCtrl/i, 'Control');
      check(await pressUntil(page, keys, heading, PAGE_MS), `[${lang}] ${keys} opens the Code view`);
    } else log(`[${lang}] go-code is not offered by the menu yet: its key is not checked`);
    check(!chunks.some((u) => /monacoAll/.test(u)), `[${lang}] Monaco is not loaded before a file is opened`);

    // A file from the tree, edited and saved with the time it was read at.
    await view.locator('[data-path="src"]').click();
    await view.locator('[data-path="src/app.js"]').click();
    const editor = view.locator('.code-monaco[data-editor="src/app.js"] .monaco-editor');
    await editor.waitFor({ timeout: PAGE_MS * 2 });
    await editor.locator('.view-lines', { hasText: 'items.length' }).waitFor({ timeout: PAGE_MS });
    check(
      chunks.some((u) => /monacoAll-[\w-]+\.js/.test(u)),
      `[${lang}] Monaco comes as its own chunk`,
    );
    await shot(page, 'code-editor');
    const tab = view.locator('.code-tab[data-tab="src/app.js"]');
    await editor.locator('.view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type('// owner edit');
    await tab.and(page.locator('[data-dirty]')).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] an unsaved file's tab carries the mark`);

    // Unsaved edits stay when the owner goes to another view and back.
    await page.locator('.tab[data-view="home"]').click();
    await view.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.locator('.tab[data-view="code"]').click();
    await editor.locator('.view-lines', { hasText: 'owner edit' }).waitFor({ timeout: PAGE_MS });
    check(await tab.and(page.locator('[data-dirty]')).isVisible(), `[${lang}] the unsaved edit is kept across views`);

    await editor.locator('.view-lines').click();
    await page.keyboard.press('Control+S');
    await tab.and(page.locator(':not([data-dirty])')).waitFor({ timeout: PAGE_MS });
    const saved = readFileSync(join(project, 'src', 'app.js'), 'utf8');
    check(saved.includes('// owner edit') && saved.includes('items.length'), `[${lang}] Ctrl+S saves the file`);

    // Written behind the page, then saved again: both texts side by side, the owner's kept.
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' and more');
    await tab.and(page.locator('[data-dirty]')).waitFor({ timeout: PAGE_MS });
    writeFileSync(join(project, 'src', 'app.js'), 'export const fromDisk = true;\n');
    const later = new Date(Date.now() + 5000);
    utimesSync(join(project, 'src', 'app.js'), later, later);
    await page.keyboard.press('Control+S');
    const conflict = view.locator('.code-conflict[data-conflict="src/app.js"]');
    await conflict.locator('.monaco-diff-editor').waitFor({ timeout: PAGE_MS });
    await conflict.locator('.view-lines', { hasText: 'fromDisk' }).waitFor({ timeout: PAGE_MS });
    await conflict.locator('.view-lines', { hasText: 'and more' }).waitFor({ timeout: PAGE_MS });
    check(
      readFileSync(join(project, 'src', 'app.js'), 'utf8').includes('fromDisk'),
      `[${lang}] a save after the disk changed opens the conflict with both texts, writing nothing`,
    );
    await shot(page, 'code-conflict');
    await conflict.locator('[data-action="keep-mine"]').click();
    await conflict.waitFor({ state: 'detached', timeout: PAGE_MS });
    const kept = readFileSync(join(project, 'src', 'app.js'), 'utf8');
    check(
      kept.includes('// owner edit and more') && !kept.includes('fromDisk'),
      `[${lang}] "keep mine" writes the owner's text over the disk's`,
    );

    // An edit left unsaved survives a reload of the page.
    await editor.locator('.view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' draft');
    await tab.and(page.locator('[data-dirty]')).waitFor({ timeout: PAGE_MS });
    const stored = await until(
      () => page.evaluate(() => (localStorage.getItem('molvane.unsavedFiles') ?? '').includes('draft')),
      PAGE_MS,
    );
    check(!!stored, `[${lang}] the unsaved edit is kept in the page's storage`);
    await page.reload({ waitUntil: 'load' });
    await page.locator('.tab[data-view="code"]').click();
    await editor.locator('.view-lines', { hasText: 'and more draft' }).waitFor({ timeout: PAGE_MS * 2 });
    check(
      await tab.and(page.locator('[data-dirty]')).isVisible(),
      `[${lang}] after a reload the edit is back, unsaved`,
    );

    // Quick open finds a file by a few letters.
    await view.locator('.code-head h1').click();
    await page.keyboard.press('Control+P');
    const quick = page.locator('[data-dialog="quick-open"]');
    await quick.waitFor({ timeout: PAGE_MS });
    await quick.locator('[data-field="quick-open"]').fill('rdme');
    await quick.locator('.code-quick-at[data-file="README.md"]').waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Enter');
    await view.locator('.code-monaco[data-editor="README.md"] .view-lines', { hasText: '# Shop' }).waitFor({
      timeout: PAGE_MS,
    });
    check(true, `[${lang}] Ctrl+P and "rdme" open README.md`);
    // The menu's Close Tab by its key: the clean tab on show goes.
    await view.locator('.code-head h1').click();
    await page.keyboard.press('Control+W');
    await view.locator('.code-tab[data-tab="README.md"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] Ctrl+W closes the README.md tab`);

    // A search hit opens its file at its line.
    await view.locator('[data-side="search"]').click();
    await view.locator('[data-field="search"]').fill('needle');
    await view.locator('[data-action="search"]').click();
    const hit = view.locator('[data-hit="src/util.js:3"]');
    await hit.waitFor({ timeout: PAGE_MS });
    await shot(page, 'code-search');
    await hit.click();
    const util = view.locator('.code-monaco[data-editor="src/util.js"]');
    await util.locator('.view-lines', { hasText: 'needle' }).waitFor({ timeout: PAGE_MS });
    const line = await until(
      () =>
        util
          .locator('.line-numbers.active-line-number')
          .innerText({ timeout: 1000 })
          .catch(() => ''),
      PAGE_MS,
    );
    check(line?.trim() === '3', `[${lang}] the search hit opens src/util.js at line 3 (cursor on ${line})`);

    // The saved change as a diff, thrown away after the confirmation.
    await view.locator('[data-side="changes"]').click();
    await view.locator('[data-change="src/app.js"]').click();
    const diff = view.locator('.code-diff[data-diff-of="src/app.js"]');
    await diff.locator('.monaco-diff-editor .view-lines', { hasText: 'owner edit' }).waitFor({ timeout: PAGE_MS });
    await shot(page, 'code-diff');
    await diff.locator('[data-action="discard"]').click();
    const confirm = page.locator('[data-dialog="discard"]');
    const asks = await confirm.innerText({ timeout: PAGE_MS });
    check(
      asks.includes('src/app.js') && asks.includes(t.discardSays),
      `[${lang}] the confirmation names the file: "${asks}"`,
    );
    await confirm.locator('[data-action="discard-ok"]').click();
    await confirm.waitFor({ state: 'detached', timeout: PAGE_MS });
    await view.locator('[data-change="src/app.js"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(readFileSync(join(project, 'src', 'app.js'), 'utf8') === APP, `[${lang}] the change is discarded`);

    // The tree's Trash names what goes.
    await view.locator('[data-side="files"]').click();
    await view.locator('[data-path="old.txt"]').click();
    await view.locator('[data-action="trash"]').click();
    const trashAsk = page.locator('[data-dialog="trash"]');
    const trashText = await trashAsk.innerText({ timeout: PAGE_MS });
    check(
      trashText.includes('old.txt') && trashText.includes(t.trashSays),
      `[${lang}] the Trash asks first: "${trashText}"`,
    );
    await trashAsk.locator('[data-action="trash-ok"]').click();
    await view.locator('[data-path="old.txt"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(
      readFileSync(join(trash, 'Trash', 'files', 'old.txt'), 'utf8').startsWith('to be'),
      `[${lang}] old.txt is in the Trash`,
    );

    // A new file from the tree, saved, and committed through the git panel.
    await view.locator('[data-action="new-file"]').click();
    await view.locator('[data-field="tree-name"]').fill('notes.md');
    await view.locator('[data-action="name-ok"]').click();
    const notes = view.locator('.code-monaco[data-editor="notes.md"] .monaco-editor');
    await notes.waitFor({ timeout: PAGE_MS });
    await notes.locator('.view-lines').click();
    await page.keyboard.type('hello');
    await page.keyboard.press('Control+S');
    await until(() => readFileSync(join(project, 'notes.md'), 'utf8') === 'hello', PAGE_MS);
    await view.locator('[data-side="git"]').click();
    await view.locator('[data-git-state]').waitFor({ timeout: PAGE_MS });
    await view.locator('[data-action="git-commit"]').click();
    const refusal = await view.locator('.code-git .page-refusal').innerText({ timeout: PAGE_MS });
    check(refusal.includes(t.emptyCommit), `[${lang}] git's refusal is shown: "${refusal}"`);
    await view.locator('[data-field="commit-message"]').fill(t.message);
    await view.locator('[data-action="git-commit"]').click();
    // Without a name and e-mail the page asks for them in place of git's advice, then commits.
    const who = view.locator('[data-ask="git-identity"]');
    await who.waitFor({ timeout: PAGE_MS });
    check(
      !(await view.innerText()).includes('git config') && (await view.locator('.code-git .page-refusal').count()) === 0,
      `[${lang}] a commit without a git identity asks for the name and e-mail, without git's advice`,
    );
    await shot(page, 'code-git-identity');
    await who.locator('[data-field="git-name"]').fill('Ann Lee');
    await who.locator('[data-field="git-email"]').fill('ann@example.invalid');
    await who.locator('[data-action="git-identity-commit"]').click();
    await view.locator('[data-git-output]').waitFor({ timeout: PAGE_MS });
    await who.waitFor({ state: 'detached', timeout: PAGE_MS });
    await view.locator('.code-commits li', { hasText: t.message }).waitFor({ timeout: PAGE_MS });
    const subject = git(project, ['log', '-1', '--format=%s']);
    const files = git(project, ['show', '--name-only', '--format=', 'HEAD']);
    check(subject === t.message && files.includes('notes.md'), `[${lang}] the commit is made: "${subject}"`);
    const author = git(project, ['log', '-1', '--format=%an <%ae>']);
    check(
      author === 'Ann Lee <ann@example.invalid>' &&
        git(project, ['config', '--local', 'user.email']) === 'ann@example.invalid',
      `[${lang}] it is made as the name and e-mail given, now set for the repository: ${author}`,
    );
    await shot(page, 'code-git');

    // A binary file is named as such; a picture shows through read_image.
    await view.locator('[data-side="files"]').click();
    await view.locator('[data-path="data.bin"]').click();
    await view.locator('[data-note="binary"]').waitFor({ timeout: PAGE_MS });
    await view.locator('[data-path="dot.png"]').click();
    const src = await view.locator('.code-image img').getAttribute('src', { timeout: PAGE_MS });
    check(src?.startsWith('data:image/png;base64,'), `[${lang}] a binary file is named as such and a picture is shown`);

    // A rename in the tree carries the open file with it.
    await view.locator('[data-path="notes.md"]').click();
    await view.locator('[data-action="rename"]').click();
    await view.locator('[data-field="tree-name"]').fill('journal.md');
    await view.locator('[data-action="name-ok"]').click();
    await view.locator('.code-tab[data-tab="journal.md"]').waitFor({ timeout: PAGE_MS });
    check(
      readFileSync(join(project, 'journal.md'), 'utf8') === 'hello' &&
        !(await view.locator('[data-path="notes.md"]').count()),
      `[${lang}] notes.md is renamed journal.md, its tab with it`,
    );

    // A project added from a clone: git_clone, then import_project on the folder it made.
    await view.locator('[data-side="git"]').click();
    await view.locator('[data-field="clone-url"]').fill(project);
    await view.locator('[data-field="clone-parent"]').fill(parent);
    await view.locator('[data-action="clone"]').click();
    const trust = view.locator('[data-asks] .button-primary');
    const imported = await until(async () => {
      if (await trust.isVisible()) await trust.click();
      const teams = await page.evaluate(() => window.molvane.invoke('get_state').then((s) => s.config.teams));
      return teams.find((t) => t.cwd.startsWith(parent));
    }, PAGE_MS * 2);
    check(!!imported, `[${lang}] the clone is imported as a project (${imported?.cwd})`);
    await page
      .locator(`[data-field="project"] option[value="${imported.id}"]`)
      .waitFor({ state: 'attached', timeout: PAGE_MS });
    check(
      (await page.locator('[data-field="project"]').inputValue()) === imported.id,
      `[${lang}] the Code view shows the imported project`,
    );

    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(trash, { recursive: true, force: true });
    rmSync(parent, { recursive: true, force: true });
  }
}
