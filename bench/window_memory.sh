#!/usr/bin/env bash
# The whole tree's memory with the page: starts the desk in a window on a private Xvfb display, waits for
# the page to settle (past the page process's first memory check, 30 s after it starts), and prints
# the proportional set size of the desk and each WebKit process, their total, and its ratio to the
# target. In the same run, on the same display and after the desk has
# ended, a bare WebKitGTK window with the desk's WebKit settings on an empty page (bench/bare_window.cpp)
# is measured the same way: what the desk and its page add to it is the figure, against 80 MB.
#   small (default): the two-project fixture, against 250 MB
#   room:  10 projects of 40 members each, the page on the Command Room, against 200 MB
# Usage: bench/window_memory.sh [build/molvane] [seconds to settle] [small|room] [runs]
# The bare window is $BARE_WINDOW, else bare_window in bench/ beside the executable.
# With several runs it prints each and then the median per process and of the total.
# $DESK_ENV, NAME=VALUE words, goes into the desk's environment alone (its web process inherits it),
# e.g. DESK_ENV=JSC_useJIT=false for another engine setting against the same bare window.
set -euo pipefail
exe=${1:-build/molvane}
settle=${2:-35}
shape=${3:-small}
runs=${4:-1}
bare=${BARE_WINDOW:-$(dirname "$exe")/bench/bare_window}
read -ra desk_env <<<"${DESK_ENV:-}"
here=$(cd "$(dirname "$0")/.." && pwd)
case "$shape" in
  small) target=250 ;;
  room) target=200 ;;
  *)
    echo "unknown configuration: $shape (small or room)" >&2
    exit 2
    ;;
esac
results=$(mktemp)
trap 'rm -f "$results"' EXIT

make_config() {  # $1: the data folder
  if [ "$shape" = small ]; then
    cp "$here/web/e2e/fixture-config.json" "$1/config.json"
    return
  fi
  python3 "$here/bench/room_config.py" "$here/web/e2e/fixture-config.json" "$1/config.json"
  # Once the page is up, open the Command Room from its tab and let it draw.
  cat >"$1/ops.jsonl" <<'OPS'
{"op":"dom","js":"(() => { const b = document.querySelector('[data-view=chat]'); if (b) b.click(); return !!b; })()","wait_s":60}
OPS
}

measure_tree() {  # $1: the process, $2: a prefix for the names; appends its lines, prints its total kB
  # and its private kB (what no other process shares: other WebKit processes on the machine lower a
  # tree's Pss, never this)
  local total=0 private=0 kb own p
  for p in $1 $(pgrep -P "$1" || true) $(for c in $(pgrep -P "$1" || true); do pgrep -P "$c" || true; done); do
    kb=$(awk '/^Pss:/{print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    own=$(awk '/^Private_(Clean|Dirty):/{n += $2} END {print n + 0}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    [ -n "$kb" ] || continue
    echo "$2$(cat "/proc/$p/comm") $kb" >>"$results"
    total=$((total + kb))
    private=$((private + own))
  done
  echo "${2}total $total" >>"$results"
  echo "$total $private"
}

one_run() {  # appends "name kB" lines and a "total kB" line for one run to $results
  local data display xpid pid
  data=$(mktemp -d)
  make_config "$data"
  # A display number the server picks free itself: benchmarks run side by side must not share one.
  Xvfb -displayfd 3 -screen 0 1280x800x24 3>"$data/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 100); do [ -s "$data/display" ] && break; sleep 0.1; done
  display=:$(tr -dc 0-9 <"$data/display")
  if [ "$shape" = room ]; then
    env ${desk_env[@]+"${desk_env[@]}"} DISPLAY="$display" MOLVANE_DATA_DIR="$data" \
      MOLVANE_SELFTEST_OPS="$data/ops.jsonl" "$exe" >/dev/null 2>&1 &
  else
    env ${desk_env[@]+"${desk_env[@]}"} DISPLAY="$display" MOLVANE_DATA_DIR="$data" "$exe" >/dev/null 2>&1 &
  fi
  pid=$!
  sleep "$settle"
  if [ "$shape" = room ] && ! grep -q '"result":"true"' "$data/ops.jsonl.out" 2>/dev/null; then
    echo "the page did not open the Command Room" >&2
  fi
  local desk bare_tree
  desk=$(measure_tree "$pid" "")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -x "$bare" ]; then
    mkdir -p "$data/bare"
    DISPLAY=$display "$bare" "$data/bare" >/dev/null 2>&1 &
    pid=$!
    sleep "$settle"
    bare_tree=$(measure_tree "$pid" "bare:")
    echo "added $((${desk% *} - ${bare_tree% *}))" >>"$results"
    echo "added_private $((${desk#* } - ${bare_tree#* }))" >>"$results"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  else
    echo "no bare window at $bare: build the bare_window target" >&2
  fi
  echo "--" >>"$results"
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  rm -rf "$data"
}

for _ in $(seq "$runs"); do one_run; done

awk -v target="$target" -v runs="$runs" -v shape="$shape" '
  BEGIN { run = 0 }
  $1 == "--" { run++; next }
  { kb[$1, run] += $2; if (!($1 in seen)) { seen[$1] = 1; order[++n] = $1 } }
  function median(name,   i, m, v, j, t) {
    m = 0
    for (i = 0; i < runs; i++) if ((name, i) in kb) v[++m] = kb[name, i]
    for (i = 1; i <= m; i++) for (j = i + 1; j <= m; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return m ? v[int((m + 1) / 2)] : 0
  }
  END {
    if (runs > 1)
      for (i = 0; i < runs; i++) {
        printf "run %d:", i + 1
        for (k = 1; k <= n; k++) if ((order[k], i) in kb) printf " %s %d MB", order[k], kb[order[k], i] / 1024
        printf "\n"
      }
    label = runs > 1 ? " (median of " runs ")" : ""
    printf "%s configuration%s\n", shape, label
    for (k = 1; k <= n; k++) {
      if (order[k] ~ /total$/ || order[k] ~ /^added/) continue
      printf "%-26s %6d MB Pss\n", order[k], median(order[k]) / 1024
    }
    t = median("total") / 1024
    printf "whole tree                 %6d MB Pss (%.2fx the %d MB target)\n", t, t / target, target
    if (("bare:total", 0) in kb) {
      printf "bare window (baseline)     %6d MB Pss\n", median("bare:total") / 1024
      a = median("added") / 1024
      printf "the desk adds              %6d MB Pss (%.2fx the 80 MB target)\n", a, a / 80
      printf "the desk adds, private     %6d MB (unshared pages alone)\n", median("added_private") / 1024
    }
  }' "$results"
