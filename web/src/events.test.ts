/// <reference types="node" />
// The page's event map against the events the desk sends: a name added, renamed or dropped on one
// side only fails here.
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { eventNames } from './events';

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sources(join(dir, e.name)) : e.name.endsWith('.cpp') ? [join(dir, e.name)] : [],
  );
}

function deskEvents(): string[] {
  const root = fileURLToPath(new URL('../../src', import.meta.url));
  const names = new Set<string>();
  for (const file of sources(root))
    // emit(state, "name", …), emit_text and emit_lines of log lines, and the shell's own emit("name", …).
    for (const m of readFileSync(file, 'utf8').matchAll(/\bemit(?:_text|_lines)?\((?:[*\w]+,\s*)?"([a-z_-]+)"/g))
      names.add(m[1]);
  return [...names].sort();
}

describe('event map', () => {
  it('names exactly the events the desk sends', () => {
    const desk = deskEvents();
    expect(desk.length).toBeGreaterThan(0);
    expect([...eventNames].sort()).toEqual(desk);
  });
});
