// The real desk and the account server: signed commands without a sign-in send nothing, feedback
// goes with the version and the system, a refused token signs the owner out, and an address
// override that is neither local nor https keeps everything on this computer; a desk killed while a
// backup is out starts again signed in and backs up.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/utsname.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "fakes/account_server.hpp"
#include "support/desk_run.hpp"

using namespace molvane;
using molvane::testing::RunningDesk;

namespace fs = std::filesystem;

namespace {

// Starts the real desk program on a fresh folder and drives it through invoke, with a local
// account server that records requests and plays scripted answers. The tests compare three things:
// what the desk answers, what reached the server and what is left in the folder's files. Each test
// starts the desk twice on the same folder, so the second start sees only what the first one had
// written to disk.
fs::path new_desk_folder() {
  const fs::path dir = fs::temp_directory_path() / ("molvane-account-" + random_hex(6));
  fs::create_directories(dir);
  EXPECT_TRUE(write_file_atomic(dir / "config.json", R"({"teams":[],"settings":{"lang":"en"}})"));
  return dir;
}

// Folds the three outcomes into one string, so that a single comparison tells a missing answer, a
// success and an error text apart.
std::string error_of(const std::optional<Json>& answer) {
  if (!answer) return "<no answer>";
  return (*answer)["ok"] == true ? "<ok>" : (*answer)["error"].get<std::string>();
}

TEST(AccountDesk, TheDeskTalksToTheAccountServerOnlyWhenItMay) {
  const fs::path dir = new_desk_folder();
  test_support::AccountServer server;
  {
    // The trailing slashes must not end up in the request paths: the feedback is looked up below
    // under its plain path.
    RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_API_URL", server.url() + "//"}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    EXPECT_EQ(error_of(desk.invoke("account_verify_send", Json::object())), "You are not signed in");
    for (const char* id : {"a-b", ""})
      EXPECT_EQ(error_of(desk.invoke("account_revoke_device", {{"id", id}})), "Device not found") << id;
    // Checked before the feedback is sent, as that is the first command here that may reach the
    // server without a sign-in.
    EXPECT_TRUE(server.requests().empty());

    auto sent = desk.invoke("feedback_send", {{"text", "hi"}});
    ASSERT_TRUE(sent && (*sent)["ok"] == true) << error_of(sent);
    EXPECT_TRUE((*sent)["value"].is_null());
    auto feedback = server.requests("POST", "/api/v1/feedback");
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_EQ(feedback[0].header("User-Agent"), "Molvane/0.94.0");
    struct utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    // Compared as exact text, so the order of the keys counts too. The system is the kernel
    // release and the machine name as uname reports them.
    EXPECT_EQ(feedback[0].body,
              std::string(R"({"text":"hi","app_version":"0.94.0","os":"linux )") + u.release + " " + u.machine + "\"}");

    auto in = desk.invoke("account_login", {{"email", "owner@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(in && (*in)["ok"] == true) << error_of(in);
    EXPECT_EQ((*in)["value"]["signed_in"], true);
    // A 401 to any signed command stands for a token the server no longer takes; the rename only
    // serves to trigger it.
    server.script("PATCH", "/api/v1/me",
                  {.status = 401, .body = R"({"error":{"code":"unauthorized","message":"Session expired"}})"});
    EXPECT_EQ(error_of(desk.invoke("account_rename", {{"name", "New"}})), "Session expired");
    auto state = desk.invoke("account_state", Json::object());
    ASSERT_TRUE(state && (*state)["ok"] == true);
    EXPECT_EQ((*state)["value"]["signed_in"], false);
    // Signing out empties the email and drops the token, but the device key stays in its own file
    // under the owner's address.
    EXPECT_NE(read_file(dir / "member.json").value_or("").find("\"email\": \"\""), std::string::npos);
    EXPECT_EQ(read_file(dir / "device-keys.json").value_or(""), R"({"owner@example.com":"dk-1"})");
    EXPECT_EQ(read_file(dir / "secrets.json").value_or("").find("member-token"), std::string::npos);
    // Read after the commands above, so it covers the sign-in, the refusal and the sign-out. The
    // password is searched with its quotes, since two bare letters could turn up in other words.
    const std::string err = desk.stderr_text();
    for (const char* secret : {"tok-1", "dk-1", "\"pw\""}) EXPECT_EQ(err.find(secret), std::string::npos) << secret;
  }
  {
    // Plain http to another machine is not accepted as an override: the site stays empty and the
    // feedback fails as unreachable.
    RunningDesk desk(MOLVANE_BINARY, dir, {{"MOLVANE_API_URL", "http://192.0.2.1"}});
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    EXPECT_EQ(error_of(desk.invoke("feedback_send", {{"text", "hi"}})),
              "Could not reach the Molvane server. Check your internet connection and try again.");
    auto state = desk.invoke("account_state", Json::object());
    ASSERT_TRUE(state && (*state)["ok"] == true);
    EXPECT_EQ((*state)["value"]["site"], "");
  }
  fs::remove_all(dir);
}

TEST(AccountDesk, ADeskKilledWhileABackupIsOutStartsAgainSignedIn) {
  const fs::path dir = new_desk_folder();
  test_support::AccountServer server;
  const std::vector<EnvVar> env = {{"MOLVANE_API_URL", server.url()}};
  {
    RunningDesk desk(MOLVANE_BINARY, dir, env);
    ASSERT_TRUE(desk.ready()) << desk.stderr_text();
    auto in = desk.invoke("account_login", {{"email", "owner@example.com"}, {"password", "pw"}});
    ASSERT_TRUE(in && (*in)["ok"] == true) << error_of(in);
    // The held answer keeps the backup's write open, so the desk can be killed at exactly that
    // point.
    server.script("PUT", "/api/v1/docs/workspace", {.status = 200, .body = R"({"rev":1})", .held = true});
    // Taken before the backup starts, so that two more requests mean its read and its write have
    // both arrived.
    const size_t sent = server.requests().size();
    std::optional<Json> backup;
    // The invoke waits for the desk's answer, so it needs its own thread; the desk's death is what
    // lets the join below return.
    std::thread out([&] { backup = desk.invoke("cloud_backup", Json::object()); });
    EXPECT_TRUE(server.wait_for(sent + 2)) << "the read and the held write";
    // SIGKILL cannot be caught, so the desk gets no chance to save anything on its way out.
    ASSERT_EQ(::kill(desk.pid(), SIGKILL), 0);
    out.join();
    // Let go only once the desk is dead, so the answer cannot reach it.
    server.release();
  }
  RunningDesk desk(MOLVANE_BINARY, dir, env);
  ASSERT_TRUE(desk.ready()) << desk.stderr_text();
  auto state = desk.invoke("account_state", Json::object());
  ASSERT_TRUE(state && (*state)["ok"] == true);
  EXPECT_EQ((*state)["value"]["signed_in"], true);
  // A backup whose answer never came is not recorded as made, though the sign-in survived.
  EXPECT_EQ((*state)["value"]["backup_at"], 0);
  auto backup = desk.invoke("cloud_backup", Json::object());
  ASSERT_TRUE(backup && (*backup)["ok"] == true) << error_of(backup);
  EXPECT_NE((*backup)["value"]["backup_at"], 0);
  EXPECT_EQ((*backup)["value"]["backup_error"], "");
  fs::remove_all(dir);
}

}  // namespace
