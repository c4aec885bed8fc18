// An update of the real desk, run as a copy in a folder of its own: the signed package replaces the
// copy's three files, the desk leaves through its ordinary exit and the same process goes on as the new program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/update_server.hpp"
#include "support/desk_run.hpp"

using namespace molvane;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

TEST(UpdateDesk, TheInstalledProgramTakesOverAfterTheExit) {
  const fs::path dir = fs::temp_directory_path() / ("molvane-update-desk-" + random_hex(6));
  const fs::path bin = dir / "bin";
  fs::create_directories(dir / "data");
  fs::create_directories(bin);
  ASSERT_TRUE(write_file_atomic(dir / "data" / "config.json", R"({"teams":[],"settings":{"lang":"en"}})"));
  const fs::path built(MOLVANE_BINARY);
  test_support::copy_built_program(bin);
  // The new program: its modules are the built ones with a tail of their own, and its executable
  // only says that it ran, and as which process.
  const fs::path fresh = dir / "fresh";
  fs::create_directories(fresh);
  test_support::copy_built_program(fresh);
  const std::string program = "#!/bin/sh\necho \"$$ $#\" > " + (dir / "restarted").string() + "\n";
  ASSERT_TRUE(write_file_atomic(fresh / "molvane", program));
  for (const char* module : {"molvane-desk.so", "molvane-gtk.so"}) ASSERT_TRUE(append_line(fresh / module, "new"));
  const std::string package = test_support::program_package(fresh, "molvane molvane-desk.so molvane-gtk.so");
  auto& keys = test_support::keys();
  test_support::UpdateServer site((keys.dir / "tls.crt").string(), (keys.dir / "tls.key").string());
  site.set_feed(dump_compact(Json{
      {"version", "0.95.0"},
      {"platforms",
       {{"linux-x86_64", {{"url", site.url("/pkg")}, {"signature", test_support::signature_of(package, "desk")}}}}}}));
  site.set_package(package);
  {
    RunningDesk desk((bin / "molvane").string(), dir / "data",
                     {{"MOLVANE_UPDATE_URL", site.url("/updates/latest.json")},
                      {"MOLVANE_UPDATE_KEY", keys.public_key},
                      {"SSL_CERT_FILE", (keys.dir / "tls.crt").string()}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    const pid_t pid = desk.pid();
    // The install copies the whole built program (hundreds of MB with its debug information).
    auto answer = desk.invoke("update_install", Json::object(), std::chrono::seconds(90));
    ASSERT_TRUE(answer);
    EXPECT_EQ(dump_compact(*answer), R"({"ok":true,"value":"0.95.0"})");
    ASSERT_TRUE(desk.wait_ended()) << desk.stderr_text();
    EXPECT_EQ(read_file(dir / "restarted").value_or("<not run>"), std::to_string(pid) + " 0\n");
  }
  for (const char* name : {"molvane", "molvane-desk.so", "molvane-gtk.so"}) {
    EXPECT_TRUE(read_file(bin / name) == read_file(fresh / name)) << name << " is the new one";
    EXPECT_EQ(fs::file_size(bin / (std::string(name) + ".previous")), fs::file_size(built.parent_path() / name))
        << name;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
