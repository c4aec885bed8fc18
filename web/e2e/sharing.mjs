// Sharing a project against the desk and the account server's stand-in: signed out, the cloud
// views say so with the way to sign in; signed in, a person is invited into the project's team
// room and their link shown to copy, a progress page is shared with its preview, the cloud team's
// room is opened, and a phone is paired with its code shown as a picture that cannot act.
// The team room talks to the team server's stand-in (tests/fakes/team_fake.cpp), the rest to the
// account server's.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, until } from './desk.mjs';
import { startAccountServer } from './member.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T = {
  en: {
    signedOut: 'You are not signed in',
    invited: 'Send this link to \u2068Ann Lee\u2069',
    done: '1 of 3 tasks done',
    expired: 'This code has expired: make a new one.',
    roomEmpty: 'The cloud team has sent nothing yet.',
  },
  th: {
    signedOut: 'ยังไม่ได้เข้าสู่ระบบ',
    invited: 'ส่งลิงก์นี้ให้ \u2068Ann Lee\u2069',
    done: 'เสร็จแล้ว 1 จาก 3 งาน',
    expired: 'รหัสนี้หมดอายุแล้ว: สร้างรหัสใหม่',
    roomEmpty: 'ทีมบนคลาวด์ยังไม่ได้ส่งอะไรมา',
  },
};

const ROOM = 'Rm0123456789abcdefghijklmnopqrst';

// The team server stand-in program: its address on the first line; it ends with its input.
export function startTeamServer(desk) {
  const program = process.env.TEAM_FAKE || join(dirname(desk), 'tests', 'team-fake');
  if (!existsSync(program)) throw new Failure(`no team stand-in at ${program} (set TEAM_FAKE)`);
  const child = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = new Promise((done) => {
    let out = '';
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) done(out.slice(0, out.indexOf('\n')));
    });
  });
  return { url, stop: () => child.stdin.end() };
}

export async function runSharing(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const server = startAccountServer(desk);
  const api = await server.url;
  const teams = startTeamServer(desk);
  const teamUrl = await teams.url;
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang, theme: 'dark' };
  // The shop's folder with one drawn screen that holds a script and an onload handler.
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-shop-'));
  mkdirSync(join(project, 'design', 'screens'), { recursive: true });
  writeFileSync(
    join(project, 'design', 'screens', 'main.html'),
    '<!doctype html><html><head><script>parent.parent.screenRan = "script"</script></head>' +
      '<body onload="parent.parent.screenRan = \'onload\'"><h1>Lotus</h1><button id="buy">Order</button></body></html>\n',
  );
  writeFileSync(
    join(project, 'design', 'screens', 'terms.html'),
    '<!doctype html><html><body><h1>About</h1></body></html>\n',
  );
  writeFileSync(
    join(project, 'design', 'screens', 'changes.json'),
    JSON.stringify({
      'main.html': {
        against: 'v1',
        by: 'Mali',
        at: 1,
        items: [{ part: '#buy', title: 'Buy button', before: 'Buy', now: 'Order' }],
      },
    }),
  );
  fixture.teams[0].cwd = project;
  const running = startDesk(desk, fixture, { MOLVANE_API_URL: api, MOLVANE_TEAM_URL: teamUrl });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    const settings = page.locator('[data-dialog="project-settings"]');
    const openSection = async (name) => {
      if (!(await settings.count())) {
        await page.locator('.card[data-project="shop"] [data-action="project-settings"]').click();
      }
      await settings.locator(`[data-section="${name}"]`).click();
    };

    // Signed out: the cloud team says so, with the way to sign in.
    await openSection('cloud');
    const signedOut = settings.locator('[data-signed-out]');
    await signedOut.waitFor({ timeout: PAGE_MS });
    check(
      (await signedOut.innerText()).includes(t.signedOut),
      `[${lang}] signed out, the cloud team says "${t.signedOut}"`,
    );
    await shoot(page, 'cloud-team-signed-out', lang);
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

    const tasks = await page.evaluate(async () => {
      await window.molvane.invoke('account_register', {
        email: 'owner@example.com',
        password: 'correct horse',
        name: 'Owner',
      });
      // A board for the progress page to show.
      for (const [title, status] of [
        ['Product page', 'done'],
        ['Checkout', 'doing'],
        ['Order e-mails', 'todo'],
      ])
        await window.molvane.invoke('board_add', { team: 'shop', task: { title, status } });
      // The cloud space, which a team in the cloud works from.
      await window.molvane.invoke('space_start', {});
      const board = await window.molvane.invoke('board_get', { team: 'shop' });
      return board?.tasks?.length ?? 0;
    });
    check(tasks === 3, `[${lang}] signed in, with three tasks on the board`);

    // The team room: sharing starts, a person is invited and their link shown to copy.
    await openSection('sharing');
    const pane = settings.locator('[data-pane="team-room"]');
    await pane.locator('[data-action="start-sharing"]').click();
    await pane.locator('[data-field="person-name"]').fill('  Ann   Lee\t');
    await pane.locator('[data-field="person-role"]').selectOption('answer');
    await pane.locator('[data-action="invite"]').click();
    const shown = pane.locator('[data-person-link]');
    await shown.waitFor({ timeout: PAGE_MS });
    const url = await shown.locator('input').inputValue();
    check(
      url.includes(`/j/${ROOM}#`) && (await shown.innerText()).includes(t.invited),
      `[${lang}] an invited person's link is shown: ${url.slice(0, 60)}…`,
    );
    // The room reports who is online at its next round; Refresh reads it again.
    const person = pane.locator('[data-person]').first();
    check(
      !!(await until(async () => {
        await pane.locator('[data-action="refresh-room"]').click();
        return (await person.getAttribute('data-online')) === 'yes';
      }, PAGE_MS)),
      `[${lang}] the person is listed with the online mark`,
    );
    // Dates follow the page's language, not the browser's: Thai counts years from the Buddha's era.
    const year = String(new Date().getFullYear() + (lang === 'th' ? 543 : 0));
    check(
      (await person.innerText()).includes(year),
      `[${lang}] the person's invite date is in the page's language (${year})`,
    );
    await pane.locator('[data-field="person-name"]').fill('Bo');
    await pane.locator('[data-action="invite"]').click();
    await pane.locator('[data-person]').nth(1).waitFor({ timeout: PAGE_MS });
    await pane.locator('[data-person]').first().locator('[data-action="person-link"]').click();
    check(
      !!(await until(async () => (await shown.locator('input').inputValue()) === url, PAGE_MS)),
      `[${lang}] the link again is the same link`,
    );
    await shoot(page, 'team-room', lang);
    // A name of markup and right-to-left marks is shown as its letters and turns no words around it.
    const odd = '<img src=x onerror="window.ran=1">\u202Eevil';
    await pane.locator('[data-field="person-name"]').fill(odd);
    await pane.locator('[data-action="invite"]').click();
    await pane.locator('[data-person]').nth(2).waitFor({ timeout: PAGE_MS });
    const hint = await shown.locator('.field-hint').innerText();
    check(
      (await pane.locator('img').count()) === 0 &&
        (await pane.locator('[data-person]').nth(2).locator('.person-name').innerText()) === odd &&
        hint.includes(`\u2068${odd}\u2069`) &&
        !(await page.evaluate(() => 'ran' in window)),
      `[${lang}] a name of markup and direction marks is shown as text, set apart in the sentence`,
    );
    // Out of reach for a while: once the desk answers again the room is read again, not left as it was.
    await page.context().setOffline(true);
    await page.locator('[data-banner="offline"]').waitFor({ timeout: PAGE_MS });
    const again = page.waitForRequest((r) => /"cmd":"team_share"/.test(r.postData() ?? ''), { timeout: PAGE_MS });
    await page.context().setOffline(false);
    check(!!(await again.catch(() => null)), `[${lang}] the team room is read again once the desk is back`);

    // The progress page: shared with a "by" line, its link to copy and its preview.
    await openSection('progress');
    const progress = settings.locator('[data-pane="progress"]');
    await progress.locator('[data-field="progress-by"]').fill('Lotus Studio');
    await progress.locator('[data-action="progress-share"]').click();
    const plink = progress.locator('[data-link="progress"] input');
    await plink.waitFor({ timeout: PAGE_MS });
    check((await plink.inputValue()).includes('/p/#'), `[${lang}] a shared progress page shows its link`);
    const previewText = await progress.locator('[data-preview]').innerText();
    check(
      previewText.includes(t.done),
      `[${lang}] the preview shows the project's tasks done: ${previewText.replace(/\s+/g, ' ')}`,
    );
    await shoot(page, 'progress-page', lang);
    // The progress page too is read again once the desk answers after an outage.
    await page.context().setOffline(true);
    await page.locator('[data-banner="offline"]').waitFor({ timeout: PAGE_MS });
    const reread = page.waitForRequest((r) => /"cmd":"progress_state"/.test(r.postData() ?? ''), { timeout: PAGE_MS });
    await page.context().setOffline(false);
    check(!!(await reread.catch(() => null)), `[${lang}] the progress page is read again once the desk is back`);

    // The cloud team: set up with a pasted Claude token, started, its room opened, a message sent.
    await openSection('cloud');
    const cloud = settings.locator('[data-pane="cloud-team"]');
    const token = cloud.locator('[data-field="claude-token"]');
    const refusal = cloud.locator('[role="alert"]');
    const settled = async (what) => {
      const done = await until(async () => (await refusal.count()) > 0 || (await what()), 60_000);
      return done && (await refusal.count()) === 0 ? '' : (await refusal.allInnerTexts()).join(' ');
    };
    await cloud.locator('[data-action="cloud-setup"]').waitFor({ timeout: PAGE_MS });
    const actions = ['cloud-start', 'cloud-stop', 'cloud-forget'];
    const enabled = async () => Promise.all(actions.map((a) => cloud.locator(`[data-action="${a}"]`).isEnabled()));
    check(
      (await enabled()).every((on) => !on),
      `[${lang}] before the cloud team is set up, Start, Stop and Forget cannot be pressed`,
    );
    await token.fill('  tok-claude  ');
    await cloud.locator('[data-action="cloud-setup"]').click();
    let refused = await settled(async () => (await token.inputValue()) === '');
    check(!refused, `[${lang}] the cloud team is set up with the pasted token${refused ? `: ${refused}` : ''}`);
    check(
      !!(await until(async () => (await enabled()).every((on) => on), PAGE_MS)),
      `[${lang}] once set up, Start, Stop and Forget can be pressed`,
    );
    await cloud.locator('[data-action="cloud-start"]').click();
    // The start waits for the project's copy to reach the cloud space.
    await until(async () => !(await cloud.locator('[data-action="cloud-start"]').isEnabled()), 2000);
    refused = await settled(async () => await cloud.locator('[data-action="cloud-start"]').isEnabled());
    check(!refused, `[${lang}] the cloud team starts${refused ? `: ${refused}` : ''}`);
    await cloud.locator('[data-action="cloud-room"]').click();
    const room = cloud.locator('[data-cloud-room]');
    check(
      !!(await until(async () => (await room.innerText()).includes(t.roomEmpty), 30_000)),
      `[${lang}] the room says the cloud team has sent nothing yet: ${(await room.innerText()).replace(/\s+/g, ' ')}`,
    );
    await room.locator('[data-field="cloud-message"]').fill('Please start on the checkout');
    await room.locator('[data-action="cloud-send"]').click();
    check(
      !!(await until(async () => (await room.locator('[data-field="cloud-message"]').inputValue()) === '', PAGE_MS)) &&
        (await room.locator('[role="alert"]').count()) === 0,
      `[${lang}] a message is sent to the cloud team`,
    );
    await shoot(page, 'cloud-team', lang);
    // From the keyboard: asked to forget, the focus lands on the safe choice, and Enter takes it.
    await cloud.locator('[data-action="cloud-forget"]').focus();
    await page.keyboard.press('Enter');
    const focused = await page.evaluate(() => document.activeElement?.closest('.confirm-inline') !== null);
    await page.keyboard.press('Enter');
    check(
      focused && (await cloud.locator('[data-action="confirm-cloud-forget"]').count()) === 0,
      `[${lang}] the forget question takes the keyboard's focus, and Enter there keeps the cloud team`,
    );
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached', timeout: PAGE_MS });

    // A change link of the drawn screen: made, listed, and its page shown without anything running.
    await page.locator('.tab[data-view="design"]').click();
    await page.locator('[data-tab="screens"]').click();
    const links = page.locator('[data-panel="change-links"]');
    await links.locator('[data-action="make-change-link"]').click();
    const frame = links.locator('iframe.change-preview');
    await frame.waitFor({ timeout: PAGE_MS });
    const sandbox = await frame.getAttribute('sandbox');
    const srcdoc = (await frame.getAttribute('srcdoc')) ?? '';
    check(
      sandbox === '' && srcdoc.includes('Lotus') && !/<script|onload/i.test(srcdoc),
      `[${lang}] the change page is built without its script or handler, in a frame that runs nothing`,
    );
    await page.waitForTimeout(300);
    check(
      (await page.evaluate(() => window.screenRan)) === undefined &&
        (await frame.contentFrame().locator('h1').innerText()) === 'Lotus',
      `[${lang}] the change page shows the screen and neither the script nor the handler ran`,
    );
    check((await links.locator('[data-link-id]').count()) === 1, `[${lang}] the change link is listed with stop`);
    await links.scrollIntoViewIfNeeded();
    await shoot(page, 'change-links', lang);
    // Another screen chosen while a link is still being made: that link is listed, not shown as this one's.
    let release = () => {};
    const held = new Promise((r) => (release = r));
    await page.route('**/invoke', async (route) => {
      if (/"cmd":"change_link_make"/.test(route.request().postData() ?? '')) await held;
      await route.continue();
    });
    await links.locator('[data-action="make-change-link"]').click();
    await page.locator('[data-field="screen"]').selectOption('terms.html');
    release();
    const listed = await until(async () => (await links.locator('[data-link-id]').count()) === 2, PAGE_MS);
    check(
      !!listed && (await links.locator('iframe.change-preview').count()) === 0,
      `[${lang}] a link made for a screen left meanwhile is listed, not shown under the next one`,
    );
    await page.unroute('**/invoke');

    // The phone: paired, its code shown as a picture, the link and the time left.
    await page.locator('[data-action="app-settings"]').click();
    const phone = page.locator('[data-dialog="app-settings"] [data-section="phone"]');
    await phone.scrollIntoViewIfNeeded();
    await phone.locator('[data-action="pair-phone"]').click();
    const code = phone.locator('img.pairing-code');
    await phone
      .locator('img.pairing-code, [role="alert"]')
      .first()
      .waitFor({ timeout: PAGE_MS })
      .catch(async () => {
        throw new Failure(`[${lang}] pairing a phone shows nothing: ${(await phone.innerText()).replace(/\s+/g, ' ')}`);
      });
    const pairRefused = await phone.locator('[role="alert"]').count();
    check(
      !pairRefused,
      `[${lang}] pairing a phone shows its code${pairRefused ? `, not "${await phone.locator('[role="alert"]').innerText()}"` : ''}`,
    );
    check(
      !!(await until(() => code.evaluate((img) => img.complete && img.naturalWidth > 0), PAGE_MS)),
      `[${lang}] the pairing code is drawn`,
    );
    const picture = await code.evaluate((img) => ({
      src: img.src.slice(0, 26),
      svg: document.querySelectorAll('[data-pairing] svg').length,
    }));
    check(
      picture.src === 'data:image/svg+xml;base64,' && picture.svg === 0,
      `[${lang}] the pairing code is an image, never markup`,
    );
    // The stand-in's code expired long ago: the page says so rather than count.
    check(
      (await phone.locator('[data-expiry]').innerText()) === t.expired &&
        (await phone.locator('[data-link="phone"] input').inputValue()).includes('/remote#c=123456&k='),
      `[${lang}] the pairing link is shown, and the code's expiry read`,
    );
    await phone.locator('[data-pairing]').scrollIntoViewIfNeeded();
    await shoot(page, 'phone', lang);
    // A live code shown: the page asks again now and then, so a phone taking it is shown.
    let paired = false;
    await page.route('**/invoke', async (route) => {
      const body = route.request().postData() ?? '';
      if (/"cmd":"remote_pair"/.test(body)) {
        const answer = await route.fetch();
        const json = await answer.json();
        json.value.expires_at = Math.floor(Date.now() / 1000) + 600;
        setTimeout(() => (paired = true), 1000);
        return route.fulfill({ response: answer, json });
      }
      if (paired && /"cmd":"remote_status"/.test(body))
        return route.fulfill({ json: { ok: true, value: { paired: true, phones: ['Pixel'], state_at: null } } });
      return route.continue();
    });
    await phone.locator('[data-action="pair-phone"]').click();
    check(
      !!(await phone
        .locator('[data-paired="yes"]', { hasText: 'Pixel' })
        .waitFor({ timeout: PAGE_MS })
        .then(
          () => true,
          () => false,
        )) && (await phone.locator('[data-pairing]').count()) === 0,
      `[${lang}] a phone that takes the code is shown without a reload, and the code goes`,
    );
    await page.unroute('**/invoke');
    await page.keyboard.press('Escape');

    // A project of the cloud space brought here: backed up, taken off this computer, then brought
    // back into a folder the owner names, from the cloud space panel.
    await page.evaluate(async () => {
      await window.molvane.invoke('space_backup_now', {});
      const { config } = await window.molvane.invoke('get_state');
      await window.molvane.invoke('save_config', {
        config: { ...config, teams: config.teams.filter((t) => t.id !== 'shop') },
      });
    });
    const parent = mkdtempSync(join(tmpdir(), 'molvane-e2e-bring-'));
    try {
      await page.locator('[data-action="account"]').click();
      const dialog = page.locator('[data-dialog="account"]');
      await dialog.locator('[data-tab="space"]').click();
      const bring = dialog.locator('[data-bring="shop"]');
      await bring.waitFor({ timeout: PAGE_MS });
      await bring.locator('[data-field="bring-parent"]').fill(parent);
      await bring.scrollIntoViewIfNeeded();
      await shoot(page, 'space-bring', lang);
      await bring.locator('[data-action="bring-here"]').click();
      // Brought, the row shows the project as here, with what the bring did.
      const row = dialog.locator('[data-copy="shop"]');
      const outcome = row.locator('[data-note="copy:shop"], [role="alert"]').first();
      await outcome.waitFor({ timeout: 60_000 });
      const said = await outcome.innerText();
      const folders = readdirSync(parent);
      check(
        (await row.locator('[data-note="copy:shop"]').count()) === 1 &&
          folders.length === 1 &&
          existsSync(join(parent, folders[0], 'design', 'screens', 'main.html')),
        `[${lang}] a project of the cloud space is brought into the chosen folder: ${said}`,
      );
      await row.scrollIntoViewIfNeeded();
      await shoot(page, 'space-brought', lang);
    } finally {
      rmSync(parent, { recursive: true, force: true });
    }
    // The drawn screen's own script and handler being refused is what should happen, and so are
    // the calls cut off while the page was made to be offline.
    const refusedScreen =
      /Blocked script execution in 'about:srcdoc'|Executing inline event handler violates|ERR_INTERNET_DISCONNECTED/;
    const other = problems.filter((p) => !refusedScreen.test(p));
    check(other.length === 0, `[${lang}] the sharing views load cleanly${other.length ? `: ${other.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    server.stop();
    teams.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
