// The notices in the settings: a Telegram channel set up against a scripted Telegram on loopback.
// A chat that is not a number is refused in place, "Find my chat" fills in the chat the bot last
// heard from, the saved state shows without the token, the test message gives the service's own
// answer, the test notice says where it went, and two-way chat asks before the found person may
// command the team.
import { createServer } from 'node:http';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { until } from './desk.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TOKEN = `123456789:${'a'.repeat(30)}`;

const T = {
  en: {
    refused: 'No chat with the bot yet: send the bot a message, then press "Find my chat"',
    found: 'Found: Ann Lee',
    saved: 'A token is saved: leave this empty to keep it',
    answered: 'The service answered 400: Bad Request: chat not found',
    sent: 'The test message was sent',
    confirm: 'Let Ann Lee command the team from this chat?',
    nowhere: 'The test notice went nowhere: this desk runs without a screen; no chat channel is set up',
    chatOnly: 'The test notice went to Telegram (this desk runs without a screen)',
  },
  th: {
    refused: 'ยังไม่มีแชตกับบอต: ส่งข้อความหาบอตก่อน แล้วกด "หาแชตของฉัน"',
    found: 'พบ: Ann Lee',
    saved: 'บันทึก token ไว้แล้ว: เว้นว่างไว้เพื่อใช้ตัวเดิม',
    answered: 'บริการตอบว่า 400: Bad Request: chat not found',
    sent: 'ส่งข้อความทดลองแล้ว',
    confirm: 'ให้ Ann Lee สั่งงานทีมจากแชตนี้ได้ไหม',
    nowhere: 'การแจ้งเตือนทดลองไม่ได้ไปที่ใดเลย: เดสก์นี้ทำงานโดยไม่มีหน้าจอ; ยังไม่ได้ตั้งช่องทางแชต',
    chatOnly: 'การแจ้งเตือนทดลองไปที่ Telegram (เดสก์นี้ทำงานโดยไม่มีหน้าจอ)',
  },
};

// Telegram's two calls the set-up makes; sendMessage answers `send` and records what it was given.
function startTelegram() {
  const seen = [];
  const peer = { seen, send: { status: 400, body: { ok: false, description: 'Bad Request: chat not found' } } };
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (c) => (body += c));
    req.on('end', () => {
      seen.push({ method: req.method, path: req.url, body });
      const reply = (status, value) => {
        res.writeHead(status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.url.startsWith(`/bot${TOKEN}/getUpdates`))
        // Long ago, so the chat poller of two-way chat leaves it alone.
        reply(200, {
          ok: true,
          result: [
            {
              update_id: 1,
              message: { date: 1000, chat: { id: -100123, first_name: 'Ann', last_name: 'Lee' }, text: 'hi' },
            },
          ],
        });
      else if (req.url === `/bot${TOKEN}/sendMessage`) reply(peer.send.status, peer.send.body);
      else reply(404, { ok: false, description: 'Not Found' });
    });
  });
  return new Promise((done) =>
    server.listen(0, '127.0.0.1', () => done({ peer, url: `http://127.0.0.1:${server.address().port}`, server })),
  );
}

export async function runNotices(browser, desk, lang, { check, startDesk, openPage, shoot, PAGE_MS }) {
  const t = T[lang];
  const { peer, url: telegram, server } = await startTelegram();
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  fixture.settings = { ...fixture.settings, lang };
  const running = startDesk(desk, fixture, { MOLVANE_TELEGRAM_URL: telegram });
  try {
    const { context, page, problems } = await openPage(browser, await running.url);
    await page.locator('[data-action="app-settings"]').click();
    const block = page.locator('[data-dialog="app-settings"] [data-block="notices"]');
    await block.waitFor({ timeout: PAGE_MS });
    await block.scrollIntoViewIfNeeded();
    check(
      (await block.locator('[data-field="notify"] input').isChecked()) &&
        (await block.locator('[data-field="chime"] input').isChecked()),
      `[${lang}] the settings open the notices with desktop notices and the chime on`,
    );
    await block.locator('[data-field="chime"] input').click();
    const config = () => JSON.parse(readFileSync(join(running.dataDir, 'config.json'), 'utf8'));
    check(
      !!(await until(() => config().settings.chime === false, PAGE_MS)),
      `[${lang}] switching the chime off is saved`,
    );
    await block.locator('[data-action="chime-test"]').click();
    await block.locator('[data-action="notify-test"]').click();
    await block.locator('[data-outcome="desktop"][data-ok="no"]', { hasText: t.nowhere }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a test notice on a desk without a screen says it went nowhere: ${t.nowhere}`);

    await block.locator('[data-field="notify-kind"] select').selectOption('telegram');
    await block.locator('[data-field="notify-secret"] input').fill(TOKEN);
    await block.locator('[data-field="notify-chat"] input').fill('@me');
    await block.locator('[data-action="notify-out-save"]').click();
    await block.locator('[data-outcome="save"][data-ok="no"]', { hasText: t.refused }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a chat that is not a number is refused in place: ${t.refused}`);

    await block.locator('[data-action="find-chat"]').click();
    await block.locator('[data-found-who]', { hasText: t.found }).waitFor({ timeout: PAGE_MS });
    check(
      (await block.locator('[data-field="notify-chat"] input').inputValue()) === '-100123',
      `[${lang}] "Find my chat" asks Telegram and fills in the chat of ${t.found}`,
    );
    // The section from its heading: the desktop switches above the channel's form.
    await block.evaluate((el) => el.scrollIntoView({ block: 'start' }));
    await shoot(page, 'settings-notices', lang);
    await block.locator('[data-action="notify-out-save"]').click();
    await block.locator('[data-field="notify-secret"] .field-hint', { hasText: t.saved }).waitFor({ timeout: PAGE_MS });
    const state = await page.evaluate(() => window.molvane.invoke('notify_out_state'));
    check(
      JSON.stringify(state) ===
        JSON.stringify({ kind: 'telegram', chat: '-100123', away: true, saved: true, two_way: false }),
      `[${lang}] the channel is saved: ${JSON.stringify(state)}`,
    );
    check(
      (await block.locator('[data-field="notify-secret"] input').inputValue()) === '' &&
        !(await page.evaluate(() => document.body.innerText)).includes(TOKEN.slice(10)),
      `[${lang}] the saved token is never shown back`,
    );

    await block.locator('[data-action="notify-out-test"]').click();
    await block.locator('[data-outcome="test"][data-ok="no"]', { hasText: t.answered }).waitFor({ timeout: PAGE_MS });
    const posted = peer.seen.find((r) => r.method === 'POST' && r.path === `/bot${TOKEN}/sendMessage`);
    check(
      !!posted && JSON.parse(posted.body).chat_id === '-100123',
      `[${lang}] the test message reaches Telegram and its refusal is shown: ${t.answered}`,
    );
    peer.send = { status: 200, body: { ok: true, result: {} } };
    await block.locator('[data-action="notify-out-test"]').click();
    await block.locator('[data-outcome="test"][data-ok="yes"]', { hasText: t.sent }).waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] a test the service takes says so: ${t.sent}`);
    await block.locator('[data-action="notify-test"]').click();
    await block
      .locator('[data-outcome="desktop"][data-ok="yes"]', { hasText: t.chatOnly })
      .waitFor({ timeout: PAGE_MS });
    check(true, `[${lang}] the test notice says it went to the chat: ${t.chatOnly}`);

    await block.locator('[data-field="notify-in"] input').click();
    const ask = block.locator('[data-confirm="two-way"]', { hasText: t.confirm });
    await ask.waitFor({ timeout: PAGE_MS });
    check(config().settings.notify_in !== true, `[${lang}] two-way chat waits until the owner says yes: ${t.confirm}`);
    await ask.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-notices-saved', lang);
    await ask.locator('[data-action="confirm-two-way"]').click();
    await block.locator('[data-field="notify-in"] input:checked').waitFor({ timeout: PAGE_MS });
    check(config().settings.notify_in === true, `[${lang}] two-way chat is on once the owner agreed`);
    check(
      problems.length === 0,
      `[${lang}] no script errors or failed requests${problems.length ? `: ${problems.join('; ')}` : ''}`,
    );
    await context.close();
  } finally {
    await running.stop();
    server.close();
  }
}
