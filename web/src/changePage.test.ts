// @vitest-environment jsdom
import { JSDOM } from 'jsdom';
import { describe, expect, it } from 'vitest';
import { changePageData, safeSandbox, selfContained, type Loaders } from './changePage';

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
    expect(out.querySelector('base, noscript, meta[http-equiv]')).toBeNull();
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
