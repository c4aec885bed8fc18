// Every view in a narrow window, left to right and right to left: at 700 pixels nothing sticks out
// sideways, the view tabs fit the bar (those without room behind "More", reachable by mouse and
// keys), and a name cut short keeps its start. Screenshots at 1280 and 700 when asked for.
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const VIEWS = ['home', 'chat', 'orbit', 'tasks', 'usage', 'code', 'data', 'memory', 'design', 'accounts', 'mcp'];

// What does not fit the 700-pixel window: the page's own width, the tabs' row, and any view tab or
// the More button standing outside the window.
function overflowOf(page) {
  return page.evaluate(() => {
    const out = [];
    const doc = document.scrollingElement;
    if (doc.scrollWidth > innerWidth) out.push(`page ${doc.scrollWidth} > ${innerWidth}`);
    const nav = document.querySelector('nav.tabs');
    if (nav.scrollWidth > nav.clientWidth + 1) out.push(`tabs ${nav.scrollWidth} > ${nav.clientWidth}`);
    for (const el of document.querySelectorAll('nav.tabs .tab')) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && (r.left < -1 || r.right > innerWidth + 1)) out.push(`tab ${el.textContent} at ${r.left}`);
    }
    // Anything drawn past the window's edges that no scrolling or clipping box holds in.
    const held = (el) => {
      for (let up = el.parentElement; up && up !== document.body; up = up.parentElement)
        if (getComputedStyle(up).overflowX !== 'visible') return true;
      return false;
    };
    for (const el of document.querySelectorAll('body *')) {
      const r = el.getBoundingClientRect();
      if (r.width === 0 || r.height === 0 || (r.left >= -1 && r.right <= innerWidth + 1)) continue;
      if (getComputedStyle(el).position === 'fixed' || held(el)) continue;
      out.push(
        `${el.tagName.toLowerCase()}.${el.className} "${el.textContent.slice(0, 24)}" spans ${Math.round(r.left)}–${Math.round(r.right)}`,
      );
      if (out.length > 6) break;
    }
    return out.join('; ');
  });
}

// Texts cut with an ellipsis whose first letter is not in sight.
function headlessCuts(page) {
  return page.evaluate(() => {
    const out = [];
    for (const el of document.querySelectorAll('body *')) {
      const style = getComputedStyle(el);
      if (style.textOverflow !== 'ellipsis' || el.scrollWidth <= el.clientWidth + 1) continue;
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      let node = walker.nextNode();
      while (node && !node.textContent.trim()) node = walker.nextNode();
      if (!node) continue;
      const at = node.textContent.search(/\S/);
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + 1);
      const first = range.getBoundingClientRect();
      const box = el.getBoundingClientRect();
      if (first.width === 0 || box.width === 0) continue;
      if (first.left < box.left - 1 || first.right > box.right + 1)
        out.push(`${el.className || el.tagName}: "${el.textContent.slice(0, 30)}"`);
    }
    return out.join('; ');
  });
}

// The choices in `scope` whose chosen text is wider than the room the select gives it.
function cutChoices(scope) {
  return scope.evaluate((root) => {
    const out = [];
    const ruler = document.createElement('canvas').getContext('2d');
    for (const select of root.querySelectorAll('select')) {
      const style = getComputedStyle(select);
      ruler.font = `${style.fontWeight} ${style.fontSize} ${style.fontFamily}`;
      const text = select.selectedOptions[0]?.textContent ?? '';
      // The room inside, less the arrow the browser draws at the end.
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight) - 16;
      if (ruler.measureText(text).width > room + 1) out.push(`"${text}"`);
    }
    return out.join(', ');
  });
}

export async function runNarrow(browser, desk, lang, { check, startDesk, shoot, PAGE_MS }) {
  const fixture = JSON.parse(readFileSync(join(here, 'fixture-config.json'), 'utf8'));
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-project-'));
  writeFileSync(join(project, 'app.js'), 'const items = [];\n');
  fixture.settings = { ...fixture.settings, lang };
  fixture.teams[0].cwd = project;
  // Long names, cut in any window: the start is what tells them apart.
  fixture.teams[0].agents[0].model = 'anthropic/claude-opus-4-20250514-with-a-long-provider-suffix';
  const team = fixture.teams[0];
  const running = startDesk(desk, fixture);
  try {
    const url = await running.url;
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, deviceScaleFactor: 1 });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    await page.goto(url, { waitUntil: 'load', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"]`).waitFor({ timeout: PAGE_MS });
    await page.locator(`html[lang="${lang}"]`).waitFor({ state: 'attached', timeout: PAGE_MS });
    await page.locator(`article[data-project="${team.id}"] .card-open`).click({ timeout: PAGE_MS });
    await page.locator('.tab-current[data-view="chat"]').waitFor({ timeout: PAGE_MS });

    const faults = [];
    for (const width of [1280, 700]) {
      await page.setViewportSize({ width, height: 800 });
      for (const view of VIEWS) {
        const tab = page.locator(`nav.tabs .tab[data-view="${view}"]`);
        if (await tab.isVisible()) await tab.click();
        else {
          await page.locator('[data-action="more-views"]').click();
          await page.locator(`.tabs-more-menu [data-more-view="${view}"]`).click();
        }
        await page.locator(`.tab-current[data-view="${view}"]`).waitFor({ timeout: PAGE_MS });
        await page.waitForTimeout(300);
        if (width === 700) {
          // Every view is looked at before the verdict, so that one run names all that is wrong.
          const over = await overflowOf(page);
          if (over) faults.push(`${view} does not fit: ${over}`);
          const cuts = await headlessCuts(page);
          if (cuts) faults.push(`${view} cuts the start of ${cuts}`);
        }
        await shoot(page, `narrow-${width}-${view}`, lang);
        if (view === 'data' && width === 700) {
          // The connection saved at 1280 points nowhere: its refusal says what to do next.
          const hint = page.locator('[data-panel="objects"] [data-hint="conn-check"]');
          check(
            !!(await hint.waitFor({ timeout: PAGE_MS }).then(
              () => true,
              () => false,
            )),
            `[${lang}] a connection that does not answer says to check its address and server, then test again`,
          );
        }
        if (view === 'data') {
          // The connection form: each choice shows the whole of its chosen text.
          await page.locator('[data-action="db-add"]').click();
          const form = page.locator('.dialog', { has: page.locator('[data-field="ai"]') });
          await form.locator('[data-field="ai"] select').waitFor({ timeout: PAGE_MS });
          for (const value of await form
            .locator('[data-field="ai"] option')
            .evaluateAll((os) => os.map((o) => o.value))) {
            await form.locator('[data-field="ai"] select').selectOption(value);
            const cut = await cutChoices(form);
            if (cut) faults.push(`at ${width} the connection form cuts ${cut}`);
          }
          const over = await overflowOf(page);
          if (over) faults.push(`at ${width} the connection form does not fit: ${over}`);
          await shoot(page, `narrow-${width}-data-form`, lang);
          if (width === 1280) {
            // A connection kept at the asking level: its line in the list names the level in full.
            await form.locator('[data-field="name"] input').fill('Main database on the office server');
            await form.locator('[data-field="host"] input').fill('db.office.example');
            await form.locator('[data-field="ai"] select').selectOption('ask');
            await form.locator('[data-action="db-save"]').click();
          } else await page.keyboard.press('Escape');
          await form.waitFor({ state: 'detached', timeout: PAGE_MS });
        }
      }
    }
    // By keys alone: the More button opens its menu, the arrows walk it, Enter opens the view.
    const folded = await page.locator('[data-more-view]').count();
    await page.locator('[data-action="more-views"]').focus();
    await page.keyboard.press('Enter');
    const items = page.locator('.tabs-more-menu [role="menuitem"]');
    await items.first().waitFor({ timeout: PAGE_MS });
    const last = await items.last().getAttribute('data-more-view');
    await page.keyboard.press('End');
    const focused = await page.evaluate(() => document.activeElement?.getAttribute('data-more-view'));
    await page.keyboard.press('Enter');
    await page.locator(`.tab-current[data-view="${last}"]`).waitFor({ timeout: PAGE_MS });
    check(
      folded === 0 && focused === last && (await page.locator('.tabs-more-menu').count()) === 0,
      `[${lang}] at 700 pixels the views without room in the bar open from the More menu by keys (${last})`,
    );
    await page.locator('[data-action="more-views"]').click();
    await items.first().waitFor({ timeout: PAGE_MS });
    await page.keyboard.press('Escape');
    check(
      (await page.locator('.tabs-more-menu').count()) === 0 &&
        (await page.evaluate(() => document.activeElement?.dataset.action)) === 'more-views',
      `[${lang}] Escape closes the More menu and gives the focus back to its button`,
    );
    await shoot(page, 'narrow-700-more', lang);
    await page.locator('[data-action="more-views"]').click();
    await items.first().waitFor({ timeout: PAGE_MS });
    await shoot(page, 'narrow-700-more-open', lang);
    await page.mouse.click(300, 500);
    await page.locator('.tabs-more-menu').waitFor({ state: 'detached', timeout: PAGE_MS });
    check(true, `[${lang}] a click elsewhere closes the More menu`);

    check(
      faults.length === 0,
      `[${lang}] at 700 pixels every view fits the window, its tabs fit the bar and cut texts keep their start${faults.length ? `: ${faults.join(' | ')}` : ''}`,
    );
    check(problems.length === 0, `[${lang}] no script errors${problems.length ? `: ${problems.join('; ')}` : ''}`);
    await context.close();
  } finally {
    await running.stop();
    rmSync(project, { recursive: true, force: true });
  }
}
