// Design Mode, the drawn screens and the whiteboards of the Design view, as the owner uses them:
// a shop page served on loopback by this flow opens in Design Mode, is clicked and typed into, two
// parts are picked with notes and go to the lead, whose message with both pictures shows in the
// Command Room; the lead's turn changes a screen, which shows before and after and is taken back
// (and a variant is chosen); a whiteboard is drawn and saved, a member's edit of it is not
// overwritten, it opens again after the desk restarts, and a Mermaid file becomes a whiteboard.
import { createServer } from 'node:http';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pressUntil, until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', '..', 'tests', 'fakes');
const LONG_MS = 90_000;

const T = {
  en: {
    design: 'Design',
    sent: 'Sent to Pim',
    from: 'From Design Mode',
    notes: ['Make the button green', 'Show the price in bold'],
    board: 'Flow',
    conflict: 'Someone else (perhaps a team member) saved this whiteboard',
    takenBack: 'was taken back',
  },
  th: {
    design: 'ออกแบบ',
    sent: 'ส่งถึง Pim แล้ว',
    from: 'จาก Design Mode',
    notes: ['ทำปุ่มเป็นสีเขียว', 'แสดงราคาเป็นตัวหนา'],
    board: 'ผังงาน',
    conflict: 'มีคนอื่น (อาจเป็นสมาชิกในทีม) บันทึกไวท์บอร์ดนี้',
    takenBack: 'กลับคืนแล้ว',
  },
};

// The shop page Design Mode opens, laid out at fixed places so the flow knows where to click.
const SHOP = `<!doctype html><html><head><title>Lotus Shop</title><style>
body { margin: 0; font: 20px sans-serif; }
h1 { position: absolute; left: 40px; top: 20px; margin: 0; font-size: 40px; }
#buy { position: absolute; left: 40px; top: 120px; width: 240px; height: 64px; font-size: 22px; }
#q { position: absolute; left: 40px; top: 240px; width: 400px; height: 40px; font-size: 20px; }
.price { position: absolute; left: 40px; top: 340px; width: 300px; height: 50px; margin: 0; font-size: 32px; }
</style></head><body>
<h1 id="brand">Lotus Shop</h1>
<button id="buy" onclick="this.textContent='Added'; document.title='Lotus Shop · added'">Buy now</button>
<input id="q" oninput="document.title='q:' + this.value">
<p class="price">฿ 1,290</p>
</body></html>`;
const SPOTS = { buy: [160, 152], q: [240, 260], price: [190, 365], brand: [120, 45] };

function serveShop() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(SHOP);
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () =>
      done({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }),
    ),
  );
}

const SCREEN = `<!doctype html><html><head><link rel="stylesheet" href="../tokens.css"></head><body>
<header><h1>Wallet</h1><button id="refresh">Refresh</button></header>
<p class="total">Total 1,200</p>
</body></html>
`;
const VARIANT = SCREEN.replace('<h1>Wallet</h1>', '<h1>Wallet (dark)</h1>');

function seedProject(project) {
  for (const dir of ['design/screens', 'design/variants']) mkdirSync(join(project, dir), { recursive: true });
  writeFileSync(join(project, 'design', 'tokens.css'), 'body { font-family: sans-serif; color: #223; }\n');
  writeFileSync(join(project, 'design', 'screens', 'main.html'), SCREEN);
  writeFileSync(join(project, 'design', 'variants', 'main-dark.html'), VARIANT);
  const marks = {
    'main.html': {
      against: 'the live page',
      by: 'Mali',
      at: Date.UTC(2026, 2, 1),
      items: [
        { title: 'Refresh button', before: 'A small link', now: 'A button at the top', part: '#refresh' },
        { title: 'Total', before: '', now: 'Shown under the title', part: 'Total 1,200' },
        { title: 'Gone part', before: '', now: 'Not on this screen', part: '#nowhere' },
      ],
    },
  };
  writeFileSync(join(project, 'design', 'screens', 'changes.json'), `${JSON.stringify(marks, null, 2)}\n`);
  writeFileSync(join(project, 'design', 'login.mmd'), 'flowchart TD\n  A[Login] --> B[Shop]\n  B --> C[Pay]\n');
}

// The picture's point for a page point (CSS pixels of the 1440-wide desktop page).
async function onPicture(page, [x, y]) {
  const box = await page.locator('.live-shot img').boundingBox();
  return { x: box.x + (x / 1440) * box.width, y: box.y + (y / 900) * box.height };
}

async function openDesign(page, team, t, PAGE_MS) {
  await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
  const heading = page.getByRole('heading', { name: t.design, level: 1 });
  if (!(await pressUntil(page, 'Control+7', heading, PAGE_MS))) throw new Error('Ctrl+7 did not open the Design view');
}

const boardFile = (project, name) => join(project, 'design', name);
// Null while the file is missing or caught mid-save (the desk writes it in place).
const readBoard = (project, name) => {
  try {
    return JSON.parse(readFileSync(boardFile(project, name), 'utf8'));
  } catch {
    return null;
  }
};

// Draws a rectangle on the open whiteboard by its key and a drag.
async function drawRectangle(page, from, to) {
  const canvas = page.locator('.board-canvas canvas.interactive');
  await canvas.waitFor({ timeout: LONG_MS });
  const box = await canvas.boundingBox();
  await page.mouse.click(box.x + box.width - 30, box.y + box.height - 30);
  await page.keyboard.press('r');
  await page.mouse.move(box.x + from[0], box.y + from[1]);
  await page.mouse.down();
  await page.mouse.move(box.x + (from[0] + to[0]) / 2, box.y + (from[1] + to[1]) / 2, { steps: 4 });
  await page.mouse.move(box.x + to[0], box.y + to[1], { steps: 4 });
  await page.mouse.up();
  await page.keyboard.press('Escape');
}

export async function runDesignMode(browser, desk, lang, tools) {
  const { check, PAGE_MS, startDesk, openPage } = tools;
  const t = T[lang];
  const shop = await serveShop();
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  seedProject(project);
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(fakes, 'claude-fake') };
  const team = fixture.teams[0];
  team.cwd = project;
  team.preview_url = shop.url;
  // The lead's turn changes the screen, as a member's edit would.
  const env = {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: undefined,
    FAKE_CLAUDE_WRITE: 'design/screens/main.html',
  };
  let running = startDesk(desk, fixture, env);
  let opened = null;
  const finish = async () => {
    if (!opened) return;
    const { context, problems } = opened;
    opened = null;
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  };
  try {
    opened = await openPage(browser, await running.url);
    let page = opened.page;
    await openDesign(page, team, t, PAGE_MS);

    // ---- Design Mode ------------------------------------------------------------------------
    await page.locator('[data-tab="live"]').click();
    const address = page.locator('[data-field="live-address"]');
    check((await address.inputValue()) === shop.url, `[${lang}] Design Mode starts at the project's preview address`);
    await page.locator('[data-action="live-open"]').click();
    const picture = page.locator('.live-shot img');
    await picture.waitFor({ timeout: LONG_MS });
    const title = page.locator('.live-title');
    check(
      (await title.innerText()).includes('Lotus Shop') && (await title.innerText()).includes('1440×900'),
      `[${lang}] the live page shows with its title and size`,
    );

    let at = await onPicture(page, SPOTS.buy);
    await page.mouse.click(at.x, at.y);
    await title.filter({ hasText: 'Lotus Shop · added' }).waitFor({ timeout: LONG_MS });
    check(true, `[${lang}] a click on the picture clicks the page's button`);
    at = await onPicture(page, SPOTS.q);
    await page.mouse.click(at.x, at.y);
    await page.keyboard.type('shoes');
    await title.filter({ hasText: 'q:shoes' }).waitFor({ timeout: LONG_MS });
    check(true, `[${lang}] typing on the picture types into the page's field`);

    at = await onPicture(page, SPOTS.price);
    await page.mouse.move(at.x, at.y, { steps: 3 });
    await page.locator('.live-outline[data-peek="p.price"]').waitFor({ timeout: LONG_MS });
    check(true, `[${lang}] the part under the pointer is outlined with its name`);

    await page.locator('[data-action="live-pick"]').click();
    for (const [spot, n] of [
      [SPOTS.buy, 1],
      [SPOTS.price, 2],
      [SPOTS.brand, 3],
    ]) {
      at = await onPicture(page, spot);
      await page.mouse.click(at.x, at.y);
      await page
        .locator('[data-pick]')
        .nth(n - 1)
        .waitFor({ timeout: LONG_MS });
    }
    const picks = page.locator('[data-panel="picks"] [data-pick]');
    check(
      (await picks.count()) === 3 && (await picks.locator('img.live-pick-crop').count()) === 3,
      `[${lang}] three parts are picked, each with its picture`,
    );
    check((await picks.nth(0).innerText()).includes('#buy'), `[${lang}] a pick names its part`);
    await picks.nth(2).locator('[data-action="unpick"]').click();
    await until(async () => (await picks.count()) === 2, PAGE_MS);
    check((await picks.count()) === 2, `[${lang}] a part is unpicked`);
    // Two more picked, then both unpicked at once, the first answering last: neither comes back.
    for (const [spot, n] of [
      [SPOTS.brand, 3],
      [SPOTS.q, 4],
    ]) {
      at = await onPicture(page, spot);
      await page.mouse.click(at.x, at.y);
      await picks.nth(n - 1).waitFor({ timeout: LONG_MS });
    }
    let slowUnpick = true;
    await page.route('**/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'design_mode_unpick' && slowUnpick) {
        slowUnpick = false;
        await new Promise((r) => setTimeout(r, 800));
      }
      await route.continue();
    });
    await picks.nth(2).locator('[data-action="unpick"]').click();
    await picks.nth(3).locator('[data-action="unpick"]').click();
    await page.waitForResponse((r) => r.request().postDataJSON()?.cmd === 'design_mode_unpick', { timeout: PAGE_MS });
    await page.waitForTimeout(1200);
    await page.unroute('**/invoke');
    check((await picks.count()) === 2, `[${lang}] two parts unpicked at once both leave the list`);
    await picks.nth(0).locator('[data-field="pick-note"]').fill(t.notes[0]);
    await picks.nth(1).locator('[data-field="pick-note"]').fill(t.notes[1]);
    // Looking at another tab and back keeps the notes.
    await page.locator('[data-tab="proposals"]').click();
    await page.locator('[data-tab="live"]').click();
    check(
      (await picks.nth(1).locator('[data-field="pick-note"]').inputValue()) === t.notes[1],
      `[${lang}] the notes stay while another tab is looked at`,
    );
    await page.mouse.move(0, 0);
    await tools.shoot(page, 'design-mode', lang);

    await page.locator('[data-field="send-to"]').selectOption('lead');
    await page.locator('[data-action="send-picks"]').click();
    await page.locator('[data-sent]').filter({ hasText: t.sent }).waitFor({ timeout: PAGE_MS });
    check((await picks.count()) === 0, `[${lang}] "${t.sent}" shows and the sent parts leave the list`);
    await page.locator('[data-action="live-close"]').click();
    await page.locator('.live-shot').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] Design Mode closes`);

    // The lead's message in the Command Room: the notes and both pictures.
    await page.locator('[data-view="chat"]').click();
    const message = page.locator('[data-kind="user"]', { hasText: t.from }).last();
    await message.waitFor({ timeout: PAGE_MS });
    const text = await message.innerText();
    check(
      t.notes.every((n) => text.includes(n)),
      `[${lang}] the Command Room shows the message with both notes`,
    );
    const shots = message.locator('[data-sent-attachment$=".png"]');
    await message.locator('img.attachment-thumb-sent[src^="data:image/png"]').nth(1).waitFor({ timeout: PAGE_MS });
    check((await shots.count()) === 2, `[${lang}] the message carries the two pictures, shown`);
    await tools.shoot(page, 'design-sent', lang);

    // ---- screens ----------------------------------------------------------------------------
    const screenPath = join(project, 'design', 'screens', 'main.html');
    check(
      !!(await until(() => readFileSync(screenPath, 'utf8').includes('written by the agent'), LONG_MS)),
      `[${lang}] the lead's turn changed the screen`,
    );
    await page.locator('[data-view="design"]').click();
    await page.locator('[data-tab="screens"]').click();
    const pair = page.locator('[data-screen-open="main.html"]');
    await pair.waitFor({ timeout: PAGE_MS });
    await page.locator('[data-panel="screens"] [data-status="changed"]').waitFor({ timeout: PAGE_MS });
    const before = page.frameLocator('[data-side="before"] iframe');
    const now = page.frameLocator('[data-side="now"] iframe');
    await before.locator('#refresh').waitFor({ timeout: PAGE_MS });
    check(
      (await now.locator('body').innerText()).includes('written by the agent'),
      `[${lang}] the screen shows before its latest change and now`,
    );
    await tools.shoot(page, 'design-screen-before', lang);

    await page.locator('[data-action="take-back"]').click();
    await page
      .locator('[data-confirm="back"]')
      .filter({ hasText: 'design/screens/main.html' })
      .waitFor({ timeout: PAGE_MS });
    await page.locator('[data-confirm="back"] [data-action="confirm"]').click();
    await page.locator('[data-done]').filter({ hasText: t.takenBack }).waitFor({ timeout: PAGE_MS });
    check(readFileSync(screenPath, 'utf8') === SCREEN, `[${lang}] the screen is taken back to its earlier version`);
    await now.locator('#refresh').waitFor({ timeout: PAGE_MS });
    const spots = page.locator('[data-side="now"] [data-spot]');
    await spots.nth(1).waitFor({ timeout: PAGE_MS });
    check(
      (await spots.count()) === 2,
      `[${lang}] the screen's marks are drawn where their parts are (a part not there gets none)`,
    );
    await tools.shoot(page, 'design-screen-taken-back', lang);

    await page.locator('[data-variant="main-dark.html"]').click();
    await page
      .frameLocator('[data-side="variant"] iframe')
      .locator('h1', { hasText: 'Wallet (dark)' })
      .waitFor({ timeout: PAGE_MS });
    await page.locator('[data-action="use-variant"]').click();
    // A member saves the screen while the owner decides: the choice stays open on what the owner
    // saw, and is refused rather than written over the member's save; a second yes is knowing.
    const deciding = page.locator('[data-confirm="variant"]');
    await deciding.waitFor({ timeout: PAGE_MS });
    const memberScreen = SCREEN.replace('</body>', '<p>the member’s save</p></body>');
    writeFileSync(screenPath, memberScreen);
    await page.evaluate(
      (id) => window.molvane.invoke('send_user', { team: id, agent: 'lead', text: 'Look at the screen' }),
      team.id,
    );
    await page.waitForTimeout(1500);
    check(await deciding.isVisible(), `[${lang}] the choice of a version stays open while a member works`);
    await deciding.locator('[data-action="confirm"]').click();
    await page.locator('[data-panel="screens"] [role="alert"]').waitFor({ timeout: PAGE_MS });
    check(
      readFileSync(screenPath, 'utf8') === memberScreen,
      `[${lang}] a version chosen on a screen a member saved meanwhile is refused, the member's save kept`,
    );
    await now.locator('p', { hasText: 'the member’s save' }).waitFor({ timeout: PAGE_MS });
    await deciding.locator('[data-action="confirm"]').click();
    check(
      !!(await until(() => readFileSync(screenPath, 'utf8') === VARIANT, PAGE_MS)),
      `[${lang}] a version from design/variants/ is chosen for the screen`,
    );

    // ---- whiteboards ------------------------------------------------------------------------
    await page.locator('[data-tab="boards"]').click();
    // Without a name, New whiteboard asks for one: a free name offered in the field, nothing made yet.
    await page.locator('[data-action="board-new"]').click();
    const nameField = page.locator('[data-field="board-name"]');
    // The field takes the focus on the frame after it shows the name.
    check(
      !!(await until(
        async () =>
          (await nameField.inputValue()) === 'whiteboard' &&
          (await nameField.evaluate((el) => el === document.activeElement)),
        PAGE_MS,
      )) && !existsSync(join(project, 'design', 'whiteboard.excalidraw')),
      `[${lang}] New whiteboard without a name offers one to keep or type over, and makes nothing yet`,
    );
    await page.locator('[data-field="board-name"]').fill(t.board);
    await page.locator('[data-action="board-new"]').click();
    const name = `${t.board}.excalidraw`;
    await page.locator(`[data-board-open="design/${name}"]`).waitFor({ timeout: PAGE_MS });
    await drawRectangle(page, [120, 100], [320, 220]);
    const saved = await until(
      () => readBoard(project, name)?.elements?.length === 1 && readBoard(project, name),
      LONG_MS,
    );
    check(
      saved?.type === 'excalidraw' && saved.elements[0].type === 'rectangle',
      `[${lang}] the drawn rectangle is saved in design/${name}`,
    );
    await page.locator('[data-save="saved"]').waitFor({ timeout: PAGE_MS });
    await tools.shoot(page, 'design-board', lang);

    // A member saves the board meanwhile: the owner's next stroke is not written over it.
    const theirs = {
      ...saved,
      elements: [...saved.elements, { ...saved.elements[0], id: 'member-note', x: 600, version: 1 }],
    };
    writeFileSync(boardFile(project, name), `${JSON.stringify(theirs, null, 2)}\n`);
    await drawRectangle(page, [160, 260], [360, 360]);
    await page.locator('[data-conflict]').filter({ hasText: t.conflict }).waitFor({ timeout: LONG_MS });
    check(
      readBoard(project, name).elements.some((e) => e.id === 'member-note'),
      `[${lang}] a member's newer save is kept, and the conflict shows`,
    );
    await tools.shoot(page, 'design-board-conflict', lang);
    // Another view and back: the owner's drawing and the conflict are still there to settle.
    await page.keyboard.press('Control+6');
    await page.locator('[data-panel="whiteboards"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    const heading = page.getByRole('heading', { name: t.design, level: 1 });
    if (!(await pressUntil(page, 'Control+7', heading, PAGE_MS)))
      throw new Error('Ctrl+7 did not open the Design view');
    await page.locator('[data-tab="boards"]').click();
    await page.locator(`[data-board-open="design/${name}"][data-elements="2"]`).waitFor({ timeout: LONG_MS });
    await page.locator('[data-conflict]').filter({ hasText: t.conflict }).waitFor({ timeout: LONG_MS });
    check(
      readBoard(project, name).elements.some((e) => e.id === 'member-note'),
      `[${lang}] leaving the view keeps the owner's unsaved drawing and the member's save`,
    );
    await page.locator('[data-action="board-copy"]').click();
    const copy = `${t.board}-mine.excalidraw`;
    await page.locator(`[data-board-open="design/${copy}"]`).waitFor({ timeout: PAGE_MS });
    check(readBoard(project, copy)?.elements?.length === 2, `[${lang}] the owner's drawing is saved as design/${copy}`);
    await finish();

    // The desk restarts; the board opens as it was saved.
    await running.end();
    running = startDesk(desk, null, env, null, running.dataDir);
    opened = await openPage(browser, await running.url);
    page = opened.page;
    await openDesign(page, team, t, PAGE_MS);
    await page.locator('[data-tab="boards"]').click();
    await page.locator(`[data-board="${copy}"]`).click();
    await page.locator(`[data-board-open="design/${copy}"][data-elements="2"]`).waitFor({ timeout: LONG_MS });
    check(true, `[${lang}] after a restart the whiteboard opens with its two rectangles`);

    await page.locator('[data-diagram="login.mmd"] [data-action="diagram-board"]').click();
    await page.locator('[data-board-open="design/login.excalidraw"]').waitFor({ timeout: LONG_MS });
    const made = await until(() => readBoard(project, 'login.excalidraw'), PAGE_MS);
    const labels = JSON.stringify(made?.elements ?? []);
    check(
      ['Login', 'Shop', 'Pay'].every((w) => labels.includes(w)) && made.elements.some((e) => e.type === 'arrow'),
      `[${lang}] the Mermaid file becomes a whiteboard with its boxes and arrows`,
    );
    await page.locator('.board-canvas canvas.interactive').waitFor({ timeout: LONG_MS });
    await tools.shoot(page, 'design-board-mermaid', lang);

    // A board file a member left odd: the view stays, and another board still opens.
    const odd = {
      type: 'excalidraw',
      elements: [
        { id: 'a', type: 'freedraw', points: 'nope', x: 0, y: 0 },
        { id: 'b', type: 'text', text: { x: 1 }, x: 0, y: 0 },
        { id: 'c', type: 'arrow', points: [[0]], x: 'left', y: null },
        { id: 'd', type: 'image', fileId: 'f', x: 0, y: 0 },
      ],
      appState: { gridSize: 'huge' },
      files: { f: null },
    };
    writeFileSync(boardFile(project, 'odd.excalidraw'), JSON.stringify(odd));
    await page.keyboard.press('Control+6');
    await page.locator('[data-panel="whiteboards"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    await pressUntil(page, 'Control+7', page.getByRole('heading', { name: t.design, level: 1 }), PAGE_MS);
    await page.locator('[data-tab="boards"]').click();
    await page.locator('[data-board="odd.excalidraw"]').click({ timeout: LONG_MS });
    await page.locator('[data-board-open="design/odd.excalidraw"]').waitFor({ timeout: LONG_MS });
    await page.locator('[data-board="login.excalidraw"]').click({ timeout: PAGE_MS });
    await page.locator('[data-board-open="design/login.excalidraw"]').waitFor({ timeout: LONG_MS });
    check(
      await page.getByRole('heading', { name: t.design, level: 1 }).isVisible(),
      `[${lang}] an odd board file leaves the view working`,
    );
    await finish();
  } finally {
    if (opened) await opened.context.close();
    await running.stop();
    shop.close();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
