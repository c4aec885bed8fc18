// The Command Room against the desk: a member whose agent is the repository's scripted stand-in for
// the Claude command-line agent gets a message from the composer and answers it.
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

const TEXTS = {
  th: {
    room: 'ห้องสั่งงาน',
    home: 'ภาพรวมทั้งหมด',
    finished: 'ทำรอบนี้เสร็จแล้ว',
    idle: 'ว่าง',
    context: /บริบท: 4[.,]1\S* โทเค็น/,
  },
  en: {
    room: 'Command Room',
    home: 'All Projects',
    finished: 'finished',
    idle: 'Idle',
    context: /Context: 4[.,]1K tokens/,
  },
};

// The runner's own notices and the page's labels for stopping and pausing.
const CONTROL = {
  th: {
    stopped: 'หยุดตามคำสั่งเจ้าของ',
    paused: 'หยุดทีมชั่วคราว',
    resumed: 'ให้ทีมทำงานต่อ',
    pause: 'พักทีม',
    resume: 'ให้ทีมทำงานต่อ',
    badge: 'พักอยู่',
    stop: 'หยุด',
  },
  en: {
    stopped: "Stopped at the owner's request",
    paused: 'Team paused',
    resumed: 'Team resumed',
    pause: 'Pause team',
    resume: 'Resume team',
    badge: 'Paused',
    stop: 'Stop',
  },
};

export async function runRoom(browser, desk, lang, { check, log, startDesk, openPage, shots, PAGE_MS }) {
  const t = TEXTS[lang];
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const lead = team.agents.find((a) => a.id === team.boss_id);
  const running = startDesk(desk, fixture, {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: join(repo, 'tests', 'fakes', 'claude', 'conversation.jsonl'),
  });
  try {
    const url = await running.url;
    const { context, page, problems } = await openPage(browser, url);

    // A project card opens its room.
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await page.getByRole('heading', { name: team.name, level: 1 }).waitFor({ timeout: PAGE_MS });
    const tab = await page.locator('.tab-current').innerText();
    check(tab === t.room, `[${lang}] a project card opens the ${t.room} (tab "${tab}")`);
    const side = await page.locator('.side').innerText();
    check(
      team.agents.every((a) => side.includes(a.name)),
      `[${lang}] the room lists the project's members`,
    );
    const leadRow = page.locator(`.side-member[data-member="${lead.id}"]`);
    check((await leadRow.getAttribute('data-state')) === 'idle', `[${lang}] ${lead.name} starts idle`);

    // Shift+Enter is a new line, not a send.
    const box = page.locator('.composer-input');
    await box.click();
    await box.pressSequentially('one');
    await box.press('Shift+Enter');
    await box.pressSequentially('two');
    check((await box.inputValue()) === 'one\ntwo', `[${lang}] Shift+Enter starts a new line in the composer`);
    check((await page.locator('[data-kind="user"]').count()) === 0, `[${lang}] nothing was sent by Shift+Enter`);
    await box.fill('');

    // Enter sends; the fake's reply streams in and the member goes back to idle.
    const message = lang === 'th' ? 'ช่วยรันเทสต์หน่อย' : 'Please run the tests';
    await box.pressSequentially(message);
    await box.press('Enter');
    await page.locator('[data-kind="user"] .owner-bubble', { hasText: message }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Enter sends the message and the stream shows it`);
    await page.locator('[data-kind="text"]', { hasText: 'All tests pass.' }).waitFor({ timeout: PAGE_MS });
    const stream = await page.locator('.stream').innerText();
    check(stream.includes('Looking at the tests first.'), `[${lang}] the member's text arrives, rendered as markdown`);
    check(
      (await page.locator('[data-kind="tool"]', { hasText: 'npm test' }).count()) === 1 &&
        (await page.locator('[data-kind="tool_result"]', { hasText: '2 passing' }).count()) === 1,
      `[${lang}] the Bash call shows its input and its result`,
    );
    check(stream.includes('Fix the login form'), `[${lang}] the to-do list is shown`);
    check(!stream.includes('mcp__crew__'), `[${lang}] calls to the team's own tools stay hidden`);
    await page.locator('[data-kind="status"]', { hasText: t.finished }).waitFor({ timeout: PAGE_MS });
    await page.locator(`.side-member[data-member="${lead.id}"][data-state="idle"]`).waitFor({ timeout: PAGE_MS });
    const leadText = await leadRow.innerText();
    check(leadText.includes(t.idle), `[${lang}] ${lead.name} is idle again after the turn`);
    check(
      /4[.,]1/.test(leadText),
      `[${lang}] ${lead.name}'s context size follows the turn ("${leadText.replace(/\n/g, ' | ')}")`,
    );
    check(
      t.context.test(leadText),
      `[${lang}] the context size says what it counts ("${leadText.replace(/\n/g, ' | ')}")`,
    );
    check((await box.inputValue()) === '', `[${lang}] the composer is empty after sending`);
    check((await page.locator('.said-live').count()) === 0, `[${lang}] no live text is left once the turn ended`);

    if (shots) {
      const file = join(shots, `command-room-${lang}.png`);
      await page.screenshot({ path: file });
      log(`[${lang}] screenshot ${file}`);
    }

    // A reload reads the same stream back from the log, once.
    await page.reload({ waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await page.locator('[data-kind="text"]', { hasText: 'All tests pass.' }).waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-kind="user"]').count()) === 1,
      `[${lang}] after a reload the log shows the message once`,
    );

    // The view keys from `shortcuts`.
    await page.keyboard.press('Control+0');
    await page.getByRole('heading', { name: t.home, level: 1 }).waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Control+1');
    await page.getByRole('heading', { name: team.name, level: 1 }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Ctrl+0 and Ctrl+1 switch between the views`);

    check(
      problems.length === 0,
      `[${lang}] the room runs without script errors${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}

// Messages wait while the member works: a turn whose agent never answers keeps the member busy,
// and the composer's queue lists, rewrites, moves and removes what waits.
export async function runQueue(browser, desk, lang, { check, log, startDesk, openPage, shots, PAGE_MS }) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(repo, 'tests', 'fakes', 'claude-fake') };
  fixture.teams[0].cwd = project;
  const team = fixture.teams[0];
  const lead = team.agents.find((a) => a.id === team.boss_id);
  // No script: the stand-in says nothing until its input closes, so the turn goes on.
  const running = startDesk(desk, fixture, { FAKE_CLAUDE_DIR: fakeDir, FAKE_CLAUDE_SCRIPT: undefined });
  try {
    const url = await running.url;
    const { context, page, problems } = await openPage(browser, url);
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    const box = page.locator('.composer-input');
    await box.fill('Start on the login form');
    await box.press('Enter');
    await page.locator(`.side-member[data-member="${lead.id}"][data-state="running"]`).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] ${lead.name} shows as working while the turn runs`);
    for (const text of ['Then the sign-up page', 'Then the footer']) {
      await box.fill(text);
      await box.press('Enter');
      await page.locator('.queue-item', { hasText: text }).waitFor({ timeout: PAGE_MS });
    }
    check(
      (await page.locator('.queue-item').count()) === 2,
      `[${lang}] both later messages wait in ${lead.name}'s queue`,
    );
    await page
      .locator(`.side-member[data-member="${lead.id}"][data-state="running"]`, { hasText: '2' })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the member list counts the waiting messages`);

    // Rewrite the first, move the second up, then remove it.
    const first = page.locator('.queue-item').first();
    await first.getByRole('button', { name: lang === 'th' ? 'แก้ไข' : 'Edit' }).click();
    await first.locator('.queue-input').fill('Then the sign-up page, with a password check');
    await first.locator('.queue-input').press('Enter');
    await page.locator('.queue-item .queue-text', { hasText: 'with a password check' }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a waiting message can be rewritten`);
    if (shots) {
      const file = join(shots, `command-room-queue-${lang}.png`);
      await page.screenshot({ path: file });
      log(`[${lang}] screenshot ${file}`);
    }
    await page
      .locator('.queue-item')
      .nth(1)
      .getByRole('button', { name: lang === 'th' ? 'เลื่อนขึ้น' : 'Move up' })
      .click();
    await page.locator('.queue-item').first().filter({ hasText: 'Then the footer' }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a waiting message can be moved forward`);
    await page
      .locator('.queue-item')
      .first()
      .getByRole('button', { name: lang === 'th' ? 'นำออก' : 'Remove' })
      .click();
    await page.waitForFunction(() => document.querySelectorAll('.queue-item').length === 1, null, { timeout: PAGE_MS });
    const left = await page.locator('.queue-item').innerText();
    check(left.includes('with a password check'), `[${lang}] a waiting message can be removed`);

    // Stop ends the member's work at once and drops what waited.
    const c = CONTROL[lang];
    const leadRow = page.locator(`.side-member[data-member="${lead.id}"]`);
    const composerStop = page.locator('.composer-bar .button-stop');
    check(
      (await composerStop.count()) === 1 && (await composerStop.innerText()).includes(c.stop),
      `[${lang}] the composer offers Stop while ${lead.name} works`,
    );
    await page.locator('.side-member-row', { has: leadRow }).locator('.stop-button').click({ timeout: PAGE_MS });
    await page.locator(`.side-member[data-member="${lead.id}"][data-state="idle"]`).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Stop in the member list ends ${lead.name}'s work (idle)`);
    await page.locator('[data-kind="info"]', { hasText: c.stopped }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the stream notes the stop`);
    await page.waitForFunction(
      () => document.querySelectorAll('.queue-item, .stop-button, .button-stop').length === 0,
      null,
      { timeout: PAGE_MS },
    );
    check(true, `[${lang}] no message waits and no Stop button is left once stopped`);

    // Pause holds a new message in the queue; Resume starts it.
    const toggle = page.locator('.pause-toggle');
    check((await toggle.innerText()).includes(c.pause), `[${lang}] the room offers "${c.pause}"`);
    await toggle.click();
    await page.locator('.pause-toggle[data-paused="yes"]', { hasText: c.resume }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-kind="info"]', { hasText: c.paused }).waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('.room-head .badge-paused', { hasText: c.badge }).count()) === 1,
      `[${lang}] Pause team marks the project paused and the stream notes it`,
    );
    await box.fill('After the pause');
    await box.press('Enter');
    await page.locator('.queue-item', { hasText: 'After the pause' }).waitFor({ timeout: PAGE_MS });
    await page.locator(`.side-member[data-member="${lead.id}"][data-state="queued"]`).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a message to a paused team waits`);
    if (shots) {
      const file = join(shots, `command-room-paused-${lang}.png`);
      await page.screenshot({ path: file });
      log(`[${lang}] screenshot ${file}`);
    }
    await toggle.click();
    await page.locator('.pause-toggle[data-paused="no"]', { hasText: c.pause }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-kind="info"]', { hasText: c.resumed }).waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('.badge-paused').count()) === 0,
      `[${lang}] Resume team clears the paused mark and the stream notes it`,
    );
    await page.locator(`.side-member[data-member="${lead.id}"][data-state="running"]`).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] after Resume the waiting message starts ${lead.name} working`);
    check(
      problems.length === 0,
      `[${lang}] the queue works without script errors${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}
