#!/usr/bin/env node
// The desk's translation tables and their checker.
//   node i18n_tables_test.mjs tables   every table of data/i18n passes the check, and writing a copy
//                                      of them again gives the same bytes
//   node i18n_tables_test.mjs checker  the checker names each kind of fault, on copies of one table,
//                                      and the key lister finds every pair a source really passes
import { execFileSync } from "node:child_process";
import { cpSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const script = join(root, "scripts", "i18n-tables.mjs");
const repoTables = join(root, "data", "i18n");

// The script's exit status and the problems it printed, one a line.
function run(...args) {
  try {
    const out = execFileSync(process.execPath, [script, ...args], { encoding: "utf8", stdio: "pipe" });
    return { ok: true, out, problems: [] };
  } catch (err) {
    return { ok: false, out: err.stdout, problems: err.stderr.split("\n").filter((l) => l && !/problem\(s\)$/.test(l)) };
  }
}

let failed = 0;
const check = (ok, what, detail = "") => {
  if (!ok) failed++;
  console.log(`${ok ? "ok" : "FAILED"} - ${what}${ok || !detail ? "" : `\n${detail}`}`);
};

function copyOfTables() {
  const dir = mkdtempSync(join(tmpdir(), "molvane-i18n-"));
  cpSync(repoTables, dir, { recursive: true });
  return dir;
}

const mode = process.argv[2];
if (mode === "tables") {
  const checked = run("--check");
  check(checked.ok, "every table has every key, no unused one, no empty value, the same placeholders, the file form",
    checked.problems.join("\n"));

  const dir = copyOfTables();
  try {
    const before = new Map(readdirSync(dir).map((f) => [f, readFileSync(join(dir, f))]));
    const codes = [...before.keys()].map((f) => f.replace(/\.json$/, ""));
    check(codes.length === 25, `25 tables (${codes.length})`);
    run("--write", ...codes, "--dir", dir);
    const changed = [...before].filter(([f, bytes]) => !readFileSync(join(dir, f)).equals(bytes)).map(([f]) => f);
    check(changed.length === 0, "a table written again without a change keeps its bytes", changed.join(", "));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
} else if (mode === "checker") {
  const dir = copyOfTables();
  const file = join(dir, "de.json");
  const original = readFileSync(file);
  const text = original.toString("utf8");
  const baseline = new Set(run("--check", "de", "--dir", dir).problems);
  const entry = (key) => text.split("\r\n").find((l) => l.startsWith(` ${JSON.stringify(key)}: `)).replace(/,$/, "");
  const swap = (k1, k2) => {
    const [a, b] = [entry(k1), entry(k2)];
    return text.replace(a, "\0").replace(b, a).replace("\0", b);
  };
  const cases = [
    ["a used key taken out", text.replace(`${entry("Project not found")},\r\n`, ""), 'de: lacks "Project not found"'],
    ["a key no source uses", text.replace("{\r\n", '{\r\n "  no source says this": "x",\r\n'), 'de: keeps an unused key "  no source says this"'],
    ["an empty value", text.replace(entry("Project not found"), ' "Project not found": ""'), 'de: an empty value for "Project not found"'],
    ["a placeholder dropped", text.replace("(und {n} weitere)", "(und weitere)"), 'de: placeholders differ for "(and {n} more)"'],
    ["a placeholder renamed", text.replace("(und {n} weitere)", "(und {count} weitere)"), 'de: placeholders differ for "(and {n} more)"'],
    ["a placeholder added", text.replace(entry("Project not found"), ' "Project not found": "Projekt {name} nicht gefunden"'), 'de: placeholders differ for "Project not found"'],
    ["LF line ends", text.replaceAll("\r\n", "\n"), "de: not in the file form"],
    ["two blanks of indent", text.replaceAll('\r\n "', '\r\n  "'), "de: not in the file form"],
    ["no line end after the last brace", text.replace(/\r\n$/, ""), "de: not in the file form"],
    ["two entries on one line", text.replace(`,\r\n${entry("Project not found")}`, `, ${entry("Project not found").slice(1)}`), "de: not in the file form"],
    ["keys out of code-point order", swap(" (paused)", "(and {n} more)"), "de: not in the file form"],
    ["a key twice", text.replace("{\r\n", `{\r\n${entry(" (paused)")},\r\n`), "de: not in the file form"],
    ["a byte-order mark", Buffer.concat([Buffer.from([0xef, 0xbb, 0xbf]), original]), "de: not JSON"],
    ["a byte that is not UTF-8", Buffer.concat([original.subarray(0, 40), Buffer.from([0xff]), original.subarray(40)]), "de: not UTF-8"],
    ["an array, not an object", "[\r\n]\r\n", "de: not a JSON object"],
    ["a value that is not a text", text.replace(entry("Project not found"), ' "Project not found": 3'), 'de: the value of "Project not found" is not a text'],
  ];
  try {
    check(baseline.size === 0 || [...baseline].every((p) => p.includes(" lacks ")),
      "the copy of de starts with no fault but keys still to translate", [...baseline].join("\n"));
    for (const [what, bytes, expected] of cases) {
      writeFileSync(file, bytes);
      const got = run("--check", "de", "--dir", dir);
      const fresh = got.problems.filter((p) => !baseline.has(p));
      check(!got.ok && fresh.some((p) => p.startsWith(expected)), `${what}: "${expected}"`,
        `new problems: ${JSON.stringify(fresh)}`);
    }
    // Writing puts a table that is out of order back into the file form, and twice gives the same bytes.
    writeFileSync(file, swap(" (paused)", "(and {n} more)").replaceAll("\r\n", "\n"));
    run("--write", "de", "--dir", dir);
    check(readFileSync(file).equals(original), "--write brings a shuffled table with LF back to the same bytes");
    writeFileSync(file, text.replace("{\r\n", '{\r\n "  no source says this": "x",\r\n'));
    run("--write", "de", "--dir", dir);
    check(readFileSync(file).equals(original), "--write drops a key no source uses");
    writeFileSync(file, "[]");
    const refused = run("--write", "de", "--dir", dir);
    check(!refused.ok && readFileSync(file, "utf8") === "[]", "--write leaves a table it cannot read as it is");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }

  // The key lister on sources written the ways the code writes its pairs: each English text the
  // code hands to `tr` is listed, exactly; what is commented or kept out is not.
  const src = mkdtempSync(join(tmpdir(), "molvane-i18n-src-"));
  try {
    writeFileSync(join(src, "a.cpp"), [
      'struct Pair { std::string_view thai; std::string_view english; };',
      'constexpr Pair kept = {"ก", "A kept " "pair"};',
      'std::string f(bool c) {',
      '  auto a = tr("ข",',
      '              "Across lines");',
      '  auto b = tr(R"(ค)", R"x(Raw "quoted" )" text)x");',
      '  auto d = tr("ง", "Quote \\" line \\n slash \\\\ octal \\101 end");',
      '  // auto e = tr("จ", "Commented line");',
      '  /* auto f = tr("ฉ", "Commented block"); */',
      '#if 0',
      '  auto g = tr("ช", "Kept out");',
      '#else',
      '  auto h = cond ? tr("ซ", "One arm") : molvane::tr("ฌ", "Other arm");',
      '#endif',
      '  return tr("ด", "Returned");',
      '}',
    ].join("\n"));
    writeFileSync(join(src, "b.hpp"), 'inline std::string g() { return tr("ต", "In a header"); }\n');
    const listed = JSON.parse(execFileSync(process.execPath, [join(root, "scripts", "i18n-keys.mjs"), src], { encoding: "utf8" }));
    const want = ["A kept pair", "Across lines", "In a header", "One arm", "Other arm",
      'Quote " line \n slash \\ octal A end', 'Raw "quoted" )" text', "Returned"];
    check(JSON.stringify(listed) === JSON.stringify(want), "the key lister lists exactly the pairs the sources pass",
      `listed ${JSON.stringify(listed)}`);
  } finally {
    rmSync(src, { recursive: true, force: true });
  }
} else {
  console.error("usage: i18n_tables_test.mjs tables|checker");
  process.exit(2);
}
process.exit(failed ? 1 : 0);
