// The registry of kept browsers: the idle reaper on a manual clock, closing by key and by project,
// holders that outlive their key, and the clean-up of an earlier run's profiles.
#include "browser_fixture.hpp"
#include "core/crypto.hpp"

namespace molvane::browser::testing {
namespace {

class Sessions : public BrowserTest {
 protected:
  Sessions() { manual = std::make_shared<ManualClock>(); }

  // A registered session without a browser, whose profile folder shows when it is shut down.
  fs::path add(const std::string& key, int64_t last_used) {
    BrowserSession s;
    s.profile_dir = dir / "run" / ("cdp-" + random_hex(4));
    fs::create_directories(s.profile_dir);
    s.cdp.last_used_ms = last_used;
    auto& b = state_of(*state);
    MutexLock registry(b.sessions_lock);
    b.sessions[key] = std::make_shared<SessionHolder>(std::move(s));
    return b.sessions[key]->session.profile_dir;
  }
  std::vector<std::string> keys() {
    auto& b = state_of(*state);
    MutexLock registry(b.sessions_lock);
    std::vector<std::string> out;
    for (const auto& [k, v] : b.sessions) out.push_back(k);
    return out;
  }
  std::shared_ptr<SessionHolder> holder(const std::string& key) {
    auto& b = state_of(*state);
    MutexLock registry(b.sessions_lock);
    return b.sessions.at(key);
  }
};

TEST_F(Sessions, IdleMoreThan600SecondsIsReapedAndBusyOnesWait) {
  const int64_t t0 = manual->monotonic_ms();
  const fs::path idle = add("p/a", t0);
  add("p/b", t0);
  auto busy = holder("p/b");
  busy->lock.lock();
  manual->set(t0 + 600'000);
  reap_idle_browsers(*state);
  EXPECT_EQ(keys(), (std::vector<std::string>{"p/a", "p/b"}));
  EXPECT_TRUE(fs::exists(idle));
  manual->set(t0 + 601'000);
  reap_idle_browsers(*state);
  EXPECT_EQ(keys(), (std::vector<std::string>{"p/b"})) << "the busy one is skipped, however old";
  EXPECT_FALSE(fs::exists(idle)) << "a reaped session is shut down";
  busy->lock.unlock();
  reap_idle_browsers(*state);
  EXPECT_TRUE(keys().empty()) << "a later pass takes it";
}

TEST_F(Sessions, TheReaperLooksEveryMinuteOfTheStatesClock) {
  const int64_t t0 = manual->monotonic_ms();
  add("p/a", t0);
  int waits = 0, reaped_after = 0;
  std::stop_source stop;
  manual->on_wait = [&](int64_t) {
    ++waits;
    if (keys().empty() && !reaped_after) reaped_after = waits - 1;
    if (reaped_after || waits > 30) stop.request_stop();
  };
  idle_browser_reaper(*state, stop.get_token());
  // The tenth look is at exactly 600 s, the eleventh past it.
  EXPECT_EQ(reaped_after, 11);
  EXPECT_TRUE(keys().empty());
}

TEST_F(Sessions, ClosingByKeyAndByProjectTouchesOnlyThoseSessions) {
  add("ab/x", 0);
  add("abc/y", 0);
  add("ab/z", 0);
  close_browser_session(*state, "ab/none");
  EXPECT_EQ(keys().size(), 3u);
  close_team_browsers(*state, "ab");
  EXPECT_EQ(keys(), (std::vector<std::string>{"abc/y"}));
  close_browser_session(*state, "abc/y");
  EXPECT_TRUE(keys().empty());
}

TEST_F(Sessions, ASessionClosedWhileHeldIsShutDownWhenItsHolderLetsGo) {
  const fs::path profile = add("p/a", 0);
  auto h = holder("p/a");
  h->lock.lock();
  {
    HeldSession held(*state, "p/a", std::move(h));
    close_browser_session(*state, "p/a");
    EXPECT_TRUE(keys().empty());
    EXPECT_TRUE(fs::exists(profile)) << "the holder still works on it";
    held->last_good_url = "http://localhost/";
  }
  EXPECT_FALSE(fs::exists(profile));
}

// The browsers of a crashed run were its children and are ended with the others it left; their
// profiles go, whatever is in them, and the other folders of "run" stay.
TEST_F(Sessions, LeftoverProfilesAreRemovedOthersStay) {
  const fs::path run = dir / "run";
  fs::create_directories(run / "cdp-1234abcd" / "Default");
  ASSERT_TRUE(write_file_atomic(run / "cdp-1234abcd" / "DevToolsActivePort", "9\n/devtools/browser/abc\n"));
  fs::create_directories(run / "cdp-0badf00d");
  fs::create_directories(run / "keep");
  fs::create_directories(run / "browser-00000000");
  close_leftover_browsers(dir);
  EXPECT_TRUE(run_entries("cdp-").empty());
  EXPECT_TRUE(fs::exists(run / "keep"));
  EXPECT_TRUE(fs::exists(run / "browser-00000000"));
  close_leftover_browsers(dir / "nowhere");  // a data folder without "run" is left alone
}

}  // namespace
}  // namespace molvane::browser::testing
