#!/usr/bin/env bash
# The layer check passes on a tree whose includes only go down, and fails on one that climbs.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src/core" "$tmp/src/app" "$tmp/tests/core" "$tmp/tests/support"
printf 'set(MOLVANE_AREAS core\n    app)\n' >"$tmp/CMakeLists.txt"
printf '#include <string>\n#include "core/a.hpp"\n' >"$tmp/src/core/a.cpp"
printf '#include "core/a.hpp"\n#include "fmt/format.h"\n' >"$tmp/src/app/b.cpp"
printf '#include "support/env.hpp"\n#include "core/a.hpp"\n' >"$tmp/tests/core/a_test.cpp"
"$check" "$tmp" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }

printf '#include "app/b.hpp"\n' >>"$tmp/src/core/a.cpp"
if out=$("$check" "$tmp" 2>&1); then echo "FAIL: a climbing include passed"; exit 1; fi
grep -q 'src/core/a.cpp:3: core includes app' <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }

sed -i '$d' "$tmp/src/core/a.cpp"
printf '  #  include "app/b.hpp"\n' >"$tmp/tests/core/b_test.cpp"
if "$check" "$tmp" >/dev/null 2>&1; then echo "FAIL: a climbing test include passed"; exit 1; fi

# The project's own order: the agent back ends stand on core, frame and config only.
rm -rf "$tmp"/src "$tmp"/tests
mkdir -p "$tmp/src/agents/claude"
sed -n '/^set(MOLVANE_AREAS/,/)/p' "$(dirname "$check")/../CMakeLists.txt" >"$tmp/CMakeLists.txt"
printf '#include "core/a.hpp"\n#include "frame/b.hpp"\n#include "config/c.hpp"\n' >"$tmp/src/agents/claude/a.cpp"
"$check" "$tmp" >/dev/null || { echo "FAIL: agents on core, frame and config was refused"; exit 1; }
for above in webui bridge shell app runner providers; do
  printf '#include "%s/x.hpp"\n' "$above" >"$tmp/src/agents/claude/b.cpp"
  if out=$("$check" "$tmp" 2>&1); then echo "FAIL: agents including $above passed"; exit 1; fi
  grep -q "src/agents/claude/b.cpp:1: agents includes $above" <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }
done
echo "layer check: 4 passed, 0 failed"
