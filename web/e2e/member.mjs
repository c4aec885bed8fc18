// The Molvane account against the account server's stand-in (tests/fakes/account_fake.cpp) on
// loopback: registering shows the recovery code once, a refused sign-in shows the server's message
// in place with what was typed still there, the settings are backed up, and signing in from a
// second data folder without projects brings them back.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const REFUSAL = 'Wrong e-mail or password';
const T = {
  en: { title: 'Molvane account', signOut: 'Sign out', restored: 'Your settings came back from the account backup.' },
  th: { title: 'บัญชี Molvane', signOut: 'ออกจากระบบ', restored: 'นำการตั้งค่ากลับมาจากข้อมูลสำรองของบัญชีแล้ว' },
};

// The stand-in program: its address, and a way to script the next refusal.
export function startAccountServer(desk) {
  const program = process.env.ACCOUNT_FAKE || join(dirname(desk), 'tests', 'account-fake');
  if (!existsSync(program)) throw new Failure(`no account stand-in at ${program} (set ACCOUNT_FAKE)`);
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  const lines = [];
  const waiting = [];
  child.stdout.on('data', (chunk) => {
    out += chunk;
    let at;
    while ((at = out.indexOf('\n')) >= 0) {
      lines.push(out.slice(0, at));
      out = out.slice(at + 1);
      while (waiting.length && lines.length) waiting.shift()(lines.shift());
    }
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((done) => waiting.push(done)));
  return {
    url: next(),
    async refuse(method, path, status, code, message) {
      child.stdin.write(`refuse ${method} ${path} ${status} ${code} ${message}\n`);
      if ((await next()) !== 'ok') throw new Failure('the account stand-in did not take the refusal');
    },
    stop() {
      child.stdin.end();
    },
  };
}

export async function runMember(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const server = startAccountServer(desk);
  const api = await server.url;
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang, theme: 'dark' };
  // A long right-to-left name, as an owner may give one, in every list the dialog shows.
  fixture.teams[1].name = 'שלוםעולם'.repeat(30);
  const running = startDesk(desk, fixture, { MOLVANE_API_URL: api });
  let second = null;
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    // Opened while the desk cannot be reached, the dialog says so and fills in once it is back.
    await page.locator('[data-action="account"]').waitFor({ timeout: PAGE_MS });
    const cutFrom = problems.length;
    const cut = (route) => route.abort();
    await page.route('**/invoke', cut);
    await page.locator('[data-action="account"]').click();
    const dialog = page.locator('[data-dialog="account"]');
    await dialog.locator('.field-error[role="alert"]').waitFor({ timeout: PAGE_MS });
    await page.unroute('**/invoke', cut);
    await dialog.locator('[data-form="signin"]').waitFor({ timeout: PAGE_MS });
    // The calls cut on purpose are no problem of the page (their reports are all in by now).
    const later = problems.splice(cutFrom).filter((p) => !(p.includes('/invoke') && p.includes('ERR_FAILED')));
    problems.push(...later);
    check(
      (await dialog.locator('.field-error[role="alert"]').count()) === 0,
      `[${lang}] the account dialog opened while the desk was out of reach reads its state once it is back`,
    );
    await dialog.getByRole('heading', { name: t.title }).waitFor({ timeout: PAGE_MS });
    await shoot(page, 'account-signin', lang);
    // Signed out, the cloud tabs say so and lead to the sign-in.
    for (const tab of ['space', 'copies']) {
      await dialog.locator(`[data-tab="${tab}"]`).click();
      await dialog.locator('[data-action="go-sign-in"]').click();
      await dialog.locator('[data-form="signin"]').waitFor({ timeout: PAGE_MS });
    }
    check(true, `[${lang}] signed out, the cloud space and the backed-up projects lead to the sign-in`);

    // Registering signs in and shows the recovery code once.
    await dialog.locator('[data-way="register"]').click();
    const reg = dialog.locator('[data-form="register"]');
    await reg.locator('input[name="name"]').fill('Owner');
    await reg.locator('input[name="email"]').fill('owner@example.com');
    await reg.locator('input[name="password"]').fill('correct horse');
    await reg.locator('button[type="submit"]').click();
    const code = dialog.locator('[data-recovery-code]');
    await code.waitFor({ timeout: PAGE_MS });
    check((await code.innerText()).includes('RC-1'), `[${lang}] registering shows the recovery code once`);
    await dialog.locator('[data-block="devices"] [data-device="s1"]').waitFor({ timeout: PAGE_MS });
    await shoot(page, 'account-registered', lang);
    await page.keyboard.press('Escape');
    check(
      (await code.count()) === 1 && (await dialog.locator('[data-action="close"]').isDisabled()),
      `[${lang}] the recovery code is not lost to Escape or Close before the owner kept it`,
    );
    await dialog.locator('[data-action="code-kept"]').click();
    check((await code.count()) === 0, `[${lang}] the recovery code goes once the owner kept it`);
    check(
      (await dialog.locator('[data-email]').innerText()).includes('owner@example.com'),
      `[${lang}] the signed-in account shows its e-mail`,
    );

    // Back up now: the stand-in holds the settings, and the dialog says when. The account read
    // after it is cut: the backup is still said to be done, not refused.
    const noRead = (route) =>
      route.request().postDataJSON()?.cmd === 'account_state'
        ? route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'e2e: no read' }) })
        : route.fallback();
    await page.route('**/invoke', noRead);
    await dialog.locator('[data-form="backup"] button').click();
    await dialog.locator('[data-done]').waitFor({ timeout: PAGE_MS });
    check(
      (await dialog.locator('[data-error="backup"]').count()) === 0,
      `[${lang}] a backup that went through is not shown as refused when the read after it fails`,
    );
    await page.unroute('**/invoke', noRead);
    const state = await page.evaluate(() => window.molvane.invoke('account_state'));
    check(
      state.backup_at > 0 && !state.backup_error,
      `[${lang}] backing up now is recorded: ${JSON.stringify(state.backup_at)}`,
    );
    await shoot(page, 'account', lang);
    // Deleting the account waits for the password and the tick; until then its button says so by being off.
    const del = dialog.locator('[data-form="delete"]');
    const offBefore = await del.locator('button[type="submit"]').isDisabled();
    await del.locator('input[name="delete-password"]').fill('correct horse');
    const offWithoutTick = await del.locator('button[type="submit"]').isDisabled();
    await del.locator('input[type="checkbox"]').check();
    const onWithBoth = !(await del.locator('button[type="submit"]').isDisabled());
    check(
      offBefore && offWithoutTick && onWithBoth,
      `[${lang}] the delete button is off until the password is typed and the deletion ticked`,
    );
    await del.locator('input[type="checkbox"]').uncheck();
    await del.locator('input[name="delete-password"]').fill('');

    // The cloud space: started from the panel, its key code shown to keep, a backup round sent.
    await dialog.locator('[data-tab="space"]').click();
    // A refused start says why where it was pressed, and shows no key code.
    const noStart = (route) =>
      route.request().postDataJSON()?.cmd === 'space_start'
        ? route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({ ok: false, error: 'e2e: no space' }),
          })
        : route.fallback();
    await page.route('**/invoke', noStart);
    await dialog.locator('[data-action="space-start"]').click();
    await dialog.locator('[data-error="start"]', { hasText: 'e2e: no space' }).waitFor({ timeout: PAGE_MS });
    check(
      (await dialog.locator('[data-space-key], [data-error="key"]').count()) === 0,
      `[${lang}] a refused start of the space keeps its own refusal and shows no key code`,
    );
    await page.unroute('**/invoke', noStart);
    await dialog.locator('[data-action="space-start"]').click();
    const key = dialog.locator('[data-space-key] code');
    await key.waitFor({ timeout: PAGE_MS });
    check((await key.innerText()).startsWith('MQK-'), `[${lang}] starting the space shows its key code to keep`);
    await dialog.locator('[data-action="space-backup"]').click();
    const sent = dialog.locator('[data-note="backup"], [data-error="backup"]');
    await sent.waitFor({ timeout: PAGE_MS });
    check(
      (await dialog.locator('[data-note="backup"]').count()) === 1,
      `[${lang}] backing up the space now: ${await sent.innerText()}`,
    );
    await dialog.locator('[data-copy="shop"]').waitFor({ timeout: PAGE_MS });
    check(
      (await dialog.locator('[data-copy="shop"]').innerText()).includes('Lotus Web Shop'),
      `[${lang}] the space lists the project's copy`,
    );
    check(
      await dialog
        .locator('[data-block="space-projects"] .member-line')
        .evaluateAll((lines) => lines.every((l) => l.scrollWidth <= l.clientWidth)),
      `[${lang}] a long project name wraps inside its line of the space`,
    );
    await shoot(page, 'account-space', lang);

    // The team shared as a template: its link comes back to copy.
    await dialog.locator('[data-tab="copies"]').click();
    const share = dialog.locator('[data-form="share"]');
    await share.locator('input[name="title"]').fill('Shop team');
    await share.locator('button[type="submit"]').click();
    const link = dialog.locator('[data-shared-link] code');
    await link.waitFor({ timeout: PAGE_MS });
    const shared = await link.innerText();
    await dialog.locator(`[data-share="${shared}"]`).waitFor({ timeout: PAGE_MS });
    check(shared.length >= 6, `[${lang}] sharing the team gives a link (${shared}) and lists it among my templates`);
    await dialog.locator('[data-backed-up="shop"]').waitFor({ timeout: PAGE_MS });
    check(
      await dialog.locator('.dialog-body').evaluate((b) => b.scrollWidth <= b.clientWidth),
      `[${lang}] a long project name keeps the lists and the share row inside the dialog`,
    );
    await shoot(page, 'account-copies', lang);
    await dialog.locator('[data-tab="account"]').click();

    // Signing out brings the sign-in form back; a refused sign-in keeps what was typed.
    await dialog.locator('[data-form="signout"] button').click();
    const signin = dialog.locator('[data-form="signin"]');
    await signin.waitFor({ timeout: PAGE_MS });
    await server.refuse('POST', '/api/v1/auth/login', 401, 'bad_credentials', REFUSAL);
    await signin.locator('input[name="email"]').fill('owner@example.com');
    await signin.locator('input[name="password"]').fill('wrong horse');
    await signin.locator('button[type="submit"]').click();
    await signin.locator('[data-error="signin"]', { hasText: REFUSAL }).waitFor({ timeout: PAGE_MS });
    check(
      (await signin.locator('input[name="email"]').inputValue()) === 'owner@example.com' &&
        (await signin.locator('input[name="password"]').inputValue()) === 'wrong horse',
      `[${lang}] a refused sign-in shows "${REFUSAL}" in place and keeps what was typed`,
    );
    await shoot(page, 'account-refused', lang);
    await signin.locator('input[name="password"]').fill('correct horse');
    await signin.locator('button[type="submit"]').click();
    await dialog.locator('[data-form="signout"]').waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] signing in again with the right password opens the account`);
    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();

    // A second data folder without projects: the sign-in restores the backed-up settings.
    second = startDesk(
      desk,
      { settings: { lang }, teams: [], mcp_servers: [] },
      { MOLVANE_API_URL: api },
      null,
      mkdtempSync(join(tmpdir(), 'molvane-e2e-')),
    );
    const other = await openPage(browser, await second.url);
    await other.page.locator('[data-action="account"]').click();
    const form = other.page.locator('[data-dialog="account"] [data-form="signin"]');
    await form.locator('input[name="email"]').fill('owner@example.com');
    await form.locator('input[name="password"]').fill('correct horse');
    await form.locator('button[type="submit"]').click();
    await other.page.locator('[data-settings-restored]', { hasText: t.restored }).waitFor({ timeout: PAGE_MS });
    const restored = () => JSON.parse(readFileSync(join(second.dataDir, 'config.json'), 'utf8')).settings?.theme;
    check(
      (await until(() => restored() === 'dark', PAGE_MS)) === true,
      `[${lang}] signing in on a second data folder restores the backed-up settings and says so`,
    );
    // There the backed-up project is set up in a folder, and the template makes another.
    const panel = other.page.locator('[data-dialog="account"]');
    await panel.locator('[data-tab="copies"]').click();
    const copy = panel.locator('[data-backed-up="shop"]');
    await copy.waitFor({ timeout: PAGE_MS });
    const folder = mkdtempSync(join(tmpdir(), 'molvane-e2e-here-'));
    await copy.locator('input[name="folder"]').fill(folder);
    await copy.locator('[data-action="copy-import"]').click();
    await copy.locator('[data-note^="copy:"]').waitFor({ timeout: PAGE_MS });
    const teams = () => JSON.parse(readFileSync(join(second.dataDir, 'config.json'), 'utf8')).teams ?? [];
    check(
      !!(await until(() => teams().some((t) => t.id === 'shop' && t.cwd === folder), PAGE_MS)),
      `[${lang}] the backed-up project is set up in a folder of the second computer`,
    );
    // Removing a backed-up copy asks first; Cancel keeps it.
    await copy.locator('[data-action="copy-remove"]').click();
    const confirmRemove = copy.locator('[data-action="confirm-copy-remove"]');
    await confirmRemove.waitFor({ timeout: PAGE_MS });
    await copy.locator('.confirm-inline button:not([data-action])').click();
    await confirmRemove.waitFor({ state: 'detached', timeout: PAGE_MS });
    check(
      (await panel.locator('[data-backed-up="shop"]').count()) === 1,
      `[${lang}] removing a backed-up copy asks first, and Cancel keeps it`,
    );
    const fetch = panel.locator('[data-form="fetch"]');
    await fetch.locator('input[name="link"]').fill(shared);
    await fetch.locator('button[type="submit"]').click();
    const made = panel.locator('[data-form="from-template"]');
    await made.waitFor({ timeout: PAGE_MS });
    check(
      (await made.locator('[data-preview]').innerText()).includes('Pim'),
      `[${lang}] the template link shows its team`,
    );
    const fresh = join(folder, 'from-template');
    await made.locator('input[name="folder"]').fill(fresh);
    await made.locator('button[type="submit"]').click();
    await panel.locator('[data-note="make"]').waitFor({ timeout: PAGE_MS });
    check(
      !!(await until(() => teams().some((t) => t.name === 'Shop team' && t.cwd === fresh), PAGE_MS)),
      `[${lang}] the template makes a new project in the folder given`,
    );
    await shoot(other.page, 'account-from-link', lang);
    check(other.problems.length === 0, `[${lang}] no script errors on the second desk: ${other.problems.join('; ')}`);
    await other.context.close();
  } finally {
    await running.stop();
    if (second) await second.stop();
    server.stop();
  }
}
