// Molvane's own update against an https stand-in of the update site on loopback: the check at
// start shows the newer version with its notes, an install whose package does not verify shows
// the desk's one line where the owner pressed it, and with updates off nothing shows at all.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const NOTES = 'Rooms open faster.\nThe doctor reads longer logs.';

// A certificate for 127.0.0.1 made for this run only.
function certificate(dir) {
  const key = join(dir, 'tls.key');
  const crt = join(dir, 'tls.crt');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-nodes',
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1',
      '-keyout',
      key,
      '-out',
      crt,
    ],
    { stdio: 'ignore' },
  );
  return { key: readFileSync(key), cert: readFileSync(crt), file: crt };
}

function startSite(tls) {
  const server = createServer({ key: tls.key, cert: tls.cert }, (req, res) => {
    const base = `https://127.0.0.1:${server.address().port}`;
    if (req.url === '/updates/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          version: '99.0.0',
          notes: NOTES,
          notes_en: NOTES,
          platforms: { 'linux-x86_64': { url: `${base}/pkg`, signature: 'bm90IGEgc2lnbmF0dXJl' } },
        }),
      );
    } else if (req.url === '/pkg') {
      res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
      res.end(Buffer.alloc(64 * 1024, 7));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => done({ server, url: `https://127.0.0.1:${server.address().port}` })),
  );
}

export async function runUpdate(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const dir = mkdtempSync(join(tmpdir(), 'molvane-e2e-tls-'));
  const tls = certificate(dir);
  const { server, url } = await startSite(tls);
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const running = startDesk(desk, fixture, {
    MOLVANE_UPDATE_URL: `${url}/updates/latest.json`,
    SSL_CERT_FILE: tls.file,
  });
  let off = null;
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    const banner = page.locator('[data-banner="update"][data-state="available"]');
    await banner.waitFor({ timeout: PAGE_MS });
    check((await banner.innerText()).includes('99.0.0'), `[${lang}] the check at start shows the newer version`);
    await banner.locator('[data-action="update-notes"]').click();
    check(
      (await banner.locator('[data-update-notes]').innerText()).includes('Rooms open faster.'),
      `[${lang}] its notes show on asking`,
    );
    await shoot(page, 'update', lang);
    // While the install call is out, there is no second Install to press.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    const hold = async (route) => {
      if (route.request().postDataJSON()?.cmd === 'update_install') await held;
      await route.fallback();
    };
    await page.route('**/invoke', hold);
    await banner.locator('[data-action="update-install"]').click();
    await page.locator('[data-banner="update"][data-state="download"]').waitFor({ timeout: PAGE_MS });
    check(
      (await page.locator('[data-action="update-install"]').count()) === 0,
      `[${lang}] a started install leaves no Install button to press twice`,
    );
    release();
    await page.unroute('**/invoke', hold);
    const refused = page.locator('[data-banner="update"] [data-error="update"]');
    await refused.waitFor({ timeout: PAGE_MS });
    const line = await refused.innerText();
    check(
      line.length > 0 && !line.includes('\n'),
      `[${lang}] an install that does not verify says so in place: ${line}`,
    );
    check(
      (await page.locator('[data-banner="update"] [data-action="update-install"]').count()) === 1,
      `[${lang}] the install can be tried again`,
    );
    await shoot(page, 'update-refused', lang);
    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();

    // Updates off (no feed in this build): the check answers disabled and nothing shows.
    off = startDesk(desk, fixture);
    const quiet = await openPage(browser, await off.url);
    const answer = await until(
      () => quiet.page.evaluate(() => window.molvane.invoke('update_check').catch(() => null)),
      PAGE_MS,
    );
    check(answer?.disabled === true, `[${lang}] without a feed the check answers disabled`);
    await quiet.page.getByText(fixture.teams[0].name, { exact: true }).first().waitFor({ timeout: PAGE_MS });
    check(
      (await quiet.page.locator('[data-banner="update"]').count()) === 0,
      `[${lang}] with updates off no update notice shows`,
    );
    // Asked from the menu's entry (here through the palette), the page says that this build looks for none.
    await quiet.page.keyboard.press('Control+k');
    await quiet.page
      .locator('[role="dialog"] input')
      .first()
      .pressSequentially(lang === 'th' ? 'ตรวจหาอัปเดต' : 'Check for Updates');
    await quiet.page.locator('[role="option"][data-key="command:check-update"]').waitFor({ timeout: PAGE_MS });
    await quiet.page.keyboard.press('Enter');
    const offNotice = quiet.page.locator('[data-banner="update"][data-state="off"]');
    check(
      !!(await offNotice.waitFor({ timeout: PAGE_MS }).then(
        () => true,
        () => false,
      )) && (await offNotice.innerText()).includes(lang === 'th' ? 'ไม่ได้ตรวจหาอัปเดต' : 'looks for no updates'),
      `[${lang}] Check for Updates with updates off says this build looks for none`,
    );
    await quiet.context.close();
  } finally {
    await running.stop();
    if (off) await off.stop();
    server.close();
    rmSync(dir, { recursive: true, force: true });
  }
}
