#!/usr/bin/env bash
# The lock-scope check finds a guard whose scope writes a file or emits, passes one that copies
# under the lock and acts after it, and lets an explained scope through.
set -euo pipefail
check=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cat >"$tmp/ok.cpp" <<'CPP'
void save(AppState& state) {
  Json doc;
  {
    auto goals = state.goals.lock();
    doc = to_json(*goals);  // "write_json_file(" in a comment or text is no call
  }
  (void)write_json_file(path, doc);
  emit(state, "goals", doc);
}
CPP
"$check" "$tmp/ok.cpp" >/dev/null || { echo "FAIL: a copy under the lock was refused"; exit 1; }

cat >"$tmp/bad.cpp" <<'CPP'
void save(AppState& state) {
  auto goals = state.goals.lock();
  (void)write_json_file(path, to_json(*goals));
}
void tell(Mutex& m) {
  MutexLock g(m);
  if (ready) {
    emit(state, "x", Json());
  }
}
void later(Mutex& m) {
  MutexLock g(m);
  g.unlock();
  emit(state, "x", Json());
}
CPP
if out=$("$check" "$tmp/bad.cpp" 2>&1); then echo "FAIL: a write under a lock passed"; exit 1; fi
grep -q 'bad.cpp:2: lock held across write_json_file( (line 3)' <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }
grep -q 'bad.cpp:6: lock held across emit( (line 8)' <<<"$out" || { echo "FAIL: unexpected report: $out"; exit 1; }
grep -q 'bad.cpp:12' <<<"$out" && { echo "FAIL: a scope given up before the emit was reported: $out"; exit 1; }

cat >"$tmp/kept.cpp" <<'CPP'
void append(LogFile& file) {
  // lock-scope: the log's order is the file's order
  MutexLock g(file.lock);
  (void)write_all(file.fd, line);
}
CPP
"$check" "$tmp/kept.cpp" >/dev/null || { echo "FAIL: an explained scope was refused"; exit 1; }

# A digit separator is no character literal: the lines after it keep their numbers.
{ printf '%s\n' "constexpr int64_t wait_ms = 5'000;" "constexpr int64_t limit_ms = 10'000;"; cat "$tmp/kept.cpp"; } >"$tmp/digits.cpp"
"$check" "$tmp/digits.cpp" >/dev/null || { echo "FAIL: an explained scope after digit separators was refused"; exit 1; }
"$check" --all "$tmp/kept.cpp" | grep -q 'kept.cpp:3: explained' || { echo "FAIL: --all left out the explained scope"; exit 1; }
# The configuration lock is never held while another is taken: a guard, a with() function, a statement.
cat >"$tmp/config_ok.cpp" <<'CPP'
void look(AppState& state) {
  {
    auto cfg = state.config.lock();
    gather = cfg->settings.gather_secs;  // runs.lock() in a comment is none
  }
  auto runs = state_of(state).runs.lock();
  auto cfg = state.config.lock();
  std::string name = cfg->teams[0].name;
  cfg.unlock();
  auto q = queue.lock();
  int n = state.config.lock()->settings.n;
  state.config.with([&](const Config& c) { copy = c; });
  state.paused.with([&](auto& p) { p.clear(); });
}
CPP
"$check" "$tmp/config_ok.cpp" >/dev/null || { echo "FAIL: locks taken after the configuration's were refused"; exit 1; }
cat >"$tmp/config_bad.cpp" <<'CPP'
std::string list_team(AppState& state) {
  auto cfg = state.config.lock();
  const config::Team* team = find_team(cfg->teams, id);
  auto runs = state_of(state).runs.lock();
}
void seen(AppState& state) {
  state.config.with([&](const Config& c) {
    if (c.teams.empty()) {
      MutexLock g(mu);
    }
  });
}
void count(AppState& state) {
  int n = state.config.lock()->settings.n +
          state_of(state).limits.copy().size();
  auto cfg = s->config.lock();
  s->paused.with([](auto&) {});
}
void keep(AppState& state) {
  *state.config.lock() = merged(*state_of(state).runs.lock());
}
void facts(AppState& state) {
  auto cfg = facts_of(state).config.lock();
  auto runs = state_of(state).runs.lock();
}
CPP
if out=$("$check" "$tmp/config_bad.cpp" 2>&1); then echo "FAIL: a lock under the configuration lock passed"; exit 1; fi
for want in 'config_bad.cpp:2: configuration lock held while taking runs.lock() (line 4)' \
  'config_bad.cpp:7: configuration lock held while taking MutexLock g( (line 9)' \
  'config_bad.cpp:14: configuration lock held while taking limits.copy() (line 15)' \
  'config_bad.cpp:16: configuration lock held while taking paused.with( (line 17)' \
  'config_bad.cpp:20: configuration lock held while taking runs.lock() (line 20)' \
  'config_bad.cpp:23: configuration lock held while taking runs.lock() (line 24)'; do
  grep -qF "$want" <<<"$out" || { echo "FAIL: expected \"$want\", got: $out"; exit 1; }
done
# No explanation lets it through.
sed -i 's|^  auto cfg = state.config.lock();|  // lock-scope: planted\n&|' "$tmp/config_bad.cpp"
"$check" "$tmp/config_bad.cpp" >/dev/null 2>&1 && { echo "FAIL: an explained configuration scope passed"; exit 1; }
echo "lock-scope check: 5 passed, 0 failed"
