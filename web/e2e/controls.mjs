// The Command Room's controls against the desk, as the owner uses them: a member's conversation
// forked and taken back, the team's provider switched and a member moved back, the access level,
// the context economy, a routine run now, the log cleared after a confirmation, pictures pasted and
// dropped into the composer and sent, and a held message released from the Dashboard's alerts.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

// The desk's own answers (its texts, in the owner's language) and the page's labels.
const T = {
  en: {
    forked: "Pim's next message forks the conversation",
    back: 'Pim is back on the conversation from before the fork',
    noFork: 'Only a member on Claude with a conversation going can fork it',
    steered: 'Korn reads it while working',
    switched: 'Moved Korn to Claude',
    movedLog: 'Moved Korn to Claude — a summary of the work so far is handed over to them',
    returned: 'Moved Mali back to Gemini',
    access: 'Access level: Files and commands',
    accessLog: 'You let members work with files and everyday commands in the project without asking',
    capWrong: 'Use 0 or a number of at least 50,000',
    economy: 'Saved: fresh above 150,000, gathering 10 s',
    routine: 'Routine run now and sent to Pim: Check the build',
    clearAsk: 'Clear every message and event of Lotus Web Shop?',
    cleared: 'The log of Lotus Web Shop is cleared',
    alerts: 'Alerts',
    deploy: 'Test site · worked',
    handover: 'The members are writing their notes; then the app writes .molvane/HANDOVER.md and pauses the team',
  },
  th: {
    forked: 'ข้อความถัดไปของ Pim จะแยกบทสนทนา',
    back: 'Pim กลับไปที่บทสนทนาก่อนการแยกแล้ว',
    noFork: 'แยกบทสนทนาได้เฉพาะสมาชิกที่ใช้ Claude และมีบทสนทนาอยู่',
    steered: 'Korn จะอ่านระหว่างที่ทำงาน',
    switched: 'ย้าย Korn ไปใช้ Claude แล้ว',
    movedLog: 'ย้าย Korn ไปใช้ Claude แล้ว — ส่งสรุปงานที่ทำมาให้แล้ว',
    returned: 'ย้าย Mali กลับไป Gemini แล้ว',
    access: 'ระดับสิทธิ์: ไฟล์และคำสั่ง',
    accessLog: 'คุณให้สมาชิกอ่านเขียนไฟล์และรันคำสั่งทำงานทั่วไปในโปรเจกต์ได้โดยไม่ต้องถาม',
    capWrong: 'ใส่ 0 หรือตัวเลขตั้งแต่ 50,000',
    economy: 'บันทึกแล้ว: เริ่มใหม่เมื่อเกิน 150,000 รวบข้อความ 10 วินาที',
    routine: 'สั่งงานประจำทันทีและส่งถึง Pim แล้ว: Check the build',
    clearAsk: 'ล้างข้อความและเหตุการณ์ทั้งหมดของ Lotus Web Shop ใช่ไหม',
    cleared: 'ล้างบันทึกของ Lotus Web Shop แล้ว',
    alerts: 'รายการแจ้งเตือน',
    deploy: 'เว็บทดสอบ · สำเร็จ',
    handover: 'สมาชิกกำลังเขียนบันทึก แล้วแอปจะเขียน .molvane/HANDOVER.md และพักทีม',
  },
};

// A small PNG (one red pixel), as a screenshot tool would put it on the clipboard.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

const HELD = 'Please check the login API before I wire the form';

function config(lang, project) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = {
    ...fixture.settings,
    lang,
    claude_path: join(repo, 'tests', 'fakes', 'claude-fake'),
    codex_path: join(repo, 'tests', 'fakes', 'codex-app-server-fake'),
  };
  const team = fixture.teams[0];
  team.cwd = project;
  const [lead, api, ui] = team.agents;
  lead.session_id = 'conversation-2';
  lead.forked = ['conversation-1'];
  api.model = '';
  // Mali moved off Gemini for now, its settings there kept.
  ui.provider = 'claude';
  ui.model = '';
  ui.home = { provider: 'gemini', model: 'gemini-2.5-pro', effort: '', permission: '', allowed_tools: [] };
  team.routines = [{ id: 'r1', on: false, at: '08:30', days: [], member: 'lead', text: 'Check the build' }];
  return fixture;
}

// Mali's message to Korn, held from an earlier run: the project's log says so.
function seedLog(dataDir) {
  mkdirSync(join(dataDir, 'logs'), { recursive: true });
  const record = {
    id: 1,
    ts: Date.now() - 60_000,
    team: 'shop',
    agent: 'ui',
    kind: 'held',
    text: HELD,
    data: { from: 'ui', to: 'api', hop: 4 },
  };
  writeFileSync(join(dataDir, 'logs', 'shop.jsonl'), `${JSON.stringify(record)}\n`);
  // And one earlier put on the test site.
  mkdirSync(join(dataDir, 'run'), { recursive: true });
  const deploy = { ts: Date.now() - 3_600_000, target: 'staging', by: 'api', ok: true, url: 'http://127.0.0.1:5173' };
  writeFileSync(join(dataDir, 'run', 'deploys-shop.json'), JSON.stringify([{ ...deploy, note: 'login form' }]));
}

async function state(page) {
  return page.evaluate(() => window.molvane.invoke('get_state'));
}

async function events(page) {
  return page.evaluate(() => window.molvane.invoke('get_events', { team: 'shop', limit: 500 }));
}

export async function runControls(browser, desk, lang, tools) {
  const { check, shoot, startDesk, openPage, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => shoot(page, name, lang);
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  const codexDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-codex-'));
  const dataDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-'));
  seedLog(dataDir);
  const running = startDesk(
    desk,
    config(lang, project),
    {
      FAKE_CLAUDE_DIR: fakeDir,
      FAKE_CLAUDE_SCRIPT: undefined,
      FAKE_CODEX_DIR: codexDir,
      FAKE_CODEX_MODE: 'hold',
      // Pim's turn asks the owner before a risky command, whatever the access level lets through.
      FAKE_CLAUDE_MCP_CALL: JSON.stringify({
        agent: 'lead',
        name: 'approve',
        arguments: { tool_name: 'Bash', input: { command: 'rm -rf build' } },
      }),
    },
    null,
    dataDir,
  );
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.locator('article[data-project="shop"] .card-open').click({ timeout: PAGE_MS });
    const controls = page.locator('.member-controls[data-controls="lead"]');
    await controls.waitFor({ timeout: PAGE_MS });

    // Fork, then back: each answered by the desk in the owner's language.
    await controls.locator('[data-control="fork"]').click();
    const answer = controls.locator('[data-answer="ok"]');
    await answer.filter({ hasText: t.forked }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] fork shows the desk's answer "${t.forked}…"`);
    await shot(page, 'member-controls');
    const forkNext = await until(async () => (await state(page)).config.teams[0].agents[0].fork_next === true, PAGE_MS);
    check(!!forkNext, `[${lang}] the member's next message is marked to fork`);
    await controls.locator('[data-control="back"]').click();
    await answer.filter({ hasText: t.back }).waitFor({ timeout: PAGE_MS });
    const back = (await state(page)).config.teams[0].agents[0];
    check(
      back.session_id === 'conversation-1' && back.forked.length === 0,
      `[${lang}] back puts the conversation from before the fork in place: "${t.back}"`,
    );
    await controls.locator('[data-control="back"]').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] with nothing left to go back to, "back" is gone`);
    // A member with no conversation: the desk's refusal is shown as it is.
    await page.locator('.side-member[data-member="ui"]').click();
    const uiControls = page.locator('.member-controls[data-controls="ui"]');
    await uiControls.locator('[data-control="fork"]').click();
    await uiControls.locator('[data-answer="refused"]', { hasText: t.noFork }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a fork the desk refuses shows its refusal: "${t.noFork}"`);

    // Steering Korn's running Codex turn: the words reach the turn itself.
    await page.locator('.side-member[data-member="api"]').click();
    const box = page.locator('.composer-input');
    await box.fill('Add the login endpoint');
    await box.press('Enter');
    const apiControls = page.locator('.member-controls[data-controls="api"]');
    const steer = apiControls.locator('[data-control="steer-text"]');
    await steer.waitFor({ timeout: PAGE_MS });
    await steer.fill('Use the existing session table');
    // Steering needs the turn under way in the agent, not only the member marked as working.
    const received = join(codexDir, 'received');
    await until(() => existsSync(received) && readFileSync(received, 'utf8').includes('turn/start'), PAGE_MS);
    await apiControls.locator('[data-control="steer"]').click();
    await apiControls.locator('[data-answer="ok"]', { hasText: t.steered }).waitFor({ timeout: PAGE_MS });
    const steered = await until(() => {
      const file = join(codexDir, 'received');
      return existsSync(file) && readFileSync(file, 'utf8').includes('turn/steer') ? readFileSync(file, 'utf8') : null;
    }, PAGE_MS);
    check(
      !!steered && steered.includes('Use the existing session table'),
      `[${lang}] steering reaches Korn's running turn: "${t.steered}"`,
    );
    await page.locator('.side-member[data-member="api"][data-state="idle"]').waitFor({ timeout: PAGE_MS });

    // The team's controls.
    await page.locator('[data-action="team-controls"]').click();
    const dialog = page.locator('[data-dialog="team-controls"]');
    await dialog.waitFor({ timeout: PAGE_MS });
    await shot(page, 'team-controls');
    const provider = dialog.locator('[data-section="provider"]');
    await provider.locator('[data-control="switch-from"]').selectOption('codex');
    await provider.locator('[data-control="switch-to"]').selectOption('claude');
    await provider.locator('[data-control="switch"]').click();
    await provider.locator('[data-answer="ok"]', { hasText: t.switched }).waitFor({ timeout: PAGE_MS });
    const moved = await until(
      async () => (await state(page)).config.teams[0].agents.find((a) => a.id === 'api').provider === 'claude',
      PAGE_MS,
    );
    const movedLog = await until(
      async () => (await events(page)).some((e) => e.kind === 'info' && e.text.startsWith(t.movedLog)),
      PAGE_MS,
    );
    check(
      !!moved && !!movedLog,
      `[${lang}] the provider switch moves Korn to Claude and the desk logs "${t.movedLog}"`,
    );
    await provider.locator('[data-moved="gemini"] [data-control="return"]').click();
    await provider.locator('[data-answer="ok"]', { hasText: t.returned }).waitFor({ timeout: PAGE_MS });
    const returned = await until(async () => {
      const ui = (await state(page)).config.teams[0].agents.find((a) => a.id === 'ui');
      return ui.provider === 'gemini' && ui.model === 'gemini-2.5-pro' && !ui.home;
    }, PAGE_MS);
    check(!!returned, `[${lang}] Mali moves back to Gemini with its settings there: "${t.returned}"`);

    // The access level, with what each level lets through.
    const access = dialog.locator('[data-section="access"]');
    check((await access.locator('.access-level').count()) === 3, `[${lang}] the three access levels are offered`);
    await access.locator('[data-access="work"]').click();
    await access.locator('[data-answer="ok"]', { hasText: t.access }).waitFor({ timeout: PAGE_MS });
    const level = await until(async () => (await state(page)).config.teams[0].access === 'work', PAGE_MS);
    const levelLog = await until(
      async () => (await events(page)).some((e) => e.kind === 'info' && e.text.startsWith(t.accessLog)),
      PAGE_MS,
    );
    check(!!level && !!levelLog, `[${lang}] the access level is set and the desk logs it: "${t.access}"`);
    await access.scrollIntoViewIfNeeded();
    await shot(page, 'access-level');

    // The context economy: a number out of bounds is said, a good one stored.
    const economy = dialog.locator('[data-section="economy"]');
    const cap = economy.locator('[data-field="economy-cap"] input');
    await until(async () => (await cap.inputValue()) !== '', PAGE_MS);
    await cap.fill('1000');
    await economy.locator('[data-control="economy-save"]').click();
    await economy.locator('.field-error', { hasText: t.capWrong }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a context cap under 50,000 is refused before it is sent: "${t.capWrong}"`);
    await cap.fill('150000');
    await economy.locator('[data-field="economy-gather"] input').fill('10');
    await economy.locator('[data-control="economy-save"]').click();
    await economy.locator('[data-answer="ok"]', { hasText: t.economy }).waitFor({ timeout: PAGE_MS });
    const stored = await until(async () => {
      const s = (await state(page)).config.settings;
      return s.context_cap === 150000 && s.gather_secs === 10;
    }, PAGE_MS);
    check(!!stored, `[${lang}] the economy is stored: "${t.economy}"`);

    // The deploy history, as the desk keeps it.
    const deploy = dialog.locator('[data-section="deploys"] [data-deploy="staging"]');
    await deploy.waitFor({ timeout: PAGE_MS });
    const deployText = await deploy.innerText();
    check(
      deployText.includes(t.deploy) && deployText.includes('Korn') && deployText.includes('login form'),
      `[${lang}] the deploy history lists the test-site deploy: "${deployText.replace(/\s+/g, ' ')}"`,
    );

    // A routine run now.
    const routine = dialog.locator('[data-routine="r1"]');
    await routine.locator('[data-control="routine-run"]').click();
    await dialog.locator('[data-section="routines"] [data-answer="ok"]').waitFor({ timeout: PAGE_MS });
    const ran = await until(async () => (await events(page)).some((e) => e.text === t.routine), PAGE_MS);
    check(!!ran, `[${lang}] the routine runs now and the desk logs "${t.routine}"`);
    await page.locator('.stream', { hasText: t.routine }).waitFor({ timeout: PAGE_MS });

    await dialog.locator('.dialog-foot button').click();
    await dialog.waitFor({ state: 'detached', timeout: PAGE_MS });

    // Pictures into the composer: one pasted, one dropped, sent with the message.
    await page.locator('.side-member[data-member="lead"]').click();
    const bytes = [...PNG];
    await box.evaluate((el, bytes) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'image.png', { type: 'image/png' }));
      el.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
    }, bytes);
    await page.locator('.composer-box').evaluate((el, bytes) => {
      const data = new DataTransfer();
      data.items.add(new File([new Uint8Array(bytes)], 'login form.png', { type: 'image/png' }));
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, bytes);
    // A file dragged from the desktop comes as its address: the desk copies it into the project.
    const outside = join(fakeDir, 'notes.txt');
    writeFileSync(outside, 'Login form notes\n');
    await page.locator('.composer-box').evaluate((el, uri) => {
      const data = new DataTransfer();
      data.setData('text/uri-list', uri);
      el.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
    }, `file://${outside}`);
    const chips = page.locator('.attachment[data-attachment]');
    await until(async () => (await chips.count()) === 3, PAGE_MS);
    check(
      (await chips.count()) === 3,
      `[${lang}] a pasted and a dropped picture and a dropped file show as attachments`,
    );
    await box.fill('Here is what the form looks like');
    await shot(page, 'composer-attachment');
    const paths = await chips.evaluateAll((list) => list.map((c) => c.getAttribute('data-attachment')));
    check(
      paths.every((p) => p.startsWith('.molvane/attachments/')) && paths.every((p) => existsSync(join(project, p))),
      `[${lang}] the pictures are kept in the project: ${paths.join(', ')}`,
    );
    await box.press('Enter');
    await until(async () => (await chips.count()) === 0, PAGE_MS);
    const sent = await until(async () => {
      const e = (await events(page)).find((r) => r.kind === 'user' && r.text === 'Here is what the form looks like');
      return e?.data?.attachments ?? null;
    }, PAGE_MS);
    check(
      Array.isArray(sent) && sent.length === 3 && sent.every((p) => paths.includes(p)),
      `[${lang}] the message goes with its three attachments`,
    );
    const shown = page.locator('.stream [data-kind="user"] [data-sent-attachment]');
    await until(async () => (await shown.count()) === 3, PAGE_MS);
    check(
      (await shown.allInnerTexts()).some((n) => n === 'login form.png'),
      `[${lang}] the stream shows what the message carried`,
    );
    check(
      readdirSync(join(project, '.molvane', 'attachments')).some((f) => f.endsWith('-login form.png')),
      `[${lang}] a dropped picture keeps its name`,
    );

    // The Dashboard's alerts: the held message, released from there.
    await page.locator('[data-view="orbit"]').click();
    const alerts = page.locator('[data-panel="alerts"]');
    const held = alerts.locator('[data-alert="held"]', { hasText: HELD });
    await held.waitFor({ timeout: PAGE_MS });
    check((await alerts.locator('h2').innerText()).startsWith(t.alerts), `[${lang}] the Dashboard lists "${t.alerts}"`);
    check((await held.innerText()).includes('Mali → Korn'), `[${lang}] the held message says who it is from and for`);
    await shot(page, 'dashboard-alerts');
    await held.locator('[data-release]').click();
    await held.waitFor({ state: 'detached', timeout: PAGE_MS });
    const released = await until(
      async () => (await events(page)).some((e) => e.kind === 'msg' && e.data?.released === true && e.text === HELD),
      PAGE_MS,
    );
    check(!!released, `[${lang}] releasing sends the held message on, and the alert goes`);
    // Pim's request waits on the owner: its alert opens the room, where it is answered.
    const approval = alerts.locator('[data-alert="approval"]', { hasText: 'Pim' });
    await approval.waitFor({ timeout: PAGE_MS });
    const asked = await approval.innerText();
    check(
      asked.includes('Bash') && asked.includes('rm -rf build'),
      `[${lang}] a waiting approval is listed with its tool and command`,
    );
    await approval.locator('[data-open-room]').click();
    await page.locator('.waiting [data-approval]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('.tab-current').getAttribute('data-view')) === 'chat',
      `[${lang}] its action opens the project's room with the request to answer`,
    );

    // Back in the room, the log cleared after a confirmation that names the project.
    await page.locator('[data-action="team-controls"]').click();
    await dialog.waitFor({ timeout: PAGE_MS });
    const clear = dialog.locator('[data-section="clear-log"]');
    await clear.locator('[data-control="clear-log"]').click();
    await clear.locator('.confirm-text', { hasText: t.clearAsk }).waitFor({ timeout: PAGE_MS });
    await clear.locator('[data-control="clear-log-confirm"]').click();
    await clear.locator('[data-answer="ok"]', { hasText: t.cleared }).waitFor({ timeout: PAGE_MS });
    const left = await until(async () => {
      const list = await events(page);
      return list.some((e) => e.text === t.routine || e.text.startsWith(t.movedLog)) ? null : list;
    }, PAGE_MS);
    check(!!left, `[${lang}] the log is cleared: "${t.cleared}"`);
    await dialog.locator('.dialog-foot button').click();
    await dialog.waitFor({ state: 'detached', timeout: PAGE_MS });
    const stream = page.locator('.stream');
    await until(async () => !(await stream.innerText()).includes(t.routine), PAGE_MS);
    check(!(await stream.innerText()).includes(t.routine), `[${lang}] the stream starts again from the cleared log`);

    // Hand over and pause: the desk says what happens next.
    await page.locator('[data-action="team-controls"]').click();
    await dialog.waitFor({ timeout: PAGE_MS });
    await dialog.locator('[data-control="handover"]').click();
    await dialog
      .locator('[data-section="handover"] [data-answer="ok"]', { hasText: t.handover })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] hand-over answers "${t.handover}"`);

    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
    rmSync(codexDir, { recursive: true, force: true });
  }
}
