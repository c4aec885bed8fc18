#!/usr/bin/env bash
# The env check passes a tree whose MOLVANE_* reads are all in the run mode, and fails on a read
# planted anywhere else in src/.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mkdir -p "$tmp/src/frame" "$tmp/src/reports" "$tmp/tests/reports"
printf 'mode.ui = env_raw("MOLVANE_UI");\nconst char* v = std::getenv("MOLVANE_X");\n' >"$tmp/src/frame/runmode.cpp"
printf '// The run mode reads getenv("MOLVANE_X") once.\nconst char* v = std::getenv("PATH");\n' >"$tmp/src/reports/doctor.cpp"
printf '::setenv("MOLVANE_X", "1", 1);\nstd::getenv("MOLVANE_X");\n' >"$tmp/tests/reports/doctor_test.cpp"
"$check" "$tmp" >/dev/null || fail "a clean tree was refused: $("$check" "$tmp" 2>&1)"

for read in 'getenv("MOLVANE_X")' 'std::getenv("MOLVANE_X")' '::getenv ( "MOLVANE_X")' 'secure_getenv("MOLVANE_X")' \
  'g_getenv("MOLVANE_X")' 'getenv(R"(MOLVANE_X)")'; do
  for file in src/reports/doctor.cpp src/frame/runmode_extra.hpp; do
    cp "$tmp/src/reports/doctor.cpp" "$tmp/keep"
    printf '  if (const char* v = %s) use(v);\n' "$read" >>"$tmp/$file"
    if out=$("$check" "$tmp" 2>&1); then fail "$read in $file passed"; fi
    line=$(wc -l <"$tmp/$file")
    grep -qF "env-check: $file:$line: reads a MOLVANE_* variable outside the run mode" <<<"$out" ||
      fail "unexpected report for $read in $file: $out"
    if [ "$file" = src/reports/doctor.cpp ]; then mv "$tmp/keep" "$tmp/$file"; else rm "$tmp/$file" "$tmp/keep"; fi
  done
done
"$check" "$tmp" >/dev/null || fail "the tree was refused once the reads were taken out"
echo "env check: 3 passed, 0 failed"
