#pragma once
// A test copy of the desk with the account commands and the account-server stand-in, its address
// given as a test copy gives it (with trailing slashes, which the desk drops). The areas above the
// account join their own rows and follow the session in their fixtures (space/, rooms/).
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/commands.hpp"
#include "fakes/account_server.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/test_copy.hpp"

namespace molvane::test_support {

// The account's rows and its answer to the session, as the desk joins them.
inline void join_account(app::AppState& state) {
  ASSERT_TRUE(commands_of(state).add({"account", account::command_rows()}));
  account::install_session(state);
}

class AccountCopy : public TestCopy {
 protected:
  void SetUp() override { load_account_copy(); }
  void load_account_copy(std::shared_ptr<Clock> clock = nullptr) {
    load_copy("molvane-account", clock);
    facts_of(*state).run_mode.api_url = server.url() + "//";
    join_areas(*state);
  }
  // A restart on the same folder, joined as at the start.
  void restart_account_copy(std::shared_ptr<Clock> clock = nullptr) {
    reload_copy(clock);
    facts_of(*state).run_mode.api_url = server.url() + "//";
    join_areas(*state);
  }
  // What a state of this copy joins: the account's rows and session, and an area's own above it.
  virtual void join_areas(app::AppState& s) { join_account(s); }
  Result<Json> run(std::string_view name, Json args = Json::object()) {
    return app::testing::call(*state, name, std::move(args));
  }
  void sign_in() {
    auto r = run("account_login", {{"email", "owner@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(r) << r.error();
  }
  std::string file(const char* name) {
    auto text = read_file(dir / name);
    return text ? *text : "<missing>";
  }

  AccountServer server;
};

}  // namespace molvane::test_support
