#!/usr/bin/env node
// The English texts the desk hands to `tr`, read from the C++ sources: every `tr("thai", "english")`
// whose two arguments are string literals, and the Thai/English pairs kept in tables and picked at
// run time (the menu's rows, `Pair` constants and the like: a Thai literal followed by its English
// one). Prints the keys as a JSON array in ascending code-point order.
// With `--dynamic` it prints instead the `tr` calls whose English is built at run time (file:line and
// the call), which no table can hold.
// Usage: node scripts/i18n-keys.mjs [--dynamic] [SOURCE_DIR]
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const THAI = /[\u0E00-\u0E7F]/;

function sources(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) sources(path, out);
    else if (/\.(cpp|hpp)$/.test(name)) out.push(path);
  }
  return out;
}

// C++ tokens enough for this: string literals (with their value), identifiers, punctuation; comments
// and character literals dropped.
function tokens(text) {
  const out = [];
  let i = 0;
  let line = 1;
  const push = (kind, value, at) => out.push({ kind, value, line: at });
  while (i < text.length) {
    const c = text[i];
    if (c === "\n") {
      line++;
      i++;
    } else if (/\s/.test(c)) i++;
    else if (c === "#" && /^#[ \t]*if[ \t]+0\b/.test(text.slice(i, i + 16))) {
      // Code kept out by `#if 0` passes nothing to `tr`: skipped to its #else or #endif.
      let depth = 0;
      for (;;) {
        const eol = text.indexOf("\n", i);
        const row = text.slice(i, eol < 0 ? text.length : eol).trim();
        if (/^#\s*if/.test(row)) depth++;
        else if (/^#\s*endif/.test(row) || (depth === 1 && /^#\s*(else|elif)/.test(row))) depth--;
        if (eol < 0 || depth === 0) {
          i = eol < 0 ? text.length : eol;
          break;
        }
        line++;
        i = eol + 1;
      }
    } else if (text.startsWith("//", i)) {
      while (i < text.length && text[i] !== "\n") i++;
    } else if (text.startsWith("/*", i)) {
      const end = text.indexOf("*/", i + 2);
      const stop = end < 0 ? text.length : end + 2;
      for (let k = i; k < stop; k++) if (text[k] === "\n") line++;
      i = stop;
    } else if (/[A-Za-z_]/.test(c)) {
      let j = i;
      while (j < text.length && /[A-Za-z0-9_]/.test(text[j])) j++;
      const word = text.slice(i, j);
      // A literal's prefix (u8"…", R"(…)", u8R"(…)") belongs to the literal.
      if (text[j] === '"' && /^(u8|u|U|L)?R?$/.test(word)) {
        const at = line;
        if (word.endsWith("R")) {
          const open = text.indexOf("(", j);
          const delim = text.slice(j + 1, open);
          const close = text.indexOf(")" + delim + '"', open);
          const value = text.slice(open + 1, close);
          for (const ch of value) if (ch === "\n") line++;
          push("str", value, at);
          i = close + delim.length + 2;
        } else {
          const [value, end, lines] = quoted(text, j);
          line += lines;
          push("str", value, at);
          i = end;
        }
      } else {
        push("id", word, line);
        i = j;
      }
    } else if (c === '"') {
      const at = line;
      const [value, end, lines] = quoted(text, i);
      line += lines;
      push("str", value, at);
      i = end;
    } else if (c === "'") {
      let j = i + 1;
      while (j < text.length && text[j] !== "'") j += text[j] === "\\" ? 2 : 1;
      i = j + 1;
    } else if (/[0-9]/.test(c)) {
      let j = i;
      while (j < text.length && /[0-9A-Za-z_.']/.test(text[j])) j++;
      push("num", text.slice(i, j), line);
      i = j;
    } else if (text.startsWith("::", i) || text.startsWith("->", i)) {
      push("op", text.slice(i, i + 2), line);
      i += 2;
    } else {
      push("op", c, line);
      i++;
    }
  }
  return out;
}

const ESCAPES = { n: "\n", t: "\t", r: "\r", "\\": "\\", '"': '"', "'": "'", "?": "?" };

function quoted(text, start) {
  let value = "";
  let i = start + 1;
  let lines = 0;
  while (i < text.length && text[i] !== '"') {
    if (text[i] === "\\") {
      const e = text[i + 1];
      if (e === "x") {
        const m = /^[0-9A-Fa-f]+/.exec(text.slice(i + 2));
        value += String.fromCharCode(parseInt(m[0], 16));
        i += 2 + m[0].length;
      } else if (/[0-7]/.test(e)) {
        const m = /^[0-7]{1,3}/.exec(text.slice(i + 1));
        value += String.fromCharCode(parseInt(m[0], 8));
        i += 1 + m[0].length;
      } else if (e === "u" || e === "U") {
        const n = e === "u" ? 4 : 8;
        value += String.fromCodePoint(parseInt(text.slice(i + 2, i + 2 + n), 16));
        i += 2 + n;
      } else if (e === "\n") {
        lines++;
        i += 2;
      } else {
        value += ESCAPES[e] ?? e;
        i += 2;
      }
    } else {
      if (text[i] === "\n") lines++;
      value += text[i];
      i++;
    }
  }
  return [value, i + 1, lines];
}

// The literal text of tokens[from..to) when they are only adjacent string literals.
function literal(toks, from, to) {
  if (from >= to) return null;
  let value = "";
  for (let k = from; k < to; k++) {
    if (toks[k].kind !== "str") return null;
    value += toks[k].value;
  }
  return value;
}

// Helpers that take a Thai and an English literal and pass them to `tr`.
const FORWARDERS = new Set(["unscanned"]);

// The name of the call whose parentheses hold toks[k].
function callee(toks, k) {
  let depth = 0;
  for (let j = k - 1; j > 0; j--) {
    const v = toks[j].value;
    if (toks[j].kind !== "op") continue;
    if (v === ")" || v === "}" || v === "]") depth++;
    else if (v === "(" || v === "{" || v === "[") {
      if (depth === 0) return v === "(" && toks[j - 1]?.kind === "id" ? toks[j - 1].value : null;
      depth--;
    }
  }
  return null;
}

// {"id", menu_th, menu_en, "label_th", "label_en", "keys"} at toks[k], the menu texts being literals
// or named constants.
function menuRow(toks, k) {
  const at = (i) => toks[k + 1 + 2 * i];
  for (let i = 0; i < 6; i++) {
    const t = at(i);
    if (!t || (t.kind !== "str" && !(t.kind === "id" && (i === 1 || i === 2)))) return null;
    if (i < 5 && toks[k + 2 + 2 * i]?.value !== ",") return null;
  }
  if (toks[k + 12]?.value !== "}") return null;
  const menuThai = at(1);
  return { label: at(4).value, menu: menuThai.kind === "str" && menuThai.value !== "" ? at(2).value : null };
}

function scan(root) {
  const keys = new Set();
  const dynamic = [];
  for (const file of sources(root)) {
    const name = relative(root, file);
    const toks = tokens(readFileSync(file, "utf8"));
    for (let k = 0; k < toks.length; k++) {
      const t = toks[k];
      const before = toks[k - 1];
      if (t.kind === "id" && t.value === "tr" && toks[k + 1]?.value === "(" && before?.value !== "." && before?.value !== "->") {
        // The declaration and the definition take parameters, not texts.
        if (before?.kind === "id" && before.value !== "return") continue;
        if (before?.value === "::" && toks[k - 2]?.value === "string") continue;
        let depth = 0;
        let comma = -1;
        let end = -1;
        for (let j = k + 1; j < toks.length; j++) {
          const v = toks[j].value;
          if (toks[j].kind !== "op") continue;
          if (v === "(" || v === "{" || v === "[") depth++;
          else if (v === ")" || v === "}" || v === "]") {
            depth--;
            if (depth === 0) {
              end = j;
              break;
            }
          } else if (v === "," && depth === 1 && comma < 0) comma = j;
        }
        if (comma < 0 || end < 0) continue;
        const thai = literal(toks, k + 2, comma);
        const english = literal(toks, comma + 1, end);
        if (thai !== null && english !== null) keys.add(english);
        else dynamic.push(`${name}:${t.line}: tr(${toks.slice(k + 2, end).map((x) => (x.kind === "str" ? JSON.stringify(x.value) : x.value)).join(" ")})`);
        k = end;
      } else if (name.endsWith("menu.cpp") && t.value === "{" && menuRow(toks, k)) {
        // A menu row: {id, menu_th, menu_en, label_th, label_en, keys}; a menu text without its
        // Thai stays the same in every language.
        const row = menuRow(toks, k);
        keys.add(row.label);
        if (row.menu !== null) keys.add(row.menu);
        k += 12;
      } else if (t.kind === "str" && THAI.test(t.value)) {
        // A table's pair: the Thai literal(s), a comma, then the English literal(s).
        let j = k;
        while (toks[j + 1]?.kind === "str") j++;
        if (toks[j + 1]?.value !== ",") continue;
        let e = j + 2;
        while (toks[e]?.kind === "str") e++;
        const english = literal(toks, j + 2, e);
        const end = toks[e]?.value;
        // Ending a call: only a helper that hands its pair to `tr` (others, like `th_en`, pick
        // between the two by not_thai, and those texts stay English).
        const handsToTr = end === ")" && FORWARDERS.has(callee(toks, k));
        if (english !== null && !THAI.test(english) && (end === "}" || end === "," || handsToTr)) keys.add(english);
      }
    }
  }
  return { keys, dynamic };
}

const args = process.argv.slice(2);
const root = args.find((a) => !a.startsWith("--")) ?? new URL("../src", import.meta.url).pathname;
const { keys, dynamic } = scan(root);
if (args.includes("--dynamic")) {
  for (const line of dynamic) console.log(line);
} else {
  // Ascending code-point order, as the tables keep their keys.
  const sorted = [...keys].sort((a, b) => {
    const x = [...a].map((c) => c.codePointAt(0));
    const y = [...b].map((c) => c.codePointAt(0));
    for (let i = 0; i < Math.min(x.length, y.length); i++) if (x[i] !== y[i]) return x[i] - y[i];
    return x.length - y.length;
  });
  console.log(JSON.stringify(sorted, null, 1));
}
