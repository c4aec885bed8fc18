/*
 * Checks that named secrets survive storing, replacing and deleting in both places a SecretStore
 * can keep them: a JSON file in the data directory, and the desktop keyring. The file tests share
 * a fixture that points the environment at a fresh directory, hands each test a store on it and
 * puts the environment back afterwards. They cover which place is chosen, what lands on disk, and
 * that content which cannot be read is left as it was. The keyring test runs in two passes: the
 * outer one starts this same program on a private bus, the inner one makes the checks, and the
 * exit status and output carry the verdict back.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "frame/i18n.hpp"
#include "frame/runmode.hpp"
#include "frame/secrets.hpp"

using namespace molvane;
namespace fs = std::filesystem;

namespace {

// No value removes the variable, while an empty text sets it to empty. The run mode tells these
// two apart, so they must not be merged.
void set_env(const char* name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

// Copies the text, since a later setenv or unsetenv may invalidate the pointer getenv returned.
std::optional<std::string> get_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

// A data directory of its own and file mode, restored afterwards.
class SecretsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_dir_ = get_env("MOLVANE_DATA_DIR");
    saved_real_ = get_env("MOLVANE_REAL_KEYCHAIN");
    // Only the name is made here, not the folder: a test that needs the folder beforehand creates
    // it, and the round trip relies on the first set doing so.
    dir_ = fs::temp_directory_path() / ("molvane-secrets-" + random_hex(6));
    set_env("MOLVANE_DATA_DIR", dir_.string());
    set_env("MOLVANE_REAL_KEYCHAIN", std::nullopt);
    apply_lang("en");
    store_ = SecretStore(dir_, SecretPlace::file);
  }
  void TearDown() override {
    set_env("MOLVANE_DATA_DIR", saved_dir_);
    set_env("MOLVANE_REAL_KEYCHAIN", saved_real_);
    std::error_code ec;
    // Gives the owner access again so the removal can go through. Errors are dropped because some
    // tests never create the folder.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir_, ec);
  }
  fs::path file() const { return dir_ / "secrets.json"; }
  // Only for a file known to exist and to parse: neither result is checked before it is
  // dereferenced.
  Json file_json() const { return *parse_json(*read_file(file())); }

  fs::path dir_;
  SecretStore store_;
  std::optional<std::string> saved_dir_, saved_real_;
};

}  // namespace

// The data directory variable alone selects the file; the keychain variable wins over it, and with
// neither set the keyring is used. The lambda reads the run mode anew on each call, so every
// change of the environment counts at once.
TEST_F(SecretsFile, PlaceFollowsTheRunMode) {
  auto place = [] { return read_run_mode().secret_place(); };
  EXPECT_EQ(place(), SecretPlace::file);
  set_env("MOLVANE_REAL_KEYCHAIN", "");
  EXPECT_EQ(place(), SecretPlace::keyring) << "an empty value counts as set";
  set_env("MOLVANE_REAL_KEYCHAIN", "1");
  EXPECT_EQ(place(), SecretPlace::keyring);
  set_env("MOLVANE_REAL_KEYCHAIN", std::nullopt);
  set_env("MOLVANE_DATA_DIR", std::nullopt);
  EXPECT_EQ(place(), SecretPlace::keyring);
  set_env("MOLVANE_DATA_DIR", "");
  EXPECT_EQ(place(), SecretPlace::file);
}

TEST_F(SecretsFile, RoundTripKeepsOthersAndDeletesByEmptyValue) {
  EXPECT_FALSE(store_.get("openrouter-key"));
  ASSERT_TRUE(store_.set("openrouter-key", "sk-or-1"));  // the data directory is created
  EXPECT_EQ(*read_file(file()), R"({"openrouter-key":"sk-or-1"})");
  EXPECT_EQ(store_.get("openrouter-key"), "sk-or-1");
  // Masked to all permission bits and compared for equality, so an extra group or other bit fails
  // as surely as a missing owner bit.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(dir_ / "secrets.json.tmp"));

  ASSERT_TRUE(store_.set("mcp-env:db", R"({"PASS":"รหัส ลับ 🔑"})"));
  ASSERT_TRUE(store_.set("openrouter-key", "sk-or-2"));
  EXPECT_EQ(store_.get("openrouter-key"), "sk-or-2");
  EXPECT_EQ(store_.get("mcp-env:db"), R"({"PASS":"รหัส ลับ 🔑"})");
  EXPECT_FALSE(store_.get("OPENROUTER-KEY")) << "names are compared exactly";
  // Three sets but two names: the second openrouter-key replaced the first.
  EXPECT_EQ(read_secrets_file(dir_).size(), 2u);

  ASSERT_TRUE(store_.set("openrouter-key", ""));
  EXPECT_FALSE(store_.get("openrouter-key"));
  EXPECT_EQ(file_json(), Json({{"mcp-env:db", R"({"PASS":"รหัส ลับ 🔑"})"}}));
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(SecretsFile, DeletingWhatWasNeverStoredStillWritesTheFile) {
  ASSERT_TRUE(store_.set("never", ""));
  EXPECT_EQ(*read_file(file()), "{}");
}

TEST_F(SecretsFile, ReadsAsEmptyWhenTheFileIsNotAnObjectOfTexts) {
  fs::create_directories(dir_);
  // One wrong member spoils the whole file: in the first case "a" holds a proper text, yet the
  // number beside it makes get find nothing. The last case is valid JSON in shape but carries a
  // byte that is not UTF-8.
  for (std::string bad : {R"({"a":"x","n":12})", "[]", "\"text\"", "{not json", "", "{\"a\":\"\xFF\"}"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(write_file_atomic(file(), bad));
    EXPECT_TRUE(read_secrets_file(dir_).empty());
    EXPECT_FALSE(store_.get("a"));
  }
}

TEST_F(SecretsFile, AnUnusableFileIsNeverClobbered) {
  fs::create_directories(dir_);
  // Such content reads as empty, so a set that simply built on what was read would wipe out
  // "keep". Deleting has to be refused for the same reason.
  for (std::string bad : {R"({"keep":"me","n":12})", "{\"keep\":\"me\"", "[\"keep\"]"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(write_file_atomic(file(), bad));
    auto r = store_.set("new", "value");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("secrets.json could not be read, so it was not overwritten:"), std::string::npos)
        << r.error();
    EXPECT_FALSE(store_.set("keep", ""));
    EXPECT_EQ(*read_file(file()), bad);
  }
}

TEST_F(SecretsFile, AnUnreadableFileIsNeverClobbered) {
  if (::geteuid() == 0) {
    // root reads a mode-0 file anyway; a folder in its place cannot be read by anyone.
    fs::create_directories(file());
    auto r = store_.set("new", "value");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(file()));
    return;
  }
  ASSERT_TRUE(store_.set("keep", "me"));
  fs::permissions(file(), fs::perms::none);
  EXPECT_FALSE(store_.get("keep"));
  auto r = store_.set("new", "value");
  ASSERT_FALSE(r);
  // Access has to come back before the old value can be read to prove it is still there.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(store_.get("keep"), "me");
  EXPECT_FALSE(store_.get("new"));
}

TEST_F(SecretsFile, WriteFailureGivesTheSystemText) {
  // A file where the data directory should be: the folder can't be made.
  fs::create_directories(dir_);
  ASSERT_TRUE(write_file_atomic(dir_ / "plain", "x"));
  SecretStore elsewhere(dir_ / "plain" / "data", SecretPlace::file);
  auto r = elsewhere.set("a", "b");
  ASSERT_FALSE(r);
  // Creating "data" below the regular file "plain" fails with ENOTDIR, and this is the system's
  // text for it.
  EXPECT_EQ(r.error(), "Not a directory");
}

TEST_F(SecretsFile, RefusesBytesThatAreNotText) {
  EXPECT_FALSE(store_.set("bad\xFF", "v"));
  // 0xC3 opens a two-byte UTF-8 sequence that never ends. Name and value are both checked before
  // anything is written, hence no file below.
  EXPECT_FALSE(store_.set("name", "\xC3"));
  EXPECT_FALSE(fs::exists(file()));
}

// All names share one file, so two overlapping sets could each write back a copy without the
// other's name. 8 threads with 10 names each must leave 80. A failed ASSERT in the lambda ends
// only that thread's loop; the count then shows the gap.
TEST_F(SecretsFile, ConcurrentSetsKeepEveryValue) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) ASSERT_TRUE(store_.set(fmt::format("k{}-{}", t, i), "v"));
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(read_secrets_file(dir_).size(), 80u);
}

// The keyring, through a private session bus and gnome-keyring-daemon. The test re-runs itself inside
// dbus-run-session with a throw-away home; without those programs it is skipped.
TEST(SecretsKeyring, RoundTripThroughSecretService) {
  // The inner pass, marked by a variable the outer command sets. It returns at its end, so it
  // never starts another pass.
  if (std::getenv("MOLVANE_KEYRING_TEST_INSIDE")) {
    ::unsetenv("MOLVANE_DATA_DIR");
    ::unsetenv("MOLVANE_REAL_KEYCHAIN");
    apply_lang("en");
    SecretStore keyring("/nonexistent-data-dir", read_run_mode().secret_place());
    ASSERT_EQ(keyring.place(), SecretPlace::keyring);
    EXPECT_FALSE(keyring.get("remote-key"));
    ASSERT_TRUE(keyring.set("remote-key", "a2V5IOC5hOC4l-C4og=="));
    EXPECT_EQ(keyring.get("remote-key"), "a2V5IOC5hOC4l-C4og==");
    ASSERT_TRUE(keyring.set("space-key", "คีย์ 🔑"));
    EXPECT_EQ(keyring.get("space-key"), "คีย์ 🔑");
    ASSERT_TRUE(keyring.set("remote-key", "second"));
    EXPECT_EQ(keyring.get("remote-key"), "second");

    // The entry as the desktop sees it: label and attributes.
    GError* error = nullptr;
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, (gpointer) "user", (gpointer) "remote-key");
    // Asks for all matches rather than the first, so the count of one below shows that the second
    // set replaced the entry instead of adding another.
    GList* items = secret_service_search_sync(
        nullptr, nullptr, attrs, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &error);
    g_hash_table_unref(attrs);
    // The message is evaluated only when the check fails, so the null error of a good search is
    // never dereferenced.
    ASSERT_EQ(error, nullptr) << error->message;
    ASSERT_EQ(g_list_length(items), 1u);
    auto* item = SECRET_ITEM(items->data);
    gchar* label = secret_item_get_label(item);
    EXPECT_STREQ(label, "remote-key.Molvane database");
    g_free(label);
    // The label, this table and the item list each belong to the caller and are released
    // separately.
    GHashTable* got = secret_item_get_attributes(item);
    EXPECT_STREQ((const char*)g_hash_table_lookup(got, "service"), "Molvane database");
    EXPECT_STREQ((const char*)g_hash_table_lookup(got, "user"), "remote-key");
    g_hash_table_unref(got);
    g_list_free_full(items, g_object_unref);

    // Both variables set: the keyring again, never the file.
    fs::path dir = fs::temp_directory_path() / ("molvane-keyring-" + random_hex(6));
    ::setenv("MOLVANE_DATA_DIR", dir.c_str(), 1);
    ::setenv("MOLVANE_REAL_KEYCHAIN", "1", 1);
    SecretStore both(dir, read_run_mode().secret_place());
    // Found through a store with another directory: keyring entries do not depend on the data
    // directory.
    EXPECT_EQ(both.get("space-key"), "คีย์ 🔑");
    ASSERT_TRUE(both.set("openrouter-key", "sk"));
    EXPECT_FALSE(fs::exists(dir / "secrets.json"));
    ::unsetenv("MOLVANE_DATA_DIR");

    ASSERT_TRUE(keyring.set("remote-key", ""));
    EXPECT_FALSE(keyring.get("remote-key"));
    EXPECT_TRUE(keyring.set("remote-key", "")) << "deleting a missing secret succeeds";
    EXPECT_TRUE(keyring.set("never-stored", ""));
    EXPECT_EQ(keyring.get("space-key"), "คีย์ 🔑");
    return;
  }

  if (std::system("command -v dbus-run-session >/dev/null 2>&1 && command -v gnome-keyring-daemon >/dev/null 2>&1") !=
      0)
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon is not installed";
  fs::path home = fs::temp_directory_path() / ("molvane-keyring-home-" + random_hex(6));
  fs::create_directories(home / "run");
  // The runtime directory must be open to its owner alone, as the XDG rules ask.
  fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::path self = fs::read_symlink("/proc/self/exe");
  // sh takes the argument after the script as $0, here the path of this test program. exec makes
  // the test's exit status the shell's own, and 77 is kept for a daemon that did not start. The
  // filter repeats this test's name, so rename both together.
  std::string inner =
      "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1 || exit 77; "
      "exec \"$0\" --gtest_filter=SecretsKeyring.RoundTripThroughSecretService";
  // The script and the paths stand inside single quotes, so none of them may contain one.
  std::string cmd = fmt::format(
      "cd '{0}' && env -u DBUS_SESSION_BUS_ADDRESS -u MOLVANE_DATA_DIR HOME='{0}' XDG_DATA_HOME='{0}/data' "
      "XDG_CONFIG_HOME='{0}/config' XDG_CACHE_HOME='{0}/cache' XDG_RUNTIME_DIR='{0}/run' "
      "MOLVANE_KEYRING_TEST_INSIDE=1 dbus-run-session -- sh -c '{1}' '{2}' 2>&1",
      home.string(), inner, self.string());
  std::string output;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) output.append(buf, n);
  // Called only after reading to the end of the output, so the child cannot block on a full pipe
  // while it is waited for.
  int status = ::pclose(p);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "gnome-keyring-daemon did not start: " << output;
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // passed.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
