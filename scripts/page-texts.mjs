#!/usr/bin/env node
// The page's language modules (web/src/lang/<code>.ts) against its English texts (`en` of
// web/src/texts.ts).
//   --missing CODE         prints the keys the module lacks as a JSON object of key → English text
//   --write CODE FILE...   merges the JSON objects of the files (key → translation) into the module
//                          and writes it whole, keys in the order of `en`; keys `en` no longer has
//                          are dropped
//   --check [CODE...]      fails when a module lacks a key, keeps an unused one, has an empty value or
//                          a value whose placeholders ({n}, {name} …) differ from the English text's
import { execFileSync } from "node:child_process";
import { readFileSync, writeFileSync, existsSync, mkdirSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, "..", "web");

const CODES = [
  "zh-Hans", "zh-Hant", "ja", "ko", "vi", "id", "ms", "fil", "hi", "bn", "es", "pt-BR", "fr",
  "de", "it", "nl", "pl", "ru", "uk", "tr", "sw", "ar", "fa", "he", "ur",
];
const NAMES = {
  "zh-Hans": "Simplified Chinese", "zh-Hant": "Traditional Chinese", ja: "Japanese", ko: "Korean",
  vi: "Vietnamese", id: "Indonesian", ms: "Malay", fil: "Filipino", hi: "Hindi", bn: "Bengali",
  es: "Spanish", "pt-BR": "Brazilian Portuguese", fr: "French", de: "German", it: "Italian", nl: "Dutch",
  pl: "Polish", ru: "Russian", uk: "Ukrainian", tr: "Turkish", sw: "Swahili", ar: "Arabic", fa: "Persian",
  he: "Hebrew", ur: "Urdu",
};

// The text properties of the object literal given to `name` (`export const en = {…}` or
// `const texts: Partial<Texts> = {…}`) in a TypeScript file: `key: 'text',` entries, keys bare or
// quoted, texts as single-, double- or back-quoted literals without substitutions; comments skipped.
function objectOf(file, name) {
  const text = readFileSync(file, "utf8");
  const head = new RegExp(`const ${name}(?::[^=]+)? = \\{`).exec(text);
  if (!head) throw new Error(`${file}: no ${name}`);
  const out = new Map();
  const literal = /^(?:'(?:[^'\\\n]|\\.)*'|"(?:[^"\\\n]|\\.)*"|`(?:[^`\\$]|\\.)*`)/;
  let i = head.index + head[0].length;
  const skip = () => {
    for (;;) {
      const m = /^(?:\s+|\/\/[^\n]*|\/\*[\s\S]*?\*\/)/.exec(text.slice(i, i + 4096));
      if (!m) return;
      i += m[0].length;
    }
  };
  const value = (lit) => Function(`"use strict"; return (${lit});`)();
  for (;;) {
    skip();
    if (text[i] === "}") break;
    const rest = text.slice(i, i + 65536);
    const key = /^[A-Za-z_$][\w$]*/.exec(rest) ?? literal.exec(rest);
    if (!key) throw new Error(`${file}: cannot read at ${text.slice(i, i + 40)}`);
    i += key[0].length;
    skip();
    if (text[i] !== ":") throw new Error(`${file}: no colon after ${key[0]}`);
    i++;
    skip();
    const lit = literal.exec(text.slice(i, i + 65536));
    if (!lit) throw new Error(`${file}: ${key[0]} is not a plain text`);
    i += lit[0].length;
    out.set(/^[A-Za-z_$]/.test(key[0]) ? key[0] : value(key[0]), value(lit[0]));
    skip();
    if (text[i] === ",") i++;
  }
  return out;
}

const english = () => objectOf(join(web, "src", "texts.ts"), "en");
const modulePath = (code) => join(web, "src", "lang", `${code}.ts`);
const moduleOf = (code) => (existsSync(modulePath(code)) ? objectOf(modulePath(code), "texts") : new Map());
const placeholders = (text) => (text.match(/\{\w+\}/g) ?? []).sort().join();
const quote = (text) => "'" + text.replace(/\\/g, "\\\\").replace(/'/g, "\\'").replace(/\n/g, "\\n") + "'";

const [mode, ...rest] = process.argv.slice(2);
if (mode === "--missing") {
  const have = moduleOf(rest[0]);
  const out = {};
  for (const [k, v] of english()) if (!have.get(k)) out[k] = v;
  console.log(JSON.stringify(out, null, 1));
} else if (mode === "--write") {
  const [code, ...files] = rest;
  const have = moduleOf(code);
  for (const f of files) for (const [k, v] of Object.entries(JSON.parse(readFileSync(f, "utf8")))) have.set(k, v);
  const en = english();
  const lines = [
    `// The page's texts in ${NAMES[code] ?? code}, loaded when the owner picks the language; a key left out`,
    "// shows in English.",
    "import type { Texts } from '../texts';",
    "",
    "const texts: Partial<Texts> = {",
  ];
  for (const k of en.keys()) {
    const v = have.get(k);
    if (v) lines.push(`  ${/^[A-Za-z_$][\w$]*$/.test(k) ? k : quote(k)}: ${quote(v)},`);
  }
  lines.push("};", "", "export default texts;", "");
  mkdirSync(dirname(modulePath(code)), { recursive: true });
  writeFileSync(modulePath(code), lines.join("\n"));
  // Written as the page's other sources are: Prettier's form.
  execFileSync("npx", ["--no-install", "prettier", "--write", modulePath(code)], { cwd: web, stdio: "ignore" });
} else if (mode === "--check") {
  const en = english();
  let bad = 0;
  for (const code of rest.length ? rest : CODES) {
    const have = moduleOf(code);
    const problem = (what) => (bad++, console.error(`${code}: ${what}`));
    for (const [k, v] of en) {
      if (!have.has(k)) problem(`lacks ${k}`);
      else if (!have.get(k)) problem(`an empty ${k}`);
      else if (placeholders(have.get(k)) !== placeholders(v)) problem(`placeholders differ for ${k}`);
    }
    for (const k of have.keys()) if (!en.has(k)) problem(`keeps an unused key ${k}`);
  }
  if (bad) {
    console.error(`${bad} problem(s)`);
    process.exit(1);
  }
  console.log(`${rest.length || CODES.length} module(s), ${en.size} keys each, all there`);
} else {
  console.error("usage: page-texts.mjs --missing CODE | --write CODE FILE... | --check [CODE...]");
  process.exit(2);
}
