// The steps bench/window_speed.sh times inside the desk's page, one expression per step (each an
// async function's body, run by the desk's self-test "dom" operation). Each gives its figures in
// milliseconds as JSON. A step waits for what the owner would see: the DOM settled and a frame drawn.
// Sections start with "//@ name" lines; the script sends each section as one operation.

//@ ready
// The page's first paint and the moment it shows the tabs and the ten project cards, as wall-clock
// milliseconds (the caller takes off its own start time), and the end of its scripts' first run
// (DOMContentLoaded follows the module scripts). `late` says the page was already ready when this
// step first looked, so `ready` is an upper bound.
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const isReady = () =>
  document.querySelector('[data-view=chat]') && document.querySelectorAll('article[data-project]').length >= 10;
const late = !!isReady();
const t0 = performance.now();
while (!isReady() && performance.now() - t0 < 60000) await frame();
const paint = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
const nav = performance.getEntriesByType('navigation')[0];
return {
  late,
  loaded: nav ? performance.timeOrigin + nav.domContentLoadedEventEnd : null,
  ready: performance.timeOrigin + performance.now(),
  paint: paint ? performance.timeOrigin + paint.startTime : null,
};

//@ switch
// Twenty rounds through the five main views: each switch from the click until the view is on
// screen (its tab current, no loading placeholder) and drawn.
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const views = ['chat', 'tasks', 'orbit', 'code', 'data'];
const times = [];
for (let round = 0; round < 21; round++) {
  for (const v of views) {
    const tab = document.querySelector(`[data-view=${v}]`);
    if (!tab) return { error: `no tab ${v}` };
    const t0 = performance.now();
    tab.click();
    while (
      (tab.getAttribute('aria-current') !== 'page' || document.querySelector('.room-status')) &&
      performance.now() - t0 < 10000
    )
      await frame();
    await frame();
    // The first round loads each view's code once: a start-up cost, kept apart.
    if (round > 0) times.push(performance.now() - t0);
  }
}
return { times };

//@ open
// The Command Room on another project whose stream holds 5,000 records: from the click until its
// records are on screen; then the stream scrolled up a screen at a time for 60 steps and back down.
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
document.querySelector('[data-view=chat]')?.click();
let t0 = performance.now();
while (!document.querySelector('[data-project=p5]') && performance.now() - t0 < 10000) await frame();
const button = document.querySelector('button[data-project=p5]');
if (!button) return { error: 'no project p5' };
t0 = performance.now();
button.click();
const shown = () => {
  const s = document.querySelector('.stream');
  return s && s.getAttribute('aria-busy') !== 'true' && /p5 record \d+/.test(s.innerText);
};
while (!shown() && performance.now() - t0 < 30000) await frame();
await frame();
const open = performance.now() - t0;
const stream = document.querySelector('.stream');
const steps = [];
for (let i = 0; i < 60; i++) {
  const s = performance.now();
  stream.scrollTop = Math.max(0, stream.scrollTop - stream.clientHeight);
  await frame();
  steps.push(performance.now() - s);
}
for (let i = 0; i < 60 && stream.scrollTop + stream.clientHeight < stream.scrollHeight - 2; i++) {
  const s = performance.now();
  stream.scrollTop = stream.scrollTop + stream.clientHeight;
  await frame();
  steps.push(performance.now() - s);
}
return { open, steps, records: stream.querySelectorAll('[data-kind]').length };

//@ type
// 120 characters typed into the open project's composer, one input event each, each until drawn;
// then the box emptied again.
const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
const box = document.querySelector('.composer-input');
if (!box) return { error: 'no composer' };
box.focus();
const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
const text = 'please check the rounding of the checkout total again and tell me which tests cover it now '.repeat(2);
const keys = [];
for (let i = 1; i <= 120; i++) {
  const s = performance.now();
  set.call(box, text.slice(0, i));
  box.dispatchEvent(new Event('input', { bubbles: true }));
  await frame();
  keys.push(performance.now() - s);
}
set.call(box, '');
box.dispatchEvent(new Event('input', { bubbles: true }));
return { keys, typed: box.value.length === 0 };
