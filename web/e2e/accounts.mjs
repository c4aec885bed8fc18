// AI Accounts & Models against the desk: the providers' programs (stand-ins on the PATH) with their
// sign-in state, a further account added and made the one in use, a sign-out's answer, the Claude
// plan usage read from a stand-in service as quota windows (here and on the Dashboard), the
// OpenRouter key kept masked and a refused key and cap shown where they were typed, and an agent
// from a stand-in ACP Registry installed and removed.
import { mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { pressUntil, until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', '..', 'tests', 'fakes');

const T = {
  en: {
    title: 'AI Accounts & Models',
    signedIn: 'Signed in',
    notSignedIn: 'Not signed in',
    notInstalled: 'Not installed',
    refused: 'OpenRouter does not accept this key',
    cap: 'The cap must be between 0 and 10,000 dollars',
    dashboard: 'Dashboard',
    window: 'A Terminal window has opened',
  },
  th: {
    title: 'บัญชี AI & โมเดล',
    signedIn: 'ลงชื่อเข้าใช้แล้ว',
    notSignedIn: 'ยังไม่ได้ลงชื่อเข้าใช้',
    notInstalled: 'ยังไม่ได้ติดตั้ง',
    refused: 'OpenRouter ไม่รับคีย์นี้',
    cap: 'เพดานต้องอยู่ระหว่าง 0 ถึง 10,000 ดอลลาร์',
    dashboard: 'แดชบอร์ด',
    window: 'เปิดหน้าต่าง Terminal แล้ว',
  },
};

const GOOD_KEY = 'sk-or-v1-e2e-good-0123456789';

// The outside services the desk may be pointed at in a test copy, on one loopback port.
async function startServices() {
  const hour = 3600_000;
  const usage = {
    five_hour: { utilization: 42, resets_at: new Date(Date.now() + 2 * hour).toISOString() },
    seven_day: { utilization: 86, resets_at: new Date(Date.now() + 72 * hour).toISOString() },
  };
  const registry = {
    agents: [
      {
        id: 'echo-agent',
        name: 'Echo Agent',
        version: '1.2.0',
        description: 'Says back what it is told',
        website: 'https://example.com/echo',
        distribution: { npx: { package: 'echo-acp@1.2.0', args: ['--acp'] } },
      },
      {
        id: 'far-agent',
        name: 'Far Agent',
        version: '0.9.0',
        description: 'Published for another kind of computer only',
        distribution: { binary: { 'windows-x86_64': { archive: 'https://example.com/far.zip', cmd: 'far.exe' } } },
      },
    ],
  };
  const server = createServer((req, res) => {
    const send = (status, body) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.url === '/api/oauth/usage') return send(200, usage);
    if (req.url === '/registry.json') return send(200, registry);
    if (req.url === '/api/v1/key') {
      if (req.headers.authorization !== `Bearer ${GOOD_KEY}`)
        return send(401, { error: { message: 'No auth credentials found' } });
      return send(200, {
        data: {
          label: 'sk-or-v1-e2e...789',
          usage_daily: 0.25,
          usage: 3,
          limit: null,
          limit_remaining: null,
          free_model_daily_requests: { remaining: 40, limit: 50 },
        },
      });
    }
    if (req.url === '/api/v1/models') return send(200, { data: [] });
    send(404, {});
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((done) => server.close(done)) };
}

export async function runAccounts(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const slow = PAGE_MS * 2; // auth_status runs each program in turn
  const services = await startServices();
  // Claude and Codex stand-ins, known by the names they are called with.
  const bin = mkdtempSync(join(tmpdir(), 'molvane-e2e-bin-'));
  for (const name of ['claude', 'codex']) symlinkSync(join(fakes, 'provider-cli'), join(bin, name));
  const creds = join(bin, 'credentials.json');
  writeFileSync(
    creds,
    JSON.stringify({
      claudeAiOauth: { accessToken: 'e2e-token', expiresAt: Date.now() + 86_400_000, subscriptionType: 'max' },
    }),
  );
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = {
    ...fixture.settings,
    lang,
    claude_path: join(bin, 'claude'),
    codex_path: join(bin, 'codex'),
    gemini_path: '',
    opencode_path: '',
  };
  const running = startDesk(desk, fixture, {
    PATH: `${bin}:/usr/bin:/bin`,
    FAKE_CLAUDE_STATUS: JSON.stringify({
      loggedIn: true,
      email: 'pim@example.com',
      subscriptionType: 'max',
      authMethod: 'claude.ai',
    }),
    FAKE_CODEX_STATUS: 'Not logged in',
    MOLVANE_CLAUDE_USAGE_URL: `${services.base}/api/oauth/usage`,
    MOLVANE_CLAUDE_CREDS: creds,
    MOLVANE_OPENROUTER_URL: `${services.base}/api/v1`,
    MOLVANE_ACP_REGISTRY_URL: `${services.base}/registry.json`,
  });
  const config = () => JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.locator('.topbar').waitFor({ timeout: PAGE_MS });
    // Where All Projects puts its title, to compare once a project-wide view's frame has loaded.
    const homeTitle = async () => JSON.stringify(await page.locator('main h1').boundingBox());
    await page.getByText(fixture.teams[0].name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    const homeBefore = await homeTitle();

    // The menu item has no key by default; one given to it picks the view through the menu table.
    await page.evaluate(() => window.molvane.invoke('set_shortcut', { id: 'go-accounts', keys: 'CmdOrCtrl+9' }));
    const heading = page.getByRole('heading', { name: t.title, level: 1 });
    check(await pressUntil(page, 'Control+9', heading, PAGE_MS), `[${lang}] the go-accounts key opens ${t.title}`);
    await page.locator('[data-view="home"]').click();
    check(
      (await homeTitle()) === homeBefore,
      `[${lang}] All Projects keeps its own frame after a project-wide view has loaded`,
    );
    await page.locator('[data-view="accounts"]').click();
    await heading.waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] so does the page's tab`);
    check(
      await page
        .locator('main')
        .evaluate((m) => m.getBoundingClientRect().width === document.documentElement.clientWidth),
      `[${lang}] the view's frame spans the window, as its own styles have it`,
    );

    // Sign-in state as each program reports it.
    const claude = page.locator('[data-provider="claude"]');
    const codex = page.locator('[data-provider="codex"]');
    await claude.locator('[data-account="main"][data-signed-in="yes"]').waitFor({ timeout: slow });
    const claudeText = await claude.innerText();
    check(
      claudeText.includes('pim@example.com') && claudeText.includes('max') && claudeText.includes('claude 1.0.0'),
      `[${lang}] Claude is installed, signed in as pim@example.com on max`,
    );
    await codex
      .locator('[data-account="main"][data-signed-in="no"]', { hasText: t.notSignedIn })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] Codex is installed and not signed in`);
    check(
      (await page.locator('[data-provider="gemini"][data-installed="no"]', { hasText: t.notInstalled }).count()) === 1,
      `[${lang}] Gemini shows as not installed, with its install button`,
    );

    // A further Claude account, then made the one in use.
    await claude.locator('[data-form="add-account"] input').fill('Work');
    await claude.locator('[data-action="add-account"]').click();
    const work = claude.locator('.acct-row', { hasText: 'Work' });
    await work.waitFor({ timeout: slow });
    const added = config().settings.accounts?.find((a) => a.name === 'Work');
    check(
      added?.provider === 'claude' && (await work.getAttribute('data-account')) === added.id,
      `[${lang}] the account added appears with its id ${added?.id}`,
    );
    await work.locator('[data-action="make-active"]').click();
    await work.locator('.badge').waitFor({ timeout: slow });
    check(config().settings.active_claude === added.id, `[${lang}] "use this one" makes it the active Claude account`);

    // A sign-out answers the program's own words; a sign-in opens the program's own dialogue.
    await claude.locator('[data-account="main"] [data-auth="logout"]').click();
    await claude.locator('[data-note]', { hasText: 'Logged out' }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] signing out shows what the program said`);
    await codex.locator('[data-account="main"] [data-auth="login"]').click();
    await codex.locator('[data-note]', { hasText: t.window }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] signing in to Codex says where to go on`);

    // Quota windows read from the plan-usage stand-in.
    const quota = page.locator('[data-panel="quota"]');
    await page.locator('[data-action="quota-refresh"]').click();
    // The stand-in answers for the main account and for Work alike.
    await quota.locator('[data-window="five_hour"]').first().waitFor({ timeout: PAGE_MS });
    // Each account's windows come in their own answer: wait for both.
    const quotaText =
      (await until(async () => {
        const text = await quota.innerText();
        return text.includes('42%') && text.includes('86%') && text.includes('(Work)') ? text : null;
      }, PAGE_MS)) ?? (await quota.innerText());
    check(
      quotaText.includes('42%') && quotaText.includes('86%') && quotaText.includes('(Work)'),
      `[${lang}] the quota windows show how much is used, by account name`,
    );
    check(
      (await quota.locator('[data-window="seven_day"][data-warning="yes"]').count()) >= 1,
      `[${lang}] the window past 80% carries a warning`,
    );

    // OpenRouter: a refused key stays out, the good one is kept and only ever shown masked.
    const or = page.locator('[data-panel="openrouter"]');
    await or.locator('[data-form="key"] input').fill('sk-or-v1-wrong');
    await or.locator('[data-action="save-key"]').click();
    await or.locator('.page-refusal', { hasText: t.refused }).waitFor({ timeout: PAGE_MS });
    check(
      (await or.locator('[data-key="none"]').count()) === 1,
      `[${lang}] a key OpenRouter refuses is not kept, and its refusal shows by the field`,
    );
    await or.locator('[data-form="key"] input').fill(`  ${GOOD_KEY} `);
    await or.locator('[data-action="save-key"]').click();
    await or.locator('[data-key="set"] .acct-mask').waitFor({ timeout: PAGE_MS });
    const html = await page.content();
    check(!html.includes(GOOD_KEY), `[${lang}] the kept key is masked, never in the page`);
    check(
      !readFileSync(join(running.dataDir, 'config.json'), 'utf8').includes(GOOD_KEY),
      `[${lang}] nor in config.json`,
    );
    check((await or.innerText()).includes('40'), `[${lang}] the key's free requests left are shown`);
    await or.locator('[data-form="cap"] input').fill('20000');
    await or.locator('[data-action="save-cap"]').click();
    await or.locator('.page-refusal', { hasText: t.cap }).waitFor({ timeout: PAGE_MS });
    await or.locator('[data-form="cap"] input').fill('12.5');
    await or.locator('[data-action="save-cap"]').click();
    check(
      !!(await until(() => config().settings.openrouter_cap === 12.5, PAGE_MS)),
      `[${lang}] a cap out of range is refused where it was typed; 12.5 is saved`,
    );

    // The ACP Registry from its stand-in: install, then remove.
    const reg = page.locator('[data-panel="acp-registry"]');
    const echo = reg.locator('[data-agent="echo-agent"]');
    await echo.locator('[data-action="acp-install"]').waitFor({ timeout: PAGE_MS });
    check(
      (await reg.locator('[data-agent="far-agent"][data-step="unavailable"] [data-action="acp-install"]').count()) ===
        0,
      `[${lang}] the registry lists its agents; one made for another computer offers no install`,
    );
    await echo.locator('[data-action="acp-install"]').click();
    await echo.locator('[data-action="acp-remove"]').waitFor({ timeout: slow });
    const installed = config().settings.acp_agents?.find((a) => a.id === 'echo-agent');
    check(
      installed?.command === 'npx' && installed.args.includes('echo-acp@1.2.0'),
      `[${lang}] installing records the agent to run through npx`,
    );
    await page.locator('[data-models="claude"]').click();
    await page.locator('[data-panel="models"] [data-model="opus"]').waitFor({ timeout: slow });
    check(true, `[${lang}] the model lists show Claude's tiers`);
    await heading.scrollIntoViewIfNeeded();
    await shoot(page, 'accounts', lang);
    // The lower half: the models and the registry.
    await page.locator('[data-panel="models"]').evaluate((panel) => panel.scrollIntoView({ block: 'start' }));
    await shoot(page, 'accounts-models', lang);
    await echo.locator('[data-action="acp-remove"]').click();
    await echo.locator('[data-action="acp-install"]').waitFor({ timeout: PAGE_MS });
    check(
      !(config().settings.acp_agents ?? []).some((a) => a.id === 'echo-agent'),
      `[${lang}] removing forgets the agent`,
    );

    // A refused sign-in shows once, by the account, not again under the program's line.
    const refuse = (route) =>
      route.request().postDataJSON()?.cmd === 'auth_action'
        ? route.fulfill({
            contentType: 'application/json',
            body: JSON.stringify({ ok: false, error: 'e2e: sign-in refused' }),
          })
        : route.fallback();
    await page.route('**/invoke', refuse);
    await codex.locator('[data-account="main"] [data-auth="login"]').click();
    await codex
      .locator('[data-account="main"] .page-refusal', { hasText: 'e2e: sign-in refused' })
      .waitFor({ timeout: PAGE_MS });
    check(
      (await codex.locator('.page-refusal').count()) === 1,
      `[${lang}] a refused sign-in of the main account shows once, in its row`,
    );
    await page.unroute('**/invoke', refuse);

    // The Dashboard shows the same windows.
    await page.locator('[data-view="orbit"]').click();
    await page.getByRole('heading', { name: t.dashboard, level: 1 }).waitFor({ timeout: PAGE_MS });
    await page.locator('[data-panel="quota"] .meter').first().waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-panel="quota"]').innerText()).includes('42%'),
      `[${lang}] the Dashboard shows the quota window too`,
    );

    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    await services.close();
    rmSync(bin, { recursive: true, force: true });
  }
}
