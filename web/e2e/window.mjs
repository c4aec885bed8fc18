// A long stream against the desk: two projects of 1,500 records each (one record a very long one),
// the owner scrolled up in one of them. The place read stays while older records come in and while
// new ones arrive; another project opens on its own newest records, not at the place read in the
// first one.
import { mkdirSync, mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const fakes = join(here, '..', '..', 'tests', 'fakes');

const WORDS = {
  en: { record: 'record', filler: 'the checkout total is rounded now ' },
  th: { record: 'รายการ', filler: 'ยอดรวมของหน้าชำระเงินปัดเศษแล้ว ' },
};

// `count` records of one member, ids from `first`, each naming its project and number.
function streamLog(team, agent, count, first, lang) {
  const w = WORDS[lang];
  const lines = [];
  for (let i = 0; i < count; i++) {
    const id = first + i;
    const own = i % 2 === 0;
    // One record in the middle is long: a whole file's worth of text in one line.
    const text = `${team} ${w.record} ${id} ${w.filler.repeat(i === 700 ? 4000 : 3)}`;
    lines.push(
      JSON.stringify({
        id,
        ts: Date.UTC(2026, 0, 5, 9) + id * 1000,
        team,
        agent: own ? 'you' : agent,
        kind: own ? 'user' : 'text',
        text,
        data: own ? { to: agent } : null,
      }),
    );
  }
  return lines.join('\n') + '\n';
}

export async function runWindow(browser, desk, lang, { check, startDesk, openPage, PAGE_MS }) {
  const w = WORDS[lang];
  const dataDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-window-'));
  const fake = join(dataDir, 'fake');
  mkdirSync(join(dataDir, 'logs'));
  writeFileSync(join(dataDir, 'logs', 'ta.jsonl'), streamLog('ta', 'a', 1500, 1000, lang));
  writeFileSync(join(dataDir, 'logs', 'tb.jsonl'), streamLog('tb', 'b', 1500, 5000, lang));
  const config = {
    settings: { lang, claude_path: join(fakes, 'claude-fake'), gather_secs: 0 },
    teams: [
      { id: 'ta', name: 'Alpha', cwd: dataDir, agents: [{ id: 'a', name: 'Ann', provider: 'claude' }] },
      { id: 'tb', name: 'Beta', cwd: dataDir, agents: [{ id: 'b', name: 'Bob', provider: 'claude' }] },
    ],
  };
  const running = startDesk(
    desk,
    config,
    {
      FAKE_CLAUDE_DIR: fake,
      FAKE_CLAUDE_SCRIPT: join(fakes, 'claude', 'live-piece.jsonl'),
      FAKE_CLAUDE_THEN: join(fakes, 'claude', 'live-rest.jsonl'),
    },
    null,
    dataDir,
  );
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    // The stream's records on screen, first and last, by their numbers; how far from the newest.
    const view = () =>
      page.evaluate((word) => {
        const el = document.querySelector('.stream');
        if (!el) return { first: null, last: null, fromEnd: -1, count: 0 };
        const box = el.getBoundingClientRect();
        const number = (node) => {
          const m = new RegExp(`(t[ab]) ${word} (\\d+)`).exec(node.innerText);
          return m ? `${m[1]} ${m[2]}` : null;
        };
        const seen = [...document.querySelectorAll('.stream-inner [data-kind]')]
          .filter((n) => {
            const b = n.getBoundingClientRect();
            return b.bottom > box.top && b.top < box.bottom;
          })
          .map(number)
          .filter(Boolean);
        return {
          first: seen[0] ?? null,
          last: seen[seen.length - 1] ?? null,
          fromEnd: el.scrollHeight - el.scrollTop - el.clientHeight,
          count: document.querySelectorAll('.stream-inner [data-kind]').length,
        };
      }, w.record);
    const scrollTo = (top) =>
      page.evaluate((top) => {
        const el = document.querySelector('.stream');
        el.scrollTop = top < 0 ? el.scrollHeight - el.clientHeight + top : top;
      }, top);
    const settled = async (want, what) => {
      const deadline = Date.now() + PAGE_MS;
      let now = await view();
      while (!want(now) && Date.now() < deadline) {
        await page.waitForTimeout(100);
        now = await view();
      }
      check(want(now), `${what} (${JSON.stringify(now)})`);
      return now;
    };

    await page.locator('article[data-project="ta"] .card-open').click({ timeout: PAGE_MS });
    await settled((v) => v.last === 'ta 2499', `[${lang}] a project of 1,500 records opens on its newest`);
    await settled((v) => v.count === 1500, `[${lang}] its older records come in while the page is idle`);

    // Scrolled up: the place read stays while nothing is asked.
    await scrollTo(-4000);
    await page.waitForTimeout(300);
    const read = await view();
    await page.waitForTimeout(1000);
    check((await view()).first === read.first, `[${lang}] the place read stays (${read.first})`);

    // Another project opens on its own newest records, and this one again on its newest.
    await page.locator('.side-project-button[data-project="tb"]').click();
    await settled((v) => v.last === 'tb 6499', `[${lang}] another project opens on its newest records`);
    await page.locator('.side-project-button[data-project="ta"]').click();
    await settled((v) => v.last === 'ta 2499', `[${lang}] back in the first project, its newest records show`);
    for (let i = 0; i < 8; i++)
      await page.locator(`.side-project-button[data-project="${i % 2 ? 'ta' : 'tb'}"]`).click();
    await settled((v) => v.last === 'ta 2499', `[${lang}] after quick switching the project shown is at its newest`);

    // New records while the owner reads further up: the place stays, and "follow the newest" waits.
    await page.evaluate(() =>
      window.molvane.invoke('send_user', { team: 'ta', agent: 'a', text: 'go on', attachments: [] }),
    );
    await page.locator('.said-live').first().waitFor({ timeout: PAGE_MS });
    // A live piece drawn in the same frame as the scroll may still follow it to the end: scroll
    // until the place is away from the newest, as an owner scrolls again.
    for (let i = 0; i < 20; i++) {
      await scrollTo(-3000);
      await page.waitForTimeout(300);
      if ((await view()).fromEnd > 2000) break;
    }
    const before = await view();
    writeFileSync(join(fake, 'go'), '');
    await page.locator('.stream [data-kind="text"]', { hasText: 'Reading the code.' }).waitFor({
      state: 'attached',
      timeout: PAGE_MS,
    });
    await page.waitForTimeout(300);
    check((await view()).first === before.first, `[${lang}] a record arriving leaves the place read (${before.first})`);
    check(await page.locator('.jump').isVisible(), `[${lang}] the page offers to follow the newest`);
    await page.locator('.jump').click();
    await settled((v) => v.fromEnd < 48, `[${lang}] following the newest goes to the end`);

    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop(); // the data folder goes with it
  }
}
