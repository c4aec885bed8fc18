#!/usr/bin/env bash
# The whole tree's memory with the page: starts the desk in a window on a private Xvfb display with a
# two-project configuration, waits for the page to settle, and prints the proportional set size of the
# desk and each WebKit process, their total, and its ratio to the 250 MB target.
# Usage: bench/window_memory.sh [build/molvane] [seconds to settle]
set -euo pipefail
exe=${1:-build/molvane}
settle=${2:-12}
here=$(cd "$(dirname "$0")/.." && pwd)
data=$(mktemp -d)
trap 'rm -rf "$data"; [ -n "${xpid:-}" ] && kill "$xpid" 2>/dev/null || true' EXIT
cp "$here/web/e2e/fixture-config.json" "$data/config.json"
display=:$((90 + RANDOM % 100))
Xvfb "$display" -screen 0 1280x800x24 >/dev/null 2>&1 &
xpid=$!
sleep 1
DISPLAY=$display MOLVANE_DATA_DIR=$data "$exe" >/dev/null 2>&1 &
pid=$!
sleep "$settle"
total=0
for p in $pid $(pgrep -P "$pid" || true) $(for c in $(pgrep -P "$pid" || true); do pgrep -P "$c" || true; done); do
  kb=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
  [ -n "$kb" ] || continue
  printf '%-18s %6d MB Pss\n' "$(cat "/proc/$p/comm")" $((kb / 1024))
  total=$((total + kb))
done
kill "$pid" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
awk -v t="$total" 'BEGIN { printf "whole tree         %6d MB Pss (%.2fx the 250 MB target)\n", t / 1024, t / 1024 / 250 }'
