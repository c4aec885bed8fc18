#!/usr/bin/env bash
# The page's speed in the desk's GTK window under each JavaScript engine setting of its web process:
# starts the desk on a private Xvfb display with 10 projects of 40 members (window_memory.sh's room
# fixture, one project's stream 5,000 records long) and times, inside the page (bench/window_speed.js,
# through the desk's self-test operations): the first paint and the page ready after start, 100
# switches between the five main views, opening the long stream and scrolling it, typing 120
# characters in the composer. The settings alternate run by run on the same display; it prints each
# figure's median per setting and its ratio to the default engine's.
# Usage: bench/window_speed.sh [build/molvane] [runs] [setting...]
#   a setting is "default" or a list of NAME=VALUE words for the web process's environment joined by
#   commas, e.g. JSC_useDFGJIT=false (default: default JSC_useDFGJIT=false JSC_useJIT=false)
set -euo pipefail
exe=${1:-build/molvane}
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
settings=("$@")
[ ${#settings[@]} -gt 0 ] || settings=(default JSC_useDFGJIT=false JSC_useJIT=false)
here=$(cd "$(dirname "$0")/.." && pwd)
results=$(mktemp)
trap 'rm -f "$results"' EXIT

make_data() {  # $1: the data folder: config, the long stream, the operations
  python3 "$here/bench/room_config.py" "$here/web/e2e/fixture-config.json" "$1/config.json" en
  python3 - "$1" "$here/bench/window_speed.js" <<'PY'
import json, os, sys
data = sys.argv[1]
os.makedirs(os.path.join(data, "logs"), exist_ok=True)
with open(os.path.join(data, "logs", "p5.jsonl"), "w") as f:
    for i in range(5000):
        own = i % 5 == 0
        text = f"p5 record {i} " + "the checkout total is rounded now and the tests pass again " * (1 + i % 4)
        f.write(json.dumps({"id": 1000 + i, "ts": 1767603600000 + i * 1000, "team": "p5",
                            "agent": "you" if own else f"m{1 + i % 39}", "kind": "user" if own else "text",
                            "text": text, "data": {"to": "m1"} if own else None}) + "\n")
sections, name = {}, None
for line in open(sys.argv[2]):
    if line.startswith("//@ "):
        name = line[4:].strip()
        sections[name] = []
    elif name:
        sections[name].append(line)
with open(os.path.join(data, "ops.jsonl"), "w") as f:
    for name, body in sections.items():
        js = "(async () => {\n" + "".join(body) + "\n})()"
        f.write(json.dumps({"op": "dom", "js": js, "wait_s": 120}) + "\n")
PY
}

one_run() {  # $1: the setting; appends "setting figure value" lines to $results
  local setting=$1 data display xpid pid start env_words=()
  [ "$setting" = default ] || IFS=, read -ra env_words <<<"$setting"
  data=$(mktemp -d)
  make_data "$data"
  # A display number the server picks free itself: benchmarks run side by side must not share one.
  Xvfb -displayfd 3 -screen 0 1280x800x24 3>"$data/display" >/dev/null 2>&1 &
  xpid=$!
  for _ in $(seq 100); do [ -s "$data/display" ] && break; sleep 0.1; done
  display=:$(tr -dc 0-9 <"$data/display")
  start=$(date +%s%3N)
  env ${env_words[@]+"${env_words[@]}"} DISPLAY="$display" MOLVANE_DATA_DIR="$data" \
    MOLVANE_SELFTEST_OPS="$data/ops.jsonl" "$exe" >/dev/null 2>&1 &
  pid=$!
  local waited=0
  until grep -q '"op":"done"' "$data/ops.jsonl.out" 2>/dev/null || [ $waited -ge 3000 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
  python3 - "$data/ops.jsonl.out" "$setting" "$start" >>"$results" <<'PY' || echo "run failed: $setting" >&2
import json, statistics, sys
out, setting, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
steps = [json.loads(l) for l in open(out) if l.strip()]
r = [json.loads(s["result"]) for s in steps if s["op"] == "dom"]
if len(r) != 4 or any("error" in x for x in r):
    sys.exit(f"unexpected results: {steps}")
ready, switch, opened, typed = r
def put(name, value):
    print(setting, name, f"{value:.2f}")
if ready["paint"]:
    put("first_paint_ms", ready["paint"] - start)
if ready["loaded"]:
    put("scripts_run_ms", ready["loaded"] - start)
put("ready_ms" + ("_late" if ready["late"] else ""), ready["ready"] - start)
put("switch_median_ms", statistics.median(switch["times"]))
put("switch_p90_ms", sorted(switch["times"])[int(len(switch["times"]) * 0.9)])
put("switch_total_ms", sum(switch["times"]))
put("open_stream_ms", opened["open"])
put("scroll_step_median_ms", statistics.median(opened["steps"]))
put("scroll_total_ms", sum(opened["steps"]))
put("key_median_ms", statistics.median(typed["keys"]))
put("type_total_ms", sum(typed["keys"]))
PY
  rm -rf "$data"
}

# The settings alternate, each run starting one further along, so that a drift of the machine's load
# falls on all of them alike.
for run in $(seq "$runs"); do
  n=${#settings[@]}
  for i in $(seq 0 $((n - 1))); do one_run "${settings[$(((i + run) % n))]}"; done
done

python3 - "$results" "${settings[@]}" <<'PY'
import collections, statistics, sys
values = collections.defaultdict(list)
names = []
for line in open(sys.argv[1]):
    setting, name, value = line.split()
    values[setting, name].append(float(value))
    if name not in names: names.append(name)
settings = sys.argv[2:]
base = settings[0]
print(f"{'median (runs)':24}" + "".join(f"{s:>26}" for s in settings))
for name in names:
    row = f"{name:24}"
    b = statistics.median(values[base, name]) if values[base, name] else None
    for s in settings:
        v = values[s, name]
        if not v:
            row += f"{'-':>26}"
            continue
        m = statistics.median(v)
        cell = f"{m:.1f} ({len(v)})" + (f" {m / b:.2f}x" if b else "")
        row += f"{cell:>26}"
    print(row)
PY
