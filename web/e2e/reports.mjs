// The Usage view on the desk's reports, over a fixture log: the chart and the totals are what
// usage_report answers, the doctor lists the repeated error, the work report and insights read the
// same log, and the audit export writes its file and shows where.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const DAY = 86_400_000;
const FAILURE = 'fatal: could not read from the remote repository';

function fixtureLog(now) {
  const lines = [];
  let id = 0;
  const add = (ts, agent, kind, text, data) =>
    lines.push(JSON.stringify({ id: ++id, ts, team: 'shop', agent, kind, text, data }));
  const usage = (ts, agent, input, output, cost) =>
    add(ts, agent, 'usage', '', { turn: { input, output, cost, model: 'claude-opus-4', ai: 'claude' } });
  usage(now - 2 * DAY, 'lead', 1200, 300, 0.12);
  usage(now - 2 * DAY + 60_000, 'api', 5000, 700, 0.4);
  usage(now - 60_000, 'lead', 800, 200, 0.08);
  usage(now - 30_000, 'api', 2500, 500, 0.25);
  for (let i = 0; i < 3; i++) add(now - 20_000 + i * 1000, 'api', 'error', FAILURE, {});
  return `${lines.join('\n')}\n`;
}

const digits = (s) => s.replace(/\D/g, '');
const T = {
  en: { copied: 'Copied', copyRefused: 'Not copied: the clipboard refused. Select the text and copy it yourself.' },
  th: { copied: 'คัดลอกแล้ว', copyRefused: 'ยังไม่ได้คัดลอก: คลิปบอร์ดไม่ยอมรับ เลือกข้อความแล้วคัดลอกเอง' },
};

export async function runReports(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const dataDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-shop-'));
  mkdirSync(join(dataDir, 'logs'));
  writeFileSync(join(dataDir, 'logs', 'shop.jsonl'), fixtureLog(Date.now()));
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  fixture.teams[0].cwd = project;
  fixture.teams[0].budget_day = 10000;
  const running = startDesk(desk, fixture, {}, null, dataDir);
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.locator('[data-view="usage"]').click();
    const totals = page.locator('[data-table="totals"]');
    await totals.waitFor({ timeout: PAGE_MS });

    // The chart and the totals against the desk's own answer for the same project and period.
    const report = await page.evaluate(() => window.molvane.invoke('usage_report', { team: 'shop', days: 30 }));
    let want = 0;
    for (const d of report.days) for (const m of Object.values(d.members)) want += m.input + m.output;
    check(want === 11200, `[${lang}] usage_report counts the fixture log's tokens (${want})`);
    const drawn = await page.$$eval('[data-chart="usage"] [data-total]', (gs) =>
      gs.reduce((s, g) => s + Number(g.getAttribute('data-total')), 0),
    );
    const shown = digits(await totals.locator('[data-sum="tokens"]').innerText());
    check(
      drawn === want && shown === String(want),
      `[${lang}] the chart's bars and the total show usage_report's ${want} tokens`,
    );
    const table = await totals.innerText();
    check(table.includes('Pim') && table.includes('Korn'), `[${lang}] the totals name the members`);
    check(
      (await page.locator('[data-table="all"]').innerText()).includes('Lotus Web Shop'),
      `[${lang}] the all-projects table lists the project`,
    );
    await shoot(page, 'usage', lang);

    await page.locator('[data-section="doctor"]').click();
    const row = page.locator('[data-doctor-rows] li', { hasText: FAILURE });
    await row.waitFor({ timeout: PAGE_MS });
    check((await row.innerText()).includes('Korn'), `[${lang}] the doctor lists the repeated error of Korn`);
    await page.locator('[data-doctor-week] [data-figure="turns"]').waitFor({ timeout: PAGE_MS });
    await row.locator('summary').click();
    await shoot(page, 'doctor', lang);

    await page.locator('[data-section="work"]').click();
    await page.locator('[data-work-totals]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-table="work-members"]').innerText()).includes('Korn'),
      `[${lang}] the work report lists the members of the period`,
    );
    await shoot(page, 'work-report', lang);
    // An answer for the project left behind, coming late, does not show under the one now picked.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const hold = async (route) => {
      const body = route.request().postDataJSON();
      if (body?.cmd === 'work_report' && body.args?.team === 'shop') await held;
      await route.fallback();
    };
    await page.route('**/invoke', hold);
    const late = page.waitForResponse((r) => {
      const body = r.request().postDataJSON();
      return body?.cmd === 'work_report' && body.args?.team === 'shop';
    });
    await page.locator('[data-form="work"] button').click();
    const notesAnswer = page.waitForResponse((r) => r.request().postDataJSON()?.args?.team === 'notes');
    await page.locator('[data-field="project"]').selectOption('notes');
    await notesAnswer;
    release();
    await late;
    await page.locator('[data-work-totals]').waitFor({ timeout: PAGE_MS });
    check(
      !(await page.locator('[data-table="work-members"]').innerText()).includes('Korn'),
      `[${lang}] a late work report of the project left behind does not show under the one picked`,
    );
    await page.unroute('**/invoke', hold);
    await page.locator('[data-field="project"]').selectOption('shop');

    // A section read while the desk is out of reach shows the refusal, then its figures once it is back.
    const cutFrom = problems.length;
    const cut = (route) => route.abort();
    await page.route('**/invoke', cut);
    await page.locator('[data-section="insights"]').click();
    await page.locator('.page-refusal').first().waitFor({ timeout: PAGE_MS });
    await page.unroute('**/invoke', cut);
    await page.locator('[data-insights]').waitFor({ timeout: PAGE_MS });
    // The calls cut on purpose are no problem of the page (their reports are all in by now).
    const later = problems.splice(cutFrom).filter((p) => !(p.includes('/invoke') && p.includes('ERR_FAILED')));
    problems.push(...later);
    check(
      (await page.locator('.page-refusal').count()) === 0,
      `[${lang}] insights read while the desk was out of reach come back with it`,
    );
    await shoot(page, 'insights', lang);
    // While another project's insights are on their way, the figures of the one left do not stay.
    let letGo;
    const slow = new Promise((resolve) => (letGo = resolve));
    const holdNotes = async (route) => {
      const body = route.request().postDataJSON();
      if (body?.cmd === 'team_insights' && body.args?.team === 'notes') await slow;
      await route.fallback();
    };
    await page.route('**/invoke', holdNotes);
    const asked = page.waitForRequest((r) => r.postDataJSON()?.args?.team === 'notes');
    await page.locator('[data-field="project"]').selectOption('notes');
    await asked;
    check(
      (await page.locator('[data-insights]').count()) === 0,
      `[${lang}] the insights of the project left do not show while the picked one's are read`,
    );
    letGo();
    await page.unroute('**/invoke', holdNotes);
    await page.locator('[data-insights]').waitFor({ timeout: PAGE_MS });
    await page.locator('[data-field="project"]').selectOption('shop');

    await page.locator('[data-section="audit"]').click();
    await page.locator('[data-form="audit"] button').click();
    const saved = page.locator('[data-audit-path]');
    await saved.waitFor({ timeout: PAGE_MS });
    const path = await page.evaluate(() => window.molvane.invoke('audit_export', { team: 'shop', days: 30 }));
    check(
      existsSync(path) && (await saved.innerText()).includes(dirname(path)),
      `[${lang}] the audit export writes ${path} and shows where`,
    );
    // A clipboard that refuses is said, with how to copy by hand; one that takes it says "Copied".
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
    });
    await saved.locator('[data-action="copy-path"]').click();
    check(
      !!(await saved
        .locator('[data-copy-refused]', { hasText: t.copyRefused })
        .waitFor({ timeout: PAGE_MS })
        .then(
          () => true,
          () => false,
        )),
      `[${lang}] a copy the clipboard refuses says so: "${t.copyRefused}"`,
    );
    await page.evaluate(() => {
      navigator.clipboard.writeText = () => Promise.resolve();
    });
    await saved.locator('[data-action="copy-path"]').click();
    await saved.locator('[data-action="copy-path"]', { hasText: t.copied }).waitFor({ timeout: PAGE_MS });
    check((await saved.locator('[data-copy-refused]').count()) === 0, `[${lang}] a copy taken says "${t.copied}"`);
    const revealed = page.waitForResponse((r) => r.request().postDataJSON()?.cmd === 'reveal_report');
    await saved.locator('[data-action="reveal-path"]').click();
    const answer = await (await revealed).json();
    check(
      answer.ok === true && (await page.locator('.page-refusal').count()) === 0,
      `[${lang}] the exported file is shown from its folder`,
    );
    const outside = await page.evaluate(
      (p) =>
        window.molvane.invoke('reveal_report', { path: p }).then(
          () => '',
          (e) => String(e?.message ?? e),
        ),
      join(dataDir, 'config.json'),
    );
    check(outside !== '', `[${lang}] a file outside the reports folder is not shown (${outside})`);
    await page.locator('[data-field="project"]').selectOption('notes');
    check(
      (await page.locator('[data-audit-path]').count()) === 0,
      `[${lang}] another project's export is not offered under the one picked`,
    );
    await page.locator('[data-field="project"]').selectOption('shop');
    await saved.waitFor({ timeout: PAGE_MS });
    await shoot(page, 'audit', lang);
    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
  }
}
