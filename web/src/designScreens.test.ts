import { describe, expect, it } from 'vitest';
import {
  asBefore,
  linkedStyles,
  looksLikeSelector,
  projectPath,
  sameWords,
  screenDocument,
  screenFiles,
  screenStatus,
  variantsFor,
} from './designScreens';

const ID = 'a'.repeat(40);

describe('screens and their versions', () => {
  it('lists the screen files by name', () => {
    const items = [
      { name: 'signup.html', dir: false },
      { name: 'changes.json', dir: false },
      { name: 'Home.HTM', dir: false },
      { name: 'old', dir: true },
      { name: '.draft.html', dir: false },
    ];
    expect(screenFiles(items)).toEqual(['Home.HTM', 'signup.html']);
  });

  it('puts the variants named after a screen first', () => {
    expect(variantsFor('home.html', ['cart-b.html', 'home-dark.html', 'homework.html', 'home_v2.html'])).toEqual([
      'home-dark.html',
      'home_v2.html',
      'cart-b.html',
      'homework.html',
    ]);
  });

  it('reads the before-answer and how the screen stands against it', () => {
    const before = asBefore({ id: ID, ts: 5, meta: { label: 'before-choice' }, text: '<p>old</p>' });
    expect(before).toEqual({ id: ID, ts: 5, label: 'before-choice', text: '<p>old</p>' });
    expect(asBefore(null)).toBeNull();
    expect(asBefore({ id: 'nope', ts: 1, meta: {}, text: null })).toBeNull();
    const added = asBefore({ id: ID, ts: 1, meta: { turn: 3 }, text: null });
    expect(added?.label).toBe('');
    expect(
      [
        [before, '<p>new</p>'],
        [before, '<p>old</p>'],
        [added, '<p>new</p>'],
        [null, '<p>new</p>'],
      ].map(([b, now]) => screenStatus(b as never, now as string)),
    ).toEqual(['changed', 'unchanged', 'new', 'unchanged']);
  });
});

describe('where a mark goes', () => {
  it.each([
    ['#refresh', true],
    ['.balance-card', true],
    ['button.primary', true],
    ['[data-total]', true],
    ['nav > a', true],
    ['Sign in', false],
    ['ยอดรวม', false],
    ['', false],
  ])('%s reads as a selector: %s', (part, want) => {
    expect(looksLikeSelector(part)).toBe(want);
  });

  it('compares shown words with spaces run together and case ignored', () => {
    expect(sameWords('  Sign\n  in ', 'sign in')).toBe(true);
    expect(sameWords('Sign in now', 'Sign in')).toBe(false);
    expect(sameWords('', '')).toBe(false);
  });
});

describe('the drawn document', () => {
  it.each([
    ['design/screens', '../tokens.css', 'design/tokens.css'],
    ['design/screens', './img/logo.png?v=2', 'design/screens/img/logo.png'],
    ['design/screens', '../../../etc/passwd', null],
    ['design/screens', 'https://example.com/a.css', null],
    ['design/screens', '/abs.css', null],
    ['design/screens', 'data:image/png;base64,AA', null],
    ['design/screens', '#top', null],
  ])('in %s, %s is the project path %s', (folder, href, want) => {
    expect(projectPath(folder, href)).toBe(want);
  });

  const html =
    '<!doctype html><html><head><link rel="stylesheet" href="../tokens.css"><link rel=stylesheet href="app.css">' +
    '<link rel="icon" href="fav.png"><link rel="stylesheet" href="https://cdn.example/x.css"></head>' +
    '<body><img src="img/a b.png"><img src=\'https://x.example/y.png\'><script src="app.js"></script></body></html>';

  it('lists the relative stylesheets a screen links', () => {
    expect(linkedStyles(html, 'design/screens')).toEqual(['design/tokens.css', 'design/screens/app.css']);
  });

  it('writes the stylesheets in, points pictures at the project files and puts the policy first', () => {
    const doc = screenDocument(html, {
      folder: 'design/screens',
      tokens: ':root { --c: red }',
      styles: { 'design/screens/app.css': 'h1 { color: var(--c) } </style><script>' },
      files: 'http://127.0.0.1:9/fs/t/shop/',
      policy: "default-src 'none'",
    });
    expect(doc).toContain(
      `<head><meta http-equiv="Content-Security-Policy" content="default-src 'none'"><style>:root { --c: red }</style>`,
    );
    expect(doc).toContain('<style>h1 { color: var(--c) } <\\/style><script></style>');
    expect(doc).not.toContain('tokens.css');
    expect(doc).toContain('<link rel="icon" href="fav.png">');
    expect(doc).toContain('https://cdn.example/x.css');
    expect(doc).toContain('<img src="http://127.0.0.1:9/fs/t/shop/design/screens/img/a%20b.png">');
    expect(doc).toContain("src='https://x.example/y.png'");
    expect(
      screenDocument('<p>hi</p>', { folder: 'design/screens', tokens: null, styles: {}, files: '', policy: 'x' }),
    ).toBe(
      '<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="x"></head><body><p>hi</p></body></html>',
    );
  });
});
