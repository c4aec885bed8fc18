// @vitest-environment jsdom
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { CHANGE_PAGE_POLICY, changePageData, safeSandbox, selfContained, type Loaders } from './changePage';

const ORIGIN = 'http://127.0.0.1:4100';
const BASE = `${ORIGIN}/files/t1/design/screens/home.html`;

function parse(html: string): Document {
  return new DOMParser().parseFromString(html, 'text/html');
}

const loaders = (seen: string[] = []): Loaders => ({
  text: async (url) => {
    seen.push(url);
    return url.endsWith('/site.css') ? 'body{color:red}' : null;
  },
  dataUrl: async (url) => {
    seen.push(url);
    return url.endsWith('/logo.png') ? 'data:image/png;base64,iVBOR' : null;
  },
});

describe('the change page of a screen', () => {
  it('shows a screen with a script and an onload handler without running either', async () => {
    const srcdoc = await selfContained(
      parse(
        '<html><head><script>window.ran = "script"</script></head>' +
          '<body onload="window.ran = \'onload\'"><img src="x.png" onerror="window.ran = \'img\'">' +
          '<a href=" java\tscript:window.ran=1">go</a><p>Hello</p></body></html>',
      ),
      BASE,
      ORIGIN,
      loaders(),
    );
    expect(srcdoc).not.toMatch(/script|onload|onerror/i);
    // Open what was built in a document that would run anything runnable.
    const dom = new JSDOM(srcdoc, { runScripts: 'dangerously' });
    await new Promise((r) => setTimeout(r, 20));
    expect((dom.window as unknown as { ran?: unknown }).ran).toBeUndefined();
    expect(dom.window.document.querySelector('p')?.textContent).toBe('Hello');
    expect(dom.window.document.querySelector('a')?.hasAttribute('href')).toBe(false);
  });

  it('drops base, noscript and http-equiv meta, keeps other meta', async () => {
    const srcdoc = await selfContained(
      parse(
        '<html><head><base href="https://evil.example/"><meta http-equiv="refresh" content="0;url=https://evil.example">' +
          '<meta charset="utf-8"><meta name="viewport" content="width=device-width"></head>' +
          '<body><noscript><img src="https://evil.example/t.gif"></noscript></body></html>',
      ),
      BASE,
      ORIGIN,
      loaders(),
    );
    const out = parse(srcdoc);
    expect(out.querySelector('base, noscript, meta[http-equiv="refresh"]')).toBeNull();
    // The only http-equiv left is the document's own rule that nothing loads.
    const equiv = Array.from(out.querySelectorAll('meta[http-equiv]'));
    expect(equiv.map((m) => [m.getAttribute('http-equiv'), m.getAttribute('content')])).toEqual([
      ['Content-Security-Policy', CHANGE_PAGE_POLICY],
    ]);
    expect(out.head.firstElementChild).toBe(equiv[0]);
    expect(out.querySelector('meta[name="viewport"]')).not.toBeNull();
    expect(srcdoc).not.toContain('evil.example');
  });

  it('writes same-origin stylesheets and pictures in and drops those of other origins', async () => {
    const seen: string[] = [];
    const srcdoc = await selfContained(
      parse(
        '<html><head><link rel="stylesheet" href="../site.css"><link rel="stylesheet" href="https://cdn.example/x.css">' +
          '<link rel="icon" href="/favicon.ico"></head><body>' +
          '<img src="logo.png" srcset="logo@2x.png 2x"><img src="https://cdn.example/pic.png"><img src="gone.png">' +
          '<img src="data:image/png;base64,AAAA"></body></html>',
      ),
      BASE,
      ORIGIN,
      loaders(seen),
    );
    const out = parse(srcdoc);
    expect(out.querySelector('link')).toBeNull();
    expect(out.querySelector('style')?.textContent).toBe('body{color:red}');
    const srcs = Array.from(out.querySelectorAll('img')).map((i) => i.getAttribute('src'));
    expect(srcs).toEqual(['data:image/png;base64,iVBOR', null, null, 'data:image/png;base64,AAAA']);
    expect(srcdoc).not.toContain('cdn.example');
    expect(srcdoc).not.toContain('srcset');
    expect(seen.every((u) => u.startsWith(ORIGIN))).toBe(true);
  });

  it.each([
    ['a nested frame', '<iframe src="https://evil.example/"></iframe><iframe srcdoc="<script>x()</script>"></iframe>'],
    ['a data frame', '<iframe src="data:text/html,<script>x()</script>"></iframe><frameset></frameset>'],
    ['a plug-in', '<object data="https://evil.example/a.swf"></object><embed src="https://evil.example/b">'],
    ['a picture set', '<picture><source srcset="https://evil.example/a.png"><img src="logo.png"></picture>'],
    ['a CSS address', '<p style="background: URL( \'https://evil.example/t.gif\' )">x</p>'],
    ['a CSS image set', '<p style="background-image: image-set(\'https://evil.example/t.gif\' 1x)">x</p>'],
    ['a style import', '<style>@import "https://evil.example/x.css"; p { background: url(//evil.example/t) }</style>'],
    ['an SVG script', '<svg><script href="https://evil.example/s.js"></script><script>x()</script></svg>'],
    [
      'an SVG picture',
      '<svg><image href="https://evil.example/a.png"/><use xlink:href="https://evil.example/u#a"/></svg>',
    ],
    [
      'a media file',
      '<video src="https://evil.example/v.mp4"></video><audio><source src="https://evil.example/a"></audio>',
    ],
    [
      'a script address',
      '<a href="javascript:x()">a</a><form action="javascript:x()"><button formaction="vbscript:x">b</button></form>',
    ],
  ])('keeps %s from running or loading', async (_name, body) => {
    const srcdoc = await selfContained(parse(`<html><body>${body}</body></html>`), BASE, ORIGIN, loaders());
    expect(srcdoc).not.toMatch(/evil\.example|<script|<iframe|<frame|<object|<embed|srcdoc|x\(\)|image-set/i);
    expect(srcdoc).toContain(CHANGE_PAGE_POLICY);
  });

  it('writes in only what is under the files address of the project', async () => {
    const seen: string[] = [];
    const project = `${ORIGIN}/files/t1/`;
    const srcdoc = await selfContained(
      parse(
        '<html><head><link rel="stylesheet" href="../site.css"><link rel="stylesheet" href="/files/t2/site.css">' +
          '<link rel="stylesheet" href="../../%2e%2e/t2/site.css"></head><body><img src="/files/t1x/logo.png">' +
          '<img src="logo.png"></body></html>',
      ),
      BASE,
      project,
      loaders(seen),
    );
    expect(seen).toEqual([`${project}design/site.css`, `${project}design/screens/logo.png`]);
    expect(parse(srcdoc).querySelectorAll('style')).toHaveLength(1);
  });

  it('keeps an inlined stylesheet inside its style element and its data pictures', async () => {
    const css = 'p{background:url("data:image/png;base64,AAAA")} /* </style><script>x()</script> */';
    const srcdoc = await selfContained(
      parse('<html><head><link rel="stylesheet" href="../site.css"></head><body></body></html>'),
      BASE,
      ORIGIN,
      { ...loaders(), text: async () => css },
    );
    const out = parse(srcdoc);
    expect(out.querySelector('script')).toBeNull();
    expect(out.querySelectorAll('style')).toHaveLength(1);
    expect(out.querySelector('style')?.textContent).toContain('url("data:image/png;base64,AAAA")');
  });

  it('is the format the desk seals, a change without a before leaving it out', () => {
    const data = JSON.parse(
      changePageData({
        changes: {
          screen: 'home',
          against: 'v1',
          by: 'Ann',
          at: 1,
          items: [
            { part: '#buy', title: 'Button', before: 'Buy', now: 'Order' },
            { part: 'Welcome', title: 'Heading', before: '', now: 'Hi' },
          ],
        },
        words: {
          title: '2 changes on home',
          against: 'v1',
          by: 'Ann',
          was: 'Was',
          now: 'Now',
          notFound: 'Not found',
          madeWith: 'Made with Molvane',
        },
        size: { w: 1280.4, h: 800 },
        lang: 'en',
        srcdoc: '<!DOCTYPE html><html></html>',
      }),
    );
    expect(data.v).toBe(1);
    expect(data.items).toEqual([
      { part: '#buy', title: 'Button', before: 'Buy', now: 'Order' },
      { part: 'Welcome', title: 'Heading', now: 'Hi' },
    ]);
    expect(data.size).toEqual({ w: 1280, h: 800 });
    expect(Object.keys(data)).toEqual(['v', 'screen', 'items', 'words', 'size', 'lang', 'srcdoc']);
  });

  it('never lets a frame of a srcdoc run scripts or share the origin', () => {
    expect(safeSandbox('allow-scripts allow-same-origin allow-popups')).toBe('allow-popups');
    expect(safeSandbox('')).toBe('');
  });
});
