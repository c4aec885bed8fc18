// Sharing a project against the desk and the account server's stand-in: signed out, the cloud
// views say so with the way to sign in; signed in, a person is invited into the project's team
// room and their link shown to copy, a progress page is shared with its preview, the cloud team's
// room is opened, and a phone is paired with its code shown as a picture that cannot act.
// The room, phone, progress and cloud-team commands are answered by the desk when it has them;
// until then by the stand-in below, which answers in the shapes the desk gives.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';
import { startAccountServer } from './member.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const T = {
  en: { signedOut: 'You are not signed in', invited: 'Send this link to Ann Lee', done: 'of 3 tasks done' },
  th: { signedOut: 'ยังไม่ได้เข้าสู่ระบบ', invited: 'ส่งลิงก์นี้ให้ Ann Lee', done: 'จาก 3 งาน' },
};

const ROOM = 'Rm0123456789abcdefghijklmnopqrst';
const b64 = (c) => c.repeat(43);

// A QR-like picture in the form the desk writes (a declaration, one light path, one dark path),
// with a script inside that must never run.
function codeSvg() {
  const n = 25;
  const u = Math.ceil(240 / (n + 8));
  const size = (n + 8) * u;
  let d = '';
  for (let y = 0; y < n; y++)
    for (let x = 0; x < n; x++)
      if ((x * 7 + y * 13 + x * y) % 3 === 0) d += `M${(x + 4) * u} ${(y + 4) * u}h${u}v${u}h-${u}z`;
  return (
    '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n' +
    `<svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="${size}" height="${size}" viewBox="0 0 ${size} ${size}" shape-rendering="crispEdges">` +
    `<script>parent.codeRan = true</script><path fill="#ffffff" d="M0 0h${size}v${size}H0z"/><path fill="#000000" d="${d}"/></svg>`
  );
}

function standIn(api) {
  const s = { shared: false, people: [], paired: false, progress: null, by: '', members: true, links: [], made: null };
  const view = () => ({
    room: ROOM,
    plan: 'free',
    people: s.people.map((p, i) => ({ ...p, online: i === 0 })),
    signed_in: true,
  });
  const link = (id) => `https://team.example/j/${ROOM}#${id}.${b64('s')}.${b64('k')}`;
  const preview = () => ({
    v: 1,
    project: 'Lotus Web Shop',
    by: s.by,
    tasks: [
      { id: 1, title: 'Product page', status: 'done', who: s.members ? 'Mali' : '', updated: Date.now() },
      { id: 2, title: 'Checkout', status: 'doing', who: s.members ? 'Niran' : '', updated: Date.now() },
      { id: 3, title: 'Order e-mails', status: 'todo', who: '', updated: Date.now() },
    ],
    done: 1,
    total: 3,
  });
  return {
    team_share: () => (s.shared ? view() : { room: null, signed_in: true }),
    team_share_start: () => ((s.shared = true), view()),
    team_people: () => ({ people: s.people.map((p) => ({ id: p.id, name: p.name, allowed: true })) }),
    team_invite: ({ name, role }) => {
      const id = `p${String(s.people.length + 1).padStart(15, '0')}`;
      s.people.push({ id, name: String(name).trim().split(/\s+/).join(' '), role, at: Date.now() });
      return { id, link: link(id) };
    },
    team_link: ({ id }) => link(id),
    team_allow: () => null,
    team_remove: ({ id }) => ((s.people = s.people.filter((p) => p.id !== id)), null),
    team_share_stop: () => ((s.shared = false), (s.people = []), null),
    remote_status: () =>
      s.paired
        ? { paired: true, phones: [{ name: 'Pixel 8' }], state_at: Math.floor(Date.now() / 1000) }
        : { paired: false, phones: [], state_at: null },
    remote_pair: () => (
      (s.paired = true),
      { url: `${api}/remote#c=123456&k=${b64('K')}`, svg: codeSvg(), expires_at: Math.floor(Date.now() / 1000) + 600 }
    ),
    remote_ui: () => null,
    remote_unpair: () => ((s.paired = false), null),
    progress_state: () => ({
      url: s.progress,
      error: null,
      signed_in: true,
      others: [{ id: 'OldPage000000000', label: 'Field Notes', created_at: 1_760_000_000, updated_at: 1_760_500_000 }],
      shown: { by: s.by, members: s.members },
      preview: preview(),
    }),
    progress_share: ({ by, members }) => {
      s.by = String(by).trim();
      s.members = members;
      s.progress = `${api}/p/#Page0123456789ab.${b64('P')}`;
      return { url: s.progress };
    },
    progress_shown: ({ by, members }) => ((s.by = String(by).trim()), (s.members = members), null),
    progress_stop: () => ((s.progress = null), { url: null }),
    progress_stop_other: () => null,
    cloud_state: () => ({ projects: [{ id: 'shop', state: 'running' }] }),
    cloud_room: () => ({
      updated_at: Math.floor(Date.now() / 1000),
      status: 'working',
      members: [
        { name: 'Mali', state: 'running' },
        { name: 'Niran', state: 'idle' },
      ],
      messages: [
        { from: 'Mali', text: 'The product page is done; checkout is next.' },
        { from: 'Niran', text: 'Waiting for the payment keys.' },
      ],
    }),
    cloud_send: () => ({}),
    cloud_setup: () => ({}),
    cloud_start: () => ({}),
    cloud_stop: () => ({}),
    cloud_claude_token: () => null,
    change_links: () => s.links,
    change_link_make: ({ screen, data }) => {
      s.made = JSON.parse(data);
      const id = `Chg${String(s.links.length + 1).padStart(13, '0')}`;
      const link = { id, url: `${api}/c/#${id}.${b64('C')}`, screen, at: Date.now() };
      s.links.push(link);
      return link;
    },
    change_link_stop: ({ id }) => ((s.links = s.links.filter((l) => l.id !== id)), null),
    made: () => s.made,
  };
}

export async function runSharing(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const server = startAccountServer(desk);
  const api = await server.url;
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
  const running = startDesk(desk, fixture, { MOLVANE_API_URL: api });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    const answers = standIn(api);
    const stood = new Set();
    await page.route('**/invoke', async (route) => {
      const { cmd, args } = route.request().postDataJSON();
      const res = await route.fetch();
      const text = await res.text();
      if (answers[cmd] && text.includes(`Command ${cmd} not found`)) {
        stood.add(cmd);
        return route.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({ ok: true, value: answers[cmd](args ?? {}) }),
        });
      }
      return route.fulfill({ response: res, body: text });
    });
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

    await page.evaluate(() =>
      window.molvane.invoke('account_register', {
        email: 'owner@example.com',
        password: 'correct horse',
        name: 'Owner',
      }),
    );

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
    const person = pane.locator('[data-person]').first();
    check((await person.getAttribute('data-online')) === 'yes', `[${lang}] the person is listed with the online mark`);
    await pane.locator('[data-field="person-name"]').fill('Bo');
    await pane.locator('[data-action="invite"]').click();
    await pane.locator('[data-person]').nth(1).waitFor({ timeout: PAGE_MS });
    await pane.locator('[data-person]').first().locator('[data-action="person-link"]').click();
    check(
      !!(await until(async () => (await shown.locator('input').inputValue()) === url, PAGE_MS)),
      `[${lang}] the link again is the same link`,
    );
    await shoot(page, 'team-room', lang);

    // The progress page: shared with a "by" line, its link to copy and its preview.
    await openSection('progress');
    const progress = settings.locator('[data-pane="progress"]');
    await progress.locator('[data-field="progress-by"]').fill('Lotus Studio');
    await progress.locator('[data-action="progress-share"]').click();
    const plink = progress.locator('[data-link="progress"] input');
    await plink.waitFor({ timeout: PAGE_MS });
    check((await plink.inputValue()).includes('/p/#'), `[${lang}] a shared progress page shows its link`);
    check(
      (await progress.locator('[data-preview]').innerText()).includes(t.done),
      `[${lang}] the preview shows the tasks done`,
    );
    check(
      (await progress.locator('[data-page]').count()) === 1,
      `[${lang}] the account's other page is listed with stop`,
    );
    await shoot(page, 'progress-page', lang);

    // The cloud team with its room open.
    await openSection('cloud');
    const cloud = settings.locator('[data-pane="cloud-team"]');
    await cloud.locator('[data-action="cloud-room"]').click();
    await cloud.locator('[data-cloud-room] .room-lines li').first().waitFor({ timeout: PAGE_MS });
    check(
      (await cloud.locator('[data-cloud-state]').getAttribute('data-cloud-state')) === 'running',
      `[${lang}] the cloud team's state is shown`,
    );
    await shoot(page, 'cloud-team', lang);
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
    const made = answers.made();
    check(
      sandbox === '' && made?.v === 1 && made.items[0]?.part === '#buy' && !/<script|onload/i.test(made.srcdoc),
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

    // The phone: paired, its code shown as a picture, the link and the time left.
    await page.locator('[data-action="app-settings"]').click();
    const phone = page.locator('[data-dialog="app-settings"] [data-section="phone"]');
    await phone.scrollIntoViewIfNeeded();
    await phone.locator('[data-action="pair-phone"]').click();
    const code = phone.locator('img.pairing-code');
    await code.waitFor({ timeout: PAGE_MS });
    check(
      !!(await until(() => code.evaluate((img) => img.complete && img.naturalWidth > 0), PAGE_MS)),
      `[${lang}] the pairing code is drawn`,
    );
    const picture = await code.evaluate((img) => ({
      src: img.src.slice(0, 26),
      svg: document.querySelectorAll('[data-pairing] svg').length,
      ran: window.codeRan === true,
    }));
    check(
      picture.src === 'data:image/svg+xml;base64,' && picture.svg === 0 && !picture.ran,
      `[${lang}] the pairing code is an image, never markup, and its script does not run`,
    );
    check(
      /\d+:\d\d/.test(await phone.locator('[data-expiry]').innerText()),
      `[${lang}] the code's time left counts down`,
    );
    await phone.locator('[data-pairing]').scrollIntoViewIfNeeded();
    await shoot(page, 'phone', lang);
    check(
      problems.length === 0,
      `[${lang}] the sharing views load cleanly${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    if (stood.size)
      check(true, `[${lang}] answered by the stand-in until the desk has them: ${[...stood].sort().join(', ')}`);
    await context.close();
  } finally {
    await running.stop();
    server.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
