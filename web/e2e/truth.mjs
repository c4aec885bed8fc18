// Turns that do not end well, shown as they are: a failed turn, a signed-out agent, a member
// stopped mid-reply; and the owner's later messages shown waiting in the queue.
import { execFileSync } from 'node:child_process';
import { createWriteStream, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const fakes = join(repo, 'tests', 'fakes');

const T = {
  en: {
    finished: 'finished',
    failed: 'stopped with an error',
    needs: 'Needs you',
    signedOut: 'Signed out',
    limit: 'Limit reached',
    stopped: 'Stopped before finishing',
    waiting: 'Waiting in the queue',
    home: 'All Projects',
  },
  th: {
    finished: 'ทำรอบนี้เสร็จแล้ว',
    failed: 'หยุดเพราะเกิดข้อผิดพลาด',
    needs: 'รอคุณดู',
    signedOut: 'หลุดจากระบบ',
    limit: 'ถึงขีดจำกัด',
    stopped: 'หยุดก่อนเขียนจบ',
    waiting: 'รอในคิว',
    home: 'ภาพรวมทั้งหมด',
  },
};

const PARTIAL = 'I will start with the login form, then';

// What the crew server answered the Claude stand-in's FAKE_CLAUDE_MCP_CALL; null until it has.
export function crewReply(fakeDir) {
  const file = join(fakeDir, 'mcp-call');
  return existsSync(file) ? JSON.parse(readFileSync(file, 'utf8')) : null;
}

// The Claude stand-in's settings for a turn that fails at once: exit 3, with a panic on stderr.
export function failingTurn(dir) {
  const stderr = join(dir, 'stderr.txt');
  writeFileSync(stderr, 'panic: the agent could not read its settings file\n');
  return { FAKE_CLAUDE_WAIT: '0', FAKE_CLAUDE_EXIT: '3', FAKE_CLAUDE_STDERR: stderr };
}

// One desk whose Claude stand-in behaves as `env` says; `flow` gets the page in the room and the
// stand-in's folder (what it was given and answered).
export async function withRoom(browser, desk, lang, tools, env, flow, options = {}) {
  const { startDesk, openPage, PAGE_MS } = tools;
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  const fakeDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-fake-'));
  fixture.settings = { ...fixture.settings, lang, claude_path: join(fakes, 'claude-fake') };
  fixture.teams[0].cwd = project;
  options.edit?.(fixture);
  const team = fixture.teams[0];
  const lead = team.agents.find((a) => a.id === team.boss_id);
  const running = startDesk(desk, fixture, {
    FAKE_CLAUDE_DIR: fakeDir,
    FAKE_CLAUDE_SCRIPT: undefined,
    ...env(fakeDir),
  });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    if (!options.stayHome)
      await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await flow(page, { team, lead, fixture, fakeDir, dataDir: running.dataDir });
    tools.check(
      problems.length === 0,
      `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
    rmSync(fakeDir, { recursive: true, force: true });
  }
}

export async function runTruth(browser, desk, lang, tools) {
  const { check, PAGE_MS } = tools;
  const t = T[lang];
  const shot = (page, name) => tools.shoot(page, name, lang);
  const send = async (page, text) => {
    const box = page.locator('.composer-input');
    await box.fill(text);
    await box.press('Enter');
  };

  // A turn that fails: the error, the end marked as failed, and the member needing the owner.
  await withRoom(browser, desk, lang, tools, failingTurn, async (page, { team, lead }) => {
    await send(page, 'Start on the login form');
    await page
      .locator('[data-kind="status"][data-outcome="error"]', { hasText: t.failed })
      .waitFor({ timeout: PAGE_MS });
    const stream = await page.locator('.stream').innerText();
    check(
      stream.includes('could not read its settings file') && !stream.includes(t.finished),
      `[${lang}] a failed turn shows its error and not "${t.finished}"`,
    );
    await page
      .locator(`.side-member[data-member="${lead.id}"][data-attention="error"]`, { hasText: t.needs })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the member is marked as needing the owner`);
    await shot(page, 'failed-turn');
    // The failed turn offers Try again, which sends the same message again.
    const again = page.locator('[data-kind="status"][data-outcome="error"] [data-action="turn-again"]');
    await again.first().click();
    check(
      !!(await until(
        async () => (await page.locator('[data-kind="user"]', { hasText: 'Start on the login form' }).count()) === 2,
        PAGE_MS,
      )),
      `[${lang}] Try again on a failed turn sends its message again`,
    );
    await page.locator('[data-view="home"]').click();
    await page
      .locator(`article[data-project="${team.id}"] [data-member="${lead.id}"][data-attention="error"]`)
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the project card marks the member too`);
  });

  // A signed-out agent is a sign-in problem, not a quota limit.
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({ FAKE_CLAUDE_SCRIPT: join(fakes, 'claude', 'signed-out.jsonl') }),
    async (page, { lead }) => {
      await send(page, 'Start on the login form');
      await page.locator('[data-kind="limit"]', { hasText: t.signedOut }).waitFor({ timeout: PAGE_MS });
      const stream = await page.locator('.stream').innerText();
      check(!stream.includes(t.limit), `[${lang}] a sign-in failure says "${t.signedOut}", not "${t.limit}"`);
      await page
        .locator(`.side-member[data-member="${lead.id}"][data-attention="signin"]`)
        .waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the signed-out member needs the owner`);
      await page.locator('[data-kind="user"][data-waiting="yes"]').waitFor({ timeout: PAGE_MS });
      check(true, `[${lang}] the parked message shows as waiting in the queue again`);
      await shot(page, 'signed-out');
    },
  );

  // Stopped mid-reply: what it had written stays, marked. The stand-in reads its conversation from
  // a pipe, so the text arrives after the turn started, as a real agent's does, and then nothing more.
  let pipe = '';
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    (dir) => {
      pipe = join(dir, 'partial.jsonl');
      execFileSync('mkfifo', [pipe]);
      return { FAKE_CLAUDE_SCRIPT: pipe };
    },
    async (page, { lead }) => {
      await send(page, 'Start on the login form');
      const writer = createWriteStream(pipe);
      writer.on('error', () => {}); // the stop ends the reader
      const line = (v) => writer.write(`${JSON.stringify(v)}\n`);
      line({ type: 'system', subtype: 'init', session_id: 'sess-9', model: 'claude-sonnet-4-5' });
      line({
        type: 'stream_event',
        event: { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } },
      });
      await page.waitForTimeout(300);
      line({
        type: 'stream_event',
        event: { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text: PARTIAL } },
      });
      try {
        await page.locator('.said-live', { hasText: PARTIAL }).waitFor({ timeout: PAGE_MS });
        await page.locator('.composer-bar .button-stop').click();
        await page.locator('[data-kind="cut"]', { hasText: PARTIAL }).waitFor({ timeout: PAGE_MS });
      } finally {
        writer.destroy();
      }
      check(
        (await page.locator('[data-kind="cut"]', { hasText: t.stopped }).count()) === 1,
        `[${lang}] a member stopped mid-reply keeps its text, marked as stopped`,
      );
      await page.locator(`.side-member[data-member="${lead.id}"][data-state="idle"]`).waitFor({ timeout: PAGE_MS });
      // The member's state and the stream's line come as two events: wait for the line, then count.
      await page.locator('[data-kind="status"][data-outcome="stopped"]').first().waitFor({ timeout: PAGE_MS });
      check(
        (await page.locator('[data-kind="status"][data-outcome="stopped"]').count()) === 1,
        `[${lang}] the turn's end says it was stopped`,
      );
      await shot(page, 'stopped');
    },
  );

  // Later messages to a busy member wait in its queue, and the stream says so.
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({}),
    async (page, { lead }) => {
      await send(page, 'Start on the login form');
      await page.locator(`.side-member[data-member="${lead.id}"][data-state="running"]`).waitFor({ timeout: PAGE_MS });
      await send(page, 'Then the sign-up page');
      await page
        .locator('[data-kind="user"][data-waiting="yes"]', { hasText: 'Then the sign-up page' })
        .waitFor({ timeout: PAGE_MS });
      const first = page.locator('[data-kind="user"]', { hasText: 'Start on the login form' });
      check(
        (await first.getAttribute('data-waiting')) === null,
        `[${lang}] the message being worked on is not shown as waiting`,
      );
      check(
        (await page.locator('[data-kind="user"][data-waiting="yes"]', { hasText: t.waiting }).count()) === 1,
        `[${lang}] a queued message shows "${t.waiting}"`,
      );
      await shot(page, 'queued');
      await page.locator('.composer-bar .button-stop').click();
      await page.waitForFunction(() => document.querySelectorAll('[data-waiting="yes"]').length === 0, null, {
        timeout: PAGE_MS,
      });
      check(true, `[${lang}] once the queue is dropped nothing shows as waiting`);
    },
  );

  // Editing a member and removing a project, from the cards.
  await withRoom(
    browser,
    desk,
    lang,
    tools,
    () => ({}),
    async (page, { fixture, dataDir }) => {
      const read = () => JSON.parse(readFileSync(join(dataDir, 'config.json'), 'utf8'));
      const [shop, notes] = fixture.teams;
      const settings = page.locator('[data-dialog="project-settings"]');
      await page.locator(`article[data-project="${shop.id}"] [data-action="project-settings"]`).click();
      await settings.locator('[data-section="members"]').click();
      await settings
        .locator('.member-line[data-member="api"]')
        .getByRole('button', { name: lang === 'th' ? 'แก้ไข' : 'Edit' })
        .click();
      const member = page.locator('[data-dialog="member"]');
      await member.locator('[data-field="member-name"] input').fill('Korn K');
      await member.locator('[data-field="member-effort"] select').selectOption('high');
      await member.locator('[data-action="save-member"]').click();
      await settings.locator('.member-line[data-member="api"]', { hasText: 'Korn K' }).waitFor({ timeout: PAGE_MS });
      const korn = read().teams[0].agents.find((a) => a.id === 'api');
      check(
        korn.name === 'Korn K' && korn.effort === 'high' && korn.model === 'gpt-5-codex',
        `[${lang}] a member's edit is saved and keeps its other fields`,
      );
      await page.keyboard.press('Escape');
      await settings.waitFor({ state: 'detached', timeout: PAGE_MS });
      await page.locator(`article[data-project="${notes.id}"] [data-action="project-settings"]`).click();
      await settings.locator('[data-action="remove-project"]').click();
      await settings.locator('[data-action="confirm-remove"]').click();
      await page.locator(`article[data-project="${notes.id}"]`).waitFor({ state: 'detached', timeout: PAGE_MS });
      const left = read().teams.map((t) => t.id);
      check(left.length === 1 && left[0] === shop.id, `[${lang}] a removed project leaves config.json`);
    },
    { stayHome: true },
  );
}
