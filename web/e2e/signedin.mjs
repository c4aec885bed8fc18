// Signed in, every cloud view and every control there, against the account server's stand-in
// (tests/fakes/account_fake.cpp) and the team server's (tests/fakes/team_fake.cpp): the account, its
// backup, the cloud space, the team room and progress page, the phone and the cloud team. Each press
// answers: a result, a changed state or a refusal in words, never nothing and never a raw error.
// Screenshots at 1280 and at 700 pixels when asked for.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, until } from './desk.mjs';
import { startAccountServer } from './member.mjs';
import { startTeamServer } from './sharing.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T = {
  th: { thisComputer: 'เครื่องนี้' },
  en: { thisComputer: 'this computer' },
  ar: { thisComputer: 'هذا الحاسوب' },
  de: { thisComputer: 'dieser Computer' },
};

// What a refusal in words never holds: a program's own error, a status code, a value unfilled.
// The busy words of a pressed button, in the languages the flow runs in.
const WORKING = /^…$|Working…|Arbeitet…|جارٍ العمل…|กำลังทำ…/;
const RAW = /\b(undefined|null|NaN|Error:|errno|curl|HTTP\/|status \d{3}|\[object)|[{}]|^\s*$/;

export async function runSignedIn(browser, desk, lang, { check, startDesk, openPage, shots, PAGE_MS }) {
  const server = startAccountServer(desk);
  const api = await server.url;
  const teams = startTeamServer(desk);
  const teamUrl = await teams.url;
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-signedin-'));
  mkdirSync(join(project, 'src'), { recursive: true });
  writeFileSync(join(project, 'src', 'index.html'), '<!doctype html><h1>Lotus</h1>\n');
  fixture.teams[0].cwd = project;
  const running = startDesk(desk, fixture, { MOLVANE_API_URL: api, MOLVANE_TEAM_URL: teamUrl });
  try {
    const { page, problems, context } = await openPage(browser, await running.url);
    // Both sizes of the window, the narrow one checked for anything sticking out sideways.
    const shoot = async (name) => {
      if (shots) await page.screenshot({ path: join(shots, `signedin-${name}-${lang}.png`) });
      await page.setViewportSize({ width: 700, height: 800 });
      await page.waitForTimeout(150);
      const wide = await page.evaluate(() => {
        const box = document.querySelector('.dialog');
        return box && box.scrollWidth > box.clientWidth + 1 ? `${box.scrollWidth} > ${box.clientWidth}` : '';
      });
      if (shots) await page.screenshot({ path: join(shots, `signedin-${name}-700-${lang}.png`) });
      await page.setViewportSize({ width: 1280, height: 800 });
      // Back at full width the views lay themselves out again; a press before that lands on the narrow layout.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await page.waitForTimeout(150);
      check(!wide, `[${lang}] ${name}: nothing sticks out of the dialog at 700 pixels${wide ? `: ${wide}` : ''}`);
    };
    // A press answers within the scope: its words change, or a status or refusal shows. A refusal
    // is in words.
    const answers = async (scope, what, press, ms = PAGE_MS) => {
      const before = await scope.innerText();
      const notes = await scope.locator('[role="status"], [role="alert"]').count();
      await press();
      const changed = await until(
        async () =>
          (await scope.innerText()) !== before ||
          (await scope.locator('[role="status"], [role="alert"]').count()) !== notes,
        ms,
      );
      // Judged once the words settle: a button saying it is working is no answer yet.
      let last = '';
      await until(async () => {
        const now = await scope.innerText();
        const still = now === last;
        last = now;
        return still && !(await scope.locator('button[disabled]', { hasText: WORKING }).count());
      }, ms);
      const refusals = (await scope.locator('[role="alert"]').allInnerTexts()).filter((t) => RAW.test(t));
      check(
        !!changed && refusals.length === 0,
        `[${lang}] ${what} answers${changed ? '' : `: nothing changed in "${before.replace(/\s+/g, ' ').slice(-160)}"`}${refusals.length ? `: raw "${refusals.join(' | ')}"` : ''}`,
      );
    };

    // Signing in: registered from the dialog, the recovery code kept.
    await page.locator('[data-action="account"]').click();
    const dialog = page.locator('[data-dialog="account"]');
    await dialog.locator('[data-way="register"]').click();
    const reg = dialog.locator('[data-form="register"]');
    await reg.locator('input[name="name"]').fill('Owner');
    await reg.locator('input[name="email"]').fill('owner@example.com');
    await reg.locator('input[name="password"]').fill('correct horse');
    await reg.locator('button[type="submit"]').click();
    await dialog.locator('[data-recovery-code]').waitFor({ timeout: PAGE_MS });
    await dialog.locator('[data-action="code-kept"]').click();
    await dialog.locator('[data-email]').waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] signed in from the account dialog`);

    // The account: the mailed check, the name, the password, a new recovery code, the devices.
    const verify = dialog.locator('[data-block="verify"]');
    if (await verify.count()) {
      await answers(dialog, 'sending the mailed code', () =>
        verify.locator('[data-form="verify-send"] button').click(),
      );
      await verify.locator('input[name="code"]').fill('000000');
      await answers(dialog, 'a wrong mailed code', () => verify.locator('[data-form="verify"] button').click());
    }
    const profile = dialog.locator('[data-block="profile"]');
    await profile.locator('input[name="name"]').fill('Lotus Owner');
    await answers(dialog, 'renaming the account', () => profile.locator('[data-form="rename"] button').click());
    // Nothing typed yet: the forms that need it cannot be pressed, rather than answer something else.
    check(
      (await profile.locator('[data-form="password"] button').isDisabled()) &&
        (await profile.locator('[data-form="new-code"] button').isDisabled()),
      `[${lang}] the password and recovery-code buttons wait for what they need`,
    );
    await profile.locator('input[name="current"]').fill('correct horse');
    await profile.locator('input[name="new-password"]').fill('correct horse battery');
    await answers(dialog, 'changing the password', () => profile.locator('[data-form="password"] button').click());
    await profile.locator('input[name="code-password"]').fill('correct horse battery');
    await answers(dialog, 'a new recovery code', () => profile.locator('[data-form="new-code"] button').click());
    if (await dialog.locator('[data-action="code-kept"]').count())
      await dialog.locator('[data-action="code-kept"]').click();
    const devices = dialog.locator('[data-block="devices"]');
    const laptop = devices.locator('[data-device="laptop1"]');
    await laptop.waitFor({ timeout: PAGE_MS });
    check(
      (await devices.locator('[data-device="s1"]').innerText()).includes(T[lang].thisComputer),
      `[${lang}] the devices mark this computer`,
    );
    await answers(devices, 'signing the other computer out', () =>
      laptop.locator('[data-action="revoke-device"]').click(),
    );
    check((await laptop.count()) === 0, `[${lang}] the other computer is no longer listed`);
    await shoot('account');

    // The backup: what it holds, Back up now, when it was made and whether it worked.
    const backup = dialog.locator('[data-block="backup"]');
    await backup.scrollIntoViewIfNeeded();
    await answers(backup, 'backing up now', () => backup.locator('[data-form="backup"] button').click());
    const holds = backup.locator('[data-backup-holds]');
    check(
      !!(await until(
        async () => (await holds.count()) > 0 && (await holds.innerText()).includes('Lotus Web Shop'),
        PAGE_MS,
      )),
      `[${lang}] the backup says what it holds: ${(await holds.allInnerTexts()).join(' ').replace(/\s+/g, ' ')}`,
    );
    const at = await backup.locator('[data-backup-at]').innerText();
    check(/\d/.test(at), `[${lang}] the backup says when it was made: ${at}`);
    // A tick answers by its state, held once the desk has it.
    const ticked = async (box, what) => {
      const was = await box.isChecked();
      await box.click();
      const held = await until(async () => (await box.isChecked()) !== was, PAGE_MS);
      await page.waitForTimeout(300);
      check(!!held && (await box.isChecked()) !== was, `[${lang}] ${what} answers: ${was ? 'off' : 'on'}`);
    };
    const auto = backup.locator('input[type="checkbox"]');
    await ticked(auto, 'turning automatic backups off');
    await ticked(auto, 'turning automatic backups on');
    await shoot('backup');

    // The backed-up projects and the templates.
    await dialog.locator('[data-tab="copies"]').click();
    await dialog.locator('[data-backed-up="shop"]').waitFor({ timeout: PAGE_MS });
    const share = dialog.locator('[data-form="share"]');
    await share.locator('input[name="title"]').fill('Shop team');
    await answers(dialog, 'sharing the team as a template', () => share.locator('button[type="submit"]').click());
    await shoot('copies');

    // The cloud space: started, the key shown and hidden, the pace, a round sent, the code copy.
    await dialog.locator('[data-tab="space"]').click();
    const space = dialog.locator('[data-block="space"]');
    await space.waitFor({ timeout: PAGE_MS });
    await answers(dialog, 'starting the cloud space', () => space.locator('[data-action="space-start"]').click());
    await dialog.locator('[data-space-key] code').waitFor({ timeout: PAGE_MS });
    await answers(dialog, 'hiding the key code', () =>
      dialog.locator('[data-space-key] button', { hasText: /./ }).last().click(),
    );
    await answers(dialog, 'showing the key code', () => space.locator('[data-action="space-key"]').click());
    await answers(
      dialog,
      'backing the space up now',
      () => space.locator('[data-action="space-backup"]').click(),
      60_000,
    );
    await answers(dialog, 'choosing the pace', () => space.locator('select[name="pace"]').selectOption('360'));
    const copy = dialog.locator('[data-copy="shop"]');
    await copy.waitFor({ timeout: PAGE_MS });
    await ticked(copy.locator('[data-field="space-code"] input'), 'the copy of the code');
    await ticked(copy.locator('[data-field="space-code"] input'), 'the copy of the code again');
    await answers(copy, 'restoring the copy', () => copy.locator('[data-action="space-restore"]').click(), 60_000);
    await answers(copy, 'asking to delete the copy', () => copy.locator('[data-action="space-delete"]').click());
    await answers(copy, 'keeping the copy', () => copy.locator('button', { hasText: /./ }).last().click());
    await shoot('space');
    await dialog.locator('[data-action="close"]').click();
    await dialog.waitFor({ state: 'detached', timeout: PAGE_MS });

    // The project's own cloud views: its team room, its progress page, its cloud team.
    const settings = page.locator('[data-dialog="project-settings"]');
    await page.locator('.card[data-project="shop"] [data-action="project-settings"]').click();
    await settings.locator('[data-section="sharing"]').click();
    const room = settings.locator('[data-pane="team-room"]');
    await answers(room, 'starting the team room', () => room.locator('[data-action="start-sharing"]').click());
    check(
      await room.locator('[data-action="invite"]').isDisabled(),
      `[${lang}] Invite cannot be pressed before a name is typed`,
    );
    await room.locator('[data-field="person-name"]').fill('Ann Lee');
    await answers(room, 'inviting a person', () => room.locator('[data-action="invite"]').click());
    // A moment later, as an owner would: the room says when it was read, to the second.
    await page.waitForTimeout(1100);
    await answers(room, 'refreshing the room', () => room.locator('[data-action="refresh-room"]').click());
    const person = room.locator('[data-person]').first();
    if (await person.locator('[data-action="allow"]').count())
      await answers(room, 'letting the person act', () => person.locator('[data-action="allow"]').click());
    await shoot('room');
    await answers(room, 'removing the person', () => person.locator('[data-action="remove-person"]').click());

    await settings.locator('[data-section="progress"]').click();
    const progress = settings.locator('[data-pane="progress"]');
    await progress.locator('[data-field="progress-by"]').fill('Lotus Studio');
    await answers(progress, 'sharing the progress page', () =>
      progress.locator('[data-action="progress-share"]').click(),
    );
    await shoot('progress');
    await answers(progress, 'stopping the progress page', () =>
      progress.locator('[data-action="progress-stop"]').click(),
    );

    await settings.locator('[data-section="cloud"]').click();
    const cloud = settings.locator('[data-pane="cloud-team"]');
    await cloud.locator('[data-action="cloud-setup"]').waitFor({ timeout: PAGE_MS });
    await answers(cloud, 'setting the cloud team up without a token', () =>
      cloud.locator('[data-action="cloud-setup"]').click(),
    );
    await cloud.locator('[data-field="claude-token"]').fill('tok-claude');
    await answers(
      cloud,
      'setting the cloud team up',
      () => cloud.locator('[data-action="cloud-setup"]').click(),
      60_000,
    );
    const start = cloud.locator('[data-action="cloud-start"]');
    if (!(await until(() => start.isEnabled(), PAGE_MS))) {
      if (shots) await page.screenshot({ path: join(shots, `signedin-cloud-setup-${lang}.png`) });
      throw new Failure(
        `[${lang}] set up, the cloud team cannot be started: ${(await cloud.innerText()).replace(/\s+/g, ' ')}`,
      );
    }
    await answers(cloud, 'starting the cloud team', () => start.click(), 60_000);
    const stateLine = await cloud.locator('[data-cloud-state]').innerText();
    check(
      lang === 'en' || !/running|stopped|set-up/.test(stateLine),
      `[${lang}] the cloud team's state is said in the page's language: ${stateLine}`,
    );
    await answers(cloud, 'opening its room', () => cloud.locator('[data-action="cloud-room"]').click(), 30_000);
    await cloud.locator('[data-field="cloud-message"]').fill('Please start on the checkout');
    await answers(cloud, 'sending it a message', () => cloud.locator('[data-action="cloud-send"]').click());
    if (await cloud.locator('[data-action="cloud-take-in"]').count())
      await answers(cloud, 'taking its work in', () => cloud.locator('[data-action="cloud-take-in"]').click(), 60_000);
    await shoot('cloud-team');
    await answers(cloud, 'stopping the cloud team', () => cloud.locator('[data-action="cloud-stop"]').click(), 60_000);
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

    // The phone: a code to pair, and unpairing.
    await page.locator('[data-action="app-settings"]').click();
    const phone = page.locator('[data-dialog="app-settings"] [data-section="phone"]');
    await phone.scrollIntoViewIfNeeded();
    await answers(phone, 'pairing a phone', () => phone.locator('[data-action="pair-phone"]').click());
    await phone.locator('img.pairing-code, [role="alert"]').first().waitFor({ timeout: PAGE_MS });
    await phone.locator('[data-pairing], [role="alert"]').first().scrollIntoViewIfNeeded();
    await shoot('phone');
    if (await phone.locator('[data-action="unpair-phone"]').count())
      await answers(phone, 'unpairing the phone', () => phone.locator('[data-action="unpair-phone"]').click());
    await page.keyboard.press('Escape');

    // Signing out at the end leaves the dialog at the sign-in.
    await page.locator('[data-action="account"]').click();
    await answers(dialog, 'signing out', () => dialog.locator('[data-form="signout"] button').click());
    await dialog.locator('[data-form="signin"]').waitFor({ timeout: PAGE_MS });

    check(
      problems.length === 0,
      `[${lang}] the signed-in views load cleanly${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } catch (err) {
    if (err instanceof Failure) throw err;
    throw new Failure(`[${lang}] ${err?.message ?? err}`);
  } finally {
    await running.stop();
    server.stop();
    teams.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
