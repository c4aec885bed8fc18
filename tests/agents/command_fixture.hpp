/*
 * Gives each test a new temporary folder with a project folder inside, and removes both
 * afterwards. A test takes a member from member(), changes the fields it cares about and passes it
 * to input(), which adds the fixture's team, settings, servers and account. The result goes to a
 * back end's command builder, along with crew.
 */
#pragma once
// What the back ends' command-line tests share: a turn's records over a temporary data folder, and
// a host that answers nothing (no OpenRouter key, no kept Codex app server).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "agents/backend.hpp"
#include "agents/command.hpp"
#include "agents/temp_dir.hpp"
#include "config/config.hpp"

namespace molvane::agents::testing {

class CommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir();
    project = dir / "project";
    std::filesystem::create_directories(project);
  }
  void TearDown() override {
    // The error_code overload does not throw, so a folder that cannot be removed does not fail the
    // test.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  LaunchInput input(const config::Agent& m, bool resume = false) {
    return LaunchInput{.team = team,
                       .member = m,
                       .settings = settings,
                       .cwd = project.string(),
                       .message = "MSG",
                       .instructions = "SYS",
                       .mcp = mcp,
                       .account = account,
                       .resume = resume};
  }
  config::Agent member() {
    config::Agent m = config::default_agent();
    m.id = "m1";
    m.name = "Ann";
    return m;
  }
  DeskPlace place() const { return {.exe_path = "/bin/molvane", .data_dir = dir}; }

  std::filesystem::path dir;
  std::filesystem::path project;
  config::Team team = config::default_team();
  config::Settings settings;
  std::vector<config::McpServer> mcp;
  std::string account;
  // The order matters: the Gemini test expects the token as the second variable of the command.
  EnvPairs crew = {{"MOLVANE_PORT", "1"}, {"MOLVANE_TOKEN", "tok-secret-77"}, {"MOLVANE_TEAM", "t1"}};
  TurnHost host;
};

}  // namespace molvane::agents::testing
