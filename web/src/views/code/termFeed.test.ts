import { describe, expect, it } from 'vitest';
import { TermFeed } from './termFeed';

// A terminal that draws when told and frames that run when told.
function rig(options: { maxQueued?: number; perFrame?: number } = {}) {
  const frames: Array<() => void> = [];
  const writes: Uint8Array[] = [];
  const pending: Array<() => void> = [];
  const feed = new TermFeed(
    { write: (data, done) => (writes.push(data.slice()), pending.push(done)) },
    { frame: (fn) => frames.push(fn), notice: (n) => `[${n} skipped]`, ...options },
  );
  const runFrame = () => frames.shift()?.();
  const drawn = () => pending.shift()?.();
  const text = (i: number) => new TextDecoder().decode(writes[i]);
  return { feed, frames, writes, runFrame, drawn, text };
}

const bytes = (s: string) => new TextEncoder().encode(s);

describe('the terminal frame batching', () => {
  it('joins what came between frames into one write, in order', () => {
    const r = rig();
    r.feed.push(bytes('a'));
    r.feed.push(bytes('b'));
    r.feed.push(bytes('c'));
    expect(r.frames).toHaveLength(1); // one frame asked for, however many pieces came
    expect(r.writes).toHaveLength(0); // nothing drawn outside a frame
    r.runFrame();
    expect(r.writes.map((_, i) => r.text(i))).toEqual(['abc']);
  });

  it('draws at most perFrame bytes a frame and waits for the terminal before the next', () => {
    const r = rig({ perFrame: 4 });
    r.feed.push(bytes('0123456789'));
    r.runFrame();
    expect(r.text(0)).toBe('0123');
    expect(r.frames).toHaveLength(0); // the terminal has not drawn yet: no frame asked for
    r.feed.push(bytes('ab'));
    expect(r.frames).toHaveLength(0);
    r.drawn();
    r.runFrame();
    r.drawn();
    r.runFrame();
    r.drawn();
    expect(r.writes.map((_, i) => r.text(i))).toEqual(['0123', '4567', '89ab']);
    expect(r.frames).toHaveLength(0);
    expect(r.feed.waiting).toBe(0);
  });

  it.each([
    // pieces pushed, bound, what is drawn first
    [['aaaa', 'bbbb', 'cccc'], 8, '[4 skipped]bbbbcccc'],
    [['aaaa', 'bbbb', 'cccc'], 6, '[6 skipped]bbcccc'],
    [['aaaaaaaaaa'], 3, '[7 skipped]aaa'],
    [['ab', 'cd'], 4, 'abcd'],
  ])('keeps the newest output within the bound: %j under %i', (pieces, maxQueued, first) => {
    const r = rig({ maxQueued, perFrame: 1000 });
    for (const p of pieces) r.feed.push(bytes(p));
    expect(r.feed.waiting).toBeLessThanOrEqual(maxQueued);
    r.runFrame();
    expect(r.text(0)).toBe(first);
  });

  it('holds no more than its bound however much a flood brings while the terminal is busy', () => {
    const r = rig({ maxQueued: 1000, perFrame: 100 });
    r.feed.push(bytes('x'.repeat(100)));
    r.runFrame(); // the terminal is now drawing and does not finish
    for (let i = 0; i < 10_000; i++) r.feed.push(bytes('y'.repeat(2000)));
    expect(r.feed.waiting).toBe(1000);
    expect(r.feed.dropped).toBe(10_000 * 2000 - 1000);
    expect(r.writes).toHaveLength(1);
  });

  it('stops drawing once closed', () => {
    const r = rig();
    r.feed.push(bytes('a'));
    r.feed.close();
    r.runFrame();
    r.feed.push(bytes('b'));
    expect(r.writes).toHaveLength(0);
    expect(r.frames).toHaveLength(0);
  });
});
