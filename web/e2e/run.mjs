#!/usr/bin/env node
// End-to-end check of the page against the headless desk, in Debian's chromium.
//   node web/e2e/run.mjs <path of molvane>
//   node web/e2e/run.mjs <path of molvane> <flow> <language>   one flow in one language (a ctest each)
//   node web/e2e/run.mjs --list                                   the flows and their languages, a pair a line
// Environment: CHROMIUM (default /usr/bin/chromium); E2E_SHOTS=<folder> also saves 1280x800 screenshots;
// E2E_ONLY=<flow,…> runs only the named flows.
// Exits 0 when every check passes, 1 otherwise; prints "skipped: ..." and exits 0 only without chromium.
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Failure, startDesk } from './desk.mjs';
import { runDesign } from './design.mjs';
import { runDesignMode } from './designmode.mjs';
import { runLanguageSwitches, runLanguages } from './languages.mjs';
import { runLive } from './live.mjs';
import { runAttempts } from './attempts.mjs';
import { runAccounts } from './accounts.mjs';
import { runCode } from './code.mjs';
import { runControls } from './controls.mjs';
import { runData } from './data.mjs';
import { runMember } from './member.mjs';
import { runMissing } from './missing.mjs';
import { runNarrow } from './narrow.mjs';
import { runNeeds } from './needs.mjs';
import { runNoGit } from './nogit.mjs';
import { runRecipient } from './recipient.mjs';
import { runSharing } from './sharing.mjs';
import { runSignedIn } from './signedin.mjs';
import { runNotices } from './notices.mjs';
import { runOffline } from './offline.mjs';
import { runPalette } from './palette.mjs';
import { runFirstRun } from './firstrun.mjs';
import { runHelp } from './help.mjs';
import { runReports } from './reports.mjs';
import { runQueue, runRoom } from './room.mjs';
import { runSetup } from './setup.mjs';
import { runSlips } from './slips.mjs';
import { runSource } from './source.mjs';
import { runSummon } from './summon.mjs';
import { runTerminal } from './terminal.mjs';
import { runToasts } from './toasts.mjs';
import { runTruth } from './truth.mjs';
import { runUpdate } from './update.mjs';
import { runWaiting } from './waiting.mjs';
import { runWork } from './work.mjs';
import { runWorkspace } from './workspace.mjs';
import { runWindow } from './window.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const shots = process.env.E2E_SHOTS || '';
const PAGE_MS = 15_000;

function log(line) {
  process.stdout.write(`page_e2e: ${line}\n`);
}

function check(ok, what) {
  if (!ok) throw new Failure(what);
  log(`ok - ${what}`);
}

async function post(url, body, headers = {}) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', ...headers },
    body: JSON.stringify(body),
  });
  return { status: res.status, text: await res.text() };
}

// The page must load without script errors or blocked resources.
function watchPage(page) {
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()} ${msg.location()?.url ?? ''}`);
  });
  page.on('requestfailed', (req) => {
    // Leaving a page aborts its open event stream; that is not a fault.
    const why = req.failure()?.errorText ?? '';
    if (why !== 'net::ERR_ABORTED') problems.push(`request failed: ${req.url()} ${why}`);
  });
  return problems;
}

// A fresh browser context at the size the screenshots use, with the page loaded and watched.
async function openPage(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  const problems = watchPage(page);
  await page.goto(url, { waitUntil: 'load', timeout: PAGE_MS });
  return { context, page, problems };
}

async function pageText(page) {
  return page.evaluate(() => document.body.innerText);
}

async function runOnce(browser, desk, lang) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const names = fixture.teams.map((t) => t.name);
  const heading = lang === 'th' ? 'ภาพรวมทั้งหมด' : 'All Projects';
  const running = startDesk(desk, fixture);
  try {
    const url = await running.url;
    log(`[${lang}] desk serves ${url.replace(/t=[^&]+/, 't=…')}`);
    const base = new URL('./', url);
    const token = new URL(url).searchParams.get('t');

    // The token guards every route that reaches the back end.
    const bare = await post(new URL('invoke', base), { cmd: 'get_state', args: {} });
    check(bare.status === 403, `[${lang}] invoke without the token is refused with 403 (got ${bare.status})`);
    const wrong = await post(
      new URL('invoke', base),
      { cmd: 'get_state', args: {} },
      { 'X-Molvane-Token': `${token}x` },
    );
    check(wrong.status === 403, `[${lang}] invoke with a wrong token is refused with 403 (got ${wrong.status})`);
    const events = await fetch(new URL('events?t=nope', base));
    check(
      events.status === 403,
      `[${lang}] event stream with a wrong token is refused with 403 (got ${events.status})`,
    );
    await events.body?.cancel();

    const { context, page, problems } = await openPage(browser, url);
    for (const name of names) {
      await page.getByText(name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    }
    const text = await pageText(page);
    check(
      names.every((n) => text.includes(n)),
      `[${lang}] the page shows both projects: ${names.join(', ')}`,
    );
    check(text.includes(heading), `[${lang}] the page speaks ${lang}: "${heading}"`);
    const members = fixture.teams.flatMap((t) => t.agents.map((a) => a.name));
    check(
      members.every((m) => text.includes(m)),
      `[${lang}] every member is listed`,
    );
    check(text.includes(fixture.teams[0].cwd), `[${lang}] the project folder is shown`);

    const answer = await page.evaluate(async () => {
      const state = await window.molvane.invoke('get_state');
      let error = '';
      await window.molvane.invoke('no_such_command').catch((e) => (error = String(e)));
      return { lang: state.lang, teams: state.config.teams.length, error };
    });
    check(answer.teams === names.length, `[${lang}] window.molvane.invoke('get_state') answers from the page`);
    check(
      answer.error === 'Command no_such_command not found',
      `[${lang}] an unknown command is answered "${answer.error}"`,
    );

    if (shots) {
      const file = join(shots, `all-projects-${lang}.png`);
      await page.screenshot({ path: file });
      log(`[${lang}] screenshot ${file}`);
    }

    // A save reaches the page again as the config event: a renamed project and the other language.
    const other = lang === 'th' ? 'en' : 'th';
    const renamed = `${names[1]} (2)`;
    await page.evaluate(
      async ({ renamed, other }) => {
        const { config } = await window.molvane.invoke('get_state');
        config.teams[1].name = renamed;
        config.settings.lang = other;
        await window.molvane.invoke('save_config', { config });
      },
      { renamed, other },
    );
    await page.getByText(renamed, { exact: true }).waitFor({ timeout: PAGE_MS });
    const otherHeading = other === 'th' ? 'ภาพรวมทั้งหมด' : 'All Projects';
    await page.getByRole('heading', { name: otherHeading }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] save_config comes back as the config event: new name and language ${other}`);

    // A reload keeps working without the token in the address.
    await page.goto(new URL('./', url).toString(), { waitUntil: 'load', timeout: PAGE_MS });
    await page.getByText(names[0], { exact: true }).first().waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a reload without ?t= still reaches the desk`);

    for (const view of ['quick', 'dot']) {
      const small = await context.newPage();
      const smallProblems = watchPage(small);
      await small.goto(`${url}&view=${view}`, { waitUntil: 'load', timeout: PAGE_MS });
      await small.locator(`main.small-${view}`).waitFor({ timeout: PAGE_MS });
      await small.close();
      check(
        smallProblems.length === 0,
        `[${lang}] ?view=${view} renders cleanly${smallProblems.length ? `: ${smallProblems.join('; ')}` : ''}`,
      );
    }
    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
  }
}

// Every flow with the languages it runs in, each pair on a desk of its own.
function flowTable(browser, desk, tools) {
  return [
    ['home', ['th', 'en'], (lang) => runOnce(browser, desk, lang)],
    ['room', ['th', 'en'], (lang) => runRoom(browser, desk, lang, tools)],
    ['queue', ['th', 'en'], (lang) => runQueue(browser, desk, lang, tools)],
    ['setup', ['en', 'th'], (lang) => runSetup(browser, desk, lang, tools)],
    ['truth', ['th', 'en'], (lang) => runTruth(browser, desk, lang, tools)],
    ['needs', ['en', 'th', 'ar'], (lang) => runNeeds(browser, desk, lang, tools)],
    ['recipient', ['en', 'th'], (lang) => runRecipient(browser, desk, lang, tools)],
    ['slips', ['en', 'th', 'ar'], (lang) => runSlips(browser, desk, lang, tools)],
    ['waiting', ['en', 'th'], (lang) => runWaiting(browser, desk, lang, tools)],
    ['work', ['en', 'th'], (lang) => runWork(browser, desk, lang, tools)],
    ['workspace', ['en'], (lang) => runWorkspace(browser, desk, lang, tools)],
    ['nogit', ['en', 'th'], (lang) => runNoGit(browser, desk, lang, tools)],
    ['design', ['en', 'th'], (lang) => runDesign(browser, desk, lang, tools)],
    ['designmode', ['th', 'en'], (lang) => runDesignMode(browser, desk, lang, tools)],
    ['attempts', ['th', 'en'], (lang) => runAttempts(browser, desk, lang, tools)],
    ['accounts', ['en', 'th'], (lang) => runAccounts(browser, desk, lang, tools)],
    ['summon', ['th', 'en'], (lang) => runSummon(browser, desk, lang, tools)],
    ['palette', ['en', 'th'], (lang) => runPalette(browser, desk, lang, tools)],
    ['offline', ['en', 'th'], (lang) => runOffline(browser, desk, lang, tools)],
    ['firstrun', ['en', 'th'], (lang) => runFirstRun(browser, desk, lang, tools)],
    ['live', ['en', 'th'], (lang) => runLive(browser, desk, lang, tools)],
    ['window', ['th', 'en'], (lang) => runWindow(browser, desk, lang, tools)],
    ['code', ['en', 'th'], (lang) => runCode(browser, desk, lang, tools)],
    ['controls', ['en', 'th'], (lang) => runControls(browser, desk, lang, tools)],
    ['terminal', ['en', 'th'], (lang) => runTerminal(browser, desk, lang, tools)],
    ['source', ['en', 'th'], (lang) => runSource(browser, desk, lang, tools)],
    ['notices', ['th', 'en'], (lang) => runNotices(browser, desk, lang, tools)],
    ['toasts', ['en', 'th'], (lang) => runToasts(browser, desk, lang, tools)],
    ['data', ['th', 'en'], (lang) => runData(browser, desk, lang, tools)],
    ['member', ['en', 'th'], (lang) => runMember(browser, desk, lang, tools)],
    ['missing', ['en', 'th'], (lang) => runMissing(browser, desk, lang, tools)],
    ['reports', ['th', 'en'], (lang) => runReports(browser, desk, lang, tools)],
    ['sharing', ['en', 'th'], (lang) => runSharing(browser, desk, lang, tools)],
    ['signedin', ['th', 'en', 'ar', 'de'], (lang) => runSignedIn(browser, desk, lang, tools)],
    ['help', ['th', 'en', 'ar', 'de'], (lang) => runHelp(browser, desk, lang, tools)],
    ['update', ['en', 'th'], (lang) => runUpdate(browser, desk, lang, tools)],
    ['narrow', ['en', 'th', 'ar', 'de'], (lang) => runNarrow(browser, desk, lang, tools)],
    [
      'languages',
      ['ja', 'ar', 'de', 'switches'],
      (lang) =>
        lang === 'switches' ? runLanguageSwitches(browser, desk, tools) : runLanguages(browser, desk, lang, tools),
    ],
  ];
}

async function main() {
  if (process.argv[2] === '--list') {
    for (const [name, langs] of flowTable()) for (const lang of langs) process.stdout.write(`${name} ${lang}\n`);
    return 0;
  }
  const desk = process.argv[2] ? resolve(process.argv[2]) : '';
  // One flow in one language when both are given; else E2E_ONLY's flows, or all, in each of their languages.
  const [onlyFlow, onlyLang] = process.argv.slice(3);
  if (!existsSync(chromiumPath)) {
    log(`skipped: chromium not found at ${chromiumPath}`);
    return 0;
  }
  if (!desk || !existsSync(desk)) {
    log(`FAILED: desk executable not found: ${desk || '(none given)'}`);
    return 1;
  }
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    log('FAILED: playwright-core is not installed (run npm ci in web/)');
    return 1;
  }
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({
    executablePath: chromiumPath,
    headless: true,
    args: root ? ['--no-sandbox'] : [],
  });
  try {
    // Saves `name`-`lang`.png when screenshots were asked for.
    const shoot = async (page, name, lang) => {
      if (!shots) return;
      const file = join(shots, `${name}-${lang}.png`);
      await page.screenshot({ path: file });
      log(`[${lang}] screenshot ${file}`);
    };
    const tools = { check, log, startDesk, openPage, shots, shoot, PAGE_MS };
    const only = onlyFlow ? [onlyFlow] : (process.env.E2E_ONLY || '').split(',').filter(Boolean);
    const flows = flowTable(browser, desk, tools);
    if (onlyFlow && !flows.some(([name, langs]) => name === onlyFlow && (!onlyLang || langs.includes(onlyLang)))) {
      log(`FAILED: no flow ${onlyFlow} in ${onlyLang || 'any language'}`);
      return 1;
    }
    for (const [name, langs, flow] of flows) {
      if (only.length && !only.includes(name)) continue;
      for (const lang of langs) if (!onlyLang || lang === onlyLang) await flow(lang);
    }
    log('PASSED');
    return 0;
  } catch (err) {
    log(`FAILED: ${err instanceof Failure ? err.message : (err?.stack ?? err)}`);
    return 1;
  } finally {
    await browser.close();
  }
}

process.exitCode = await main();
