import { describe, expect, it } from 'vitest';
import {
  actOfKey,
  addPick,
  asPageView,
  asPicks,
  boxOnShown,
  keepNotes,
  offerPeek,
  pageAddress,
  peekAnswered,
  queueAct,
  sendNotes,
  sendTarget,
  toPage,
  type Act,
  type PeekGate,
  type Pick,
} from './designMode';

const shown = { left: 100, top: 50, width: 720, height: 450 };
const page = { w: 1440, h: 900 };

describe('the pointer on the shown picture', () => {
  it.each([
    [
      { x: 100, y: 50 },
      { x: 0, y: 0 },
    ],
    [
      { x: 460, y: 275 },
      { x: 720, y: 450 },
    ],
    [
      { x: 820, y: 500 },
      { x: 1440, y: 900 },
    ],
    [{ x: 99, y: 60 }, null],
    [{ x: 300, y: 501 }, null],
  ])('maps %o to the page point %o', (point, want) => {
    expect(toPage(point, shown, page)).toEqual(want);
  });

  it('draws a page box on the picture in percent, cut to what is shown', () => {
    expect(boxOnShown({ x: 144, y: 90, w: 288, h: 90 }, page)).toEqual({ left: 10, top: 10, width: 20, height: 10 });
    expect(boxOnShown({ x: -100, y: 800, w: 244, h: 400 }, page)).toEqual({
      left: 0,
      top: (800 / 900) * 100,
      width: 10,
      height: (100 / 900) * 100,
    });
    expect(boxOnShown({ x: 0, y: 950, w: 100, h: 10 }, page)).toBeNull();
  });
});

describe('keys and the act queue', () => {
  it.each([
    [{ key: 'Enter' }, { act: 'key', text: 'Enter' }],
    [{ key: 'ArrowDown' }, { act: 'key', text: 'ArrowDown' }],
    [{ key: 'a' }, { act: 'type', text: 'a' }],
    [{ key: 'ก' }, { act: 'type', text: 'ก' }],
    [{ key: ' ' }, { act: 'type', text: ' ' }],
    [{ key: 'c', ctrlKey: true }, null],
    [{ key: 'Shift' }, null],
    [{ key: 'Tab' }, { act: 'key', text: 'Tab' }],
    [{ key: 'Tab', shiftKey: true }, null],
    [
      { key: 'A', shiftKey: true },
      { act: 'type', text: 'A' },
    ],
    [{ key: 'F5' }, null],
  ])('%o is %o', (e, want) => {
    expect(actOfKey(e)).toEqual(want);
  });

  it('joins waiting typing and scrolls at one point, and keeps other acts apart', () => {
    let q: Act[] = [];
    for (const a of [
      { act: 'type', text: 'he' },
      { act: 'type', text: 'llo' },
      { act: 'key', text: 'Enter' },
      { act: 'scroll', x: 5, y: 5, dy: 100 },
      { act: 'scroll', x: 5, y: 5, dy: 300 },
      { act: 'scroll', x: 9, y: 5, dy: 100 },
      { act: 'type', text: '!' },
    ] as Act[])
      q = queueAct(q, a);
    expect(q).toEqual([
      { act: 'type', text: 'hello' },
      { act: 'key', text: 'Enter' },
      { act: 'scroll', x: 5, y: 5, dy: 400 },
      { act: 'scroll', x: 9, y: 5, dy: 100 },
      { act: 'type', text: '!' },
    ]);
  });

  it('sends one hover ask at a time and only the newest point after it', () => {
    let gate: PeekGate = { busy: false, waiting: null };
    const first = offerPeek(gate, { x: 1, y: 1 });
    expect(first.send).toEqual({ x: 1, y: 1 });
    gate = offerPeek(first.gate, { x: 2, y: 2 }).gate;
    gate = offerPeek(gate, { x: 3, y: 3 }).gate;
    const next = peekAnswered(gate);
    expect(next.send).toEqual({ x: 3, y: 3 });
    const idle = peekAnswered(next.gate);
    expect(idle).toEqual({ gate: { busy: false, waiting: null }, send: null });
  });
});

describe('answers and picks', () => {
  it('reads a page view and refuses one without a picture or size', () => {
    expect(
      asPageView({
        png: 'iVBO',
        url: 'http://127.0.0.1:5/',
        title: 'Shop',
        size: 'desktop',
        w: 1440,
        h: 900,
        console: ['x', 3],
      }),
    ).toEqual({
      png: 'iVBO',
      url: 'http://127.0.0.1:5/',
      title: 'Shop',
      size: 'desktop',
      w: 1440,
      h: 900,
      console: ['x'],
    });
    expect(asPageView({ png: 'iVBO', w: 0, h: 900 })).toBeNull();
    expect(asPageView(null)).toBeNull();
  });

  const pick = (id: number): Pick => ({
    id,
    url: '',
    size: 'desktop',
    selector: `#p${id}`,
    tag: 'div',
    text: '',
    styles: [],
    sources: [],
    crop: '',
  });

  it('keeps picks in order, once each, with their notes until they go', () => {
    const listed = asPicks([
      { id: 1, selector: '#a', styles: [['color', 'red'], ['bad']], sources: ['a.html:3', 4] },
      { id: 'x' },
    ]);
    expect(listed).toHaveLength(1);
    expect(listed[0].styles).toEqual([['color', 'red']]);
    expect(listed[0].sources).toEqual(['a.html:3']);
    let picks = addPick([pick(1)], pick(2));
    picks = addPick(picks, pick(2));
    expect(picks.map((p) => p.id)).toEqual([1, 2]);
    const notes = { 1: 'Bigger', 2: 'Blue', 7: 'old' };
    expect(sendNotes(picks, notes)).toEqual([
      [1, 'Bigger'],
      [2, 'Blue'],
    ]);
    const left = picks.filter((p) => p.id !== 1);
    expect(keepNotes(notes, left)).toEqual({ 2: 'Blue' });
    expect(sendNotes([pick(3)], {})).toEqual([[3, '']]);
  });

  it.each([
    ['127.0.0.1:5173', 'http://127.0.0.1:5173'],
    ['localhost:3000/shop', 'http://localhost:3000/shop'],
    [' http://127.0.0.1:8/ ', 'http://127.0.0.1:8/'],
    ['design/screens/home.html', 'design/screens/home.html'],
    ['', ''],
  ])('the typed address %s opens as %s', (typed, want) => {
    expect(pageAddress(typed)).toBe(want);
  });
});

describe('who the picks go to', () => {
  it.each([
    [['ann', 'bob'], '', { to: 'ann', gone: '' }],
    [['ann', 'bob'], 'bob', { to: 'bob', gone: '' }],
    [['ann'], 'bob', { to: '', gone: 'bob' }],
    [[], '', { to: '', gone: '' }],
  ])('members %j, chosen %j', (members, chosen, want) => {
    expect(sendTarget(members, chosen)).toEqual(want);
  });
});
