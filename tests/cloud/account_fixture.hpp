#pragma once
// A test copy of the desk with the account commands and the account-server stand-in, its address
// given as a test copy gives it (with trailing slashes, which the desk drops).
#include <gtest/gtest.h>

#include "cloud/commands.hpp"
#include "fakes/account_server.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/test_copy.hpp"

namespace molvane::test_support {

class AccountCopy : public TestCopy {
 protected:
  void SetUp() override { load_account_copy(); }
  void load_account_copy(std::shared_ptr<Clock> clock = nullptr) {
    load_copy("molvane-account", clock);
    ASSERT_TRUE(state->commands.add({"cloud", cloud::command_rows()}));
  }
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
  ScopedEnv api{"MOLVANE_API_URL", server.url() + "//"};
};

}  // namespace molvane::test_support
