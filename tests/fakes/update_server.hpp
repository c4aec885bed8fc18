#pragma once
// The maker's update site as an https stand-in on loopback (cpp-httplib with a certificate the
// test made): the feed at /updates/latest.json and one package at /pkg, which may be missing,
// sent in chunks without a length, or slowly. Every request path is logged.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace molvane::test_support {

class UpdateServer {
 public:
  enum class Package { plain, missing, chunked, slow };

  UpdateServer(const std::string& cert_file, const std::string& key_file)
      : server_(cert_file.c_str(), key_file.c_str()) {
    server_.Get("/updates/latest.json", [this](const httplib::Request& req, httplib::Response& res) {
      note(req.path);
      std::lock_guard g(mutex_);
      res.set_content(feed_, "application/json");
    });
    server_.Get("/pkg", [this](const httplib::Request& req, httplib::Response& res) { serve_package(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~UpdateServer() {
    closing_ = true;
    server_.stop();
    thread_.join();
  }
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  void set_feed(std::string feed) {
    std::lock_guard g(mutex_);
    feed_ = std::move(feed);
  }
  void set_package(std::string bytes, Package how = Package::plain) {
    std::lock_guard g(mutex_);
    package_ = std::move(bytes);
    how_ = how;
  }
  std::vector<std::string> requests() {
    std::lock_guard g(mutex_);
    return log_;
  }

 private:
  void note(const std::string& path) {
    std::lock_guard g(mutex_);
    log_.push_back(path);
  }
  void serve_package(const httplib::Request& req, httplib::Response& res) {
    note(req.path);
    std::string bytes;
    Package how;
    {
      std::lock_guard g(mutex_);
      bytes = package_;
      how = how_;
    }
    if (how == Package::missing) {
      res.status = 404;
      res.set_content("not here", "text/plain");
      return;
    }
    if (how == Package::plain) {
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    const bool slow = how == Package::slow;
    res.set_chunked_content_provider("application/octet-stream",
                                     [this, bytes, slow](size_t offset, httplib::DataSink& sink) {
                                       if (closing_) return false;
                                       if (offset >= bytes.size()) {
                                         sink.done();
                                         return true;
                                       }
                                       if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(100));
                                       const size_t n = std::min<size_t>(16 * 1024, bytes.size() - offset);
                                       return sink.write(bytes.data() + offset, n);
                                     });
  }

  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::string feed_ = "{}";
  std::string package_;
  Package how_ = Package::plain;
  std::vector<std::string> log_;
};

}  // namespace molvane::test_support
