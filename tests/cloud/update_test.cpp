// Updates against an https stand-in with a certificate made by openssl and feeds signed by
// Debian's minisign; installs replace a copy of an executable in a temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "app/state.hpp"
#include "cloud/update.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fakes/update_server.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"

using namespace molvane;
using app::testing::error_of;
using test_support::ScopedEnv;
using test_support::UpdateServer;
namespace fs = std::filesystem;

namespace {

// A success reads as an empty text, so comparing with an expected error also fails when the call
// went through.
template <typename T>
std::string failure(const Result<T>& r) {
  return r ? "" : r.error();
}

using test_support::keys;
using test_support::signature_of;

class Updates : public test_support::TestCopy {
 protected:
  void SetUp() override {
    load_copy("molvane-update", clock);
    exe = dir / "bin" / "molvane";
    fs::create_directories(exe.parent_path());
    ASSERT_TRUE(write_file_atomic(exe, "old program"));
    fs::permissions(exe, fs::perms(0755));
    // The restart is replaced by a promise that takes the executable's path, so the test process
    // stays up. A promise can be set once, so one test may carry a single install through to its
    // restart.
    ASSERT_TRUE(state->commands.add(
        {"cloud", cloud::update_command_rows({.built_in = {.executable = exe.string()},
                                              .restart = [this](const std::string& e) { restarted.set_value(e); }})}));
    package = std::string(200 * 1024, 'x') + "new program";
  }
  Result<Json> run(std::string_view name) { return app::testing::call(*state, name, Json::object()); }
  // A feed offering `version` with the package's entry (signed over `signed_bytes`).
  std::string feed(const std::string& version, bool pub_date = true, bool with_linux = true,
                   const std::string& signed_bytes = "") {
    Json f = {{"version", version}, {"notes", "Thai notes"}, {"notes_en", "English notes"}};
    if (pub_date) f["pub_date"] = "2025-01-02T03:04:05Z";
    // Signing other bytes than the package gives a well-formed signature that does not fit the
    // download.
    const std::string sig = signature_of(signed_bytes.empty() ? package : signed_bytes);
    f["platforms"] = Json::object();
    // Without this entry the feed still offers the darwin one, so it is readable but has nothing
    // for this computer.
    if (with_linux) f["platforms"]["linux-x86_64"] = {{"url", site.url("/pkg")}, {"signature", sig}};
    f["platforms"]["darwin-aarch64"] = {{"url", site.url("/other")}, {"signature", sig}};
    return dump_compact(f);
  }
  std::string exe_text() { return read_file(exe).value_or("<missing>"); }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fs::path exe;
  std::string package;
  std::promise<std::string> restarted;
  UpdateServer site{(keys().dir / "tls.crt").string(), (keys().dir / "tls.key").string()};
  ScopedEnv url{"MOLVANE_UPDATE_URL", site.url("/updates/latest.json")};
  ScopedEnv key{"MOLVANE_UPDATE_KEY", keys().public_key};
  ScopedEnv ca{"SSL_CERT_FILE", (keys().dir / "tls.crt").string()};
};

TEST_F(Updates, CheckAnswersWhatTheFeedOffers) {
  site.set_feed(feed("0.95.0"));
  // The English notes are chosen over "notes", and the date is in Unix milliseconds:
  // 2025-01-02T03:04:05Z is 1735787045 seconds.
  EXPECT_EQ(dump_compact(*run("update_check")),
            R"({"current":"0.94.0","available":true,"version":"0.95.0","notes":"English notes","date":1735787045000})");
  site.set_feed(feed("0.95.0", false));
  EXPECT_TRUE((*run("update_check"))["date"].is_null());
  site.set_feed(feed("0.94.0"));
  EXPECT_EQ(dump_compact(*run("update_check")), R"({"current":"0.94.0","available":false})");
  EXPECT_EQ(error_of(run("update_install")), "You already have the latest version");
  // The feed itself still comes over https; the package address alone is changed, and that is
  // enough to refuse the install.
  std::string plain_package = replace_all(feed("0.95.0"), site.url("/pkg"), "http://127.0.0.1:1/pkg");
  site.set_feed(plain_package);
  EXPECT_TRUE(error_of(run("update_install")).starts_with("The update failed (the package address is not https"));
  site.set_feed(feed("0.95.0", true, false));
  EXPECT_TRUE(
      error_of(run("update_check")).starts_with("The new version is not available for this kind of computer yet ("));
}

TEST_F(Updates, TheFeedAddressOfATestCopyMustReadAndBeHttps) {
  {
    ScopedEnv bad{"MOLVANE_UPDATE_URL", "not a url"};
    EXPECT_TRUE(error_of(run("update_check")).starts_with("MOLVANE_UPDATE_URL: ")) << error_of(run("update_check"));
    EXPECT_TRUE(error_of(run("update_install")).starts_with("MOLVANE_UPDATE_URL: "));
  }
  {
    // With no feed address the check is answered as disabled, not as a failure, and an install
    // finds nothing newer.
    ScopedEnv none{"MOLVANE_UPDATE_URL", nullptr};
    EXPECT_EQ(dump_compact(*run("update_check")), R"({"current":"0.94.0","available":false,"disabled":true})");
    EXPECT_EQ(error_of(run("update_install")), "You already have the latest version");
  }
  ScopedEnv plain{"MOLVANE_UPDATE_URL", "http://127.0.0.1:1/updates/latest.json"};
  EXPECT_TRUE(error_of(run("update_check")).starts_with("The update failed (")) << error_of(run("update_check"));
  // A real copy reads none of the three and has no feed in this build.
  auto real = cloud::updater_settings(RunMode{}, {});
  ASSERT_TRUE(real);
  EXPECT_EQ(real->feed_url, "");
  EXPECT_EQ(real->public_key, "");
  EXPECT_EQ(real->ca_file, "");
}

// The feed signs "other bytes" while the site serves the real package, so the download completes
// and the check fails.
TEST_F(Updates, ABadSignatureInstallsNothing) {
  site.set_feed(feed("0.95.0", true, true, "other bytes"));
  site.set_package(package);
  EXPECT_TRUE(error_of(run("update_install"))
                  .starts_with("The update file failed its signature check, so it was not installed ("));
  EXPECT_EQ(exe_text(), "old program");
  EXPECT_FALSE(state->closing.load()) << "the members were not stopped";
  // The folder must list the executable and nothing else: no half-made new file and no copy of the
  // previous one.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(exe.parent_path()), fs::directory_iterator()),
            std::vector<fs::path>{exe});
  // The install event is sent before the signature check, so it is the last one seen here and no
  // restart follows.
  EXPECT_TRUE(recorder.payloads("update").back() == Json({{"state", "install"}}));
}

TEST_F(Updates, AGoodOneReplacesTheExecutableKeepingThePrevious) {
  site.set_feed(feed("0.95.0"));
  // A chunked answer carries no length, which makes the total in the download event null.
  site.set_package(package, UpdateServer::Package::chunked);
  auto answer = run("update_install");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "0.95.0");
  auto events = recorder.payloads("update");
  ASSERT_EQ(events.size(), 3u) << "the frozen clock lets only the first chunk report";
  EXPECT_EQ(events[0]["state"], "download");
  EXPECT_TRUE(events[0]["total"].is_null()) << "chunked, without a length";
  EXPECT_EQ(events[1], Json({{"state", "install"}}));
  EXPECT_EQ(events[2], Json({{"state", "restart"}, {"version", "0.95.0"}}));
  EXPECT_EQ(exe_text(), package);
  EXPECT_TRUE(state->closing.load()) << "the members were stopped first";
  EXPECT_EQ(read_file(fs::path(exe.string() + ".previous")).value_or(""), "old program");
  struct stat st{};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The new file must keep the mode the old one was given in SetUp, or it could not be started.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto restart = restarted.get_future();
  // The answer does not prove that the restart has run, so give it up to 30 seconds.
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(restart.get(), exe.string());
}

TEST_F(Updates, AnExecutableThatCannotBeReplacedStopsNothing) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package);
  // With its folder gone the executable cannot be replaced. That is found out before the download,
  // so the members keep running and the feed is the one address asked for.
  fs::remove_all(exe.parent_path());
  EXPECT_TRUE(error_of(run("update_install")).starts_with("Could not replace the current app."));
  EXPECT_FALSE(state->closing.load());
  EXPECT_EQ(site.requests(), std::vector<std::string>{"/updates/latest.json"}) << "nothing downloaded";
}

TEST_F(Updates, OneInstallAtATime) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package, UpdateServer::Package::slow);
  // The first install runs on its own thread. The loop below waits until it asks for the package,
  // so the second call comes while the slow download is under way.
  auto first = std::async(std::launch::async, [&] { return run("update_install"); });
  while (site.requests().empty() || site.requests().back() != "/pkg") std::this_thread::yield();
  EXPECT_EQ(error_of(run("update_install")), "An update is already in progress");
  // Waits for the first install to end. The next attempt then gets as far as the server, which
  // shows that the claim of an install in progress was given up.
  ASSERT_TRUE(first.get());
  site.set_package(package, UpdateServer::Package::missing);
  // Drops the events of the first install, so the check below sees those of the failed download
  // alone.
  recorder.clear();
  EXPECT_TRUE(error_of(run("update_install")).starts_with("Could not reach the update server."));
  EXPECT_TRUE(recorder.payloads("update").empty()) << "an error page is no download";
}

// The failure names the folder, not the executable, since the new file has to be written beside
// the old one.
TEST(Install, AFolderThatCannotBeWrittenIsAFileSystemFailure) {
  auto got = cloud::install_release({.executable = "/nonexistent/molvane/bin/molvane"}, {}, "bytes");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, cloud::UpdateFailureKind::file_system);
  EXPECT_TRUE(cloud::update_failure_text(got.error())
                  .starts_with("Could not replace the current app. Move Molvane into the Applications folder and try "
                               "again (/nonexistent/molvane/bin is not writable"));
}

TEST(Install, AnInstallCutOffLeavesNothingForTheNextStart) {
  const fs::path dir = app::testing::make_temp_dir("molvane-update-cut");
  ASSERT_TRUE(write_file_atomic(dir / "molvane", "program"));
  // An install writes to the name with ".new" first; a leftover means it was cut off before the
  // swap, so the program itself is still whole.
  ASSERT_TRUE(write_file_atomic(dir / "molvane.new", "half"));
  cloud::remove_cut_off_update({.executable = (dir / "molvane").string()});
  EXPECT_FALSE(fs::exists(dir / "molvane.new"));
  EXPECT_TRUE(fs::exists(dir / "molvane"));
  fs::remove_all(dir);
}

// The first call is due at once, even at the starting time. The next falls due at 5000 + 120 =
// 5120, so 5119 is one too early, and 5200 is just 80 ms after the last.
TEST(DownloadPacer, FirstChunkAlwaysThenEvery120ms) {
  cloud::DownloadPacer pacer(5000);
  EXPECT_TRUE(pacer.due(5000));
  EXPECT_FALSE(pacer.due(5119));
  EXPECT_TRUE(pacer.due(5120));
  EXPECT_FALSE(pacer.due(5200));
}

TEST(Minisign, ChecksTheKeyTheFileAndTheTrustedComment) {
  auto key = cloud::read_minisign_key(keys().public_key);
  ASSERT_TRUE(key) << key.error();
  std::string file;
  ASSERT_TRUE(base64_decode(signature_of("payload", "m1"), file));
  EXPECT_TRUE(cloud::verify_minisign(*key, file, "payload"));
  EXPECT_EQ(failure(cloud::verify_minisign(*key, file, "payloaD")), "the signature does not match the file");
  // One letter of the comment changes while the file's signature stays right, so the refusal has
  // to come from the second signature, which covers the comment.
  std::string forged = replace_all(file, "trusted comment: molvane test", "trusted comment: molvane tesT");
  EXPECT_EQ(failure(cloud::verify_minisign(*key, forged, "payload")), "the trusted comment's signature does not match");
  cloud::MinisignKey other = *key;
  // Flips one bit of the id and leaves the key bytes alone, so the mismatch is reported as another
  // key and not as a bad signature.
  other.key_id[0] ^= 1;
  EXPECT_EQ(failure(cloud::verify_minisign(other, file, "payload")), "signed with another key");
}

TEST(Versions, CompareSemantically) {
  EXPECT_EQ(cloud::compare_versions("0.95.0", "0.94.0"), 1);
  EXPECT_EQ(cloud::compare_versions("0.10.0", "0.9.9"), 1);
  // Numeric parts compare as numbers: 2 is below 11, although "11" sorts before "2" as text.
  EXPECT_EQ(cloud::compare_versions("1.0.0-beta.2", "1.0.0-beta.11"), -1);
  EXPECT_EQ(cloud::compare_versions("1.0.0-rc.1", "1.0.0"), -1);
  // Build metadata after the plus has no weight in the order.
  EXPECT_EQ(cloud::compare_versions("1.0.0+build", "1.0.0"), 0);
  // A version needs all three numbers; a shorter one gives no answer instead of being filled up
  // with zeros.
  EXPECT_EQ(cloud::compare_versions("1.0", "1.0.0"), std::nullopt);
  // 05:04:05 at two hours ahead is 03:04:05 in UTC, the same instant as in the feed. The fraction
  // .123 in the next case is dropped.
  EXPECT_EQ(cloud::rfc3339_ms("2025-01-02T05:04:05+02:00"), 1735787045000);
  EXPECT_EQ(cloud::rfc3339_ms("2025-01-02T03:04:05.123Z"), 1735787045000);
  EXPECT_EQ(cloud::rfc3339_ms("yesterday"), std::nullopt);
}

}  // namespace
