#!/usr/bin/env bash
# The format check looks only at files changed since its base commit: a badly formatted file from
# before the base passes, a changed one fails until it is formatted.
set -euo pipefail
check=$1
style=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/scripts" "$tmp/.ci" "$tmp/src"
cp "$check" "$tmp/scripts/format-check"
cp "$style" "$tmp/.clang-format"
cd "$tmp"
git init -q
git -c user.name=t -c user.email=t@t commit -q --allow-empty -m start
printf 'int  old( ){return 1;}\n' >src/old.cpp
git add -A
git -c user.name=t -c user.email=t@t commit -q -m base
git rev-parse HEAD >.ci/format-base
scripts/format-check >/dev/null || { echo "FAIL: an unchanged file was checked"; exit 1; }

printf 'int  added( ){return 2;}\n' >src/added.cpp
if out=$(scripts/format-check 2>&1); then echo "FAIL: a badly formatted new file passed"; exit 1; fi
grep -q 'src/added.cpp' <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }
grep -q 'src/old.cpp' <<<"$out" && { echo "FAIL: the file from before the base was checked: $out"; exit 1; }

clang-format-19 -i src/added.cpp
git add -A
git -c user.name=t -c user.email=t@t commit -q -m added
scripts/format-check >/dev/null || { echo "FAIL: a formatted change was refused"; exit 1; }
echo "format check: 3 passed, 0 failed"
