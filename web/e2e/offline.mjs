// The desk gone and back, against the real desk: unsent drafts stay with their member across view
// switches and a reload; the desk killed while the Task Board shows its tasks leaves them on show,
// marked as last known; a later run of the same data folder on another port is named as a restart,
// with where to open it again.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { addMember } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));

const T = {
  en: {
    tasks: ['Write the release notes', 'Fix the login form'],
    drafts: ['Please look at the login form', 'Check the colours'],
    lastKnown: 'Last known at',
    restarted: 'Molvane was restarted',
    notDone: 'Molvane cannot be reached, so this was not done. Try again once the connection is back.',
  },
  th: {
    tasks: ['เขียนบันทึกการออกรุ่น', 'แก้ฟอร์มเข้าสู่ระบบ'],
    drafts: ['ช่วยดูฟอร์มเข้าสู่ระบบหน่อย', 'ตรวจสีให้ที'],
    lastKnown: 'ข้อมูลล่าสุดเมื่อ',
    restarted: 'Molvane ถูกเริ่มใหม่แล้ว',
    notDone: 'ติดต่อ Molvane ไม่ได้ จึงยังไม่ได้ทำ ลองอีกครั้งเมื่อเชื่อมต่อได้',
  },
};

export async function runOffline(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-offline-'));
  fixture.settings = { ...fixture.settings, lang };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const [korn, mali] = ['api', 'ui'].map((id) => team.agents.find((a) => a.id === id));
  const first = startDesk(desk, fixture);
  let second = null;
  try {
    const { context, page } = await openPage(browser, await first.url);
    await page.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    await page.evaluate(
      async ({ team, titles }) => {
        for (const title of titles) await window.molvane.invoke('board_add', { team, task: { title } });
      },
      { team: team.id, titles: t.tasks },
    );

    // Drafts for two members of the project, each kept apart.
    const box = page.locator('.composer-input');
    const target = page.locator('.target-select');
    const openRoom = async () => {
      await page.locator('.tab[data-view="chat"]').click();
      await box.waitFor({ timeout: PAGE_MS });
    };
    const draftOf = async (member) => {
      await target.selectOption(member.id);
      return box.inputValue();
    };
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await box.waitFor({ timeout: PAGE_MS });

    // What is typed while a send is on its way stays in the box once the send is through.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let sendSeen;
    const sendStarted = new Promise((resolve) => (sendSeen = resolve));
    await page.route('**/invoke', async (route) => {
      if (route.request().postDataJSON()?.cmd === 'send_user') {
        sendSeen();
        await held;
      }
      await route.continue();
    });
    await target.selectOption(korn.id);
    await box.fill(t.drafts[1]);
    await box.press('Enter');
    await sendStarted;
    await box.press('End');
    await box.pressSequentially(t.drafts[0]);
    const answered = page.waitForResponse((r) => r.request().postDataJSON()?.cmd === 'send_user');
    release();
    await answered;
    const typed = t.drafts[1] + t.drafts[0];
    await page.waitForFunction((typed) => document.querySelector('.composer-input')?.value !== typed, typed, {
      timeout: PAGE_MS,
    });
    await page.unroute('**/invoke');
    const left = await box.inputValue();
    check(left === t.drafts[0], `[${lang}] what was typed while the message was sent stays in the box ("${left}")`);

    await box.fill(t.drafts[0]);
    await target.selectOption(mali.id);
    await box.fill(t.drafts[1]);
    await page.locator('.tab[data-view="tasks"]').click();
    await page.locator('.task-card').first().waitFor({ timeout: PAGE_MS });
    await openRoom();
    check(
      (await draftOf(korn)) === t.drafts[0] && (await draftOf(mali)) === t.drafts[1],
      `[${lang}] each member's draft survives a view switch, apart from the other's`,
    );
    await page.reload({ waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await box.waitFor({ timeout: PAGE_MS });
    check(
      (await draftOf(korn)) === t.drafts[0] && (await draftOf(mali)) === t.drafts[1],
      `[${lang}] the drafts survive a reload of the page`,
    );

    // The desk killed while the board shows its tasks: they stay, marked, without a fetch error.
    await page.locator('.tab[data-view="tasks"]').click();
    const cards = page.locator('.task-card');
    await cards.nth(t.tasks.length - 1).waitFor({ timeout: PAGE_MS });
    await first.kill();
    await page.locator('[data-banner="offline"]').waitFor({ timeout: PAGE_MS });
    const marker = page.locator('[data-last-known]');
    await marker.waitFor({ timeout: PAGE_MS });
    const shown = async () => {
      const text = await page.locator('.task-board').innerText();
      return t.tasks.every((title) => text.includes(title)) && !text.includes('Failed to fetch');
    };
    const mark = await marker.innerText();
    check(
      (await shown()) && mark.startsWith(t.lastKnown) && /\d{1,2}[:.]\d{2}/.test(mark),
      `[${lang}] with the desk killed the board still shows its tasks, marked "${mark}"`,
    );
    await shoot(page, 'task-board-last-known', lang);
    await openRoom();
    check((await draftOf(korn)) === t.drafts[0], `[${lang}] with the desk away the draft is still there`);
    await page.locator('.tab[data-view="tasks"]').click();
    await marker.waitFor({ timeout: PAGE_MS });
    check(await shown(), `[${lang}] the board opened again while the desk is away shows its last known tasks`);
    const body = await page.evaluate(() => document.body.innerText);
    check(!body.includes('Failed to fetch'), `[${lang}] no "Failed to fetch" anywhere on the page`);

    // A member saved while the desk is away: the dialog says the desk cannot be reached, not the
    // browser's word for a failed fetch, and keeps what was typed.
    await openRoom();
    const { settings, member } = await addMember(page, { name: 'Nia' });
    const refusal = await member.locator('[role="alert"] .notice-text').innerText({ timeout: PAGE_MS });
    check(
      refusal === t.notDone && (await member.locator('[data-field="member-name"] input').inputValue()) === 'Nia',
      `[${lang}] a member saved while the desk is away reads "${refusal}" and keeps its name`,
    );
    await page.keyboard.press('Escape');
    await page.keyboard.press('Escape');
    await settings.waitFor({ state: 'detached', timeout: PAGE_MS });
    await page.locator('.tab[data-view="tasks"]').click();
    await marker.waitFor({ timeout: PAGE_MS });

    // The same data folder started again: another port and token. Its page, opened in the same
    // browser, lets the old one know.
    second = startDesk(desk, null, {}, null, first.dataDir);
    const next = new URL(await second.url);
    check(next.port !== new URL(await first.url).port, `[${lang}] the new run serves on another port (${next.port})`);
    const fresh = await context.newPage();
    await fresh.goto(next.toString(), { waitUntil: 'load', timeout: PAGE_MS });
    await fresh.getByText(team.name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const banner = page.locator('[data-banner="restarted"]');
    await banner.waitFor({ timeout: PAGE_MS });
    const said = await banner.innerText();
    check(
      said.includes(t.restarted) && said.includes(`http://127.0.0.1:${next.port}/ui/`),
      `[${lang}] the old page says Molvane was restarted and where to open it: "${said}"`,
    );
    check(
      (await page.locator('[data-banner="offline"]').count()) === 0 && (await shown()),
      `[${lang}] no endless "reconnecting", and the last known tasks stay`,
    );
    await shoot(page, 'restarted', lang);
    await context.close();
  } finally {
    await first.kill();
    await second?.stop();
    await first.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
