#!/usr/bin/env node
// The page's weight and its first render: the size of every script and style sheet of web/dist (raw
// and gzipped; the entry the page starts with first), then the main page, the quick bar and the
// status dot loaded from a headless desk in Debian's chromium, several times each, with the median
// of the first contentful paint and of the moment each page's own content first showed.
// Usage: node bench/page_load.mjs [build/molvane] [loads per page]
// The desk embeds web/dist as it was when the desk was built: run `npm run build` in web/ and build
// the desk before measuring a change. Prints figures; asserts nothing.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { createRequire } from 'node:module';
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

async function main() {
  bundle();
  if (!existsSync(chromiumPath) || !existsSync(desk)) {
    console.log(`first render skipped: ${existsSync(desk) ? `no chromium at ${chromiumPath}` : `no desk at ${desk}`}`);
    return;
  }
  const { chromium } = createRequire(join(repo, 'web', 'package.json'))('playwright-core');
  const root = typeof process.getuid === 'function' && process.getuid() === 0;
  const browser = await chromium.launch({ executablePath: chromiumPath, headless: true, args: root ? ['--no-sandbox'] : [] });
  const running = startDesk(desk, JSON.parse(readFileSync(join(repo, 'web', 'e2e', 'fixture-config.json'), 'utf8')));
  try {
    const url = await running.url;
    console.log(`first render against ${desk} (headless, ${chromiumPath})`);
    // The main page's first screen is the project cards.
    await measure(browser, url, 'main page', 'article[data-project]', { width: 1280, height: 800 });
    await measure(browser, `${url}&view=quick`, 'quick bar', '.quick-input', { width: 640, height: 150 });
    await measure(browser, `${url}&view=dot`, 'status dot', '.dot-face', { width: 56, height: 56 });
  } finally {
    await running.stop();
    await browser.close();
  }
}

await main();
