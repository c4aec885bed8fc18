#!/usr/bin/env bash
# The write check passes dropped writes that say why and writes routed through log_failed_write, and
# finds a planted unexplained drop of each kind of write.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
cat >"$tmp/ok.cpp" <<'CPP'
void tell(Child& child, AppState& state) {
  // Quietly: a child that stops reading has ended, and its end is what the turn reports.
  (void)write_all(child.stdin_fd, prompt);
  (void)out.input->write(line);  // a closed pipe ends the turn anyway
  log_failed_write("window.json", write_file_atomic(path, text));
  (void)child.wait();
  (void)parse_count(text);
  const char* say = "(void)write_json_file(path, doc);";
  // (void)save_told(dir, told); is an example in a comment
}
CPP
"$check" "$tmp/ok.cpp" >/dev/null || fail "explained drops were refused: $("$check" "$tmp/ok.cpp")"

for call in 'write_file_atomic(path, text)' 'write_json_file(path, doc, JsonStyle::compact)' 'write_all(fd, line)' \
  'write_json_line(*s.stdin, answer)' 'save_told(state.data_dir, told)' 'turn->write_stdin(line)' \
  'files::persist_config(state)' 'append_line(path, line)' 'replace_document(path, text, reads, now)' \
  'static_cast<void>(write_all(fd, line))'; do
  case $call in static_cast*) stmt="$call;" ;; *) stmt="(void)$call;" ;; esac
  name=$(sed -E 's/^(static_cast<void>\()?([a-z_]+::|[a-z_]+->)?([a-z_]+)\(.*/\3/' <<<"$call")
  { cat "$tmp/ok.cpp"; printf 'void later() {\n  if (ready)\n    %s\n}\n' "$stmt"; } >"$tmp/bad.cpp"
  if out=$("$check" "$tmp/bad.cpp" 2>&1); then fail "an unexplained $stmt passed"; fi
  grep -qF "bad.cpp:13: the Result of $name is dropped without a reason" <<<"$out" || fail "unexpected report for $stmt: $out"
done
# The casts however spaced or wrapped.
for stmt in '( void )write_file_atomic(path, text);' 'static_cast< void > (write_file_atomic(path, text));' \
  '(void)(write_file_atomic(path, text));' '(void)get()->write_file_atomic(path, text);'; do
  { cat "$tmp/ok.cpp"; printf 'void later() {\n  if (ready)\n    %s\n}\n' "$stmt"; } >"$tmp/bad.cpp"
  if out=$("$check" "$tmp/bad.cpp" 2>&1); then fail "an unexplained $stmt passed"; fi
  grep -qF "bad.cpp:13: the Result of write_file_atomic is dropped without a reason" <<<"$out" ||
    fail "unexpected report for $stmt: $out"
done
all=$("$check" --all "$tmp/ok.cpp")
grep -q "ok.cpp:4: explained: write" <<<"$all" || fail "--all left out an explained drop: $all"
echo "write check: 3 passed, 0 failed"
