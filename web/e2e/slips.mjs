// Small slips a new owner meets: palette rows say what each is and find the team doctor and the
// settings backup; each project command says when it runs; Ctrl+Shift+F puts the keys in the search
// box; the Code view's bottom panel is resized by its edge and keeps its height.
import { withRoom } from './truth.mjs';

const T = {
  en: { view: 'View', settings: 'Settings', action: 'Action', doctor: 'doctor', backup: 'backup' },
  th: { view: 'มุมมอง', settings: 'การตั้งค่า', action: 'การทำงาน', doctor: 'หมอ', backup: 'สำรอง' },
  ar: { view: 'عرض', settings: 'إعدادات', action: 'إجراء', doctor: 'طبيب', backup: 'النسخ' },
};

export async function runSlips(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({}),
    async (page) => {
      await page.locator('.composer-input').waitFor({ timeout: PAGE_MS });
      const palette = page.locator('[data-dialog="palette"]');
      const row = (key) => palette.locator(`[data-key="${key}"]`);
      const kind = async (key) => (await row(key).locator('.palette-kind').innerText()).trim();

      // Rows are labelled by what they are and do.
      await page.keyboard.press('Control+k');
      await row('command:go-code').waitFor({ timeout: PAGE_MS });
      const kinds = [await kind('command:go-code'), await kind('command:new-project'), await kind('command:themes')];
      check(
        kinds.join('|') === [t.view, t.action, t.settings].join('|'),
        `[${lang}] palette rows say view, action and setting apart (${kinds.join(', ')})`,
      );
      await shot(page, 'slips-palette');

      // The team doctor and the settings backup are found by name.
      await palette.locator('input').fill(t.doctor);
      await row('command:page-doctor').waitFor({ timeout: PAGE_MS });
      check((await kind('command:page-doctor')) === t.view, `[${lang}] the palette finds the team doctor`);
      await palette.locator('input').press('Enter');
      await page.locator('[data-section="doctor"].tab-current').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the palette's doctor opens Usage on the team doctor`);
      await page.keyboard.press('Control+k');
      await palette.locator('input').fill(t.backup);
      await row('command:page-backup').waitFor({ timeout: PAGE_MS });
      check((await kind('command:page-backup')) === t.settings, `[${lang}] the palette finds the settings backup`);
      await palette.locator('input').press('Enter');
      const account = page.locator('[data-dialog="account"]');
      await account.waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the palette's backup opens the account, where the backup lives`);
      await page.keyboard.press('Escape');
      await account.waitFor({ state: 'detached', timeout: PAGE_MS });

      // Each command of the project says when it runs.
      await page.locator('[data-view="chat"]').click();
      await page.locator('.composer-input').waitFor({ timeout: PAGE_MS });
      await page.keyboard.press('Control+,');
      const settings = page.locator('[data-dialog="project-settings"]');
      await settings.locator('[data-section="commands"]').click();
      const hints = [];
      for (const field of ['run_cmd', 'check_cmd', 'staging_cmd', 'live_cmd', 'rollback_cmd'])
        hints.push(
          (await settings.locator(`[data-field="${field}"] .field-hint`).innerText({ timeout: PAGE_MS })).trim(),
        );
      check(
        hints.every(Boolean) && new Set(hints).size === 5,
        `[${lang}] each of the five commands has a word on when it runs`,
      );
      await shot(page, 'slips-commands');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'slips-commands-700');
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

      // Ctrl+Shift+F from the room: the Code view's search box takes the keys.
      await page.locator('.composer-input').focus();
      await page.keyboard.press('Control+Shift+F');
      await page.locator('[data-panel="search"]').waitFor({ timeout: PAGE_MS });
      await page.waitForFunction(
        () => document.activeElement?.matches('[data-panel="search"] input[data-field="search"]'),
        null,
        { timeout: PAGE_MS },
      );
      await page.keyboard.type('login');
      check(
        (await page.locator('[data-panel="search"] input[data-field="search"]').inputValue()) === 'login',
        `[${lang}] Ctrl+Shift+F puts the keys in the search box`,
      );

      // The bottom panel is resized by its edge, by keys too, and keeps its height.
      const panel = page.locator('.code-bottom');
      const before = (await panel.boundingBox()).height;
      const edge = await page.locator('[data-splitter="bottom"]').boundingBox();
      const x = edge.x + edge.width / 2;
      const y = edge.y + edge.height / 2;
      await page.mouse.move(x, y);
      await page.mouse.down();
      await page.mouse.move(x, y - 100, { steps: 5 });
      await page.mouse.move(x, y - 200, { steps: 5 });
      await page.mouse.up();
      const dragged = (await panel.boundingBox()).height;
      check(
        Math.abs(dragged - (before + 200)) <= 2,
        `[${lang}] dragging the edge up makes the panel taller (${before} → ${dragged})`,
      );
      await page.locator('[data-splitter="bottom"]').press('ArrowDown');
      const keyed = (await panel.boundingBox()).height;
      check(Math.abs(keyed - (dragged - 24)) <= 2, `[${lang}] the arrow keys move the edge too (${keyed})`);
      await page.locator('[data-view="home"]').click();
      await page.locator('[data-view="code"]').click();
      await panel.waitFor({ timeout: PAGE_MS });
      check(Math.abs((await panel.boundingBox()).height - keyed) <= 2, `[${lang}] the panel keeps its height`);
      await page.reload({ waitUntil: 'load' });
      await page.locator('[data-view="code"]').click();
      await panel.waitFor({ timeout: PAGE_MS });
      check(Math.abs((await panel.boundingBox()).height - keyed) <= 2, `[${lang}] and keeps it after a reload`);
      // Dragged far up, the editor keeps a part of its own.
      const top = await page.locator('[data-splitter="bottom"]').boundingBox();
      await page.mouse.move(top.x + 20, top.y + 3);
      await page.mouse.down();
      await page.mouse.move(top.x + 20, 0, { steps: 5 });
      await page.mouse.up();
      const main = await page.locator('.code-main').boundingBox();
      check(
        (await panel.boundingBox()).height <= main.height - 119,
        `[${lang}] however far it is dragged, the editor keeps a part`,
      );
      await page.locator('[data-splitter="bottom"]').dblclick();
      await shot(page, 'slips-code');
      await page.setViewportSize({ width: 700, height: 800 });
      await shot(page, 'slips-code-700');
    },
  );
}
