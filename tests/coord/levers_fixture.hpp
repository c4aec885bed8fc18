#pragma once
// The coordination fixture with a home folder of its own (outside the data directory) and a fake
// owner who answers tool approvals.
#include <stdlib.h>

#include <functional>
#include <string>

#include "coord_fixture.hpp"
#include "runner/approvals.hpp"

namespace molvane::coord::testing {

class LeversTest : public CoordTest {
 protected:
  void SetUp() override {
    CoordTest::SetUp();
    std::string tmpl = (fs::temp_directory_path() / "molvane-home-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home = fs::canonical(tmpl);
    const char* old = std::getenv("HOME");
    saved_home = old ? old : "";
    ::setenv("HOME", home.c_str(), 1);
    // The last step before an approval waits: the owner decides there and then.
    events->subscribe<runner::OwnerNotice>([this](app::AppState&, const runner::OwnerNotice&) {
      if (on_notice) on_notice();
      Json pending = runner::list_approvals(*state);
      if (pending.empty()) return;
      if (before_decision) before_decision();
      runner::decide_approval(*state, pending.back()["id"].get<std::string>(), decision, decision_note);
    });
  }
  void TearDown() override {
    ::setenv("HOME", saved_home.c_str(), 1);
    std::error_code ec;
    fs::remove_all(home, ec);
    CoordTest::TearDown();
  }

  fs::path home;
  std::string saved_home;
  std::string decision = "allow";
  std::string decision_note;
  std::function<void()> before_decision;  // what changes while the owner decides
  // Every notice to the owner; the last step before a question without a time limit waits.
  std::function<void()> on_notice;
};

}  // namespace molvane::coord::testing
