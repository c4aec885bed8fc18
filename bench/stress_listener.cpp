// Stress run of the desk's loopback listeners (the agents' bridge and the headless page), against
// the real executable: a flood of requests beside 2,000 idle connections, slow senders, gzip
// bodies that would inflate to a gigabyte, 200 MB plain bodies and JSON nested 100,000 deep. Each case reports how the
// requests were answered, the latency of a normal request made meanwhile, and the desk's peak
// resident memory and thread count.
//
//   stress_listener [path/to/molvane]      (default: the build's molvane)
//
// Not a test: it prints figures. Each case is a function of its own, so a case can be added.
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "support/desk_run.hpp"
#include "support/raw_http.hpp"

using namespace molvane;
using molvane::testing::raw_exchange;
using molvane::testing::RawAnswer;
using molvane::testing::RawConnection;
using molvane::testing::RunningDesk;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

struct Figures {
  std::mutex mutex;
  std::map<int, long> statuses;  // status (0: no answer) -> count
  std::vector<double> probe_ms;
  long peak_rss_kib = 0;
  long peak_threads = 0;

  void count(int status) {
    std::lock_guard g(mutex);
    ++statuses[status];
  }
};

// Samples the desk's memory and threads until stopped.
class Sampler {
 public:
  Sampler(RunningDesk& desk, Figures& f) : desk_(desk), f_(f) {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        long rss = desk_.status("VmRSS");
        long threads = desk_.status("Threads");
        {
          std::lock_guard g(f_.mutex);
          f_.peak_rss_kib = std::max(f_.peak_rss_kib, rss);
          f_.peak_threads = std::max(f_.peak_threads, threads);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }

 private:
  RunningDesk& desk_;
  Figures& f_;
  std::jthread thread_;
};

// A normal request every 50 ms on a new connection, timed.
class Probe {
 public:
  Probe(RunningDesk& desk, Figures& f) {
    const std::string request = "GET " + desk.file_prefix("t1") +
                                "/t1/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "Connection: close\r\n\r\n";
    uint16_t port = desk.bridge_port();
    thread_ = std::jthread([&f, request, port](std::stop_token stop) {
      while (!stop.stop_requested()) {
        auto t0 = Clock::now();
        auto a = raw_exchange(port, request);
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        {
          std::lock_guard g(f.mutex);
          f.probe_ms.push_back(a && a->status == 200 ? ms : -1);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }

 private:
  std::jthread thread_;
};

void report(const char* name, RunningDesk& desk, Figures& f, double seconds) {
  std::lock_guard g(f.mutex);
  std::vector<double> ok;
  long failed = 0;
  for (double ms : f.probe_ms) (ms < 0 ? (void)++failed : ok.push_back(ms));
  std::sort(ok.begin(), ok.end());
  auto pct = [&](double p) { return ok.empty() ? -1.0 : ok[std::min(ok.size() - 1, size_t(p * double(ok.size())))]; };
  std::string statuses;
  for (const auto& [status, n] : f.statuses)
    statuses += fmt::format("{}:{} ", status == 0 ? "none" : std::to_string(status), n);
  std::printf(
      "%-12s %6.1fs  answers %-34s probe p50 %.2f p99 %.2f max %.2f ms (%ld failed)  peak RSS %.1f MB (VmHWM %.1f)  "
      "threads %ld\n",
      name, seconds, statuses.c_str(), pct(0.5), pct(0.99), ok.empty() ? -1.0 : ok.back(), failed,
      double(f.peak_rss_kib) / 1024, double(desk.status("VmHWM")) / 1024, f.peak_threads);
  std::fflush(stdout);
}

std::string gzip_of_zeros(size_t inflated) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0; done < inflated; done += zeros.size()) {
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(zeros.size());
    int flush = done + zeros.size() >= inflated ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return out;
}

// 2,000 idle connections held open while 32 clients send requests as fast as they are answered.
void flood(RunningDesk& desk) {
  Figures f;
  Sampler sampler(desk, f);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 2000; ++i) idle.push_back(std::make_unique<RawConnection>(desk.bridge_port()));
  Probe probe(desk, f);
  const std::string file = "GET " + desk.file_prefix("t1") + "/t1/index.html HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string tool = molvane::testing::tool_post("/send", R"({"team":"t1","agent":"a","token":"x"})", "HTTP/1.1");
  auto t0 = Clock::now();
  {
    std::vector<std::jthread> clients;
    for (int i = 0; i < 32; ++i)
      clients.emplace_back([&, i] {
        std::unique_ptr<RawConnection> conn;
        while (Clock::now() - t0 < std::chrono::seconds(5)) {
          if (!conn) conn = std::make_unique<RawConnection>(desk.bridge_port());
          if (!conn->send(i % 2 ? file : tool)) {
            f.count(0);
            conn.reset();
            continue;
          }
          auto a = conn->answer(std::chrono::seconds(10));
          f.count(a ? a->status : 0);
          if (!a || a->header("connection") == "close") conn.reset();
        }
      });
  }
  report("flood", desk, f, std::chrono::duration<double>(Clock::now() - t0).count());
}

// 500 connections each sending one byte of a request head every 100 ms, past the head time limit.
void slow_senders(RunningDesk& desk) {
  Figures f;
  Sampler sampler(desk, f);
  Probe probe(desk, f);
  std::string head = "POST /send HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Filler: " + std::string(400, 'a') + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> conns;
  for (int i = 0; i < 500; ++i) conns.push_back(std::make_unique<RawConnection>(desk.bridge_port()));
  auto t0 = Clock::now();
  std::vector<bool> done(conns.size(), false);
  for (size_t at = 0; at < head.size() && Clock::now() - t0 < std::chrono::seconds(14); ++at) {
    for (size_t i = 0; i < conns.size(); ++i)
      if (!done[i] && !conns[i]->send(std::string_view(head).substr(at, 1))) done[i] = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    auto a = conns[i]->answer(std::chrono::milliseconds(500));
    f.count(a ? a->status : 0);
  }
  report("slow-sender", desk, f, std::chrono::duration<double>(Clock::now() - t0).count());
}

// Bodies of 1 MB of gzip that inflate to 1 GB, to the bridge and to the page's command path.
void gzip_bodies(RunningDesk& desk) {
  Figures f;
  Sampler sampler(desk, f);
  Probe probe(desk, f);
  const std::string bomb = gzip_of_zeros(size_t(1) << 30);
  auto t0 = Clock::now();
  for (int i = 0; i < 10; ++i) {
    for (bool page : {false, true}) {
      uint16_t port = page ? desk.page_port() : desk.bridge_port();
      std::string head = std::string("POST ") + (page ? "/ui/invoke" : "/send") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         (page ? "X-Molvane-Token: " + desk.page_token() + "\r\n" : "") +
                         "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(bomb.size()) + "\r\n\r\n";
      RawConnection conn(port);
      conn.send(head);
      conn.send(bomb);
      auto a = conn.answer();
      f.count(a ? a->status : 0);
    }
  }
  report("gzip", desk, f, std::chrono::duration<double>(Clock::now() - t0).count());
}

// 200 MB plain bodies, to the bridge and to the page's command path.
void big_bodies(RunningDesk& desk) {
  Figures f;
  Sampler sampler(desk, f);
  Probe probe(desk, f);
  std::string piece(1 << 16, '[');
  auto t0 = Clock::now();
  for (int i = 0; i < 4; ++i) {
    for (bool page : {false, true}) {
      uint16_t port = page ? desk.page_port() : desk.bridge_port();
      RawConnection conn(port);
      conn.send(std::string("POST ") + (page ? "/ui/invoke" : "/send") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                (page ? "X-Molvane-Token: " + desk.page_token() + "\r\n" : "") + "Content-Length: 209715200\r\n\r\n");
      for (size_t sent = 0; sent < (200u << 20); sent += piece.size())
        if (!conn.send(piece)) break;
      auto a = conn.answer();
      f.count(a ? a->status : 0);
    }
  }
  report("200MB-body", desk, f, std::chrono::duration<double>(Clock::now() - t0).count());
}

// Bodies nested 100,000 deep (about 200 KB each), to the bridge and to the page's command path: each
// is refused by the depth limit before it is parsed, and the desk goes on answering.
void deep_json(RunningDesk& desk) {
  Figures f;
  Sampler sampler(desk, f);
  Probe probe(desk, f);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto t0 = Clock::now();
  for (int i = 0; i < 50; ++i) {
    for (bool page : {false, true}) {
      uint16_t port = page ? desk.page_port() : desk.bridge_port();
      std::string body = page ? R"({"cmd":"get_state","args":{"x":)" + deep + "}}"
                              : R"({"team":"t1","agent":"a","token":"x","to":)" + deep + "}";
      RawConnection conn(port);
      conn.send(std::string("POST ") + (page ? "/ui/invoke" : "/send") + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                (page ? "X-Molvane-Token: " + desk.page_token() + "\r\n" : "") +
                "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      auto a = conn.answer();
      f.count(a ? a->status : 0);
    }
  }
  report("deep-json", desk, f, std::chrono::duration<double>(Clock::now() - t0).count());
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = argc > 1 ? argv[1] : MOLVANE_BINARY;
  fs::path dir = fs::temp_directory_path() / ("molvane-stress-" + random_hex(6));
  fs::create_directories(dir / "project");
  (void)write_file_atomic(dir / "project" / "index.html", "<p>preview</p>");
  (void)write_file_atomic(dir / "config.json", R"({"teams":[{"id":"t1","name":"Stress","cwd":")" +
                                                   (dir / "project").string() +
                                                   R"(","agents":[]}],"settings":{"lang":"en"}})");
  int code = 0;
  {
    RunningDesk desk(program, dir);
    if (!desk.ready()) {
      std::fprintf(stderr, "the desk did not start:\n%s\n", desk.stderr_text().c_str());
      code = 1;
    } else {
      std::printf("desk pid %d, bridge port %u, page port %u; at rest: RSS %.1f MB, threads %ld\n", desk.pid(),
                  unsigned(desk.bridge_port()), unsigned(desk.page_port()), double(desk.status("VmRSS")) / 1024,
                  desk.status("Threads"));
      flood(desk);
      slow_senders(desk);
      gzip_bodies(desk);
      big_bodies(desk);
      deep_json(desk);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return code;
}
