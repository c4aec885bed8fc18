#!/usr/bin/env node
// Lists the desk's built commands (`molvane --list-commands`) that the page never names in web/src,
// and fails when one of them is not among the written exceptions below: a command with a handler
// that nothing in the page reaches is a feature the owner cannot use.
// A command counts as named when a quoted literal of its name appears in a page source file other
// than the generated rows, the typed command list and the tests.
// Usage: node scripts/page-commands-check.mjs --from build/molvane [--root DIR]
import { execFileSync } from "node:child_process";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

// Commands the page does not name, each with its one-word reason.
export const EXCEPTIONS = {
  get_lang: "snapshot", // get_state carries the language, and the `config` event its changes
  summon_quick: "desktop", // the global keys bring up the quick bar, not the page
  selftest_report: "selftest", // the self-test mode's driver reports through it
  csp_report: "unbuilt", // the page's report of blocked content is not written yet
  write_file_b64: "unbuilt", // binary writes (pasted images into a project) have no view yet
  feedback_send: "report", // the problem report's form sends feedback as its "other" kind
};

// Commands that work landing beside a change will name: listed until it has, then dropped.
export const LANDING = [];

const SKIPPED = new Set(["commandRows.ts", "commands.ts"]);

function sources(dir) {
  const out = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) out.push(...sources(path));
    else if (
      /\.(ts|tsx)$/.test(entry.name) &&
      !/\.test\.tsx?$/.test(entry.name) &&
      !SKIPPED.has(entry.name)
    )
      out.push(path);
  }
  return out;
}

// The names among `names` that no quoted literal in `text` spells.
export function unnamed(names, text) {
  const quoted = new Set();
  for (const m of text.matchAll(/['"`]([a-z][a-z0-9_]*)['"`]/g))
    quoted.add(m[1]);
  return names.filter((n) => !quoted.has(n));
}

// What the check says and whether it passes.
export function verdict(missing, named) {
  const lines = [];
  const bad = [];
  for (const name of missing) {
    if (EXCEPTIONS[name])
      lines.push(`not named: ${name} (${EXCEPTIONS[name]})`);
    else if (LANDING.includes(name)) lines.push(`not named: ${name} (landing)`);
    else bad.push(name);
  }
  for (const name of Object.keys(EXCEPTIONS))
    if (named.includes(name))
      lines.push(`named now, drop its exception: ${name}`);
  for (const name of LANDING)
    if (named.includes(name))
      lines.push(`named now, drop it from LANDING: ${name}`);
  for (const name of bad)
    lines.push(
      `FAIL: the page never names ${name}, and it has no written exception`,
    );
  return { lines, ok: bad.length === 0 };
}

function option(name) {
  const at = process.argv.indexOf(name);
  return at < 0 ? undefined : process.argv[at + 1];
}

if (
  process.argv[1] &&
  resolve(process.argv[1]) === fileURLToPath(import.meta.url)
) {
  const program = option("--from");
  if (!program) {
    process.stderr.write(
      "usage: page-commands-check.mjs --from PROGRAM [--root DIR]\n",
    );
    process.exit(2);
  }
  const root =
    option("--root") ?? join(dirname(fileURLToPath(import.meta.url)), "..");
  const rows = JSON.parse(
    execFileSync(program, ["--list-commands"], { encoding: "utf8" }),
  );
  const names = rows.map((r) => r.name);
  const text = sources(join(root, "web", "src"))
    .map((f) => readFileSync(f, "utf8"))
    .join("\n");
  const missing = unnamed(names, text);
  const { lines, ok } = verdict(
    missing,
    names.filter((n) => !missing.includes(n)),
  );
  for (const line of lines) process.stdout.write(`${line}\n`);
  process.stdout.write(
    `${names.length} commands, ${missing.length} not named by the page\n`,
  );
  process.exit(ok ? 0 : 1);
}
