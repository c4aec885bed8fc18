import { describe, expect, it } from 'vitest';
import { addLines, asContext, asLines, checkPreviewNow, previewAddress, runLine, runOf } from './runs';

describe('a project run', () => {
  it('is found in the runs the desk names', () => {
    const runs = { p1: { pid: 42, cmd: 'npm run dev' }, p2: 'odd' };
    expect(runOf(runs, 'p1')).toEqual({ pid: 42, cmd: 'npm run dev' });
    expect(runOf(runs, 'p2')).toBeNull();
    expect(runOf(runs, 'p3')).toBeNull();
    expect(runOf(null, 'p1')).toBeNull();
  });

  it('takes the log lines of its own project only', () => {
    expect(runLine({ team: 'p1', line: '$ npm run dev' }, 'p1')).toBe('$ npm run dev');
    expect(runLine({ team: 'p2', line: 'x' }, 'p1')).toBeNull();
    expect(runLine({ team: 'p1' }, 'p1')).toBeNull();
    expect(asLines(['a', 3, 'b'])).toEqual(['a', 'b']);
    expect(asLines(null)).toEqual([]);
  });

  it('keeps the newest lines within the bound', () => {
    expect(addLines(['a', 'b'], ['c'], 2)).toEqual(['b', 'c']);
    expect(addLines(['a'], ['b', 'c', 'd'], 3)).toEqual(['b', 'c', 'd']);
    const same = ['a'];
    expect(addLines(same, [])).toBe(same);
  });

  it.each([
    ['http://localhost:5173', 'http://localhost:5173'],
    ['  https://example.com/app ', 'https://example.com/app'],
    ['javascript:alert(1)', ''],
    ['localhost:3000', ''],
    [7, ''],
  ])('offers %j as a preview address: %j', (url, shown) => expect(previewAddress(url)).toBe(shown));

  it.each([
    [true, false, 0, 5000, true],
    [true, false, 4000, 5000, false],
    [true, true, 0, 5000, false],
    [false, false, 0, 5000, false],
  ])('asks about the preview (running %s, up %s, last %i, now %i): %s', (running, up, last, now, ask) =>
    expect(checkPreviewNow(running, up, last, now)).toBe(ask),
  );

  it('reads what the desk knows of the folder', () => {
    expect(asContext({ files: [{ name: 'AGENTS.md', chars: 120 }, { chars: 3 }], facts: ['Node project', 4] })).toEqual(
      {
        files: [{ name: 'AGENTS.md', chars: 120 }],
        facts: ['Node project'],
      },
    );
    expect(asContext('x')).toEqual({ files: [], facts: [] });
  });
});
