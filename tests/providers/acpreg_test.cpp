// The ACP Registry commands against a scripted HTTPS client and real tar archives: the listing,
// npx and binary installs, digests, hostile archives, removal and the kept copy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/commands.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "frame/i18n.hpp"
#include "frame/paths.hpp"
#include "providers/acpreg.hpp"
#include "providers/tables.hpp"
#include "support/app_fixture.hpp"
#include "support/fake_http.hpp"
#include "support/manual_clock.hpp"

using namespace molvane;
using namespace molvane::providers;
using molvane::app::testing::call;
using molvane::app::testing::error_of;
namespace fs = std::filesystem;

namespace {

// Makes an upper-case digest, to show that the comparison ignores case. The cast to unsigned char
// is needed because toupper is undefined for negative values.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Runs the registry commands on a state whose HTTP client answers from `registry` and `files`. The
// client reads both at request time, so a test changes an answer by assigning to them. The state
// keeps its own copy of the registry document, however, so a test that edits `registry` after a
// fetch must reset that copy or the commands go on seeing the old one.
class AcpRegistry : public molvane::app::testing::DataDir {
 protected:
  void SetUp() override {
    DataDir::SetUp();
    apply_lang("en");
    work = dir / "work";
    fs::create_directories(work);
    http = std::make_shared<test_support::ScriptedHttpClient>([this](const HttpRequest& r) -> Result<HttpResponse> {
      if (r.url.ends_with("/registry/v1/latest/registry.json"))
        return HttpResponse{.status = 200, .body = dump_compact(registry)};
      // An address no test has registered gets a 404, so an unexpected download fails and does not
      // reach the network.
      auto it = files.find(r.url);
      if (it == files.end()) return HttpResponse{.status = 404, .body = "nope"};
      return HttpResponse{.status = 200, .body = it->second};
    });
    // The client and clock are handed over at load, so both must exist before this call.
    auto s = app::load_app_state(dir, {.emitter = recorder.emitter(), .clock = clock, .http = http});
    ASSERT_TRUE(s.has_value());
    state = *s;
    app::testing::add_rows(*state, acpreg_command_rows());
  }

  // A tar.gz made by the real tar of what `make` leaves in a fresh folder; `extra` goes before the
  // names (for -P and friends).
  std::string archive(const std::string& name, const std::string& shell) {
    // Each archive has a source folder of its own, so names must differ within a test. The shell
    // text has to leave its result there as out.tgz.
    fs::path src = work / (name + "-src");
    fs::create_directories(src);
    std::string cmd = "cd '" + src.string() + "' && " + shell;
    // A failed command is only recorded and the run goes on; the returned bytes are then empty.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto bytes = read_file(src / "out.tgz");
    EXPECT_TRUE(bytes.has_value());
    return bytes ? *bytes : std::string();
  }

  // The entry is keyed by this computer's platform, so it matches wherever the test runs. It also
  // offers npx, which shows that a fitting binary is preferred. The number in `args` and the one
  // in `env` are there to be dropped, as only strings are accepted.
  Json binary_entry(const std::string& id, const std::string& url, const std::string& sha, const std::string& cmd) {
    Json bin = Json::object(
        {{"archive", url}, {"sha256", sha}, {"cmd", cmd}, {"args", {"--acp", 3}}, {"env", {{"K", "v"}, {"N", 1}}}});
    return Json::object(
        {{"id", id},
         {"name", "Agent " + id},
         {"version", "1.2.0"},
         {"distribution", {{"binary", {{std::string(acp_binary_platform()), bin}}}, {"npx", {{"package", "x"}}}}}});
  }

  // Lists relative paths in sorted order, because directory iteration has no fixed order. A root
  // that does not exist gives an empty list, so "nothing was left" can be checked whether or not
  // the folder was made.
  std::vector<std::string> files_under(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    // The error_code forms keep a missing folder from throwing; the loop ends at the first error.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path work;
  Json registry = Json::object({{"agents", Json::array()}});
  std::map<std::string, std::string> files;
  // Time moves only when a test advances it, which makes the expiry of the kept copy exact.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1'700'000'000'000);
  std::shared_ptr<test_support::ScriptedHttpClient> http;
  std::shared_ptr<app::AppState> state;
};

TEST_F(AcpRegistry, ListsEveryAgentWithItsWay) {
  fs::path bin = work / "bin";
  fs::create_directories(bin);
  // One entry for each outcome: npx; a binary for another system only, so uvx is taken; no way at
  // all; and an entry without id or distribution, which is still listed.
  registry["agents"] = Json::parse(R"([
    {"id":"n","name":"N","distribution":{"npx":{"package":"@x/n"}}},
    {"id":"u","distribution":{"binary":{"other-os":{"archive":"https://a"}},"uvx":{"package":"u-agent"}}},
    {"id":"z","distribution":{}},
    {"name":"no id"}
  ])");
  // The folder searched is still empty, so the npx agent is reported as needing node.
  auto listed = acp_registry_listing(registry, {config::Installed{.id = "n", .version = "0.3"}}, bin.string());
  ASSERT_EQ(listed.size(), 4u);
  // The whole text is compared, which fixes the key order and shows that absent fields are written
  // as null and not left out.
  EXPECT_EQ(dump_compact(listed[0]),
            R"({"id":"n","name":"N","version":null,"description":null,"website":null,"repository":null,"license":null,)"
            R"("icon":null,"way":"npx","needs":"node","source":"npm: @x/n","installed":"0.3"})");
  EXPECT_EQ(listed[1]["way"], "uvx");
  EXPECT_EQ(listed[1]["needs"], "uv");
  EXPECT_EQ(listed[1]["source"], "PyPI: u-agent");
  // No usable way gives an empty `way`, and the need is then the platform and not a tool to
  // install.
  EXPECT_EQ(listed[2]["way"], "");
  EXPECT_EQ(listed[2]["needs"], "platform");
  EXPECT_EQ(listed[3]["installed"], nullptr);
  // Once npx is found in a folder of the path, here the second one, nothing more is needed.
  ASSERT_TRUE(write_file_atomic(bin / "npx", "#!/bin/sh\n"));
  EXPECT_EQ(acp_registry_listing(registry, {}, "/nowhere:" + bin.string())[0]["needs"], "");

  // Through the command, the document is fetched once and kept for six hours.
  EXPECT_EQ(call(*state, "acp_registry")->size(), 4u);
  EXPECT_EQ(call(*state, "acp_registry")->size(), 4u);
  EXPECT_EQ(http->requests().size(), 1u);
  EXPECT_EQ(http->requests()[0].url, "https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json");
  // Advancing by exactly the keep time is already enough to make the copy stale, so the boundary
  // counts as expired.
  clock->advance(acp_registry_keep_ms);
  (void)call(*state, "acp_registry");
  EXPECT_EQ(http->requests().size(), 2u);
}

TEST_F(AcpRegistry, AddressOverrideOnlyInATestCopy) {
  // The two modes differ only in the data folder: the address alone is ignored, and takes effect
  // once a data folder of its own marks the run as a test copy.
  RunMode plain{.acp_registry_url = "http://127.0.0.1:9/registry.json"};
  RunMode test_copy = plain;
  test_copy.data_dir = dir.string();
  for (auto [mode, url] :
       {std::pair{plain, std::string("https://cdn.agentclientprotocol.com/registry/v1/latest/registry.json")},
        std::pair{test_copy, std::string("http://127.0.0.1:9/registry.json")}}) {
    // A new state for each mode starts without a kept document, so both really send a request.
    auto s =
        app::load_app_state(dir, {.emitter = {}, .clock = clock, .launcher = nullptr, .http = http, .run_mode = mode});
    ASSERT_TRUE(s.has_value());
    (void)get_acp_registry(**s);
    EXPECT_EQ(http->requests().back().url, url);
  }
}

TEST_F(AcpRegistry, NpxInstallIsTheLastEntry) {
  // Agent "a" mixes numbers into its arguments and environment, and "b" has neither a name nor a
  // package.
  registry["agents"] = Json::parse(R"([
    {"id":"a","name":"A","version":"1","website":"https://a","distribution":{"npx":{"package":"@a/acp","args":["--acp",1,"x"],"env":{"B":"2","A":"1","C":3}}}},
    {"id":"b","distribution":{"uvx":{"args":["serve"]}}}
  ])");
  // "b" is installed before "a" and again after it, to show that a repeat moves the entry to the
  // end.
  ASSERT_TRUE(call(*state, "acp_install", {{"id", "b"}}));
  auto a = call(*state, "acp_install", {{"id", "a"}});
  ASSERT_TRUE(a) << a.error();
  // The package follows "-y", which keeps npx from asking, and the agent's own arguments come
  // last. The numbers 1 and 3 are gone.
  EXPECT_EQ(dump_compact(*a),
            R"({"id":"a","name":"A","version":"1","command":"npx","args":["-y","@a/acp","--acp","x"],)"
            R"("env":{"A":"1","B":"2"},"website":"https://a"})");
  ASSERT_TRUE(call(*state, "acp_install", {{"id", "b"}}));
  auto agents = facts_of(*state).config.lock()->settings.acp_agents;
  // Three installs leave two entries, because installing an id again replaces its earlier entry.
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].id, "a");
  EXPECT_EQ(agents[1].command, "uvx");
  // A missing package becomes an empty first argument, and a missing name falls back to the id.
  EXPECT_EQ(agents[1].args, (std::vector<std::string>{"", "serve"}));
  EXPECT_EQ(agents[1].name, "b");
  EXPECT_NE(read(dir / "config.json").find("\"acp_agents\""), std::string::npos);

  EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", "zz"}})), "That agent is not in the ACP Registry");
  registry["agents"].push_back(Json::parse(R"({"id":"none","distribution":{"binary":{}}})"));
  // Without this reset the kept document, which lacks "none", would answer with the error for an
  // unknown agent.
  providers::tables_of(*state).acp_registry.lock()->reset();
  EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", "none"}})),
            "This agent is not available for this kind of computer");
}

TEST_F(AcpRegistry, BinaryInstallChecksAndUnpacks) {
  std::string good = archive("good",
                             "mkdir -p pkg/bin && printf '#!/bin/sh\\necho hi\\n' > pkg/bin/agent && "
                             "chmod +x pkg/bin/agent && tar -czf out.tgz pkg");
  // The query after the file name must not hide that this is a .tgz.
  std::string url = "https://dl.example/agent.tgz?token=1";
  files[url] = good;
  registry["agents"] = Json::array({binary_entry("bin-agent", url, upper(sha256_hex(good)), "./pkg/bin/agent")});
  auto r = call(*state, "acp_install", {{"id", "bin-agent"}});
  ASSERT_TRUE(r) << r.error();
  // Dots in the version become underscores in the folder name: 1.2.0 is unpacked into 1_2_0.
  fs::path version = dir / "acp" / "bin-agent" / "1_2_0";
  // The leading "./" of the command is dropped when it is joined to the version folder.
  EXPECT_EQ((*r)["command"], path_text(version / "pkg/bin/agent"));
  EXPECT_EQ(dump_compact((*r)["args"]), R"(["--acp"])");
  EXPECT_EQ(dump_compact((*r)["env"]), R"({"K":"v"})");
  // An exact listing also proves that the downloaded archive is not left beside its contents.
  EXPECT_EQ(files_under(version), (std::vector<std::string>{"pkg", "pkg/bin", "pkg/bin/agent"}));

  // A wrong digest changes nothing on disk nor in the settings.
  registry["agents"][0]["version"] = "2";
  // 64 hex digits have the right form, so this digest passes the early check and fails only when
  // compared with the downloaded bytes.
  registry["agents"][0]["distribution"]["binary"][std::string(acp_binary_platform())]["sha256"] = std::string(64, 'a');
  providers::tables_of(*state).acp_registry.lock()->reset();
  EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", "bin-agent"}})),
            "The download does not match the ACP Registry's SHA-256, so it was not installed");
  EXPECT_FALSE(fs::exists(dir / "acp" / "bin-agent" / "2"));
  EXPECT_EQ(facts_of(*state).config.lock()->settings.acp_agents.size(), 1u);

  // No digest, plain http, a climbing or absolute command: refused before any download.
  size_t before = http->requests().size();
  for (auto [archive_url, sha, cmd] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {url, "", "pkg/bin/agent"},
           {"http://dl.example/agent.tgz", sha256_hex(good), "pkg/bin/agent"},
           {url, sha256_hex(good), "../pkg/bin/agent"},
           {url, sha256_hex(good), "/bin/sh"},
           {url, sha256_hex(good), "C:/x"},
           {url, sha256_hex(good), ""}}) {
    registry["agents"] = Json::array({binary_entry("x", archive_url, sha, cmd)});
    providers::tables_of(*state).acp_registry.lock()->reset();
    EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", "x"}})), "This agent's install details cannot be used")
        << cmd;
  }
  EXPECT_EQ(http->requests().size(), before + 6);  // the registry each time, no archive

  // A version that makes no folder name still gets a folder of its own.
  registry["agents"] = Json::array({binary_entry("v", url, sha256_hex(good), "pkg/bin/agent")});
  // An empty version would otherwise name the agent's own folder; it becomes "_".
  registry["agents"][0]["version"] = "";
  providers::tables_of(*state).acp_registry.lock()->reset();
  ASSERT_TRUE(call(*state, "acp_install", {{"id", "v"}}));
  EXPECT_TRUE(fs::is_regular_file(dir / "acp" / "v" / "_" / "pkg/bin/agent"));

  // A command missing from what was unpacked.
  registry["agents"] = Json::array({binary_entry("y", url, sha256_hex(good), "pkg/bin/other")});
  providers::tables_of(*state).acp_registry.lock()->reset();
  EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", "y"}})), "The agent's program is not in what was downloaded");
}

// Each archive is given with its true digest, so a refusal can only come from what it contains.
TEST_F(AcpRegistry, HostileArchivesAreRefused) {
  fs::create_directories(work / "outside");
  struct Hostile {
    const char* name;
    std::string make;
  };
  // Lies beside the install folder; any file that turns up here was written by unpacking.
  std::string target = (work / "outside" / "planted").string();
  // -P keeps tar from stripping the leading "/" or "../" from names. The first case deletes its
  // file after packing, so that finding it again would show an escape. The link case points at a
  // folder outside, and in the last one tar stores the second name as a hard link to the first.
  std::vector<Hostile> cases = {
      {"absolute", "echo x > '" + target + "' && tar -czPf out.tgz '" + target + "' && rm '" + target + "'"},
      {"climbing", "mkdir -p a && echo x > f && cd a && tar -czPf ../out.tgz ../f"},
      {"link", "ln -s '" + (work / "outside").string() + "' esc && tar -czf out.tgz esc"},
      {"hardlink", "echo x > f && ln f g && tar -czf out.tgz f g"},
  };
  for (const auto& c : cases) {
    std::string bytes = archive(c.name, c.make);
    std::string url = std::string("https://dl.example/") + c.name + ".tgz";
    files[url] = bytes;
    registry["agents"] = Json::array({binary_entry(c.name, url, sha256_hex(bytes), "bin/agent")});
    providers::tables_of(*state).acp_registry.lock()->reset();
    EXPECT_EQ(error_of(call(*state, "acp_install", {{"id", c.name}})), "This agent's install details cannot be used")
        << c.name;
    // A refusal also clears up after itself: nothing already unpacked stays in the agent's folder.
    EXPECT_EQ(files_under(dir / "acp" / c.name), std::vector<std::string>{}) << c.name;
  }
  EXPECT_EQ(files_under(work / "outside"), std::vector<std::string>{});
  EXPECT_TRUE(facts_of(*state).config.lock()->settings.acp_agents.empty());
}

TEST_F(AcpRegistry, RemoveForgetsAndDeletes) {
  {
    // The inner block ends the lock before the commands run, since they have to take the same lock
    // to change the settings.
    auto cfg = facts_of(*state).config.lock();
    cfg->settings.acp_agents = {config::Installed{.id = "a"}, config::Installed{.id = "b"}};
  }
  fs::create_directories(dir / "acp" / "a" / "1");
  fs::create_directories(dir / "acp" / "b" / "1");
  // The result is a JSON null, so success has to be told from the call's own error state and not
  // from the value.
  EXPECT_EQ(*call(*state, "acp_remove", {{"id", "a"}}), nullptr);
  EXPECT_FALSE(fs::exists(dir / "acp" / "a"));
  EXPECT_TRUE(fs::exists(dir / "acp" / "b" / "1"));
  EXPECT_EQ(facts_of(*state).config.lock()->settings.acp_agents.size(), 1u);
  // Removing an id that was never installed succeeds and changes nothing.
  EXPECT_EQ(*call(*state, "acp_remove", {{"id", "never"}}), nullptr);
  // An empty id would name the whole acp folder.
  EXPECT_FALSE(call(*state, "acp_remove", {{"id", ""}}));
  EXPECT_TRUE(fs::exists(dir / "acp" / "b" / "1"));
}

TEST(AcpPaths, SafeRelativePaths) {
  // Backslashes are accepted, and so is a leading "./".
  for (auto p : {"bin/agent", "./bin/agent", "a\\b"}) EXPECT_TRUE(is_safe_relative_path(p)) << p;
  // Refused are an empty path, absolute, home and drive forms, ".." at any place even if the path
  // would stay inside, and an empty piece between two slashes.
  for (auto p : {"", "/x", "~/x", "C:/x", "a/../b", "..", "a//b"}) EXPECT_FALSE(is_safe_relative_path(p)) << p;
}

}  // namespace
