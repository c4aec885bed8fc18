#!/usr/bin/env bash
# The layer check passes on a tree whose includes only go down to listed DEPS, and fails on one that
# climbs or includes an area its CMakeLists.txt does not list.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
refused() {  # the check fails and says $1
  local out
  if out=$("$check" "$tmp" 2>&1); then fail "passed, expected: $1"; fi
  grep -qF "$1" <<<"$out" || fail "expected \"$1\", got: $out"
}

mkdir -p "$tmp/src/core" "$tmp/src/frame" "$tmp/src/mid" "$tmp/src/app" "$tmp/tests/core" "$tmp/tests/app" "$tmp/tests/support"
printf 'set(MOLVANE_AREAS core frame\n    mid app)\n' >"$tmp/CMakeLists.txt"
printf 'molvane_area(core LIBS fmt::fmt)\n' >"$tmp/src/core/CMakeLists.txt"
printf 'molvane_area(frame DEPS core)\n' >"$tmp/src/frame/CMakeLists.txt"
printf 'molvane_area(mid DEPS frame)\n' >"$tmp/src/mid/CMakeLists.txt"
printf '# the app\nmolvane_area(app SOURCES b.cpp\n  DEPS mid # the base through it\n  LIBS z)\n' >"$tmp/src/app/CMakeLists.txt"
printf '#include <string>\n#include "core/a.hpp"\n' >"$tmp/src/core/a.cpp"
printf '#include "core/a.hpp"\n#include "frame/f.hpp"\n#include "app/b.hpp"\n#include "mid/m.hpp"\n#include "fmt/format.h"\n' >"$tmp/src/app/b.cpp"
printf '#include "support/env.hpp"\n#include "core/a.hpp"\n' >"$tmp/tests/core/a_test.cpp"
printf '#include "mid/m.hpp"\n#include "support/env.hpp"\n' >"$tmp/tests/app/b_test.cpp"
"$check" "$tmp" >/dev/null || fail "a clean tree was refused: $("$check" "$tmp" 2>&1)"

# Climbs: in a source, in a test.
printf '#include "app/b.hpp"\n' >>"$tmp/src/core/a.cpp"
refused 'src/core/a.cpp:3: core includes app, which is listed above it'
sed -i '$d' "$tmp/src/core/a.cpp"
printf '  #  include "app/b.hpp"\n' >"$tmp/tests/core/b_test.cpp"
refused 'tests/core/b_test.cpp:1: core includes app, which is listed above it'
rm "$tmp/tests/core/b_test.cpp"

# Angle brackets name an area as quotes do; a path through .. or a backslash is refused outright.
printf '#include <app/b.hpp>\n' >>"$tmp/src/core/a.cpp"
refused 'src/core/a.cpp:3: core includes app, which is listed above it'
sed -i '$d' "$tmp/src/core/a.cpp"
for path in '"core/../app/b.hpp"' '"../app/b.hpp"' '<core\\..\\app\\b.hpp>'; do
  printf '#include %s\n' "$path" >>"$tmp/src/core/a.cpp"
  refused 'src/core/a.cpp:3: includes '
  sed -i '$d' "$tmp/src/core/a.cpp"
done

# An area below in the order but not in DEPS; the base too when nothing links it.
printf 'molvane_area(mid DEPS core)\n' >"$tmp/src/mid/CMakeLists.txt"
printf '#include "frame/f.hpp"\n' >"$tmp/src/mid/m.cpp"
refused 'src/mid/m.cpp:1: mid includes frame, which is not in its DEPS (src/mid/CMakeLists.txt)'
rm "$tmp/src/mid/m.cpp"
printf '#include "mid/m.hpp"\n' >"$tmp/src/frame/f.cpp"
refused 'src/frame/f.cpp:1: frame includes mid, which is listed above it'
rm "$tmp/src/frame/f.cpp"
printf 'molvane_area(app DEPS frame)\n' >"$tmp/src/app/CMakeLists.txt"
refused 'src/app/b.cpp:4: app includes mid, which is not in its DEPS (src/app/CMakeLists.txt)'
# Headers alone: listed as HEADER_DEPS.
printf 'molvane_area(app DEPS frame HEADER_DEPS mid)\n' >"$tmp/src/app/CMakeLists.txt"
"$check" "$tmp" >/dev/null || fail "an area in HEADER_DEPS was refused"
printf 'molvane_area(app DEPS frame mids)\n' >"$tmp/src/app/CMakeLists.txt"
refused 'src/app/CMakeLists.txt: app lists mids, which is no area'
rm "$tmp/src/app/CMakeLists.txt"
refused 'src/app/CMakeLists.txt: no molvane_area(app ...)'

# A test includes what its program links: the area's DEPS and theirs, or its extra.cmake's links.
printf 'molvane_area(app DEPS frame)\n' >"$tmp/src/app/CMakeLists.txt"
sed -i '/mid/d' "$tmp/src/app/b.cpp"
refused 'tests/app/b_test.cpp:1: app includes mid, which is not linked by test_app'
printf 'molvane_area(frame DEPS core mid)\n' >"$tmp/src/frame/CMakeLists.txt"
"$check" "$tmp" >/dev/null || fail "a test's include of an area its DEPS link was refused"
printf 'molvane_area(frame DEPS core)\n' >"$tmp/src/frame/CMakeLists.txt"
printf 'add_executable(app_driver x.cpp)\ntarget_link_libraries(app_driver PRIVATE molvane_app\n  molvane_mid)\n' >"$tmp/tests/app/extra.cmake"
"$check" "$tmp" >/dev/null || fail "a test's include of an area extra.cmake links was refused"

# The project's own order and DEPS: the agent back ends stand on core, frame and config only.
rm -rf "$tmp"/src "$tmp"/tests
mkdir -p "$tmp/src/agents/claude"
repo=$(dirname "$check")/..
sed -n '/^set(MOLVANE_AREAS/,/)/p' "$repo/CMakeLists.txt" >"$tmp/CMakeLists.txt"
for area in core frame config agents; do
  mkdir -p "$tmp/src/$area"
  cp "$repo/src/$area/CMakeLists.txt" "$tmp/src/$area/"
done
printf '#include "core/a.hpp"\n#include "frame/b.hpp"\n#include "config/c.hpp"\n' >"$tmp/src/agents/claude/a.cpp"
"$check" "$tmp" >/dev/null || fail "agents on core, frame and config was refused"
for above in webui bridge shell app runner providers; do
  printf '#include "%s/x.hpp"\n' "$above" >"$tmp/src/agents/claude/b.cpp"
  refused "src/agents/claude/b.cpp:1: agents includes $above"
done
echo "layer check: 5 passed, 0 failed"
