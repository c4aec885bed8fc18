// The palette and the new settings against the desk: Ctrl+K finds a file and a member by a few
// letters and opens them, and a command by its words; the settings change the quick bar's keys and
// the status dot, and list every language; Team memory looks at a skill link before bringing it in.
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { until } from './desk.mjs';
import { withRoom } from './truth.mjs';

const T = {
  en: {
    placeholder: 'Projects, members, files, tasks, commands…',
    member: 'Member',
    file: 'File',
    board: 'task b',
    summonDefault: 'Alt+Shift+Space',
    voicePage: 'This desktop has no voice of its own: the page read it',
    reportSaved: 'Problem report saved to',
    from: 'From',
    exportCmd: 'export hist',
    noFolder: 'Project folder not found',
  },
  th: {
    placeholder: 'โปรเจกต์ สมาชิก ไฟล์ งาน คำสั่ง…',
    member: 'สมาชิก',
    file: 'ไฟล์',
    board: 'บอร์ด',
    summonDefault: 'Alt+Shift+Space',
    voicePage: 'เครื่องนี้ไม่มีเสียงอ่านของตัวเอง หน้าจอจึงอ่านให้แทน',
    reportSaved: 'บันทึกรายงานปัญหาไว้ที่',
    from: 'จาก',
    exportCmd: 'ส่งออกประวัติ',
    noFolder: 'ไม่พบโฟลเดอร์โปรเจกต์',
  },
};

const SKILL = '---\nname: Release notes\ndescription: Writes the notes of a release\n---\nRead the merged changes.\n';

// A stand-in for the raw-content host that skill links lead to.
function skillHost() {
  const asked = [];
  const server = createServer((req, res) => {
    asked.push(req.url);
    if (req.url === '/o/r/main/release/SKILL.md') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(SKILL);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => done({ server, asked, base: `http://127.0.0.1:${server.address().port}` })),
  );
}

export async function runPalette(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  const host = await skillHost();
  try {
    await withRoom(
      browser,
      desk,
      lang,
      tools,
      () => ({ MOLVANE_SKILLS_RAW_URL: host.base }),
      async (page, { team, fixture, dataDir }) => {
        mkdirSync(join(team.cwd, 'src', 'checkout'), { recursive: true });
        writeFileSync(join(team.cwd, 'src', 'checkout', 'Basket.tsx'), 'export const Basket = 1;\n');
        writeFileSync(join(team.cwd, 'README.md'), '# Shop\n');
        await page.locator('.side-member').first().waitFor({ timeout: PAGE_MS });
        // Until the Code view listens, the request to open a file is what shows it was asked for.
        await page.evaluate(() => {
          window.__opened = [];
          window.addEventListener('molvane-open-file', (e) => window.__opened.push(e.detail));
        });
        const palette = page.locator('[data-dialog="palette"]');
        const input = palette.locator('input');
        const first = palette.locator('[role="option"]').first();

        // A file by a few letters of its name.
        await page.keyboard.press('Control+k');
        await palette.waitFor({ timeout: PAGE_MS });
        check(
          (await input.getAttribute('placeholder')) === t.placeholder &&
            (await page.evaluate(() => document.activeElement?.getAttribute('role'))) === 'combobox',
          `[${lang}] Ctrl+K opens the palette with the focus in its box`,
        );
        await input.pressSequentially('bask');
        await palette.locator('[role="option"][aria-selected="true"][data-kind="file"]').waitFor({ timeout: PAGE_MS });
        check(
          (await first.getAttribute('data-key')) === `file:${team.id}/src/checkout/Basket.tsx` &&
            (await first.innerText()).includes(t.file),
          `[${lang}] "bask" finds src/checkout/Basket.tsx first`,
        );
        await shot(page, 'palette-file');
        await input.press('Enter');
        await palette.waitFor({ state: 'detached', timeout: PAGE_MS });
        const opened = await page.evaluate(() => window.__opened);
        check(
          opened.length === 1 && opened[0].team === team.id && opened[0].path === 'src/checkout/Basket.tsx',
          `[${lang}] Enter asks the Code view for the file (${JSON.stringify(opened)})`,
        );

        // A member of the other project, chosen with the arrows among what "n" finds.
        const other = fixture.teams[1];
        const ned = other.agents[0];
        await page.keyboard.press('Control+k');
        await input.pressSequentially('ne');
        await palette.locator(`[role="option"][data-key="member:${other.id}/${ned.id}"]`).waitFor({ timeout: PAGE_MS });
        // The list is read once the project's files are in (they come after the rest).
        await palette.locator('[data-palette-reading]').waitFor({ state: 'detached', timeout: PAGE_MS });
        const keys = await palette.locator('[role="option"]').evaluateAll((all) => all.map((o) => o.dataset.key));
        const at = keys.indexOf(`member:${other.id}/${ned.id}`);
        // Up from the first row wraps to the last, down comes back.
        await input.press('ArrowUp');
        await palette.locator(`[role="option"][aria-selected="true"][data-key="${keys.at(-1)}"]`).waitFor({
          timeout: PAGE_MS,
        });
        await input.press('ArrowDown');
        await palette.locator(`[role="option"][aria-selected="true"][data-key="${keys[0]}"]`).waitFor({
          timeout: PAGE_MS,
        });
        for (let i = 0; i < at; i++) await input.press('ArrowDown');
        await palette
          .locator(`[role="option"][aria-selected="true"][data-key="member:${other.id}/${ned.id}"]`)
          .waitFor({ timeout: PAGE_MS });
        await shot(page, 'palette-member');
        await input.press('Enter');
        await page.locator(`.side-member-chosen[data-member="${ned.id}"]`).waitFor({ timeout: PAGE_MS });
        check(
          (await page.locator('.tab-current').getAttribute('data-view')) === 'chat' &&
            (await page.locator('.side-member-chosen').count()) === 1,
          `[${lang}] Enter on ${ned.name} opens the Command Room of ${other.name} on ${ned.name}`,
        );

        // Its own keys close it again.
        await page.keyboard.press('Control+k');
        await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'combobox', null, {
          timeout: PAGE_MS,
        });
        await page.keyboard.press('Control+k');
        await palette.waitFor({ state: 'detached', timeout: PAGE_MS });
        check(true, `[${lang}] Ctrl+K again closes the palette`);

        // Escape closes and leaves the focus where it was; a command by its words runs as the menu's.
        await page.keyboard.press('Control+k');
        await input.pressSequentially('zzzq');
        await palette.locator('[data-palette-none]').waitFor({ timeout: PAGE_MS });
        await input.press('Escape');
        await palette.waitFor({ state: 'detached', timeout: PAGE_MS });
        await page.keyboard.press('Control+k');
        await input.pressSequentially(t.board);
        await palette.locator('[role="option"][aria-selected="true"][data-key="command:go-tasks"]').waitFor({
          timeout: PAGE_MS,
        });
        await input.press('Enter');
        await page.locator('.tab-current[data-view="tasks"]').waitFor({ timeout: PAGE_MS });
        check(true, `[${lang}] "${t.board}" runs the Task Board command`);
        // A page command answers through the desk: this project's folder is missing, and the page says so.
        await page.keyboard.press('Control+k');
        await input.pressSequentially(t.exportCmd);
        await palette
          .locator('[role="option"][aria-selected="true"][data-key="command:page-export-history"]')
          .waitFor({ timeout: PAGE_MS });
        await input.press('Enter');
        await page.locator('[data-banner="action-note"][role="alert"]', { hasText: t.noFolder }).waitFor({
          timeout: PAGE_MS,
        });
        check(true, `[${lang}] exporting the history of ${other.name} shows the desk's "${t.noFolder}"`);
        await page.locator('[data-banner="action-note"] button').click();

        // The settings: the quick bar's keys, recorded and back to the default; the dot; the languages.
        await page.locator('[data-action="app-settings"]').click();
        const settings = page.locator('[data-dialog="app-settings"]');
        const summon = settings.locator('[data-action="record-summon"]');
        await summon.waitFor({ timeout: PAGE_MS });
        await settings.locator('[data-action="record-summon"]', { hasText: t.summonDefault }).waitFor({
          timeout: PAGE_MS,
        });
        await summon.click();
        await page.keyboard.press('Control+Alt+KeyM');
        await settings
          .locator('[data-action="record-summon"]', { hasText: 'Ctrl+Alt+M' })
          .waitFor({ timeout: PAGE_MS });
        const config = () => JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
        check(
          !!(await until(() => config().settings.summon_keys === 'CmdOrCtrl+Alt+M', PAGE_MS)),
          `[${lang}] recorded quick bar keys are the desk's (Ctrl+Alt+M)`,
        );
        await settings.locator('[data-action="summon-default"]').click();
        await settings.locator('[data-action="record-summon"]', { hasText: t.summonDefault }).waitFor({
          timeout: PAGE_MS,
        });
        const dot = settings.locator('[data-field="dot"] input');
        await dot.click();
        await settings.locator('[data-field="dot"] input:checked').waitFor({ timeout: PAGE_MS });
        check(
          !!(await until(() => config().settings.dot === true, PAGE_MS)),
          `[${lang}] the status dot is switched on and saved`,
        );
        const options = settings.locator('[data-field="lang"] option');
        const untranslated = settings.locator('[data-field="lang"] option[data-translated="no"]');
        check(
          (await options.count()) === 27 &&
            (await untranslated.count()) === 0 &&
            (await settings.locator('[data-field="lang"] option[value="ar"]').innerText()).includes('العربية'),
          `[${lang}] the language list offers all 27 with their texts, by their own names (العربية)`,
        );
        await settings.locator('[data-field="hold-turns"] input').click();
        await settings.locator('[data-field="hold-turns"] input:checked').waitFor({ timeout: PAGE_MS });
        // Held turns are the desk's state: a reloaded page shows them held.
        await page.reload();
        await page.locator('[data-action="app-settings"]').click();
        check(
          !!(await settings
            .locator('[data-field="hold-turns"] input:checked')
            .waitFor({ timeout: PAGE_MS })
            .then(
              () => true,
              () => false,
            )),
          `[${lang}] "Hold new turns" still shows on after a reload`,
        );
        await settings.locator('[data-block="desktop"]').scrollIntoViewIfNeeded();
        await settings.locator('[data-field="hold-turns"] input').click();
        await settings.locator('[data-field="hold-turns"] input:not(:checked)').waitFor({ timeout: PAGE_MS });
        await settings.locator('[data-action="try-voice"]').click();
        await settings.locator('[data-voice]', { hasText: t.voicePage }).waitFor({ timeout: PAGE_MS });
        await settings.locator('[data-action="problem-report"]').click();
        await settings.locator('[data-help-note]', { hasText: t.reportSaved }).waitFor({ timeout: PAGE_MS });
        const note = await settings.locator('[data-help-note]').innerText();
        check(
          note.includes(join(dataDir, 'reports', 'problem-report')) && note.includes('.html'),
          `[${lang}] the problem report is saved in the data folder and its place shown`,
        );
        await settings.locator('[data-block="desktop"]').scrollIntoViewIfNeeded();
        await shot(page, 'app-settings-desktop');
        await settings.locator('.dialog-foot .button-primary').click();

        // Team memory: a look at a skill link before it is brought in.
        await page.locator('[data-view="memory"]').click();
        const skills = page.locator('[data-panel="skills"]');
        await skills.locator('input.input').fill('https://github.com/o/r/tree/main/release');
        await skills.locator('[data-action="skill-peek"]').click();
        const peek = skills.locator('[data-skill-peek]');
        await peek.waitFor({ timeout: PAGE_MS });
        const peeked = await peek.innerText();
        check(
          peeked.includes('Release notes') &&
            peeked.includes('Read the merged changes.') &&
            peeked.includes(`${t.from} ${host.base}/o/r/main/release/SKILL.md`) &&
            host.asked.includes('/o/r/main/release/SKILL.md'),
          `[${lang}] Preview shows the skill at the link, its text and where it came from`,
        );
        await peek.scrollIntoViewIfNeeded();
        await shot(page, 'memory-skill-peek');
      },
    );
  } finally {
    host.server.close();
  }
}
