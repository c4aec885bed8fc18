#!/usr/bin/env node
// The desk's translation tables (data/i18n/<code>.json) against the texts the sources hand to `tr`
// (scripts/i18n-keys.mjs).
//   --check [CODE...]   fails when a table lacks a key, keeps one no longer used, has an empty value,
//                       a value whose placeholders ({n}, {name}, {}) differ from its key's, or is not
//                       in the file form: one entry per line, CR LF, one blank of indent, keys in
//                       ascending code-point order.
//   --write CODE...     writes each table again in the file form (same bytes when nothing changed);
//                       keys no longer used are dropped.
//   --missing CODE      prints the keys the table lacks, as a JSON object of key → "" to fill in.
//   --dir DIR           works on the tables in DIR instead of data/i18n (a copy, for the tests).
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
export const CODES = [
  "zh-Hans", "zh-Hant", "ja", "ko", "vi", "id", "ms", "fil", "hi", "bn", "es", "pt-BR", "fr",
  "de", "it", "nl", "pl", "ru", "uk", "tr", "sw", "ar", "fa", "he", "ur",
];

// Rows every table keeps though no text of the sources is them today: the picker's own test reads them.
const KEPT = [" (paused)"];

function keys() {
  const found = JSON.parse(
    execFileSync(process.execPath, [join(here, "i18n-keys.mjs"), join(root, "src")], {
      encoding: "utf8",
      maxBuffer: 1 << 28,
    }),
  );
  return [...new Set([...found, ...KEPT])].sort(byCodePoint);
}

function byCodePoint(a, b) {
  const x = [...a].map((c) => c.codePointAt(0));
  const y = [...b].map((c) => c.codePointAt(0));
  for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
  return x.length - y.length;
}

export function placeholders(text) {
  return (text.match(/\{[A-Za-z0-9_]*\}/g) ?? []).sort();
}

export function fileForm(table) {
  const entries = Object.keys(table)
    .sort(byCodePoint)
    .map((k) => ` ${JSON.stringify(k)}: ${JSON.stringify(table[k])}`);
  return entries.length ? `{\r\n${entries.join(",\r\n")}\r\n}\r\n` : "{\r\n}\r\n";
}

// A table's text and its entries; `broken` says why the file is not one UTF-8 JSON object of texts.
function read(code) {
  const path = join(tables, `${code}.json`);
  if (!existsSync(path)) return { path, text: null, table: {} };
  let text;
  try {
    // Strict: a byte that is not UTF-8 or a byte-order mark is a fault, not something to paper over.
    text = new TextDecoder("utf-8", { fatal: true, ignoreBOM: true }).decode(readFileSync(path));
  } catch {
    return { path, text: "", table: {}, broken: "not UTF-8" };
  }
  let table;
  try {
    table = JSON.parse(text);
  } catch (err) {
    return { path, text, table: {}, broken: `not JSON (${err.message})` };
  }
  if (table === null || typeof table !== "object" || Array.isArray(table))
    return { path, text, table: {}, broken: "not a JSON object" };
  const odd = Object.keys(table).find((k) => typeof table[k] !== "string");
  if (odd !== undefined) return { path, text, table: {}, broken: `the value of ${JSON.stringify(odd)} is not a text` };
  return { path, text, table };
}

const args = process.argv.slice(2);
const dirAt = args.indexOf("--dir");
const tables = dirAt >= 0 ? args.splice(dirAt, 2)[1] : join(root, "data", "i18n");
const mode = args[0];
const codes = args.slice(1).length ? args.slice(1) : CODES;
const wanted = keys();
const wantedSet = new Set(wanted);
let bad = 0;
const problem = (code, what) => {
  bad++;
  console.error(`${code}: ${what}`);
};

if (mode === "--check") {
  for (const code of codes) {
    const { text, table, broken } = read(code);
    if (text === null) {
      problem(code, "no table");
      continue;
    }
    if (broken) {
      problem(code, broken);
      continue;
    }
    if (text !== fileForm(table)) problem(code, "not in the file form (run scripts/i18n-tables.mjs --write " + code + ")");
    for (const k of wanted) {
      if (!(k in table)) problem(code, `lacks ${JSON.stringify(k)}`);
      else if (table[k] === "") problem(code, `an empty value for ${JSON.stringify(k)}`);
      else if (placeholders(k).join() !== placeholders(table[k]).join())
        problem(code, `placeholders differ for ${JSON.stringify(k)}: ${JSON.stringify(table[k])}`);
    }
    for (const k of Object.keys(table)) if (!wantedSet.has(k)) problem(code, `keeps an unused key ${JSON.stringify(k)}`);
  }
  if (bad) {
    console.error(`${bad} problem(s)`);
    process.exit(1);
  }
  console.log(`${codes.length} table(s), ${wanted.length} keys each, all in order`);
} else if (mode === "--write") {
  for (const code of codes) {
    const { path, table, broken } = read(code);
    if (broken) {
      problem(code, `${broken}; left as it is`);
      continue;
    }
    const kept = {};
    for (const k of Object.keys(table)) if (wantedSet.has(k) && table[k] !== "") kept[k] = table[k];
    writeFileSync(path, fileForm(kept));
  }
  if (bad) process.exit(1);
} else if (mode === "--missing") {
  const { table } = read(codes[0]);
  const out = {};
  for (const k of wanted) if (!(k in table) || table[k] === "") out[k] = "";
  console.log(JSON.stringify(out, null, 1));
} else {
  console.error("usage: i18n-tables.mjs --check|--write|--missing [CODE...] [--dir DIR]");
  process.exit(2);
}
