/// <reference types="node" />
// The page's command map against the desk's list of command names: a name added, renamed or
// dropped on one side only fails here.
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { commandNames } from './commands';

function deskNames(): string[] {
  const table = readFileSync(new URL('../../src/app/commands_table.cpp', import.meta.url), 'utf8');
  // One name a line: "name",
  return [...table.matchAll(/^\s*"([a-z_0-9]+)",$/gm)].map((m) => m[1]);
}

describe('command map', () => {
  it('names exactly the commands of the desk', () => {
    const desk = deskNames();
    expect(desk.length).toBeGreaterThan(0);
    expect(new Set(desk).size).toBe(desk.length);
    expect(new Set(commandNames).size).toBe(commandNames.length);
    const page = new Set<string>(commandNames);
    expect({
      missing: desk.filter((n) => !page.has(n)),
      unknown: commandNames.filter((n) => !desk.includes(n)),
    }).toEqual({
      missing: [],
      unknown: [],
    });
  });
});
