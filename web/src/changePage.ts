// The change page of a design screen: the screen as one self-contained HTML text that shows the same
// anywhere and can act nowhere, with the screen's changes and the viewer's words. Outsiders open it
// through a change link, so nothing in it may run, load from elsewhere or point the page away.
import type { ScreenChanges } from './design';

// A sandbox that lets a frame run no script and gives it an origin of its own. Any frame that shows
// a srcdoc takes its sandbox from here.
export const SAFE_SANDBOX = '';

export function safeSandbox(tokens: string): string {
  return tokens
    .split(/\s+/)
    .filter((t) => t && t !== 'allow-scripts' && t !== 'allow-same-origin')
    .join(' ');
}

export interface Loaders {
  text: (url: string) => Promise<string | null>; // a stylesheet
  dataUrl: (url: string) => Promise<string | null>; // a picture, as a data address
}

// An attribute value the browser would run as script when followed or loaded. Browsers drop tabs
// and line breaks inside a scheme and leading spaces and control characters before it.
function scriptUrl(value: string): boolean {
  // eslint-disable-next-line no-control-regex
  const v = value.replace(/[\t\n\r]/g, '').replace(/^[\u0000-\u0020]+/, '');
  return /^(javascript|vbscript|livescript):/i.test(v);
}

// `root` is an origin or an address of a folder: what it holds can be written in, nothing else.
// A change page goes to outsiders, so a screen must not reach past its project's files.
function within(url: string, base: string, root: string): URL | null {
  try {
    const u = new URL(url, base);
    const r = new URL(root);
    const folder = r.pathname.endsWith('/') ? r.pathname : `${r.pathname}/`;
    const web = u.protocol === 'http:' || u.protocol === 'https:';
    return web && u.origin === r.origin && u.pathname.startsWith(folder) ? u : null;
  } catch {
    return null;
  }
}

// A rule the page writes into the document itself: whatever address survives the clean-up below,
// however the CSS or markup spells it, loads nothing, and nothing is sent anywhere.
export const CHANGE_PAGE_POLICY =
  "default-src 'none'; img-src data:; media-src data:; font-src data:; style-src 'unsafe-inline'; " +
  "base-uri 'none'; form-action 'none'";

// Addresses in CSS that would load: url(…), image-set(…) strings and @import. A data picture stays.
function safeCss(css: string): string {
  return (
    css
      .replace(/@import[^;]*;?/gi, '')
      .replace(/url\(\s*(['"]?)([^'")]*)\1\s*\)/gi, (all, _q: string, url: string) =>
        /^data:image\//i.test(url.trim()) ? all : 'none',
      )
      .replace(/(-webkit-)?image-set\((?:[^()]|\([^()]*\))*\)/gi, 'none')
      .replace(/image-set\(/gi, 'x-image-set(')
      // Written out whole, a style element's text ends at "</style"; CSS reads "<\/" as "</".
      .replace(/<\/(style)/gi, '<\\/$1')
  );
}

const PICTURE_ATTRS: Array<[string, string]> = [
  ['img', 'src'],
  ['video', 'poster'],
  ['input', 'src'],
];

// The screen's document written out whole: scripts, noscript, base and http-equiv meta elements,
// frames and plug-ins, event handlers and script addresses gone; stylesheets and pictures under
// `origin` (an origin or a folder's address) written in, all others dropped. `base` is the address the screen's relative addresses are read against.
export async function selfContained(doc: Document, base: string, origin: string, load: Loaders): Promise<string> {
  for (const el of Array.from(
    doc.querySelectorAll(
      'script, noscript, base, meta[http-equiv], iframe, frame, frameset, object, embed, applet, portal',
    ),
  ))
    el.remove();
  for (const el of Array.from(doc.querySelectorAll('*'))) {
    for (const a of Array.from(el.attributes)) {
      if (a.name.toLowerCase().startsWith('on') || scriptUrl(a.value)) el.removeAttribute(a.name);
    }
  }
  // Other addresses of a picture would load from wherever they point.
  for (const el of Array.from(doc.querySelectorAll('[srcset]'))) el.removeAttribute('srcset');
  for (const el of Array.from(doc.querySelectorAll('picture source, link:not([rel~="stylesheet" i])'))) el.remove();
  for (const el of Array.from(doc.querySelectorAll('audio, video, source, track'))) el.removeAttribute('src');
  // An SVG use or image points with href; only a part of this document or a data picture is kept.
  for (const el of Array.from(doc.querySelectorAll('use, image, feImage'))) {
    for (const a of Array.from(el.attributes)) {
      if (a.localName !== 'href') continue;
      const v = a.value.trim();
      if (!v.startsWith('#') && !/^data:image\//i.test(v)) el.removeAttributeNode(a);
    }
  }
  for (const el of Array.from(doc.querySelectorAll('[style]')))
    el.setAttribute('style', safeCss(el.getAttribute('style') ?? ''));
  for (const el of Array.from(doc.querySelectorAll('style'))) el.textContent = safeCss(el.textContent ?? '');

  const jobs: Array<Promise<void>> = [];
  for (const link of Array.from(doc.querySelectorAll('link'))) {
    const url = within(link.getAttribute('href') ?? '', base, origin);
    if (!url) {
      link.remove();
      continue;
    }
    jobs.push(
      load.text(url.href).then((css) => {
        if (css === null) return link.remove();
        const style = doc.createElement('style');
        style.textContent = safeCss(css);
        link.replaceWith(style);
      }),
    );
  }
  for (const [tag, attr] of PICTURE_ATTRS) {
    for (const el of Array.from(doc.querySelectorAll(`${tag}[${attr}]`))) {
      const value = el.getAttribute(attr) ?? '';
      if (/^data:image\//i.test(value.trim())) continue;
      const url = within(value, base, origin);
      if (!url) {
        el.removeAttribute(attr);
        continue;
      }
      jobs.push(
        load.dataUrl(url.href).then((data) => {
          if (data && /^data:image\//i.test(data)) el.setAttribute(attr, data);
          else el.removeAttribute(attr);
        }),
      );
    }
  }
  await Promise.all(jobs);
  const policy = doc.createElement('meta');
  policy.setAttribute('http-equiv', 'Content-Security-Policy');
  policy.setAttribute('content', CHANGE_PAGE_POLICY);
  doc.head.prepend(policy);
  return `<!DOCTYPE html>\n${doc.documentElement.outerHTML}`;
}

export interface ChangeWords {
  title: string;
  against: string;
  by: string;
  was: string;
  now: string;
  notFound: string;
  madeWith: string;
}

// The change page the desk seals, as the compact JSON text it takes.
export function changePageData(o: {
  changes: ScreenChanges;
  words: ChangeWords;
  size: { w: number; h: number };
  lang: string;
  srcdoc: string;
}): string {
  const items = o.changes.items.map((m) => ({
    part: m.part,
    title: m.title,
    ...(m.before ? { before: m.before } : {}),
    now: m.now,
  }));
  return JSON.stringify({
    v: 1,
    screen: o.changes.screen,
    items,
    words: o.words,
    size: { w: Math.round(o.size.w), h: Math.round(o.size.h) },
    lang: o.lang,
    srcdoc: o.srcdoc,
  });
}

// The largest change page the desk takes (8 MiB sealed, less what sealing adds).
export const CHANGE_PAGE_MAX = 8_388_576;

export function changePageBytes(data: string): number {
  return new TextEncoder().encode(data).length;
}
