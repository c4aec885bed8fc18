// The Data view against real servers: a SQLite file in the project is found and added in one step,
// its rows sorted, filtered and a cell changed; a long PostgreSQL statement is stopped; a Redis
// connection added by hand has a key opened and saved; a MongoDB document (the wire fake) is opened
// and saved; the structure names the table without a primary key. PostgreSQL and Redis are started
// on loopback by tests/db/servers.sh; a server that cannot start fails the flow.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, pressUntil } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');

const T = {
  en: {
    data: 'Data',
    found: 'a file in the project',
    stopped: 'Stopped, as you asked',
    saved: 'Saved',
    truncated: 'Truncated',
    noPk: 'Table notes has no primary key',
    foundAccess: 'Found in the project: read only until you allow more',
    newAccess: 'New connections start with no access until you allow more',
    undone: 'Undone',
    passwordSaved: 'A password is saved',
    project: 'Lotus Web Shop',
    allRows: '1–4 of 4',
    filteredRows: '1–2 of 2',
  },
  th: {
    data: 'ข้อมูล',
    found: 'ไฟล์ในโปรเจกต์',
    stopped: 'หยุดแล้วตามที่คุณสั่ง',
    saved: 'บันทึกแล้ว',
    truncated: 'ถูกตัด',
    noPk: 'ตาราง notes ไม่มีคีย์หลัก',
    foundAccess: 'พบในโปรเจกต์: อ่านอย่างเดียวจนกว่าคุณจะอนุญาตมากกว่านี้',
    newAccess: 'การเชื่อมต่อใหม่เริ่มแบบไม่ให้เข้าถึง จนกว่าคุณจะอนุญาตมากกว่านี้',
    undone: 'เลิกทำแล้ว',
    passwordSaved: 'มีรหัสผ่านบันทึกไว้แล้ว',
    project: 'ร้านโลตัส',
    allRows: '1–4 จาก 4',
    filteredRows: '1–2 จาก 2',
  },
};

// PostgreSQL, MariaDB and Redis as the C++ tests start them; their ports from the script's file.
function startServers() {
  const dir = mkdtempSync(join(tmpdir(), 'molvane-e2e-dbs-'));
  const env = join(dir, 'servers.env');
  const script = join(repo, 'tests', 'db', 'servers.sh');
  try {
    execFileSync('bash', [script, 'start', env], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 180_000 });
  } catch (err) {
    throw new Failure(`the database servers did not start: ${err.stderr?.toString() || err.message}`);
  }
  const vars = Object.fromEntries(
    readFileSync(env, 'utf8')
      .split('\n')
      .filter((l) => l.includes('='))
      .map((l) => [l.slice(0, l.indexOf('=')), l.slice(l.indexOf('=') + 1)]),
  );
  return {
    pg: Number(vars.PG_PORT),
    redis: Number(vars.REDIS_PORT),
    stop() {
      execFileSync('bash', [script, 'stop', env], { stdio: 'ignore' });
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

// The MongoDB wire fake, serving the collection "docs"; resolves with its port.
async function startMongo(desk, docs) {
  const exe = process.env.MONGO_WIRE_FAKE || join(dirname(desk), 'tests', 'mongo-wire-fake');
  if (!existsSync(exe)) throw new Failure(`the MongoDB wire fake is not built: ${exe}`);
  const child = spawn(exe, docs, { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((done, fail) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) done(Number(out.trim()));
    });
    child.on('exit', (code) => fail(new Failure(`the MongoDB wire fake ended (code ${code})`)));
  });
  return { port, stop: () => child.stdin.end() };
}

// A SQLite file in the project: items with a key, notes without one.
function seedSqlite(project) {
  const sql = `CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price INTEGER);
INSERT INTO items (name, price) VALUES ('Apple', 30), ('Banana', 10), ('Cherry', 50), ('Durian', 20);
CREATE TABLE notes (body TEXT, at TEXT);
INSERT INTO notes VALUES ('first', '2026-01-01');`;
  execFileSync('sqlite3', [join(project, 'shop.db'), sql]);
}

function sqliteValue(project, query) {
  return execFileSync('sqlite3', [join(project, 'shop.db'), query])
    .toString()
    .trim();
}

export async function runData(browser, desk, lang, tools) {
  const { check, startDesk, openPage, shoot, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => shoot(page, `data-${name}`, lang);
  const servers = startServers();
  const mongo = await startMongo(desk, [
    '{"_id":{"$oid":"65a1b2c3d4e5f60718293a4b"},"sku":"A-1","n":1}',
    '{"_id":2,"sku":"B-2","n":2}',
  ]);
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-data-'));
  seedSqlite(project);
  const config = {
    settings: { lang },
    teams: [
      {
        id: 'shop',
        name: t.project,
        cwd: project,
        boss_id: 'lead',
        agents: [{ id: 'lead', name: 'Pim', provider: 'claude', model: '' }],
        dbs: [
          {
            id: 'pg1',
            name: 'pg',
            kind: 'postgres',
            host: '127.0.0.1',
            port: servers.pg,
            user: 'postgres',
            ai: 'read',
          },
          { id: 'mg1', name: 'docs', kind: 'mongodb', host: '127.0.0.1', port: mongo.port, database: 'shop' },
        ],
      },
    ],
  };
  const running = startDesk(desk, config);
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.getByText(t.project, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const heading = page.getByRole('heading', { name: t.data, exact: true, level: 1 });
    const view = page.locator('main.data-page');
    // The chosen connection's tabs (those of others opened before stay, hidden).
    const shown = view.locator('.data-conn-tabs:not([hidden])');

    // By its key (once the page has the keys), then from the menu: the palette runs its entries.
    check(await pressUntil(page, 'Control+6', heading, PAGE_MS), `[${lang}] Ctrl+6 opens the Data view`);
    await page.locator('.tab[data-view="home"]').click();
    await heading.waitFor({ state: 'detached', timeout: PAGE_MS });
    const palette = page.locator('[data-dialog="palette"] [role="combobox"]');
    await page.keyboard.press('Control+k');
    await palette.waitFor({ timeout: PAGE_MS });
    await palette.pressSequentially(t.data);
    await page
      .locator('[role="option"][aria-selected="true"][data-key="command:go-data"]')
      .waitFor({ timeout: PAGE_MS });
    await palette.press('Enter');
    await heading.waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the menu's "${t.data}" entry opens the Data view`);
    await shot(page, 'connections');

    // A found SQLite file, added in one step.
    await view.locator('[data-action="db-find"]').click();
    const found = view.locator('[data-found="shop"]');
    await found.waitFor({ timeout: PAGE_MS * 2 });
    check((await found.innerText()).includes(t.found), `[${lang}] shop.db is found, "${t.found}"`);
    check(
      (await found.locator('[data-access-hint]').innerText()) === t.foundAccess,
      `[${lang}] the found file says its access: "${t.foundAccess}"`,
    );
    await shot(page, 'found');
    await found.locator('[data-action="db-found-add"]').click();
    const sqlite = view.locator('[data-conn="shop"]');
    await sqlite.waitFor({ timeout: PAGE_MS });
    const saved = await page.evaluate(() => window.molvane.invoke('get_state'));
    const dbs = saved.config.teams[0].dbs;
    check(
      dbs.length === 3 && dbs.some((d) => d.kind === 'sqlite' && d.path === 'shop.db'),
      `[${lang}] one click adds it to the project's connections`,
    );
    await found.locator('[data-action="db-found-add"]:disabled').waitFor({ timeout: PAGE_MS });

    // Its rows: sorted, filtered, a cell changed.
    await sqlite.locator('.data-conn-pick').click();
    await view.locator('[data-object="items"]').click();
    const grid = view.locator('table[data-table="items"]');
    const names = () => grid.locator('td[data-cell="name"]').allInnerTexts();
    await grid.locator('td[data-cell="name"]', { hasText: 'Durian' }).waitFor({ timeout: PAGE_MS });
    // The row count comes apart from the rows and joins the range when it does.
    const range = view.locator('[data-panel="rows"] [data-range]');
    await range.filter({ hasText: t.allRows }).waitFor({ timeout: PAGE_MS });
    await grid.locator('[data-column="price"]').click();
    await grid.locator('th[aria-sort="ascending"]').waitFor({ timeout: PAGE_MS });
    await page.waitForFunction(() => document.querySelector('td[data-cell="name"]')?.textContent === 'Banana', null, {
      timeout: PAGE_MS,
    });
    await grid.locator('[data-column="price"]').click();
    await grid.locator('th[aria-sort="descending"]').waitFor({ timeout: PAGE_MS });
    await page.waitForFunction(() => document.querySelector('td[data-cell="name"]')?.textContent === 'Cherry', null, {
      timeout: PAGE_MS,
    });
    check((await names()).join() === 'Cherry,Apple,Durian,Banana', `[${lang}] a header sorts the rows up, then down`);
    // A sort whose page never comes leaves the header marks on the order the rows are in.
    const locked = { status: 200, contentType: 'application/json', body: '{"ok":false,"error":"database is locked"}' };
    await page.route('**/invoke', (route) =>
      route.request().postDataJSON()?.cmd === 'db_table' ? route.fulfill(locked) : route.continue(),
    );
    await grid.locator('[data-column="name"]').click();
    await view
      .locator('[data-panel="rows"] [role="alert"]', { hasText: 'database is locked' })
      .waitFor({ timeout: PAGE_MS });
    await page.unroute('**/invoke');
    check(
      (await grid.locator('th[aria-sort]').count()) === 1 &&
        (await grid.locator('th[aria-sort="descending"] [data-column="price"]').count()) === 1 &&
        (await names()).join() === 'Cherry,Apple,Durian,Banana',
      `[${lang}] a sort that fails leaves the rows and their header marks as they were`,
    );
    await view.locator('[data-field="filter"]').fill('price >= 30');
    await view.locator('[data-action="db-filter"]').click();
    await page.waitForFunction(() => document.querySelectorAll('td[data-cell="name"]').length === 2, null, {
      timeout: PAGE_MS,
    });
    check((await names()).join() === 'Cherry,Apple', `[${lang}] the filter keeps the rows it names, in the sort`);
    await range.filter({ hasText: t.filteredRows }).waitFor({ timeout: PAGE_MS });
    await grid.locator('td[data-cell="name"]', { hasText: 'Apple' }).click();
    const cell = grid.locator('[data-field="cell"]');
    await cell.fill("Mango's");
    await cell.press('Enter');
    // The change waits, marked, with the statement it will run; the file is as it was.
    await grid.locator('td[data-changed][data-cell="name"]', { hasText: "Mango's" }).waitFor({ timeout: PAGE_MS });
    const edits = view.locator('[data-panel="edits"]');
    check(
      (await edits.locator('[data-statements]').innerText()) ===
        `UPDATE "items" SET "name" = 'Mango''s' WHERE "id" = 1;` &&
        sqliteValue(project, 'SELECT name FROM items WHERE price = 30') === 'Apple',
      `[${lang}] a changed cell waits, marked, with its statement shown, and the file is untouched`,
    );
    await shot(page, 'edits');
    // Discarded, the cell shows what was read again.
    await edits.locator('[data-action="db-edits-discard"]').click();
    await grid.locator('td[data-cell="name"]:not([data-changed])', { hasText: 'Apple' }).waitFor({ timeout: PAGE_MS });
    check((await edits.count()) === 0, `[${lang}] Discard drops the change`);
    await grid.locator('td[data-cell="name"]', { hasText: 'Apple' }).click();
    await cell.fill('Mango');
    await cell.press('Enter');
    await edits.locator('[data-action="db-edits-apply"]').click();
    await grid.locator('td[data-cell="name"]:not([data-changed])', { hasText: 'Mango' }).waitFor({ timeout: PAGE_MS });
    check(
      sqliteValue(project, 'SELECT name FROM items WHERE price = 30') === 'Mango',
      `[${lang}] Apply writes the change to the file`,
    );
    // The last change applied can be put back, by the statement shown.
    const applied = view.locator('[data-panel="applied"]');
    check(
      (await applied.locator('[data-statements]').innerText()) ===
        `UPDATE "items" SET "name" = 'Apple' WHERE "id" = 1 AND "name" = 'Mango';`,
      `[${lang}] after Apply, Undo shows the statement that puts it back`,
    );
    await applied.locator('[data-action="db-edits-undo"]').click();
    await applied.locator('[data-note]', { hasText: t.undone }).waitFor({ timeout: PAGE_MS });
    await grid.locator('td[data-cell="name"]', { hasText: 'Apple' }).waitFor({ timeout: PAGE_MS });
    check(
      sqliteValue(project, 'SELECT name FROM items WHERE price = 30') === 'Apple',
      `[${lang}] Undo puts the value read back in the file`,
    );
    await grid.locator('td[data-cell="name"]', { hasText: 'Apple' }).click();
    await cell.fill('Mango');
    await cell.press('Enter');
    await edits.locator('[data-action="db-edits-apply"]').click();
    await grid.locator('td[data-cell="name"]', { hasText: 'Mango' }).waitFor({ timeout: PAGE_MS });
    await applied.waitFor({ timeout: PAGE_MS });
    // A value changed since by someone else is not overwritten by Undo.
    execFileSync('sqlite3', [join(project, 'shop.db'), "UPDATE items SET name = 'Guava' WHERE id = 1"]);
    await applied.locator('[data-action="db-edits-undo"]').click();
    await view.locator('[data-panel="rows"] [role="alert"]', { hasText: '0' }).waitFor({ timeout: PAGE_MS });
    check(
      sqliteValue(project, 'SELECT name FROM items WHERE id = 1') === 'Guava',
      `[${lang}] Undo of a cell changed since leaves it as it is now`,
    );
    await shot(page, 'rows');
    // A row goes after a question that names its key.
    await grid.locator('tr', { hasText: 'Cherry' }).locator('[data-action="db-row-delete"]').click();
    const ask = page.locator('[data-dialog="db-row-delete"]');
    check((await ask.innerText()).includes('id = 3'), `[${lang}] deleting a row names its key first`);
    await ask.locator('[data-action="db-row-delete-ok"]').click();
    await grid.locator('td[data-cell="name"]', { hasText: 'Cherry' }).waitFor({ state: 'detached', timeout: PAGE_MS });
    check(sqliteValue(project, 'SELECT COUNT(*) FROM items') === '3', `[${lang}] and then it is gone from the file`);
    // A table without a key is changed by its hidden row id.
    await view.locator('[data-object="notes"]').click();
    const notes = view.locator('table[data-table="notes"]');
    await notes.locator('td[data-cell="body"]', { hasText: 'first' }).click();
    check(
      (await notes.locator('th').allInnerTexts()).every((h) => !h.includes('__rowid__')),
      `[${lang}] the row id stays hidden`,
    );
    await notes.locator('[data-field="cell"]').fill('second');
    await notes.locator('[data-field="cell"]').press('Enter');
    await view.locator('[data-action="db-edits-apply"]').click();
    await notes
      .locator('td[data-cell="body"]:not([data-changed])', { hasText: 'second' })
      .waitFor({ timeout: PAGE_MS });
    check(
      sqliteValue(project, 'SELECT body FROM notes') === 'second',
      `[${lang}] a row without a key is changed by its row id`,
    );

    // The structure names the table without a primary key.
    await shown.locator('[data-tab="structure"]').click();
    const finding = view.locator('[data-level="warn"] [data-check-table="notes"]');
    await finding.waitFor({ timeout: PAGE_MS });
    check((await finding.innerText()).includes(t.noPk), `[${lang}] the structure shows "${t.noPk}…"`);
    await view.locator('[data-schema-table="items"]').waitFor({ timeout: PAGE_MS });
    await shot(page, 'structure');

    // PostgreSQL: a password goes to the secret store only; a long statement is stopped.
    const pg = view.locator('[data-conn="pg"]');
    await pg.locator('[data-action="db-edit"]').click();
    const form = page.locator('[data-dialog="db-conn"]');
    await form.locator('[data-field="password"] input').fill('s3cret-pw');
    await form.locator('[data-action="db-save"]').click();
    await form.waitFor({ state: 'detached', timeout: PAGE_MS });
    const file = readFileSync(join(running.dataDir, 'config.json'), 'utf8');
    const has = await page.evaluate(() => window.molvane.invoke('db_has_password', { conn: 'pg1' }));
    check(has === true && !file.includes('s3cret-pw'), `[${lang}] the password is kept, and not in config.json`);
    await pg.locator('[data-action="db-edit"]').click();
    await form.locator('[data-field="password"]', { hasText: t.passwordSaved }).waitFor({ timeout: PAGE_MS });
    check((await form.locator('[data-field="password"] input').inputValue()) === '', `[${lang}] and never shown back`);
    await shot(page, 'form');
    await form.locator('button', { hasText: lang === 'th' ? 'ยกเลิก' : 'Cancel' }).click();
    await pg.locator('[data-action="db-test"]').click();
    await pg.locator('[data-test-result]').waitFor({ timeout: PAGE_MS });
    await pg.locator('.data-conn-pick').click();
    await shown.locator('[data-tab="statement"]').click();
    const statement = view.locator('[data-panel="statement"]:visible');
    await statement.locator('[data-field="statement"]').fill('SELECT generate_series(1, 2500) AS n');
    await statement.locator('[data-action="db-run"]').click();
    await statement.locator('[data-truncated]', { hasText: t.truncated }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] 2500 rows come back marked "${t.truncated}"`);
    await shot(page, 'statement');
    await statement.locator('[data-field="statement"]').fill('SELECT pg_sleep(30)');
    await statement.locator('[data-action="db-run"]').click();
    await statement.locator('[data-action="db-stop"]').click();
    await statement.locator('[role="alert"]', { hasText: t.stopped }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Stop ends pg_sleep(30): "${t.stopped}"`);
    await shot(page, 'stopped');
    // Leaving the view and coming back finds the statement as it was left.
    await page.locator('.tab[data-view="home"]').click();
    await heading.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.locator('.tab[data-view="data"]').click();
    const kept = view.locator('[data-panel="statement"]:visible [data-field="statement"]');
    await kept.waitFor({ timeout: PAGE_MS });
    check(
      (await kept.inputValue()) === 'SELECT pg_sleep(30)',
      `[${lang}] the statement typed is still there after a view switch`,
    );
    // A statement left running while the owner looks elsewhere is still there to stop.
    await view.locator('[data-panel="statement"]:visible [data-action="db-run"]').click();
    await view.locator('[data-panel="statement"]:visible [data-action="db-stop"]').waitFor({ timeout: PAGE_MS });
    await page.locator('.tab[data-view="home"]').click();
    await heading.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.locator('.tab[data-view="data"]').click();
    await view.locator('[data-panel="statement"]:visible [data-action="db-stop"]').click({ timeout: PAGE_MS });
    await view
      .locator('[data-panel="statement"]:visible [role="alert"]', { hasText: t.stopped })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a statement left running across a view switch still shows its Stop, and stops`);

    // Redis, added by hand: a key opened, changed and saved.
    await view.locator('[data-action="db-add"]').click();
    check(
      (await form.locator('[data-field="ai"]').innerText()).includes(t.newAccess),
      `[${lang}] a new connection's access says its default: "${t.newAccess}"`,
    );
    await shot(page, 'form-new');
    await form.locator('[data-field="name"] input').fill('cache');
    await form.locator('[data-field="kind"] select').selectOption('redis');
    await form.locator('[data-field="port"] input').fill(String(servers.redis));
    await form.locator('[data-field="ai"] select').selectOption('ask');
    await form.locator('[data-action="db-save"]').click();
    const redis = view.locator('[data-conn="cache"]');
    await redis.waitFor({ timeout: PAGE_MS });
    await page.evaluate(() =>
      window.molvane.invoke('db_exec', { team: 'shop', conn: 'cache', text: 'SET greeting hello', run: 'seed' }),
    );
    await shown.locator('[data-tab="keys"]').click();
    await view.locator('[data-action="db-keys"]').click();
    await view.locator('[data-key="greeting"]').click();
    const value = view.locator('[data-field="redis-value"]');
    await page.waitForFunction(() => document.querySelector('[data-field="redis-value"]')?.value === 'hello', null, {
      timeout: PAGE_MS,
    });
    await value.fill('hello, world');
    await view.locator('[data-action="db-key-save"]').click();
    await view.locator('[data-panel="redis-key"] [data-note]', { hasText: t.saved }).waitFor({ timeout: PAGE_MS });
    const key = await page.evaluate(() =>
      window.molvane.invoke('db_redis_get', { team: 'shop', conn: 'cache', key: 'greeting' }),
    );
    check(key.value === 'hello, world', `[${lang}] a Redis key opens and its edit is saved`);
    await shot(page, 'redis');

    // A value of raw bytes is shown, never offered for a save that would change them; a hash of
    // thousands of fields shows its first ones.
    const seed = (text) =>
      page.evaluate(
        (text) => window.molvane.invoke('db_exec', { team: 'shop', conn: 'cache', text, run: 'seed' }),
        text,
      );
    await seed(`EVAL "return redis.call('SET', KEYS[1], string.char(137, 80, 78, 71, 255, 0, 254))" 1 blob`);
    await seed(`EVAL "for i = 1, 3000 do redis.call('HSET', KEYS[1], 'f' .. i, i) end return 1" 1 big`);
    await view.locator('[data-action="db-keys"]').click();
    await view.locator('[data-key="blob"]').click();
    await view.locator('[data-panel="redis-key"] [data-binary]').waitFor({ timeout: PAGE_MS });
    check(
      (await view.locator('[data-field="redis-value"], [data-action="db-key-save"]').count()) === 0,
      `[${lang}] a Redis value of raw bytes is shown only`,
    );
    await shot(page, 'redis-binary');
    await view.locator('[data-key="big"]').click();
    await view.locator('[data-panel="redis-key"] [data-first-shown]').waitFor({ timeout: PAGE_MS });
    check(
      (await view.locator('[data-panel="redis-key"] tbody tr').count()) === 500,
      `[${lang}] a hash of 3000 fields shows its first 500`,
    );
    await shot(page, 'redis-big');
    // The big key clicked, then another before it answers: the one clicked last stays open.
    let slowGet = true;
    await page.route('**/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'db_redis_get' && slowGet) {
        slowGet = false;
        await new Promise((r) => setTimeout(r, 800));
      }
      await route.continue();
    });
    await view.locator('[data-key="big"]').click();
    await view.locator('[data-key="greeting"]').click();
    await page.waitForTimeout(1500);
    await page.unroute('**/invoke');
    check(
      (await view.locator('[data-panel="redis-key"] h3').innerText()) === 'greeting' &&
        (await value.inputValue()) === 'hello, world',
      `[${lang}] of two keys clicked in a row the last one stays open`,
    );

    // MongoDB: a document opened in the JSON editor and saved.
    await view.locator('[data-conn="docs"] .data-conn-pick').click();
    await shown.locator('[data-tab="docs"]').click();
    await view.locator('[data-object="docs"]').click();
    await view.locator('[data-doc="0"]').waitFor({ timeout: PAGE_MS });
    // A find from the second document, then one from the first before it answers: the last shows.
    let slowFind = true;
    await page.route('**/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'db_mongo_find' && slowFind) {
        slowFind = false;
        await new Promise((r) => setTimeout(r, 800));
      }
      await route.continue();
    });
    await view.locator('#data-skip').fill('1');
    await view.locator('[data-action="db-docs-find"]').click();
    await view.locator('#data-skip').fill('0');
    await view.locator('[data-action="db-docs-find"]').click();
    await page.waitForTimeout(1500);
    await page.unroute('**/invoke');
    check(
      (await view.locator('[data-doc="0"]').innerText()).includes('A-1'),
      `[${lang}] of two finds in a row the last one's documents show`,
    );
    await view.locator('[data-doc="0"]').click();
    const doc = view.locator('[data-field="mongo-doc"]');
    const text = await doc.inputValue();
    check(text.includes('"sku": "A-1"') && text.includes('$oid'), `[${lang}] a MongoDB document opens as JSON`);
    await doc.fill(text.replace('"n": 1', '"n": 42'));
    await view.locator('[data-action="db-doc-save"]').click();
    await view.locator('[data-panel="mongo-doc"] [data-note]', { hasText: t.saved }).waitFor({ timeout: PAGE_MS });
    const after = await page.evaluate(() =>
      window.molvane.invoke('db_mongo_find', {
        team: 'shop',
        conn: 'docs',
        collection: 'docs',
        filter: '{}',
        skip: 0,
        limit: 10,
      }),
    );
    check(
      after.docs.some((d) => d.sku === 'A-1' && d.n === 42),
      `[${lang}] and its save replaces it by its _id`,
    );
    await shot(page, 'mongo');

    // A new document is added once: its editor closes, as the text has no _id to save it by again.
    await view.locator('[data-action="db-doc-new"]').click();
    await doc.fill('{"sku": "N-1", "n": 7}');
    await view.locator('[data-action="db-doc-save"]').click();
    await view.locator('[data-panel="mongo"] > [data-note]').waitFor({ timeout: PAGE_MS });
    const added = await page.evaluate(() =>
      window.molvane.invoke('db_mongo_find', {
        team: 'shop',
        conn: 'docs',
        collection: 'docs',
        filter: '{}',
        skip: 0,
        limit: 100,
      }),
    );
    check(
      added.docs.filter((d) => d.sku === 'N-1').length === 1 &&
        (await view.locator('[data-panel="mongo-doc"]').count()) === 0,
      `[${lang}] a new MongoDB document is added once and its editor closes`,
    );

    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    mongo.stop();
    servers.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
