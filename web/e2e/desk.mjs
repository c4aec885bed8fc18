// What the page flows (and bench/page_load.mjs) share: a headless desk on a fresh data directory,
// and waiting for what it does.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const STARTUP_MS = 30_000;

// A failed check, reported by its message alone.
export class Failure extends Error {}

// Starts the desk on a fresh data directory holding `config` (none at all for null); `url` resolves
// with its /ui/ address. `raw`, when given, is written as config.json as it stands (a damaged file,
// say). An `extraEnv` value of undefined removes that variable. `dataDir`, when given, is an earlier
// run's data directory, started again as it stands (config null).
export function startDesk(
  desk,
  config,
  extraEnv = {},
  raw = null,
  dataDir = mkdtempSync(join(tmpdir(), 'molvane-e2e-')),
) {
  if (config !== null) writeFileSync(join(dataDir, 'config.json'), JSON.stringify(config, null, 2));
  else if (raw !== null) writeFileSync(join(dataDir, 'config.json'), raw);
  const env = { ...process.env, ...extraEnv, MOLVANE_DATA_DIR: dataDir, MOLVANE_HEADLESS: '1' };
  for (const [key, value] of Object.entries(extraEnv)) if (value === undefined) delete env[key];
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(desk, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  const exited = new Promise((done) => child.on('exit', (code, signal) => done({ code, signal })));
  const url = new Promise((done, fail) => {
    const timer = setTimeout(
      () => fail(new Failure(`no "ui: http://..." line on stderr within ${STARTUP_MS} ms\n${stderr}`)),
      STARTUP_MS,
    );
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
      const m = /ui: (http:\/\/127\.0\.0\.1:\d+\/ui\/\?t=[^\s]+)/.exec(stderr);
      if (m) {
        clearTimeout(timer);
        done(m[1]);
      }
    });
    child.stdout.on('data', () => {});
    child.on('error', (err) => {
      clearTimeout(timer);
      fail(new Failure(`could not start ${desk}: ${err.message}`));
    });
    exited.then(({ code, signal }) => {
      clearTimeout(timer);
      fail(new Failure(`desk ended before serving the page (code ${code}, signal ${signal})\n${stderr}`));
    });
  });
  const end = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const late = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(late);
    }
  };
  return {
    url,
    exited,
    dataDir,
    stderr: () => stderr,
    // Ends the desk at once, as a crash would.
    async kill() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
    // Ends the desk as closing it would (it saves what it keeps across a restart); the data folder
    // stays for a later startDesk.
    end,
    // A desk that already ended, by a signal too, is not waited for again.
    async stop() {
      await end();
      rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

// What `read` gives once it is truthy, polled every 100 ms; null after `ms`.
export async function until(read, ms) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await read();
    if (value) return value;
    if (Date.now() > end) return null;
    await new Promise((done) => setTimeout(done, 100));
  }
}

// Presses `key` until `shown` is visible; whether it showed within `ms`. The page learns its keys
// from the shortcuts answer, which may still be on its way.
export async function pressUntil(page, key, shown, ms) {
  return !!(await until(async () => (await page.keyboard.press(key), await shown.isVisible()), ms));
}

// A new member saved from the room: Project Settings (Ctrl+,) → Members → Add, the name, then the
// provider and "Own workspace" when given. Gives the settings dialog and the member's dialog.
export async function addMember(page, { name, provider, isolated }) {
  await page.keyboard.press('Control+,');
  const settings = page.locator('[data-dialog="project-settings"]');
  await settings.locator('[data-section="members"]').click();
  await settings.locator('[data-action="add-member"]').click();
  const member = page.locator('[data-dialog="member"]');
  await member.locator('[data-field="member-name"] input').fill(name);
  if (provider) await member.locator('[data-field="member-provider"] select').selectOption(provider);
  if (isolated) await member.locator('[data-field="member-isolated"] input').check();
  await member.locator('[data-action="save-member"]').click();
  return { settings, member };
}
