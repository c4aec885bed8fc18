// A member's look at a design screen: the desk sends the screen's text (event `look`), the window
// draws it at the asked size and the page answers with the picture (look_done), as the owner would
// see it in the Design view: the screen with the project's shared style values, no scripts run.

export interface LookRequest {
  id: number;
  team: string;
  path: string; // design/screens/… or design/variants/…
  size: string;
  width: number;
  height: number;
  html: string;
  tokens: string | null;
  base: string; // the project's file prefix on the bridge, without the project and path
}

export function asLookRequest(payload: unknown): LookRequest | null {
  if (!payload || typeof payload !== 'object') return null;
  const p = payload as Record<string, unknown>;
  const n = (v: unknown) => (typeof v === 'number' && Number.isInteger(v) && v >= 0 ? v : -1);
  const s = (v: unknown) => (typeof v === 'string' ? v : '');
  if (n(p.id) < 0 || n(p.width) < 1 || n(p.height) < 1 || typeof p.html !== 'string') return null;
  return {
    id: n(p.id),
    team: s(p.team),
    path: s(p.path),
    size: s(p.size),
    width: n(p.width),
    height: n(p.height),
    html: p.html,
    tokens: typeof p.tokens === 'string' ? p.tokens : null,
    base: s(p.base),
  };
}

const attr = (text: string) => text.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;');

// Where the screen's own relative addresses point: its folder in the project, through the bridge.
export function screenBase(request: Pick<LookRequest, 'base' | 'team' | 'path'>): string {
  if (!request.base) return '';
  const folder = request.path.includes('/') ? request.path.slice(0, request.path.lastIndexOf('/') + 1) : '';
  const parts = `${request.team}/${folder}`.split('/').map(encodeURIComponent).join('/');
  return `${request.base.replace(/\/+$/, '')}/${parts}`;
}

// What the drawn screen may load: the project's files through the bridge and inline data, as the
// Design view shows it; no scripts and nothing from the network.
export function lookPolicy(base: string): string {
  let origin = '';
  try {
    origin = base ? new URL(base).origin : '';
  } catch {
    origin = '';
  }
  const from = origin ? `${origin} data:` : 'data:';
  return (
    `default-src 'none'; script-src 'none'; object-src 'none'; style-src ${from} 'unsafe-inline'; ` +
    `img-src ${from} blob:; font-src ${from}; media-src ${from}`
  );
}

// The document the window draws: no scripts, addresses relative to the screen's folder, and the
// shared values first so that the screen's own styles win.
export function lookDocument(request: LookRequest): string {
  const base = screenBase(request);
  const head =
    `<meta http-equiv="Content-Security-Policy" content="${attr(lookPolicy(base))}">` +
    (base ? `<base href="${attr(base)}">` : '') +
    (request.tokens ? `<style>${request.tokens.replace(/<\/style/gi, '<\\/style')}</style>` : '');
  return withHead(request.html, head);
}

// The document with `head` first in its head, one made when it has none.
export function withHead(html: string, head: string): string {
  const at = /<head(\s[^>]*)?>/i.exec(html);
  if (at) return html.slice(0, at.index + at[0].length) + head + html.slice(at.index + at[0].length);
  const top = /<html(\s[^>]*)?>/i.exec(html);
  if (top)
    return html.slice(0, top.index + top[0].length) + `<head>${head}</head>` + html.slice(top.index + top[0].length);
  return `<!doctype html><html><head>${head}</head><body>${html}</body></html>`;
}

export type Draw = (request: { html: string; base: string; width: number; height: number }) => Promise<unknown>;

// Draws the look and gives look_done's arguments: the picture, or why there is none.
export async function drawLook(
  request: LookRequest,
  draw: Draw | undefined,
): Promise<{ id: number; png: string } | { id: number; error: string }> {
  if (!draw) return { id: request.id, error: 'this page has no window to draw in' };
  try {
    const png = await draw({
      html: lookDocument(request),
      base: screenBase(request),
      width: request.width,
      height: request.height,
    });
    if (typeof png === 'string' && png) return { id: request.id, png };
    return { id: request.id, error: 'no picture' };
  } catch (err) {
    const text = err instanceof Error ? err.message : String(err);
    return { id: request.id, error: text || 'no picture' };
  }
}
