// Updates against the HTTP client's fake standing in for the update site, with feeds signed by
// Debian's minisign; installs replace the program's files in a temporary folder. The real client's
// https rule and certificate file are checked against an https stand-in on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "app/commands.hpp"
#include "app/facts.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "fakes/update_server.hpp"
#include "frame/i18n.hpp"
#include "support/app_fixture.hpp"
#include "support/env.hpp"
#include "support/fake_http.hpp"
#include "support/manual_clock.hpp"
#include "support/test_copy.hpp"
#include "update/update.hpp"

using namespace molvane;
using app::testing::error_of;
using test_support::ScopedEnv;
using test_support::ScriptedHttpClient;
using test_support::UpdateServer;
namespace fs = std::filesystem;

namespace {

// Gives an empty text for a success, so comparing against an expected message also fails when the
// call wrongly succeeds.
template <typename T>
std::string failure(const Result<T>& r) {
  return r ? "" : r.error();
}

using test_support::keys;
using test_support::signature_of;

// The update site as the fake client answers for it: the feed at /updates/latest.json and one
// package at /pkg, which may be missing, sent without a length, or held until let go.
class FeedSite {
 public:
  enum class Package { plain, missing, chunked, held };

  // With an empty path this is just the 28-character prefix; requests() and answer() cut that many
  // characters off a full address to get its path.
  std::string url(const std::string& path) const { return "https://updates.molvane.test" + path; }
  // Drops any answer given through set_feed_answer(), because answer() prefers that one and would
  // otherwise go on hiding the new feed.
  void set_feed(std::string feed) {
    std::lock_guard g(mutex_);
    feed_ = std::move(feed);
    feed_answer_.reset();
  }
  // The feed's whole answer, whatever it holds.
  void set_feed_answer(HttpResponse answer) {
    // This answer stays in force, status and all, until the next set_feed().
    std::lock_guard g(mutex_);
    feed_answer_ = std::move(answer);
  }
  // Clears let_go_ as well, so a package set as held waits again even if an earlier one was
  // already let go.
  void set_package(std::string bytes, Package how = Package::plain) {
    std::lock_guard g(mutex_);
    package_ = std::move(bytes);
    how_ = how;
    let_go_ = false;
  }
  // A held package is answered.
  void let_go() {
    {
      // The flag changes under the mutex so that a request between testing it and falling asleep
      // cannot miss the wake-up. It stays set, so a request that comes after the call is not held
      // at all.
      std::lock_guard g(mutex_);
      let_go_ = true;
    }
    changed_.notify_all();
  }
  // The paths asked, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> paths;
    // Relies on each address asked being one of this site's: substr throws for an address shorter
    // than the prefix.
    for (const auto& r : http->requests()) paths.push_back(r.url.substr(url("").size()));
    return paths;
  }

  // The handler keeps a bare pointer to this site. A shared copy of the client keeps the client
  // alive but not the site, so nothing may send through it once the site is gone. The members
  // declared below are built by the time a first request can arrive.
  std::shared_ptr<ScriptedHttpClient> http =
      std::make_shared<ScriptedHttpClient>([this](const HttpRequest& r) { return answer(r); });

 private:
  // May run on another thread than the test, so it takes the mutex for the whole answer. A path
  // other than the feed's and /pkg, such as the /other of the darwin entry, gets the 404.
  Result<HttpResponse> answer(const HttpRequest& request) {
    std::unique_lock g(mutex_);
    const std::string path = request.url.substr(url("").size());
    if (path == "/updates/latest.json") {
      if (feed_answer_) return *feed_answer_;
      return HttpResponse{.status = 200, .headers = {{"content-type", "application/json"}}, .body = feed_};
    }
    if (path != "/pkg" || how_ == Package::missing)
      return HttpResponse{.status = 404, .headers = {{"content-length", "8"}}, .body = "not here"};
    // The wait gives the mutex up while it sleeps; without that, let_go() could never set the flag
    // and a second feed request would hang behind the held package.
    if (how_ == Package::held) changed_.wait(g, [&] { return let_go_; });
    HttpResponse out{.status = 200, .body = package_};
    // Leaving the length out is what makes the download's progress report a null total.
    if (how_ != Package::chunked) out.headers = {{"content-length", std::to_string(package_.size())}};
    return out;
  }

  // Guards the fields below, which the test's thread sets while a request on another thread may be
  // reading them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string feed_ = "{}";
  std::optional<HttpResponse> feed_answer_;
  std::string package_;
  Package how_ = Package::plain;
  bool let_go_ = false;
};

// Each test gets a state whose HTTP client, feed address and key are those of the fake site, and
// an installed program in dir/bin for the update commands to replace. The state and its workers
// reach into members of this class, and TestCopy::TearDown() stops and drops them before those
// members are destroyed.
class Updates : public test_support::TestCopy {
 protected:
  void SetUp() override {
    // Must come first: it creates dir and state, which the rest of the setup uses.
    load_copy("molvane-update", clock);
    facts_of(*state).http = site.http;
    facts_of(*state).run_mode.update_url = site.url("/updates/latest.json");
    facts_of(*state).run_mode.update_key = keys().public_key;
    exe = dir / "bin" / "molvane";
    fs::create_directories(exe.parent_path());
    for (const auto& [name, text] : old_program) {
      ASSERT_TRUE(write_file_atomic(exe.parent_path() / name, text));
      fs::permissions(exe.parent_path() / name, fs::perms(0755));
    }
    // The restart is only noted, so the test process is never replaced. A promise takes one value,
    // so a second restart within the same test would throw.
    ASSERT_TRUE(commands_of(*state).add(
        {"update", update::command_rows({.built_in = {.executable = exe.string()},
                                         .restart = [this](const std::string& e) { restarted.set_value(e); }})}));
    fresh = dir / "fresh";
    fs::create_directories(fresh);
    // The package is built from these files. A test that changes them has to build the package
    // again and then call feed() again, since the signature belongs to the exact bytes.
    for (const auto& [name, text] : new_program) ASSERT_TRUE(write_file_atomic(fresh / name, text));
    package = test_support::program_package(fresh, "molvane molvane-desk.so molvane-gtk.so");
  }
  Result<Json> run(std::string_view name) { return app::testing::call(*state, name, Json::object()); }
  // A feed offering `version` with the package's entry (signed over `signed_bytes`).
  std::string feed(const std::string& version, bool pub_date = true, bool with_linux = true,
                   const std::string& signed_bytes = "") {
    // Both notes are present so that a check shows which one the language picks; with English
    // texts it is notes_en.
    Json f = {{"version", version}, {"notes", "Thai notes"}, {"notes_en", "English notes"}};
    if (pub_date) f["pub_date"] = "2025-01-02T03:04:05Z";
    // Signs the package as it is at this moment, so feed() has to be called after the last change
    // to it. Empty signed_bytes stand for the package, so an empty file cannot be signed this way.
    const std::string sig = signature_of(signed_bytes.empty() ? package : signed_bytes);
    f["platforms"] = Json::object();
    if (with_linux) f["platforms"]["linux-x86_64"] = {{"url", site.url("/pkg")}, {"signature", sig}};
    // Stays in the feed even without the linux entry, so that case is a feed for other computers
    // only and not one with no platforms.
    f["platforms"]["darwin-aarch64"] = {{"url", site.url("/other")}, {"signature", sig}};
    return dump_compact(f);
  }
  std::string exe_text() { return read_file(exe).value_or("<missing>"); }
  // Every file beside the executable with its text.
  std::map<std::string, std::string> folder() {
    // The listing includes names that begin with a dot, so a leftover marker or half-written
    // package makes a comparison with the expected files fail.
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(exe.parent_path()))
      files[e.path().filename().string()] = read_file(e.path()).value_or("<unreadable>");
    return files;
  }

  const std::map<std::string, std::string> old_program = {
      {"molvane", "old program"}, {"molvane-desk.so", "old desk"}, {"molvane-gtk.so", "old gtk"}};
  const std::map<std::string, std::string> new_program = {{"molvane", std::string(200 * 1024, 'x') + "new program"},
                                                          {"molvane-desk.so", "new desk"},
                                                          {"molvane-gtk.so", "new gtk"}};

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  fs::path exe;
  fs::path fresh;  // the new program's files
  std::string package;
  std::promise<std::string> restarted;
  FeedSite site;
  // Set when the fixture is built, which is before SetUp() loads the state, so the variable is
  // already there for whatever reads it during loading.
  ScopedEnv ca{"SSL_CERT_FILE", (keys().dir / "tls.crt").string()};
};

TEST_F(Updates, CheckAnswersWhatTheFeedOffers) {
  site.set_feed(feed("0.95.0"));
  // Compared as whole text, so the fields and their order both count. The date is the feed's
  // 2025-01-02T03:04:05Z in milliseconds: 1735787045 seconds times 1000.
  EXPECT_EQ(dump_compact(*run("update_check")),
            R"({"current":"0.94.0","available":true,"version":"0.95.0","notes":"English notes","date":1735787045000})");
  site.set_feed(feed("0.95.0", false));
  EXPECT_TRUE((*run("update_check"))["date"].is_null());
  // The same version as the running one is no update, and the answer then carries neither version
  // nor notes.
  site.set_feed(feed("0.94.0"));
  EXPECT_EQ(dump_compact(*run("update_check")), R"({"current":"0.94.0","available":false})");
  EXPECT_EQ(error_of(run("update_install")), "You already have the latest version");
  // The signature covers the package's bytes and not its address, so it still fits; the refusal is
  // about the http scheme alone.
  std::string plain_package = replace_all(feed("0.95.0"), site.url("/pkg"), "http://127.0.0.1:1/pkg");
  site.set_feed(plain_package);
  EXPECT_TRUE(error_of(run("update_install")).starts_with("The update failed (the package address is not https"));
  site.set_feed(feed("0.95.0", true, false));
  EXPECT_TRUE(
      error_of(run("update_check")).starts_with("The new version is not available for this kind of computer yet ("));
}

TEST_F(Updates, TheFeedAddressOfATestCopyMustReadAndBeHttps) {
  facts_of(*state).run_mode.update_url = "not a url";
  EXPECT_TRUE(error_of(run("update_check")).starts_with("MOLVANE_UPDATE_URL: ")) << error_of(run("update_check"));
  EXPECT_TRUE(error_of(run("update_install")).starts_with("MOLVANE_UPDATE_URL: "));
  // Without an address updates are off: the check says so with "disabled", while an install gives
  // the same answer as for an up-to-date copy.
  facts_of(*state).run_mode.update_url.reset();
  EXPECT_EQ(dump_compact(*run("update_check")), R"({"current":"0.94.0","available":false,"disabled":true})");
  EXPECT_EQ(error_of(run("update_install")), "You already have the latest version");
  // This one reads as an address, so it gets past the MOLVANE_UPDATE_URL error above and is turned
  // down for not being https.
  facts_of(*state).run_mode.update_url = "http://127.0.0.1:1/updates/latest.json";
  EXPECT_TRUE(error_of(run("update_check")).starts_with("The update failed (")) << error_of(run("update_check"));
  // A real copy reads none of the three and has no feed in this build.
  auto real = update::updater_settings(RunMode{}, {});
  // SSL_CERT_FILE is set by the fixture at this point, so the empty ca_file below shows that the
  // variable was passed over and not merely absent.
  ASSERT_TRUE(real);
  EXPECT_EQ(real->feed_url, "");
  EXPECT_EQ(real->public_key, "");
  EXPECT_EQ(real->ca_file, "");
}

TEST_F(Updates, ABadSignatureInstallsNothing) {
  // The signature is well formed and made with the right key, only over other bytes, so the
  // refusal comes from comparing it with the package.
  site.set_feed(feed("0.95.0", true, true, "other bytes"));
  site.set_package(package);
  EXPECT_TRUE(error_of(run("update_install"))
                  .starts_with("The update file failed its signature check, so it was not installed ("));
  EXPECT_EQ(exe_text(), "old program");
  EXPECT_FALSE(facts_of(*state).closing.load()) << "the members were not stopped";
  EXPECT_EQ(folder(), old_program);
  // The install state is the last one announced: no restart follows a refused package.
  EXPECT_TRUE(recorder.payloads("update").back() == Json({{"state", "install"}}));
}

TEST_F(Updates, AGoodOneReplacesTheWholeProgramKeepingThePrevious) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package, FeedSite::Package::chunked);
  auto answer = run("update_install");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "0.95.0");
  auto events = recorder.payloads("update");
  ASSERT_EQ(events.size(), 3u);
  // The whole package is reported in a single step, with done equal to its size.
  EXPECT_EQ(events[0], Json({{"state", "download"}, {"done", package.size()}, {"total", nullptr}}))
      << "chunked, without a length";
  EXPECT_EQ(events[1], Json({{"state", "install"}}));
  EXPECT_EQ(events[2], Json({{"state", "restart"}, {"version", "0.95.0"}}));
  EXPECT_TRUE(facts_of(*state).closing.load()) << "the members were stopped first";
  std::map<std::string, std::string> expected = new_program;
  // Three new files and three old ones under .previous make six. The comparison is exact, so a
  // .new file or a marker left behind fails it.
  for (const auto& [name, text] : old_program) expected[name + ".previous"] = text;
  EXPECT_EQ(folder(), expected) << "nothing else is left beside the program";
  for (const auto& [name, text] : new_program) {
    struct stat st{};
    ASSERT_EQ(::stat((exe.parent_path() / name).c_str(), &st), 0);
    // The mask cuts off the file type bits and leaves the permissions; a program installed without
    // its execute bits could not be started again.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
  // The restart may come after the command has answered, hence the wait. One that came earlier is
  // not lost, since the promise keeps its value.
  auto restart = restarted.get_future();
  ASSERT_EQ(restart.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(restart.get(), exe.string());
}

TEST_F(Updates, AGzippedTarOfTheBuiltProgramInstallsAllThreeFiles) {
  // Overwrites the small files from SetUp(), so the package and then the feed have to be made
  // again, in that order.
  test_support::copy_built_program(fresh);
  package = test_support::program_package(fresh, "molvane molvane-desk.so molvane-gtk.so", true);
  // The first byte of every gzip stream, checked so that the test cannot pass on an uncompressed
  // tar.
  ASSERT_EQ(static_cast<unsigned char>(package.at(0)), 0x1f);
  site.set_feed(feed("0.95.0"));
  site.set_package(package);
  auto answer = run("update_install");
  ASSERT_TRUE(answer) << answer.error();
  for (const char* name : {"molvane", "molvane-desk.so", "molvane-gtk.so"}) {
    // Compared inside EXPECT_TRUE so that a mismatch does not print whole binaries.
    EXPECT_TRUE(read_file(exe.parent_path() / name) == read_file(fresh / name)) << name;
    EXPECT_EQ(read_file(exe.parent_path() / (std::string(name) + ".previous")).value_or(""), old_program.at(name));
  }
}

TEST_F(Updates, APackageOfAnythingButTheProgramIsRefusedWithNothingWritten) {
  ASSERT_TRUE(write_file_atomic(fresh / "notes.txt", "notes"));
  // Lies one level above fresh, so the name ../x in the second case leads to a real file that can
  // be packed.
  ASSERT_TRUE(write_file_atomic(dir / "x", "outside"));
  const fs::path linked = dir / "linked";
  fs::create_directories(linked);
  fs::copy_file(fresh / "molvane", linked / "molvane");
  fs::copy_file(fresh / "molvane-desk.so", linked / "molvane-desk.so");
  // The name is one the program has, so only the kind of the entry can give it away.
  fs::create_symlink(dir / "x", linked / "molvane-gtk.so");
  struct Case {
    fs::path from;
    std::string names;
    std::string why;
  };
  const Case cases[] = {
      {fresh, "molvane molvane-desk.so molvane-gtk.so notes.txt", "holds notes.txt, no file of the program"},
      {fresh, "molvane molvane-desk.so molvane-gtk.so ../x", "holds ../x, no file of the program"},
      {linked, "molvane molvane-desk.so molvane-gtk.so", "entry molvane-gtk.so is not a plain file"},
      {fresh, "molvane molvane-desk.so molvane-gtk.so molvane", "holds molvane twice"},
      {fresh, "molvane molvane-desk.so", "lacks molvane-gtk.so"},
  };
  // Every package here is correctly signed, so each refusal comes from its contents, although the
  // user sees the signature message. The cases share one state, which also shows that a refused
  // install does not block the next one.
  for (const auto& c : cases) {
    package = test_support::program_package(c.from, c.names);
    site.set_feed(feed("0.95.0"));
    site.set_package(package);
    EXPECT_EQ(error_of(run("update_install")),
              "The update file failed its signature check, so it was not installed (the package " + c.why + ")")
        << c.names;
    EXPECT_EQ(folder(), old_program) << c.names;
    EXPECT_FALSE(facts_of(*state).closing.load()) << c.names;
  }
}

TEST_F(Updates, AnExecutableThatCannotBeReplacedStopsNothing) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package);
  // Takes away the folder the new files would be written to. The feed is still read, but the
  // install gives up before it asks for the package.
  fs::remove_all(exe.parent_path());
  EXPECT_TRUE(error_of(run("update_install")).starts_with("Could not replace the current app."));
  EXPECT_FALSE(facts_of(*state).closing.load());
  EXPECT_EQ(site.requests(), std::vector<std::string>{"/updates/latest.json"}) << "nothing downloaded";
}

TEST_F(Updates, OneInstallAtATime) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package, FeedSite::Package::missing);
  // A failed install has to free the guard again, or the held one below would be told that an
  // update is already in progress.
  EXPECT_TRUE(error_of(run("update_install")).starts_with("Could not reach the update server."));
  EXPECT_TRUE(recorder.payloads("update").empty()) << "an error page is no download";
  site.set_package(package, FeedSite::Package::held);
  // Two requests have been made so far, the feed and the missing package. The loop below waits for
  // four, which means the first install has reached its held package.
  const size_t asked = site.requests().size();
  auto first = std::async(std::launch::async, [&] { return run("update_install"); });
  while (site.requests().size() < asked + 2) std::this_thread::yield();
  // Must not be an ASSERT: returning here would destroy the future, which waits for its thread,
  // while the package is still held and nobody lets it go.
  EXPECT_EQ(error_of(run("update_install")), "An update is already in progress");
  site.let_go();
  ASSERT_TRUE(first.get());
  // Until the restart: a second install would keep the new program as the previous one.
  EXPECT_EQ(error_of(run("update_install")), "An update is already in progress");
  EXPECT_EQ(read_file(exe.parent_path() / "molvane.previous").value_or(""), "old program");
}

TEST_F(Updates, TheFeedAndThePackageAreAskedHttpsOnlyWithinTheirLimits) {
  site.set_feed(feed("0.95.0"));
  site.set_package(package);
  ASSERT_TRUE(run("update_install"));
  auto sent = site.http->requests();
  // An ASSERT because the loop uses the same index for wants, which has just two entries.
  ASSERT_EQ(sent.size(), 2u) << "the feed, then the package";
  struct Want {
    std::string path;
    int64_t timeout_ms;
    size_t max_body_bytes;
  };
  // The feed gets 20 seconds and 1 MiB, the package 15 minutes (900,000 ms) and 1 GiB. The rows
  // stand in the order the requests are made.
  const Want wants[] = {{"/updates/latest.json", 20'000, size_t{1} << 20}, {"/pkg", 900'000, size_t{1} << 30}};
  for (size_t i = 0; i < sent.size(); ++i) {
    const HttpRequest& r = sent[i];
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.url, site.url(wants[i].path));
    EXPECT_EQ(r.timeout_ms, wants[i].timeout_ms) << r.url;
    EXPECT_EQ(r.max_body_bytes, wants[i].max_body_bytes) << r.url;
    EXPECT_EQ(r.redirects, HttpRequest::Redirects::https_only) << r.url;
    EXPECT_EQ(r.ca_file, (keys().dir / "tls.crt").string()) << "SSL_CERT_FILE of the test copy";
    EXPECT_TRUE(r.stop.stop_possible()) << "the desk's stop ends a download";
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"User-Agent", "Molvane updater"}}));
    // Only the package is received through a chunk callback, which the feed request does without.
    EXPECT_EQ(static_cast<bool>(r.on_chunk), wants[i].path == "/pkg") << r.url;
  }
}

TEST_F(Updates, AnAnswerThatIsNoFeedIsANetworkFailure) {
  struct Case {
    HttpResponse answer;
    std::string detail;
  };
  // One row for each stage an answer can fail at: cut off at the size limit, a bad status, JSON
  // that is not an object, and an object without a version.
  const Case cases[] = {
      {{.status = 200, .body = std::string(1 << 20, ' '), .truncated = true}, "the answer is larger than expected"},
      {{.status = 500, .body = "busy"}, "the server answered 500"},
      {{.status = 200, .body = "[1, 2]"}, "the feed is not a release document"},
      {{.status = 200, .body = R"({"notes":"none"})"}, "the feed names no version"},
  };
  for (const auto& c : cases) {
    site.set_feed_answer(c.answer);
    EXPECT_EQ(error_of(run("update_check")),
              "Could not reach the update server. Check your internet connection and try again (" + c.detail + ")");
  }
  // A failure of the connection itself, with no answer at all. The state holds its own pointer to
  // the client, so it has to be given the new one too.
  site.http = std::make_shared<ScriptedHttpClient>(
      [](const HttpRequest&) -> Result<HttpResponse> { return fail("Could not connect to server"); });
  facts_of(*state).http = site.http;
  EXPECT_EQ(error_of(run("update_check")),
            "Could not reach the update server. Check your internet connection and try again (Could not connect to "
            "server)");
}

// The real client: only a test copy's settings name a certificate file, and it must not take one
// from the environment on its own.
TEST(Feed, TheStandInIsTrustedOnlyThroughTheGivenCertificateFile) {
  UpdateServer site{(keys().dir / "tls.crt").string(), (keys().dir / "tls.key").string()};
  site.set_feed(R"({"version":"0.95.0","platforms":{"linux-x86_64":{"url":"https://127.0.0.1:1/pkg"}}})");
  ScopedEnv ca{"SSL_CERT_FILE", (keys().dir / "tls.crt").string()};
  ScopedEnv dir{"SSL_CERT_DIR", keys().dir.string()};
  ScopedEnv curl_ca{"CURL_CA_BUNDLE", (keys().dir / "tls.crt").string()};
  CurlHttpClient http;
  auto untrusted = update::check_feed(http, {.feed_url = site.url("/updates/latest.json")}, "0.94.0");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().kind, update::UpdateFailureKind::network);
  // The connection is dropped during the TLS handshake, before any request is sent.
  EXPECT_TRUE(site.requests().empty());
  // Same server, same environment and same client; the only difference is ca_file, so that alone
  // explains the success. The feed's entry has no signature, which a check does not need.
  auto trusted = update::check_feed(
      http, {.feed_url = site.url("/updates/latest.json"), .ca_file = (keys().dir / "tls.crt").string()}, "0.94.0");
  ASSERT_TRUE(trusted) << trusted.error().detail;
  ASSERT_TRUE(std::holds_alternative<update::Release>(*trusted));
  EXPECT_EQ(std::get<update::Release>(*trusted).version, "0.95.0");
  EXPECT_EQ(site.requests(), std::vector<std::string>{"/updates/latest.json"});
}

TEST(Install, AFolderThatCannotBeWrittenIsAFileSystemFailure) {
  // There is no fixture here to choose the language, and the message below is compared in English.
  apply_lang("en");
  // The release is empty and the bytes are no package, yet the error is about the folder: whether
  // it can be written is settled before the signature is looked at.
  auto got = update::install_release({.executable = "/nonexistent/molvane/bin/molvane"}, {}, "bytes");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, update::UpdateFailureKind::file_system);
  EXPECT_TRUE(update::update_failure_text(got.error())
                  .starts_with("Could not replace the current app. Move Molvane into the Applications folder and try "
                               "again (/nonexistent/molvane/bin is not writable"));
}

TEST(Install, AnInstallCutOffLeavesNothingForTheNextStart) {
  const fs::path dir = app::testing::make_temp_dir("molvane-update-cut");
  ASSERT_TRUE(write_file_atomic(dir / "molvane", "program"));
  // There is no marker beside it, so the file counts as an unfinished write and is removed, not
  // installed.
  ASSERT_TRUE(write_file_atomic(dir / "molvane.new", "half"));
  update::finish_cut_off_update({.executable = (dir / "molvane").string()});
  EXPECT_FALSE(fs::exists(dir / "molvane.new"));
  EXPECT_TRUE(fs::exists(dir / "molvane"));
  fs::remove_all(dir);
}

// A folder as an install cut off after the desk module was renamed in leaves it: the other two
// new files waiting, with or without the marker of a complete set.
TEST(Install, TheNextStartFinishesACompleteSetAndRemovesAnyOther) {
  struct Case {
    const char* what;
    bool marker;
    std::string waiting_program;  // molvane.new as found
    bool rolled_forward;
  };
  const std::string new_exe = "new program";
  const Case cases[] = {
      {"complete set", true, new_exe, true},
      {"no marker", false, new_exe, false},
      {"a new file that is not the one written", true, "other program", false},
  };
  for (const auto& c : cases) {
    const fs::path dir = app::testing::make_temp_dir("molvane-update-cut");
    // ASSERT_TRUE returns from the function it stands in, so a failed write leaves only this
    // lambda and the test goes on.
    auto put = [&](const std::string& name, const std::string& text) {
      ASSERT_TRUE(write_file_atomic(dir / name, text));
    };
    put("molvane", "old program");
    // The desk module is already swapped, with its old text under .previous; the other module and
    // the program still wait under .new.
    put("molvane-desk.so", "new desk");
    put("molvane-desk.so.previous", "old desk");
    put("molvane-gtk.so", "old gtk");
    put("molvane-gtk.so.new", "new gtk");
    put("molvane.new", c.waiting_program);
    put(".molvane-update.new", "the package");
    // One line for each file: the SHA-256 in hex, two spaces, the name. In the third case the hash
    // is that of "new program" while molvane.new holds "other program", so the set does not count
    // as complete.
    if (c.marker)
      put(".molvane-update.ready", sha256_hex("new desk") + "  molvane-desk.so\n" + sha256_hex("new gtk") +
                                       "  molvane-gtk.so\n" + sha256_hex(new_exe) + "  molvane\n");
    update::finish_cut_off_update({.executable = (dir / "molvane").string()});
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(dir))
      files[e.path().filename().string()] = read_file(e.path()).value_or("");
    // What every case ends with at least: the waiting files, the package and the marker are gone,
    // and the desk module that was already in place stays with its previous one.
    std::map<std::string, std::string> expected = {{"molvane", "old program"},
                                                   {"molvane-desk.so", "new desk"},
                                                   {"molvane-desk.so.previous", "old desk"},
                                                   {"molvane-gtk.so", "old gtk"}};
    // For a complete set the two remaining files go in as well, each keeping its old text under
    // .previous.
    if (c.rolled_forward) {
      expected["molvane"] = new_exe;
      expected["molvane.previous"] = "old program";
      expected["molvane-gtk.so"] = "new gtk";
      expected["molvane-gtk.so.previous"] = "old gtk";
    }
    EXPECT_EQ(files, expected) << c.what;
    fs::remove_all(dir);
  }
}

TEST(Install, AFailureAfterTheModulesWentInPutsTheOldOnesBack) {
  const fs::path dir = app::testing::make_temp_dir("molvane-update-undo");
  const fs::path bin = dir / "bin", fresh = dir / "fresh";
  // The package and its signature are good, so the install gets as far as replacing files and
  // fails only at the program.
  fs::create_directories(bin / "molvane");  // an executable that cannot be kept as the previous one
  fs::create_directories(fresh);
  for (const char* name : {"molvane-desk.so", "molvane-gtk.so"}) {
    ASSERT_TRUE(write_file_atomic(bin / name, std::string("old ") + name));
    ASSERT_TRUE(write_file_atomic(fresh / name, std::string("new ") + name));
  }
  ASSERT_TRUE(write_file_atomic(fresh / "molvane", "new program"));
  const std::string package = test_support::program_package(fresh, "molvane molvane-desk.so molvane-gtk.so");
  update::Release release;
  release.signature = signature_of(package, "undo");
  auto got = update::install_release({.public_key = keys().public_key, .executable = (bin / "molvane").string()},
                                     release, package);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, update::UpdateFailureKind::file_system) << got.error().detail;
  std::map<std::string, std::string> files;
  for (const auto& e : fs::directory_iterator(bin))
    files[e.path().filename().string()] = fs::is_directory(e.path()) ? "<folder>" : read_file(e.path()).value_or("");
  // The old modules are back under their own names, with no .previous or .new file left over from
  // the attempt.
  EXPECT_EQ(files, (std::map<std::string, std::string>{{"molvane", "<folder>"},
                                                       {"molvane-desk.so", "old molvane-desk.so"},
                                                       {"molvane-gtk.so", "old molvane-gtk.so"}}));
  fs::remove_all(dir);
}

TEST(Install, TheNextStartNeverRemovesThroughALink) {
  const fs::path dir = app::testing::make_temp_dir("molvane-update-link");
  fs::create_directories(dir / "bin");
  ASSERT_TRUE(write_file_atomic(dir / "bin" / "molvane", "program"));
  ASSERT_TRUE(write_file_atomic(dir / "outside", "kept"));
  // Both names the clean-up deals with are links to a file outside the folder. Only that file's
  // text and the program are checked, not what becomes of the links.
  fs::create_symlink(dir / "outside", dir / "bin" / "molvane.new");
  fs::create_symlink(dir / "outside", dir / "bin" / ".molvane-update.ready");
  update::finish_cut_off_update({.executable = (dir / "bin" / "molvane").string()});
  EXPECT_EQ(read_file(dir / "outside").value_or(""), "kept");
  EXPECT_EQ(read_file(dir / "bin" / "molvane").value_or(""), "program");
  fs::remove_all(dir);
}

TEST(DownloadPacer, FirstChunkAlwaysThenEvery120ms) {
  // The pacer starts at 5000, yet a chunk at that same moment is due. 5119 is 119 ms later and
  // refused; 5120 makes 120 and is due, so a refused call does not restart the wait. 5200 is only
  // 80 ms after that.
  update::DownloadPacer pacer(5000);
  EXPECT_TRUE(pacer.due(5000));
  EXPECT_FALSE(pacer.due(5119));
  EXPECT_TRUE(pacer.due(5120));
  EXPECT_FALSE(pacer.due(5200));
}

TEST(Minisign, ChecksTheKeyTheFileAndTheTrustedComment) {
  auto key = update::read_minisign_key(keys().public_key);
  ASSERT_TRUE(key) << key.error();
  std::string file;
  // The feed carries the whole minisign file in base64, so it is decoded before it can be checked
  // or altered.
  ASSERT_TRUE(base64_decode(signature_of("payload", "m1"), file));
  EXPECT_TRUE(update::verify_minisign(*key, file, "payload"));
  EXPECT_EQ(failure(update::verify_minisign(*key, file, "payloaD")), "the signature does not match the file");
  // The trusted comment has a signature of its own. The payload is untouched here, so its
  // signature still holds and the check gets as far as the comment.
  std::string forged = replace_all(file, "trusted comment: molvane test", "trusted comment: molvane tesT");
  EXPECT_EQ(failure(update::verify_minisign(*key, forged, "payload")),
            "the trusted comment's signature does not match");
  update::MinisignKey other = *key;
  // Flips one bit of the id in a copy and leaves the key itself alone, so the message shows that
  // the ids are compared and not only the signature.
  other.key_id[0] ^= 1;
  EXPECT_EQ(failure(update::verify_minisign(other, file, "payload")), "signed with another key");
}

TEST(Versions, CompareSemantically) {
  EXPECT_EQ(update::compare_versions("0.95.0", "0.94.0"), 1);
  // Parts compare as numbers: 10 is above 9, though as text "10" would sort first. The same holds
  // for beta.2 and beta.11 below.
  EXPECT_EQ(update::compare_versions("0.10.0", "0.9.9"), 1);
  EXPECT_EQ(update::compare_versions("1.0.0-beta.2", "1.0.0-beta.11"), -1);
  // A pre-release comes before its release, while build data after a plus sign does not count.
  EXPECT_EQ(update::compare_versions("1.0.0-rc.1", "1.0.0"), -1);
  EXPECT_EQ(update::compare_versions("1.0.0+build", "1.0.0"), 0);
  // Two parts are no version, which gives no answer instead of counting as equal.
  EXPECT_EQ(update::compare_versions("1.0", "1.0.0"), std::nullopt);
  // 05:04:05 at two hours ahead is 03:04:05 UTC, the same moment as in the feed above. The next
  // line shows that a fraction of a second is dropped.
  EXPECT_EQ(update::rfc3339_ms("2025-01-02T05:04:05+02:00"), 1735787045000);
  EXPECT_EQ(update::rfc3339_ms("2025-01-02T03:04:05.123Z"), 1735787045000);
  EXPECT_EQ(update::rfc3339_ms("yesterday"), std::nullopt);
}

}  // namespace
