#!/usr/bin/env node
// The page's weight and its first render: the size of every script and style sheet of web/dist (raw
// and gzipped; the entry the page starts with first), then the main page, the quick bar and the
// status dot loaded from a headless desk in Debian's chromium, several times each, with the median
// of the first contentful paint and of the moment each page's own content first showed; then the
// time from a click on a project's card to its stream's first record on screen, for a project whose
// log holds 1,500 records (text, tool calls with their results, file edits) beside one of a few.
// Usage: node bench/page_load.mjs [build/molvane] [loads per page]
// The desk embeds web/dist as it was when the desk was built: run `npm run build` in web/ and build
// the desk before measuring a change. Prints figures; asserts nothing.
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';
import { startDesk } from '../web/e2e/desk.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const desk = resolve(process.argv[2] || join(repo, 'build', 'molvane'));
const loads = Math.max(1, Number(process.argv[3]) || 7);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const dist = join(repo, 'web', 'dist');

const kb = (n) => `${(n / 1024).toFixed(1)} KB`;
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function bundle() {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const entry = /<script[^>]+src="\.\/assets\/([^"]+)"/.exec(html)?.[1] ?? '';
  const sheet = /<link[^>]+rel="stylesheet"[^>]+href="\.\/assets\/([^"]+)"/.exec(html)?.[1] ?? '';
  const files = readdirSync(join(dist, 'assets')).filter((f) => /\.(js|css)$/.test(f));
  const rows = files.map((f) => {
    const bytes = readFileSync(join(dist, 'assets', f));
    return { f, raw: bytes.length, gz: gzipSync(bytes, { level: 9 }).length, first: f === entry || f === sheet };
  });
  rows.sort((a, b) => Number(b.first) - Number(a.first) || b.raw - a.raw);
  console.log(`bundle of ${dist} (built ${statSync(join(dist, 'index.html')).mtime.toISOString()})`);
  for (const r of rows) console.log(`  ${r.first ? 'main ' : 'lazy '} ${r.f.padEnd(34)} ${kb(r.raw).padStart(10)} raw ${kb(r.gz).padStart(10)} gzip`);
  const first = rows.filter((r) => r.first);
  const sum = (xs, k) => xs.reduce((n, r) => n + r[k], 0);
  console.log(`  main bundle (entry script and style sheet): ${kb(sum(first, 'raw'))} raw, ${kb(sum(first, 'gz'))} gzip`);
  console.log(`  every script and style sheet:               ${kb(sum(rows, 'raw'))} raw, ${kb(sum(rows, 'gz'))} gzip`);
}

// Records, in the page, when `selector` first matched (performance.now() milliseconds).
const watchFor = (selector) => `
  (() => {
    const seen = () => {
      if (window.__shown === undefined && document.querySelector(${JSON.stringify(selector)})) window.__shown = performance.now();
    };
    new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  })();`;

async function measure(browser, url, name, selector, size) {
  const fcp = [];
  const shown = [];
  let files = [];
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: size, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.addInitScript(watchFor(selector));
    await page.goto(url, { waitUntil: 'load' });
    await page.locator(selector).first().waitFor({ timeout: 15_000 });
    await page.waitForFunction(() => window.__shown !== undefined, null, { timeout: 15_000 });
    // A page of shapes only (the idle dot) has no contentful paint at all.
    await page.waitForFunction(() => performance.getEntriesByName('first-contentful-paint').length > 0, null, { timeout: 2_000 }).catch(() => {});
    const t = await page.evaluate(() => ({
      fcp: performance.getEntriesByName('first-contentful-paint')[0]?.startTime,
      shown: window.__shown,
      // The scripts and style sheets fetched before the content showed.
      files: performance
        .getEntriesByType('resource')
        .filter((r) => /\.(js|css)$/.test(new URL(r.name).pathname) && r.startTime <= window.__shown)
        .map((r) => r.encodedBodySize),
    }));
    files = t.files;
    if (t.fcp !== undefined) fcp.push(t.fcp);
    shown.push(t.shown);
    await context.close();
  }
  const ms = (x) => `${x.toFixed(0)} ms`;
  const paint = fcp.length ? ms(median(fcp)) : 'none';
  console.log(`  ${name.padEnd(11)} first contentful paint ${paint.padStart(7)}   content shown ${ms(median(shown)).padStart(7)}   (median of ${loads}; shown ${shown.map((x) => x.toFixed(0)).join(' ')})`);
  console.log(`  ${''.padEnd(11)} ${files.length} scripts and style sheets before it showed, ${kb(files.reduce((n, b) => n + b, 0))} as served`);
}

// A log of `count` records as members' turns write them: the owner's message, the turn's start, text
// in Markdown, shell calls with their output, edits of files, the turn's end and its usage.
function turnLog(team, agents, count) {
  const lines = [];
  let id = 0;
  const ts0 = Date.UTC(2026, 0, 5, 9, 0, 0);
  const add = (agent, kind, text, data = null) => {
    id++;
    lines.push(JSON.stringify({ id, ts: ts0 + id * 1500, team, agent, kind, text, data }));
  };
  for (let turn = 0; id < count; turn++) {
    const agent = agents[turn % agents.length];
    const file = `checkout/step${turn}.ts`;
    add('you', 'user', `Please look at step ${turn} of the checkout and fix what fails.`, { to: agent });
    add(agent, 'status', 'running', { running: true });
    add(agent, 'text', `Looking at **step ${turn}** first.\n\n- read \`${file}\`\n- run the tests\n\nThe \`total\` helper fails.`);
    add(agent, 'tool', 'Bash', { id: `${turn}a`, args: { command: `npm test -- step${turn}`, description: 'Run the tests' } });
    const output = Array.from({ length: 20 }, (_, i) => `  ok ${i + 1} - step ${turn} case ${i + 1}`).join('\n');
    add(agent, 'tool_result', output, { id: `${turn}a` });
    const edit = { file_path: `/home/owner/code/lotus-shop/${file}`, old_string: 'const t = a + b;\nreturn t;', new_string: 'const t = round(a + b);\nreturn t;' };
    add(agent, 'tool', 'Edit', { id: `${turn}b`, args: edit });
    add(agent, 'tool_result', 'The file has been updated.', { id: `${turn}b` });
    add(agent, 'text', 'Fixed: the total is rounded now and every case passes.');
    add(agent, 'status', 'done', { running: false, files: [file] });
    add(agent, 'usage', '', { turn: { input: 12000 + turn, output: 800, context: 30000, ms: 42000, model: 'claude-opus-4' } });
  }
  return lines.slice(0, count).join('\n') + '\n';
}

// In the page: the click on a card, then the moment its stream's first record is on screen (two
// frames after it is in the page, so that the frame showing it has been painted).
const watchOpen = `
  (() => {
    document.addEventListener('click', (e) => {
      if (window.__clicked === undefined && e.target.closest?.('.card-open')) window.__clicked = performance.now();
    }, true);
    const seen = () => {
      if (window.__clicked === undefined || window.__inPage !== undefined) return;
      if (!document.querySelector('.stream-inner [data-kind]')) return;
      window.__inPage = performance.now();
      requestAnimationFrame(() => requestAnimationFrame(() => (window.__onScreen = performance.now())));
    };
    new MutationObserver(seen).observe(document, { childList: true, subtree: true });
  })();`;

async function measureOpen(browser, url, name, team) {
  const shown = [];
  const inPage = [];
  let records = 0;
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    await page.addInitScript(watchOpen);
    await page.goto(url, { waitUntil: 'load' });
    const card = page.locator(`article[data-project="${team}"] .card-open`);
    await card.waitFor({ timeout: 15_000 });
    // The owner reads the cards a moment before choosing one.
    await page.waitForTimeout(1000);
    await card.click();
    await page.waitForFunction(() => window.__onScreen !== undefined, null, { timeout: 30_000 });
    const t = await page.evaluate(() => ({ shown: window.__onScreen - window.__clicked, inPage: window.__inPage - window.__clicked }));
    shown.push(t.shown);
    inPage.push(t.inPage);
    // The older records follow: how many are in the page a few seconds on.
    if (i === 0) {
      await page.waitForTimeout(3000);
      records = await page.evaluate(() => document.querySelectorAll('.stream-inner [data-kind]').length);
    }
    await context.close();
  }
  const ms = (x) => `${x.toFixed(0)} ms`;
  console.log(`  ${name.padEnd(14)} click to first record on screen ${ms(median(shown)).padStart(7)}   in the page ${ms(median(inPage)).padStart(7)}   (median of ${loads}; ${shown.map((x) => x.toFixed(0)).join(' ')}; ${records} shown parts 3 s on)`);
  return median(shown);
}

async function main() {
  bundle();
  if (!existsSync(chromiumPath) || !existsSync(desk)) {
    console.log(`first render skipped: ${existsSync(desk) ? `no chromium at ${chromiumPath}` : `no desk at ${desk}`}`);
    return;
  }
  const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: root ? ['--no-sandbox'] : [] });
  const dataDir = mkdtempSync(join(tmpdir(), 'molvane-bench-'));
  mkdirSync(join(dataDir, 'logs'));
  writeFileSync(join(dataDir, 'logs', 'shop.jsonl'), turnLog('shop', ['lead', 'api', 'ui'], 1500));
  writeFileSync(join(dataDir, 'logs', 'notes.jsonl'), turnLog('notes', ['writer'], 10));
  const config = JSON.parse(readFileSync(join(repo, 'web', 'e2e', 'fixture-config.json'), 'utf8'));
  const running = startDesk(desk, config, {}, null, dataDir);
  try {
    const url = await running.url;
    console.log(`first render against ${desk} (headless, ${chromiumPath})`);
    // The main page's first screen is the project cards.
    await measure(browser, url, 'main page', 'article[data-project]', { width: 1280, height: 800 });
    await measure(browser, `${url}&view=quick`, 'quick bar', '.quick-input', { width: 640, height: 150 });
    await measure(browser, `${url}&view=dot`, 'status dot', '.dot-face', { width: 56, height: 56 });
    console.log('opening a project from its card, the main page loaded a second before');
    const small = await measureOpen(browser, url, '10 records', 'notes');
    const big = await measureOpen(browser, url, '1,500 records', 'shop');
    console.log(`  1,500 records against 10: ${(big / small).toFixed(2)}x`);
  } finally {
    await running.stop();
    await browser.close();
  }
}

await main();
