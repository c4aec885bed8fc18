// The drawn screens of design/screens/: each screen now and just before its latest change (from
// the restore points), the versions to choose from in design/variants/, and where a change mark's
// part sits on the drawn screen.
import { withHead } from './look';

export const SCREENS_DIR = 'design/screens';
export const VARIANTS_DIR = 'design/variants';

export function isScreenFile(name: string): boolean {
  return /\.html?$/i.test(name) && !name.startsWith('.');
}

// The screen files of a listing, by name.
export function screenFiles(items: ReadonlyArray<{ name: string; dir: boolean }>): string[] {
  return items
    .filter((e) => !e.dir && isScreenFile(e.name))
    .map((e) => e.name)
    .sort((a, b) => a.localeCompare(b));
}

const stem = (name: string) => name.replace(/\.[^.]*$/, '').toLowerCase();

// The versions to choose from for a screen: those named after it first ("home-dark.html" for
// "home.html"), then the rest.
export function variantsFor(screen: string, variants: readonly string[]): string[] {
  const s = stem(screen);
  const mine = (v: string) => {
    const t = stem(v);
    return t === s || (t.startsWith(s) && /[-_. ]/.test(t.charAt(s.length)));
  };
  return [...variants.filter(mine), ...variants.filter((v) => !mine(v))];
}

export interface Before {
  id: string;
  ts: number;
  // Why that point was taken, as its meta says ("before-restore", "before-choice"); empty for a turn.
  label: string;
  // The screen at that point; null when the screen did not exist then (it is new).
  text: string | null;
}

// checkpoint_before's answer; null when no point holds an earlier version.
export function asBefore(value: unknown): Before | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || !/^[0-9a-f]{40}$/i.test(v.id)) return null;
  const meta = typeof v.meta === 'object' && v.meta !== null ? (v.meta as Record<string, unknown>) : {};
  return {
    id: v.id,
    ts: typeof v.ts === 'number' && Number.isFinite(v.ts) ? v.ts : 0,
    label: typeof meta.label === 'string' ? meta.label : '',
    text: typeof v.text === 'string' ? v.text : null,
  };
}

export type ScreenStatus = 'unchanged' | 'changed' | 'new';

// How a screen stands against its earlier version: new when no point held it, changed when the
// point's text differs, unchanged when there is nothing earlier (or the same text).
export function screenStatus(before: Before | null, now: string | null): ScreenStatus {
  if (!before) return 'unchanged';
  if (before.text === null) return now === null ? 'unchanged' : 'new';
  return before.text === now ? 'unchanged' : 'changed';
}

// A mark's part is a CSS selector ("#refresh", ".balance-card", "button.primary", "[data-x]") or
// the exact words shown on the part.
export function looksLikeSelector(part: string): boolean {
  const p = part.trim();
  if (!p) return false;
  return /^[#.[]/.test(p) || /^[a-z][\w-]*\s*[#.[:>]/i.test(p);
}

// The words to look for, as the reader compares them: spaces run together, case ignored.
export function sameWords(shown: string, part: string): boolean {
  const norm = (s: string) => s.replace(/\s+/g, ' ').trim().toLowerCase();
  return norm(shown) !== '' && norm(shown) === norm(part);
}

export interface Spot {
  n: number;
  left: number;
  top: number;
  width: number;
  height: number;
}

// Where each mark's part is in a drawn screen's document; a part that is not found gets no spot.
// The search is the first element the selector finds, else the smallest element whose words are the
// part's words.
export function findSpots(doc: Document, parts: readonly string[]): Spot[] {
  const spots: Spot[] = [];
  parts.forEach((part, i) => {
    const bySelector = () => {
      try {
        return doc.querySelector(part.trim());
      } catch {
        return null;
      }
    };
    const byWords = () => {
      const all = Array.from(doc.body?.querySelectorAll('*') ?? []);
      const hits = all.filter((e) => sameWords(e.textContent ?? '', part));
      return hits[hits.length - 1] ?? null;
    };
    if (!part.trim()) return;
    const el = looksLikeSelector(part) ? (bySelector() ?? byWords()) : (byWords() ?? bySelector());
    if (!el) return;
    const r = el.getBoundingClientRect();
    const view = doc.defaultView;
    spots.push({
      n: i + 1,
      left: r.left + (view?.scrollX ?? 0),
      top: r.top + (view?.scrollY ?? 0),
      width: r.width,
      height: r.height,
    });
  });
  return spots;
}

// ---- the drawn document -------------------------------------------------------------------------

// A project path for an address relative to a folder ("design/screens" + "../tokens.css" is
// "design/tokens.css"); null for an address of its own (a scheme, "//", "/", "#", data:) or one
// that leaves the project.
export function projectPath(folder: string, href: string): string | null {
  const h = href.trim().split(/[?#]/)[0];
  if (!h || /^[a-z][a-z0-9+.-]*:/i.test(h) || h.startsWith('/') || h.startsWith('#')) return null;
  const parts = folder.split('/').filter(Boolean);
  for (const seg of h.split('/')) {
    if (seg === '' || seg === '.') continue;
    if (seg === '..') {
      if (parts.length === 0) return null;
      parts.pop();
    } else parts.push(seg);
  }
  return parts.length > 0 ? parts.join('/') : null;
}

const LINK = /<link\b[^>]*>/gi;
const attrOf = (tag: string, name: string) =>
  new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)'|([^\\s>]+))`, 'i')
    .exec(tag)
    ?.slice(2)
    .find((v) => v !== undefined) ?? null;

// The project paths of the stylesheets a screen links relatively, in order.
export function linkedStyles(html: string, folder: string): string[] {
  const out: string[] = [];
  for (const tag of html.match(LINK) ?? []) {
    if (!/stylesheet/i.test(attrOf(tag, 'rel') ?? '')) continue;
    const path = projectPath(folder, attrOf(tag, 'href') ?? '');
    if (path && !out.includes(path)) out.push(path);
  }
  return out;
}

const escStyle = (css: string) => css.replace(/<\/style/gi, '<\\/style');

// The screen as the page draws it in a frame of its own: no scripts (the frame's policy and the
// frame itself), its linked stylesheets written in (the page's policy keeps it from loading them),
// pictures and other relative addresses pointed at the project's files through the bridge, and
// the shared values first so the screen's own styles win.
export function screenDocument(
  html: string,
  opts: {
    folder: string;
    tokens: string | null;
    styles: Readonly<Record<string, string>>;
    files: string;
    policy: string;
  },
): string {
  const fileUrl = (path: string) => (opts.files ? opts.files + path.split('/').map(encodeURIComponent).join('/') : '');
  let body = html.replace(LINK, (tag) => {
    if (!/stylesheet/i.test(attrOf(tag, 'rel') ?? '')) return tag;
    const path = projectPath(opts.folder, attrOf(tag, 'href') ?? '');
    if (!path) return tag;
    const css = opts.styles[path];
    return css === undefined ? '' : `<style>${escStyle(css)}</style>`;
  });
  body = body.replace(
    /(\s(?:src|poster)\s*=\s*)("([^"]*)"|'([^']*)')/gi,
    (all, lead: string, _q, d?: string, s?: string) => {
      const path = projectPath(opts.folder, d ?? s ?? '');
      const url = path ? fileUrl(path) : '';
      return url ? `${lead}"${url.replace(/"/g, '&quot;')}"` : all;
    },
  );
  const head =
    `<meta http-equiv="Content-Security-Policy" content="${opts.policy.replace(/&/g, '&amp;').replace(/"/g, '&quot;')}">` +
    (opts.tokens ? `<style>${escStyle(opts.tokens)}</style>` : '');
  return withHead(body, head);
}
