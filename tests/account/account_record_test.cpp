// The account record: member.json's exact text, the device keys beside it, the bookkeeping of a
// sign-in, the local sign-out and the description of this computer.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <functional>
#include <thread>
#include <vector>

#include "account/account.hpp"
#include "account/account_fixture.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "support/fake_launcher.hpp"

using namespace molvane;

namespace {

class AccountRecord : public test_support::AccountCopy {};

TEST_F(AccountRecord, MemberJsonHoldsTheNineFieldsInOrder) {
  account::Member m{.email = "a@b.c",
                    .name = "Ann",
                    .user_id = "u1",
                    .session_id = "s1",
                    .auto_backup = true,
                    .backup_at = 1700000000123,
                    .backup_error = "",
                    .verified = false,
                    .mail = true};
  account::save_member(*state, m);
  // An exact comparison: two spaces of indent, the fields in this order, no line break at the end,
  // and the millisecond time, which is too large for 32 bits, written as a whole number.
  EXPECT_EQ(file("member.json"),
            "{\n  \"email\": \"a@b.c\",\n  \"name\": \"Ann\",\n  \"user_id\": \"u1\",\n  \"session_id\": \"s1\",\n"
            "  \"auto_backup\": true,\n  \"backup_at\": 1700000000123,\n  \"backup_error\": \"\",\n"
            "  \"verified\": false,\n  \"mail\": true\n}");
  EXPECT_FALSE(std::filesystem::exists(dir / "member.json.tmp"));
  auto events = recorder.payloads("member");
  ASSERT_EQ(events.size(), 1u);
  // The record has an email, yet signed_in is false, because a stored token is needed for it as
  // well.
  EXPECT_EQ(events[0]["signed_in"], false) << "no token stored";

  // Fields missing from the file take their defaults and an unknown one is ignored. The broken
  // file further down gives an empty record instead of an error.
  ASSERT_TRUE(write_file_atomic(dir / "member.json", R"({"email":"x@y.z","extra":1})"));
  account::Member read = account::load_member(dir);
  EXPECT_EQ(read.email, "x@y.z");
  EXPECT_FALSE(read.auto_backup);
  EXPECT_EQ(read.backup_at, 0u);
  ASSERT_TRUE(write_file_atomic(dir / "member.json", "{broken"));
  EXPECT_EQ(account::load_member(dir).email, "");
}

TEST_F(AccountRecord, TheStateOfANewInstallation) {
  // The site shows the address without the two slashes the fixture adds, so this text also checks
  // that they are dropped.
  Json s = account::account_state_json(*state, account::load_member(dir));
  EXPECT_EQ(dump_compact(s),
            R"({"signed_in":false,"email":"","name":"","auto_backup":false,"backup_at":0,"backup_error":"",)"
            R"("verified":false,"mail":false,"site":")" +
                server.url() + R"(","backup_every_min":60})");
}

// Only a plain file of the account's own is read: a link out, a pipe (which would hold the reader
// for ever) or a huge file at either name reads as no record, and the next write replaces it.
TEST_F(AccountRecord, OnlyAPlainFileIsTheRecord) {
  const std::filesystem::path outside = dir.parent_path() / ("outside-" + dir.filename().string());
  ASSERT_TRUE(write_file_atomic(outside, R"({"email":"elsewhere@example.com","x@y.z":"dk-out"})"));
  const std::function<void(const std::filesystem::path&)> cases[] = {
      [&](const std::filesystem::path& at) { std::filesystem::create_symlink(outside, at); },
      [&](const std::filesystem::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
      [&](const std::filesystem::path& at) {
        // Valid JSON with 2,097,152 bytes of padding, so if it reads as no record, that is due to
        // its size and not to its syntax.
        ASSERT_TRUE(
            write_file_atomic(at, R"({"email":"big@example.com","pad":")" + std::string(2u << 20, 'x') + "\"}"));
      },
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    for (const char* name : {"member.json", "device-keys.json"}) {
      // The name must be free, since making a link or a pipe fails on an existing one, and the
      // sign-in of the round before has left regular files here.
      std::filesystem::remove(dir / name);
      cases[i](dir / name);
    }
    EXPECT_EQ(account::load_member(dir).email, "") << i;
    EXPECT_EQ(account::load_device_keys(dir), Json::object()) << i;
    sign_in();
    // symlink_status does not follow links. A plain status check would also accept a link that
    // leads to a regular file.
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(dir / "member.json"))) << i;
    EXPECT_EQ(account::load_member(dir).email, "owner@example.com") << i;
    // Just the key of this sign-in: nothing was carried over from what stood at the name before.
    EXPECT_EQ(account::load_device_keys(dir).size(), 1u) << i;
  }
  // The sign-in replaced the link itself and did not write through it, so the file it pointed to
  // is unchanged.
  EXPECT_EQ(read_file(outside).value_or(""), R"({"email":"elsewhere@example.com","x@y.z":"dk-out"})");
  std::filesystem::remove(outside);
}

TEST_F(AccountRecord, ASignInStoresTheTokenTheDeviceKeyAndTheRecord) {
  // The spaces and capitals in the email are there for the device key, which is stored under the
  // trimmed, lower-case address.
  const Json answer = {{"token", "t1"},
                       {"session_id", "s9"},
                       {"device_key", "dk"},
                       {"user", {{"id", "u"}, {"email", "  Ann@Example.COM "}, {"name", "Ann"}, {"verified", true}}}};
  auto m = account::store_sign_in(*state, answer);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(facts_of(*state).secrets.get("member-token"), "t1");
  EXPECT_EQ(file("device-keys.json"), R"({"ann@example.com":"dk"})");
  struct stat st{};
  ASSERT_EQ(::stat((dir / "device-keys.json").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(m->session_id, "s9");
  // The answer says nothing of backups; the sign-in itself turns them on.
  EXPECT_TRUE(m->auto_backup);
  EXPECT_TRUE(m->verified);
  EXPECT_FALSE(m->mail) << "no verify in the answer: the stored mail stays";
  EXPECT_EQ(account::account_state_json(*state, *m)["signed_in"], true);

  // No token: nothing changes.
  const std::string before = file("member.json");
  // The token is checked before anything is written, so the earlier record and the earlier token
  // t1 both survive the failure.
  EXPECT_EQ(app::testing::error_of(account::store_sign_in(*state, Json{{"user", answer["user"]}})),
            "The server did not send the sign-in details");
  EXPECT_EQ(file("member.json"), before);
  EXPECT_EQ(facts_of(*state).secrets.get("member-token"), "t1");

  // A token without a user: stored, but nobody counts as signed in.
  auto bare = account::store_sign_in(*state, Json{{"token", "t2"}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(account::account_state_json(*state, *bare)["signed_in"], false);

  account::sign_out_local(*state);
  // The device key outlives the sign-out, so a later login with the same address can send it
  // again.
  EXPECT_EQ(file("device-keys.json"), R"({"ann@example.com":"dk"})");
  EXPECT_FALSE(facts_of(*state).secrets.get("member-token"));
}

TEST_F(AccountRecord, TheDeviceIsNamedByHostnameWithinTenSeconds) {
  auto launcher = std::make_shared<molvane::testing::FakeLauncher>();
  facts_of(*state).launcher = launcher;
  std::vector<uint64_t> deadlines;
  std::string printed;
  // The callback holds printed by reference, so each row of the loop below sets what the next run
  // answers. The text "late" is not printed; it makes the run fail as timed out.
  launcher->on_run("hostname", {}, [&](const RunOptions& o) -> RunResult {
    deadlines.push_back(o.deadline_s);
    if (printed == "late") return molvane::testing::FakeLauncher::failed(RunFailure::timed_out, "ended");
    return molvane::testing::FakeLauncher::exited(0, printed);
  });
  struct Case {
    std::string printed;
    std::string lang;
    std::string device;
  };
  const std::string long_name(120, 'h');
  // Empty output and a timeout both fall back to the word for a computer in the current language.
  // A name of 120 letters is cut to 100, followed by an ellipsis.
  for (const auto& c : {Case{"desk-1\n", "en", "desk-1"}, Case{"", "en", "Computer"}, Case{"", "th", "คอมพิวเตอร์"},
                        Case{"late", "en", "Computer"}, Case{long_name, "en", std::string(100, 'h') + "…"}}) {
    printed = c.printed;
    apply_lang(c.lang);
    // The device already in the body is overwritten, not kept.
    Json body = {{"email", "e"}, {"device", "old"}};
    account::device_info(*state, body);
    EXPECT_EQ(body["device"], c.device) << c.printed;
    EXPECT_EQ(body["app_version"], "0.94.0");
  }
  // The language is set without reference to this desk's state, so it is put back for the tests
  // that follow.
  apply_lang("en");
  for (uint64_t d : deadlines) EXPECT_EQ(d, 10u);
}

TEST_F(AccountRecord, TheSystemIsDescribedFromUname) {
  struct utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(account::os_description(), std::string("linux ") + u.release + " " + u.machine);
}

}  // namespace

// Sign-ins of two other accounts at the same moment: whichever lands last, the record and the token
// name the same account.
TEST_F(AccountRecord, TwoSignInsAtOnceLeaveTheRecordAndTheTokenAgreeing) {
  // Token and user id are built from the same name, so a matching pair can be told from a mixed
  // one.
  const auto answer = [](const std::string& who) {
    return Json{{"token", "t-" + who}, {"user", {{"id", who}, {"email", who + "@example.com"}}}};
  };
  // A single round could miss a bad interleaving of the two threads, so the race is run forty
  // times.
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(account::store_sign_in(*state, answer("a")));
    std::vector<std::thread> both;
    // The name is captured by value, because the loop variable moves on while the thread may still
    // be starting.
    for (const char* who : {"b", "c"})
      both.emplace_back([&, who] { (void)account::store_sign_in(*state, answer(who)); });
    for (auto& t : both) t.join();
    // Either account may win. If one thread's record were left with the other's token, the id
    // would be "b" while the token was "t-c", and the comparison would fail.
    const std::string id = account::load_member(dir).user_id;
    ASSERT_EQ(facts_of(*state).secrets.get("member-token"), "t-" + id) << "round " << round;
  }
}
