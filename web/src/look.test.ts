import { describe, expect, it } from 'vitest';
import { asLookRequest, drawLook, lookDocument, lookPolicy, screenBase, type LookRequest } from './look';

const request: LookRequest = {
  id: 3,
  team: 'shop',
  path: 'design/screens/home.html',
  size: 'phone',
  width: 390,
  height: 844,
  html: '<html><head><title>Home</title></head><body><img src="logo.png"></body></html>',
  tokens: ':root { --brand: #f00 }',
  base: 'http://127.0.0.1:4000/fs/abc',
};

describe('asLookRequest', () => {
  it('reads the event and drops what cannot be drawn', () => {
    expect(asLookRequest({ ...request, tokens: null })).toEqual({ ...request, tokens: null });
    expect(asLookRequest({ ...request, width: 0 })).toBeNull();
    expect(asLookRequest({ ...request, id: 'x' })).toBeNull();
    expect(asLookRequest({ ...request, html: 5 })).toBeNull();
    expect(asLookRequest(null)).toBeNull();
  });
});

describe('lookDocument', () => {
  it('points relative addresses at the screen folder on the bridge', () => {
    expect(screenBase(request)).toBe('http://127.0.0.1:4000/fs/abc/shop/design/screens/');
    expect(screenBase({ ...request, base: '' })).toBe('');
  });

  it.each([
    ['<html><head><title>T</title></head><body>x</body></html>', /^<html><head><meta[^>]+><base[^>]+><style>/],
    ['<html lang="th"><body>x</body></html>', /^<html lang="th"><head><meta[^>]+><base[^>]+><style>.*<\/head><body>/],
    ['<p>bare</p>', /^<!doctype html><html><head><meta.*<\/head><body><p>bare<\/p><\/body><\/html>$/],
  ])('puts the policy, the base and the shared values first in %s', (html, shape) => {
    expect(lookDocument({ ...request, html })).toMatch(shape);
  });

  it('runs no scripts and keeps the shared values from closing their style', () => {
    const doc = lookDocument({ ...request, tokens: 'a{}</style><script>x()</script>' });
    expect(doc).toContain(`content="${lookPolicy('http://127.0.0.1:4000/x').replace(/'/g, "'")}"`);
    expect(doc).not.toContain('</style><script>');
  });
});

describe('lookPolicy', () => {
  it.each([
    ['http://127.0.0.1:4000/fs/abc/shop/design/screens/', 'http://127.0.0.1:4000 data:'],
    ['', 'data:'],
    ['not an address', 'data:'],
  ])('lets a screen at %j load from %s only, and run nothing', (base, from) => {
    const policy = lookPolicy(base);
    expect(policy).toContain(`img-src ${from} blob:`);
    expect(policy).toContain(`style-src ${from} 'unsafe-inline'`);
    expect(policy).toMatch(/^default-src 'none'; script-src 'none';/);
  });
});

describe('drawLook', () => {
  it('answers with the picture the window drew', async () => {
    let asked: unknown = null;
    const answer = await drawLook(request, async (r) => ((asked = r), 'iVBORw0K'));
    expect(answer).toEqual({ id: 3, png: 'iVBORw0K' });
    expect(asked).toMatchObject({ width: 390, height: 844, base: screenBase(request) });
  });

  it.each([
    ['no window', undefined, 'this page has no window to draw in'],
    ['a refusal', () => Promise.reject(new Error('the size can\u2019t be drawn')), 'the size can\u2019t be drawn'],
    ['an empty picture', () => Promise.resolve(''), 'no picture'],
  ])('answers an error for %s', async (_, draw, error) => {
    expect(await drawLook(request, draw)).toEqual({ id: 3, error });
  });
});
