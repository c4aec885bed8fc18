#pragma once
// The browser state with Design Mode's command rows, called as the page calls them, and no turn
// able to start when a message is sent.
#include "browser/designmode.hpp"
#include "browser_fixture.hpp"
#include "runner/seams.hpp"

namespace molvane::browser::testing {

class DesignTest : public BrowserTest {
 protected:
  void SetUp() override {
    BrowserTest::SetUp();
    facts_of(*state).runner_seams = std::make_shared<runner::Seams>();
    app::testing::add_rows(*state, design_mode_command_rows());
  }
  // A command of project "p".
  Result<Json> run(std::string_view name, Json args) {
    args["team"] = "p";
    return app::testing::call(*state, name, std::move(args));
  }
  std::vector<uint32_t> pick_ids() {
    std::vector<uint32_t> ids;
    for (const auto& p : run("design_mode_picks", Json::object()).value_or(Json::array())) ids.push_back(p["id"]);
    return ids;
  }
};

}  // namespace molvane::browser::testing
