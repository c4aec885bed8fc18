// The data page's table pages on a 1,000,000-row table side by side with a 100-row one, for SQLite
// and PostgreSQL in the same run: the first page of 100 rows as the page first asks for it (no row
// count kept), a deep page (offset 999,900) and the row count the page asks for apart. PostgreSQL
// runs on the test servers (MOLVANE_DB_SERVERS names their ports, else tests/db/servers.sh starts
// them for this run). A driver program: it prints each figure and its ratio to the small table's.
// Then the real executable's memory for each of those calls on the big table: its peak resident size
// above what it held before the call, and what it holds 10 s after.
// Usage: bench_db_pages [executable, default the one built beside it]
#include <fmt/format.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/facts.hpp"
#include "config/config.hpp"
#include "core/files.hpp"
#include "db/commands.hpp"
#include "db/db.hpp"
#include "frame/runmode.hpp"
#include "support/desk_run.hpp"
#include "support/timing.hpp"

namespace {

namespace fs = std::filesystem;
using namespace molvane;
using testing::median;
using testing::seconds_since;
using testing::Steady;

constexpr uint64_t big_rows = 1'000'000;
constexpr uint64_t small_rows = 100;
constexpr uint64_t page_rows = 100;
constexpr int rounds = 15;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::exit(1);
}

std::map<std::string, std::string> read_env_file(const fs::path& file) {
  std::map<std::string, std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);)
    if (auto eq = line.find('='); eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  return out;
}

// The test servers for this run: those named by MOLVANE_DB_SERVERS, else started here and stopped at
// the end.
struct Servers {
  Servers(const fs::path& dir) {
    if (const char* named = std::getenv("MOLVANE_DB_SERVERS")) {
      ports = read_env_file(named);
      return;
    }
    env = dir / "db-servers.env";
    script = fs::path(MOLVANE_SOURCE_DIR) / "tests" / "db" / "servers.sh";
    if (std::system(fmt::format("bash '{}' start '{}'", script.string(), env.string()).c_str()) != 0)
      die("could not start the database servers");
    ports = read_env_file(env);
  }
  ~Servers() {
    if (!env.empty()) (void)std::system(fmt::format("bash '{}' stop '{}'", script.string(), env.string()).c_str());
  }
  std::map<std::string, std::string> ports;
  fs::path env, script;
};

struct Desk {
  std::shared_ptr<app::AppState> state;
  void exec(const std::string& conn, const std::string& text) {
    auto r = db::run_statement(*state, "p", conn, {.text = text, .guard = db::ReadGuard::off}, {});
    if (!r) die(conn + ": " + text.substr(0, 60) + ": " + r.error());
  }
};

// The median seconds of `rounds` calls of `step`, each after `before`.
double timed(const std::function<void()>& step, const std::function<void()>& before = [] {}) {
  std::vector<double> took;
  for (int i = 0; i < rounds; ++i) {
    before();
    auto t = Steady::now();
    step();
    took.push_back(seconds_since(t));
  }
  return median(took);
}

void report(const std::string& what, double small, double big) {
  std::printf("  %-44s %9.2f ms   small table %7.2f ms   ratio %6.1fx\n", what.c_str(), big * 1e3, small * 1e3,
              small > 0 ? big / small : 0.0);
}

void measure(Desk& desk, const std::string& conn, const std::string& title) {
  auto page = [&](const std::string& table, uint64_t offset) {
    db::PageAsk ask{.table = table, .offset = offset, .limit = page_rows};
    auto r = db::table_page(*desk.state, "p", conn, ask);
    if (!r) die(conn + " page: " + r.error());
    if ((*r)["rows"].size() != page_rows) die(conn + " page: not " + std::to_string(page_rows) + " rows");
  };
  auto target = db::find_db_conn(*desk.state, "p", conn);
  if (!target) die(conn + ": " + target.error());
  auto cold = [&] { db::forget_counts(*desk.state, *target); };
  std::printf("%s\n", title.c_str());
  // Warm the server's and the file's caches first: every figure is of pages read from memory.
  page("bench_small", 0);
  page("bench_big", 0);
  page("bench_big", big_rows - page_rows);
  double small_first = timed([&] { page("bench_small", 0); }, cold);
  double big_first = timed([&] { page("bench_big", 0); }, cold);
  report("first page, 100 rows (no count kept)", small_first, big_first);
  double big_deep = timed([&] { page("bench_big", big_rows - page_rows); }, cold);
  report("deep page, offset 999,900 (no count kept)", small_first, big_deep);
  double big_deep_kept = timed([&] { page("bench_big", big_rows - page_rows); });
  report("deep page, offset 999,900 (count kept)", small_first, big_deep_kept);
  // What stands in the way of the deep page is its OFFSET: the same rows read after a key instead
  // (keyset paging), as a statement, for comparison with the small table's page.
  auto keyset = [&] {
    auto r = db::run_statement(*desk.state, "p", conn,
                               {.text = fmt::format("SELECT * FROM bench_big WHERE id > {} ORDER BY id LIMIT {}",
                                                    big_rows - page_rows, page_rows),
                                .guard = db::ReadGuard::on},
                               {});
    if (!r || (*r)["rows"].size() != page_rows) die(conn + " keyset: " + (r ? "rows" : r.error()));
  };
  report("deep rows after a key (keyset, a statement)", small_first, timed(keyset));
  auto count = [&](const std::string& table) {
    auto r = db::count_rows(*desk.state, "p", conn, table, "");
    if (!r) die(conn + " count: " + r.error());
  };
  double small_count = timed([&] { count("bench_small"); }, cold);
  double big_count = timed([&] { count("bench_big"); }, cold);
  report("the row count apart (none kept)", small_count, big_count);
  double kept_count = timed([&] { count("bench_big"); });
  report("the row count apart (kept)", small_count, kept_count);
}

// The desk's resident memory for one page call: before it, its peak (reset just before), and 10 s
// after the answer, against the targets of a peak under +256 MB and a return to within 50 MB.
void desk_memory(testing::RunningDesk& desk, const std::string& conn, const std::string& title) {
  const std::string pid = std::to_string(desk.pid());
  auto call = [&](const std::string& what, const std::string& cmd, const Json& args) {
    const long before = desk.status("VmRSS");
    std::ofstream("/proc/" + pid + "/clear_refs") << "5";
    auto t = Steady::now();
    auto answer = desk.invoke(cmd, args, std::chrono::seconds(120));
    const double took = seconds_since(t);
    const long peak = desk.status("VmHWM");
    if (!answer || (*answer)["ok"] != true) die(conn + " " + cmd + ": " + (answer ? answer->dump() : "no answer"));
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long after = desk.status("VmRSS");
    std::printf("  %-44s %7.2f s   resident %4ld MB before, peak %+6.1f MB, %+6.1f MB 10 s after\n", what.c_str(), took,
                before / 1024, static_cast<double>(peak - before) / 1024, static_cast<double>(after - before) / 1024);
  };
  auto page = [&](uint64_t offset) {
    return Json{{"team", "p"},        {"conn", conn}, {"table", "bench_big"}, {"offset", offset},
                {"limit", page_rows}, {"order", ""},  {"desc", false},        {"filter", ""}};
  };
  std::printf("%s, the desk's memory (target: peak < +256 MB, within 50 MB 10 s after)\n", title.c_str());
  const long start = desk.status("VmRSS");
  call("first page, 100 rows (no count kept)", "db_table", page(0));
  call("deep page, offset 999,900 (no count kept)", "db_table", page(big_rows - page_rows));
  call("the row count apart (none kept)", "db_count",
       Json{{"team", "p"}, {"conn", conn}, {"table", "bench_big"}, {"filter", ""}});
  std::printf("  the desk after the three: %+.1f MB against %ld MB before the first\n",
              static_cast<double>(desk.status("VmRSS") - start) / 1024, start / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string program = argc > 1 ? argv[1] : MOLVANE_BINARY;
  fs::path dir = fs::temp_directory_path() / fmt::format("molvane-bench-db-{}", ::getpid());
  fs::create_directories(dir / "project");
  int code = 0;
  {
    Servers servers(dir);
    if (!servers.ports.contains("PG_PORT")) die("no PostgreSQL port");
    std::string config = R"({"teams":[{"id":"p","name":"P","cwd":")" + (dir / "project").string() +
                         R"(","agents":[]}],"settings":{"lang":"en"}})";
    if (!write_file_atomic(dir / "config.json", config)) die("config");
    // The desk's own data folder, its project the same folder and tables.
    const Json conns = Json::array({{{"id", "lite"}, {"name", "lite"}, {"kind", "sqlite"}, {"path", "bench.db"}},
                                    {{"id", "pg"},
                                     {"name", "pg"},
                                     {"kind", "postgres"},
                                     {"host", "127.0.0.1"},
                                     {"port", std::stoi(servers.ports["PG_PORT"])},
                                     {"user", "postgres"},
                                     {"database", "postgres"}}});
    const Json desk_config = {{"settings", {{"lang", "en"}}},
                              {"teams", Json::array({{{"id", "p"},
                                                      {"name", "P"},
                                                      {"cwd", (dir / "project").string()},
                                                      {"agents", Json::array()},
                                                      {"dbs", conns}}})}};
    fs::create_directories(dir / "desk");
    if (!write_json_file(dir / "desk" / "config.json", desk_config)) die("the desk's config");
    RunMode mode;
    mode.headless = true;
    mode.data_dir = dir.string();
    auto loaded = app::load_app_state(dir, {.run_mode = mode});
    if (!loaded) die("load: " + loaded.error());
    Desk desk{*loaded};
    config::DbConn lite{.id = "lite", .name = "lite", .kind = "sqlite", .path = "bench.db"};
    config::DbConn pg{.id = "pg",
                      .name = "pg",
                      .kind = "postgres",
                      .host = "127.0.0.1",
                      .port = static_cast<uint16_t>(std::stoi(servers.ports["PG_PORT"])),
                      .user = "postgres",
                      .database = "postgres"};
    facts_of(*desk.state).config.lock()->teams.at(0).dbs = {lite, pg};
    std::ofstream(dir / "project" / "bench.db").close();

    auto fill = [&](const std::string& conn, const std::string& key, const std::string& rows_of) {
      for (auto [table, n] : {std::pair<std::string, uint64_t>{"bench_small", small_rows}, {"bench_big", big_rows}}) {
        desk.exec(conn, "DROP TABLE IF EXISTS " + table);
        desk.exec(conn, fmt::format("CREATE TABLE {} (id {}, name TEXT, n INTEGER)", table, key));
        desk.exec(conn, fmt::format(fmt::runtime(rows_of), table, n));
      }
    };
    fill("lite", "INTEGER PRIMARY KEY",
         "INSERT INTO {} WITH RECURSIVE s(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM s WHERE x < {}) "
         "SELECT x, 'name ' || x, x % 1000 FROM s");
    fill("pg", "BIGINT PRIMARY KEY", "INSERT INTO {} SELECT g, 'name ' || g, g % 1000 FROM generate_series(1, {}) g");
    desk.exec("pg", "VACUUM ANALYZE bench_big");
    desk.exec("pg", "VACUUM ANALYZE bench_small");

    measure(desk, "lite", "SQLite (a file of the project)");
    measure(desk, "pg", "PostgreSQL (loopback)");
    {
      testing::RunningDesk real(program, dir / "desk");
      if (!real.ready()) die("the desk did not start:\n" + real.stderr_text());
      std::this_thread::sleep_for(std::chrono::seconds(2));
      desk_memory(real, "lite", "SQLite");
      desk_memory(real, "pg", "PostgreSQL");
    }
    desk.exec("pg", "DROP TABLE bench_big");
    desk.exec("pg", "DROP TABLE bench_small");
    db::stop_db_at_exit(*desk.state);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
