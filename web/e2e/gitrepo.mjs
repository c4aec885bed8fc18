// Real git for the flows' project folders, with an identity of its own so a machine without one
// (CI) can commit.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export function git(folder, args) {
  return execFileSync(
    'git',
    ['-c', 'user.name=Owner', '-c', 'user.email=owner@example.invalid', '-c', 'commit.gpgsign=false', ...args],
    { cwd: folder, encoding: 'utf8' },
  ).trim();
}

// A fresh repository on main holding one committed README.
export function newRepo() {
  const project = mkdtempSync(join(tmpdir(), 'molvane-e2e-repo-'));
  git(project, ['init', '-q', '-b', 'main']);
  writeFileSync(join(project, 'README.md'), '# Shop\n');
  git(project, ['add', 'README.md']);
  git(project, ['commit', '-q', '-m', 'first']);
  return project;
}
