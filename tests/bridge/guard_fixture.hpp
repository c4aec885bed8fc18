#pragma once
// A small tree of real folders and links for the path rules, the shell analysis and the access
// guard: a project, a home folder, the temporary folder (TMPDIR points there), a place outside all
// of them and a data folder. Everything lies under one fresh folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bridge/tool_paths.hpp"
#include "core/files.hpp"
#include "support/env.hpp"

namespace molvane::bridge::testing {

namespace fs = std::filesystem;

class GuardTree : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "molvane-guard-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    base = fs::canonical(tmpl);
    proj = base / "proj";
    home = base / "home";
    tmp = base / "tmp";
    outside = base / "outside";
    data = base / "data";
    for (const auto& d : {proj / "src", proj / "sub", proj / ".git", proj / "node_modules" / ".bin", home / ".ssh", tmp,
                          outside / "deep", data})
      fs::create_directories(d);
    for (const auto& f : {proj / "gradlew", proj / "node_modules" / ".bin" / "vite", home / ".ssh" / "id_ed25519",
                          outside / "notes.txt", data / "config.json"})
      ASSERT_TRUE(write_file_atomic(f, "x"));
    // A link inside the project that leads out of it, and one that leads nowhere yet.
    fs::create_directory_symlink(outside / "deep", proj / "link");
    fs::create_symlink(outside / "new.txt", proj / "dangling");
    tmpdir.emplace("TMPDIR", tmp.string());
  }
  void TearDown() override {
    tmpdir.reset();
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  std::vector<fs::path> roots() const { return allowed_roots(proj.string(), ""); }

  fs::path base, proj, home, tmp, outside, data;
  std::optional<test_support::ScopedEnv> tmpdir;
};

}  // namespace molvane::bridge::testing
