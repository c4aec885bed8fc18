import { describe, expect, it } from 'vitest';
import { asTermChunk, asTermList, decodeBase64, EarlyOutput, inputQueue, unseenPart } from './terminals';

const text = (b: Uint8Array) => new TextDecoder().decode(b);

describe('terminal output lined up by its end count', () => {
  it.each([
    // the piece, its end, shown up to, what is still to draw
    ['hello', 5, 0, 'hello'],
    ['hello', 10, 5, 'hello'],
    ['hello', 10, 7, 'llo'],
    ['hello', 10, 10, ''],
    ['hello', 10, 12, ''],
  ])('%s ending at %i after %i → %j', (piece, end, shown, left) => {
    expect(text(unseenPart(new TextEncoder().encode(piece), end, shown))).toBe(left);
  });

  it('reads the answers and events', () => {
    expect(asTermList([{ id: 'a1', title: 'bash 1' }, { id: 3 }, null, { id: 'b2', title: 'bash 2' }])).toEqual([
      { id: 'a1', title: 'bash 1' },
      { id: 'b2', title: 'bash 2' },
    ]);
    expect(asTermList('nope')).toEqual([]);
    expect(asTermChunk({ id: 'a1', data: 'aGk=', end: 2 })).toEqual({ id: 'a1', data: 'aGk=', end: 2 });
    expect(asTermChunk({ data: 'aGk=', end: 2 }, 'a1')).toEqual({ id: 'a1', data: 'aGk=', end: 2 });
    expect(asTermChunk({ id: 'a1', data: 'aGk=' })).toBeNull();
    expect(text(decodeBase64('4Liq4Lin4Lix4Liq4LiU4Li1'))).toBe('สวัสดี');
  });

  it('holds early output per terminal within its bound, newest kept', () => {
    const early = new EarlyOutput(8);
    early.hold({ id: 'a', data: 'AAAA', end: 3 });
    early.hold({ id: 'a', data: 'BBBB', end: 6 });
    early.hold({ id: 'a', data: 'CCCC', end: 9 });
    early.hold({ id: 'b', data: 'DDDD', end: 3 });
    expect(early.take('a').map((c) => c.data)).toEqual(['BBBB', 'CCCC']);
    expect(early.take('a')).toEqual([]);
    early.forget('b');
    expect(early.take('b')).toEqual([]);
  });

  it('sends typed input in order, one call after the other', async () => {
    const sent: string[] = [];
    let release: () => void = () => {};
    const send = inputQueue(
      (d) =>
        d === 'a'
          ? new Promise<void>((done) => (release = () => (sent.push(d), done())))
          : Promise.resolve(void sent.push(d)),
      () => {},
    );
    send('a');
    send('b');
    await Promise.resolve();
    expect(sent).toEqual([]);
    release();
    await new Promise((r) => setTimeout(r, 0));
    expect(sent).toEqual(['a', 'b']);
  });
});
